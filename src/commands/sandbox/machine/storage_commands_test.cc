// The sandbox storage commands through the real command table: the status, the folder check,
// a move away and back with the settings file and audit events, and removing the old copy.
#include "commands/sandbox/machine/storage_commands.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/override.h"
#include "platform/volume_info.h"
#include "storage/app_database.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "testing/commands/command_cases.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::sandbox {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;

// Drives the storage commands by name through the command table against a small image store on a
// temporary disk. The fixture writes a store with one four-byte image and a settings file, and
// replaces the volume facts so that the destination passes as a local NTFS disk with room. One
// test follows a full round trip, where each step relies on the state the previous one left: away,
// back, then removal of the copy. The other shows that a damaged settings file stops a move before
// anything is written.
void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Both answers ignore the path, so the outcome does not depend on the disk the tests run on. The
// free space is 2^40 bytes, or 1 TiB, far more than the four-byte image needs.
class StorageCommandVolumes : public platform::VolumeInfo {
 public:
  std::optional<platform::VolumeFacts> facts(const fs::path&) const override {
    return platform::VolumeFacts{"NTFS", true, false};
  }
  std::optional<std::uint64_t> free_bytes(const fs::path&) const override {
    return std::uint64_t{1} << 40;
  }
};

class StorageCommands : public ::nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The migrations have to be registered before the app database is opened, since the commands
    // write audit events there and audit() reads them back.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    data_ = storage_plane::data_dir();
    other_ = temp_path() / "disk-b";
    fs::create_directories(other_);
    const fs::path store = data_ / "runtime" / "sandbox-vm";
    put_file(store / "images" / "img-a" / "disk.vhdx", "AAAA");
    // The signature is computed from the image directory itself, so the disk file above must be
    // written first.
    put_file(
        store / "state.json",
        bj::serialize(bj::object{
            {"images", bj::array{bj::object{{"id", "img-a"},
                                            {"path", "images/img-a"},
                                            {"signature", *sandbox_image_signature(
                                                              store / "images" / "img-a")}}}}}));
    // Neither of the storage keys is present, so the tests start from the data directory.
    // "defaultNetwork" is there to show that a move keeps the settings it does not own.
    put_file(storage_plane::state_path("sandbox-settings.json"),
             R"({"schemaVersion":1,"defaultNetwork":"allowlist","maxCommandMinutes":30})");
  }
  // A failed command is reported without ending the test, and the null value returned spares the
  // parse of a missing answer.
  bj::value ok(const std::string& command, const std::string& args = "{}") {
    auto outcome = call(command, args);
    EXPECT_TRUE(outcome.ok) << command << ": " << outcome.error();
    return outcome.ok ? bj::parse(outcome.json) : bj::value();
  }
  bj::object settings_file() {
    return bj::parse(whole_file(storage_plane::state_path("sandbox-settings.json"))).as_object();
  }
  // Gives each image store event as "type|message|details" in the order of insertion, which lets a
  // test compare whole rows by index.
  std::vector<std::string> audit() {
    std::vector<std::string> rows;
    auto c = storage::open_app_database();
    auto s = c->prepare(
        "SELECT event_type || '|' || message || '|' || details_json FROM audit_events WHERE "
        "scope_kind = 'sandbox_vm' AND scope_id = 'image_store' ORDER BY rowid");
    EXPECT_TRUE(s);
    while (s && *s->step() == storage::StepResult::kRow) rows.push_back(s->column_text(0));
    return rows;
  }
  // Serialising the path escapes its backslashes, without which a Windows path would break the
  // JSON arguments.
  std::string quoted(const fs::path& p) { return bj::serialize(bj::value(p.string())); }

  // Declared ahead of the override built from it, because members are destroyed in reverse order
  // and the override must go first.
  StorageCommandVolumes volumes_;
  platform::ScopedOverride<const platform::VolumeInfo> volume_override_{volumes_};
  fs::path data_, other_;
};

TEST_F(StorageCommands, MoveAwayCheckMoveBackAndRemoveTheOldCopy) {
  EXPECT_EQ(bj::serialize(ok("sandbox_storage_status")),
            R"({"chosenRoot":null,"available":true,"oldCopies":[]})");
  EXPECT_EQ(call("sandbox_storage_check", R"({"target":"relative/dir"})").error(),
            "[sandbox_storage_invalid] Choose a folder.");
  // The command answers with the canonical path, which can differ in spelling from the temporary
  // path passed in.
  const std::string canonical = fs::canonical(other_).string();
  EXPECT_EQ(ok("sandbox_storage_check", R"({"target":)" + quoted(other_) + "}"),
            bj::value(canonical));
  EXPECT_FALSE(fs::exists(other_ / "runtime"));  // a check changes nothing

  const bj::value away = ok("sandbox_storage_move", R"({"target":)" + quoted(other_) + "}");
  EXPECT_EQ(away.at("chosenRoot"), bj::value(canonical));
  ASSERT_EQ(away.at("oldCopies").as_array().size(), 1u);
  // The copy left behind is the one in the data directory, so it is marked internal.
  EXPECT_EQ(away.at("oldCopies").at(0).at("internal"), true);
  EXPECT_TRUE(fs::exists(other_ / "runtime" / "sandbox-vm" / "images" / "img-a" / "disk.vhdx"));
  auto file = settings_file();
  EXPECT_EQ(file.at("defaultNetwork"), "allowlist");  // the other keys stay
  EXPECT_EQ(file.at("storageRoot"), bj::value(canonical));
  EXPECT_EQ(call("sandbox_storage_check", R"({"target":)" + quoted(other_) + "}").error(),
            "[sandbox_storage_same] The VM's files are already there.");

  // Blank means back to the data directory.
  const bj::value back = ok("sandbox_storage_move", R"({"target":"   "})");
  EXPECT_TRUE(back.at("chosenRoot").is_null());
  // Only the chosen folder is listed now: the data directory is in use again and no longer counts
  // as an old copy.
  ASSERT_EQ(back.at("oldCopies").as_array().size(), 1u);
  EXPECT_EQ(back.at("oldCopies").at(0).at("root"), bj::value(canonical));
  // Going back removes the key altogether; it is not kept with a null value.
  EXPECT_FALSE(settings_file().contains("storageRoot"));

  const bj::value removed = ok("sandbox_storage_remove_previous",
                               R"({"root":)" + bj::serialize(bj::value(canonical)) + "}");
  EXPECT_TRUE(removed.at("oldCopies").as_array().empty());
  EXPECT_FALSE(fs::exists(other_ / "runtime" / "sandbox-vm"));
  EXPECT_FALSE(settings_file().contains("previousStorageRoots"));

  // Three commands changed something, so there are three events; the checks and the status add
  // none.
  const auto events = audit();
  ASSERT_EQ(events.size(), 3u);
  // The 4 bytes are the "AAAA" written in SetUp. The details read back with their keys in
  // alphabetical order, not in the order the command lists them.
  EXPECT_EQ(events[0], R"(sandbox.storage.moved|Moved the sandbox VM's files (4 bytes).|)"
                       R"({"bytes":4,"fromInternal":true,"toInternal":false})");
  EXPECT_NE(events[1].find(R"("fromInternal":false,"toInternal":true)"), std::string::npos)
      << events[1];
  // Only the start of the row is compared, which leaves the number of freed bytes open.
  EXPECT_TRUE(
      events[2].starts_with("sandbox.storage.previous_removed|Removed an old copy of the "
                            "sandbox VM's files ("))
      << events[2];
  EXPECT_NE(events[2].find(R"("internal":false)"), std::string::npos) << events[2];
}

// The file must keep its exact bytes, and neither a copy nor an audit event may appear, which
// holds because the move reads the settings document before relocating.
TEST_F(StorageCommands, ASettingsFileThatDoesNotReadIsNotReplaced) {
  put_file(storage_plane::state_path("sandbox-settings.json"), "{not json");
  auto moved = call("sandbox_storage_move", R"({"target":)" + quoted(other_) + "}");
  EXPECT_TRUE(moved.error().starts_with("[sandbox_settings_write_failed] ")) << moved.error();
  EXPECT_EQ(whole_file(storage_plane::state_path("sandbox-settings.json")), "{not json");
  EXPECT_FALSE(fs::exists(other_ / "runtime"));  // refused before anything was copied
  EXPECT_TRUE(audit().empty());
  EXPECT_FALSE(call("sandbox_storage_remove_previous", "{}").ok);  // "root" is required
}

}  // namespace
}  // namespace nuvra::commands::sandbox
