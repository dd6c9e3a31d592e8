// The sandbox machine as the window drives it: created from the installed desktop image, a
// snapshot taken, the program killed and started again, the snapshot restored over changed
// disks, and the machine deleted.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "sandbox_fixture.h"
#include "testing/desktop_channel_fixture.h"
#include "utils/hash.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class SandboxMachineChannelTest : public testing::DesktopChannelTest {
 protected:
  SandboxMachineChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  fs::path store() const { return data_dir() / "runtime" / "sandbox-vm"; }
  // The machine lives where the service opens it, inside the desktop component's own store.
  fs::path machine() const {
    return store() / "desktop" / "runtime" / "sandbox-vm" / "machines" / "my-computer";
  }
  void install_image(const std::string& id) {
    const fs::path desktop = store() / "desktop" / "runtime" / "sandbox-vm";
    fs::create_directories(desktop / "images" / id);
    std::ofstream(desktop / "state.json") << R"({"images":[{"id":")" << id << R"(","path":"images/)"
                                          << id << R"(","signature":"x"}]})";
  }
  void write_disks(const std::string& system, const std::string& home) {
    std::ofstream(machine() / "system.vhdx", std::ios::binary) << system;
    std::ofstream(machine() / "home.vhdx", std::ios::binary) << home;
  }
};

TEST_F(SandboxMachineChannelTest, CreateSnapshotRestartRestoreAndDelete) {
  start_desktop();
  const bj::value empty = ok("sandbox_machine_status", bj::object{});
  ASSERT_TRUE(empty.is_object());
  EXPECT_EQ(empty.at("available"), false);
  EXPECT_EQ(empty.at("exists"), false);
  EXPECT_TRUE(empty.at("limits").is_object());
  EXPECT_EQ(refused("sandbox_machine_create", bj::object{}), "sandbox_desktop_not_installed");
  EXPECT_EQ(bj::serialize(ok("sandbox_storage_status", bj::object{})),
            R"({"chosenRoot":null,"available":true,"oldCopies":[]})");
  EXPECT_EQ(refused("sandbox_storage_check", bj::object{{"target", "relative"}}),
            "[sandbox_storage_invalid] Choose a folder.");
  EXPECT_EQ(refused("sandbox_machine_snapshot", bj::object{}), "sandbox_machine_missing");

  install_image("desktop-1");
  const bj::value created = ok("sandbox_machine_create", bj::object{});
  ASSERT_TRUE(created.is_object()) << testing::read_file(log_);
  EXPECT_EQ(created.at("exists"), true);
  write_disks("system-1", "home-1");
  const bj::value taken = ok("sandbox_machine_snapshot", bj::object{});
  ASSERT_EQ(taken.at("snapshots").as_array().size(), 1u);
  const std::string id(taken.at("snapshots").at(0).at("id").as_string());

  // Killed and started again: the machine and its snapshot are read from disk.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  const bj::value again = ok("sandbox_machine_status", bj::object{});
  EXPECT_EQ(again.at("snapshots"), taken.at("snapshots"));
  EXPECT_EQ(again.at("createdAt"), created.at("createdAt"));

  write_disks("system-2 changed", "home-2");
  ok("sandbox_machine_restore", bj::object{{"snapshotId", id}});
  EXPECT_EQ(testing::read_file(machine() / "system.vhdx"), "system-1");
  EXPECT_EQ(refused("sandbox_machine_restore", bj::object{{"snapshotId", "snap-000000000000"}}),
            "sandbox_machine_snapshot_missing");
  EXPECT_NE(
      refused("sandbox_machine_reset", bj::object{{"includeHome", "true"}}).find("includeHome"),
      std::string::npos);

  const bj::value deleted = ok("sandbox_machine_delete", bj::object{});
  EXPECT_EQ(deleted.at("exists"), false);
  EXPECT_FALSE(fs::exists(machine() / "system.vhdx"));
  EXPECT_FALSE(fs::exists(machine() / "snapshots"));
}

// Only leftovers of snapshots are cleared from "snapshots": the staging folder and folders named
// like a snapshot that no record names. Anything else there stays, a name that is not UTF-8
// included, and does not stop the machine's commands.
TEST_F(SandboxMachineChannelTest, StraySnapshotFoldersGoAndOtherEntriesStay) {
  start_desktop();
  install_image("desktop-1");
  ASSERT_TRUE(ok("sandbox_machine_create", bj::object{}).is_object()) << testing::read_file(log_);
  write_disks("system-1", "home-1");
  const bj::value first = ok("sandbox_machine_snapshot", bj::object{});
  ASSERT_EQ(first.at("snapshots").as_array().size(), 1u);
  const std::string kept(first.at("snapshots").at(0).at("id").as_string());

  struct Entry {
    std::string name;
    bool stays;
  };
  const std::vector<Entry> entries = {
      {".copying", false}, {"snap-ABCDEF012345", false},        {"snap-abc", true},
      {"notes", true},     {std::string("old-\xff\xfe"), true},
  };
  const fs::path snapshots = machine() / "snapshots";
  for (const Entry& e : entries) fs::create_directories(snapshots / e.name / "inner");

  const bj::value second = ok("sandbox_machine_snapshot", bj::object{});
  ASSERT_TRUE(second.is_object()) << testing::read_file(log_);
  ASSERT_EQ(second.at("snapshots").as_array().size(), 2u);
  EXPECT_EQ(second.at("snapshots").at(0).at("id"), bj::value(kept));
  EXPECT_TRUE(fs::is_directory(snapshots / kept));
  for (const Entry& e : entries) {
    EXPECT_EQ(fs::exists(snapshots / e.name), e.stays) << e.name;
  }
  EXPECT_TRUE(ok("sandbox_machine_status", bj::object{}).is_object());
}

// The VM's files moved to another folder and back, the old copy removed, and the refusals of
// the check, as the settings window drives them.
TEST_F(SandboxMachineChannelTest, StorageMovesAwayAndBackAndTheOldCopyGoes) {
  env_.set("NUVRA_STANDIN_RAM_DISK_FIXED", "1");
  fs::create_directories(store() / "images" / "img-a");
  std::ofstream(store() / "images" / "img-a" / "disk.vhdx", std::ios::binary) << "disk";
  // The image as the store lists it: its files' paths and digests signed together.
  const std::string signature = "sha256:" + sha256_hex_of_bytes(std::string("disk.vhdx") + '\0' +
                                                                sha256_hex_of_bytes("disk") + '\n');
  std::ofstream(store() / "state.json")
      << R"({"images":[{"id":"img-a","path":"images/img-a","signature":")" << signature
      << R"("}]})";
  const fs::path other = temp_path() / "elsewhere";
  fs::create_directories(other);
  const std::string canonical = fs::canonical(other).string();
  start_desktop();

  struct Refusal {
    std::string command;
    bj::object args;
    std::string error;
  };
  std::ofstream(temp_path() / "a-file") << "x";
  const std::vector<Refusal> refusals = {
      {"sandbox_storage_check", bj::object{{"target", (other / "missing").string()}},
       "[sandbox_storage_invalid] The folder is not there."},
      {"sandbox_storage_check", bj::object{{"target", (temp_path() / "a-file").string()}},
       "[sandbox_storage_invalid] That is not a folder."},
      {"sandbox_storage_check", bj::object{{"target", (other / ".." / other.filename()).string()}},
       "[sandbox_storage_windows_folder] Choose an existing local folder without links."},
      {"sandbox_storage_move", bj::object{{"target", (other / "missing" / "..").string()}},
       "[sandbox_storage_windows_folder] Choose an existing local folder without links."},
      {"sandbox_storage_check", bj::object{{"target", data_dir().string()}},
       "[sandbox_storage_invalid] That folder is inside Nuvra's own folder."},
      {"sandbox_storage_move", bj::object{{"target", nullptr}},
       "[sandbox_storage_same] The VM's files are already there."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.command + " " + bj::serialize(r.args));
    EXPECT_EQ(refused(r.command, r.args), r.error);
  }
  EXPECT_EQ(ok("sandbox_storage_check", bj::object{{"target", "  " + other.string() + " "}}),
            bj::value(canonical));
  EXPECT_FALSE(fs::exists(other / "runtime"));

  const bj::value away = ok("sandbox_storage_move", bj::object{{"target", other.string()}});
  EXPECT_EQ(bj::serialize(away),
            R"({"chosenRoot":)" + bj::serialize(bj::value(canonical)) +
                R"(,"available":true,"oldCopies":[{"root":)" +
                bj::serialize(bj::value(data_dir().string())) + R"(,"bytes":)" +
                bj::serialize(away.at("oldCopies").at(0).at("bytes")) + R"(,"internal":true}]})")
      << testing::read_file(log_);
  EXPECT_EQ(testing::read_file(other / "runtime" / "sandbox-vm" / "images" / "img-a" / "disk.vhdx"),
            "disk");
  // The old copy holds at least the image's four bytes.
  EXPECT_GE(away.at("oldCopies").at(0).at("bytes").to_number<std::uint64_t>(), 4u);
  EXPECT_EQ(ok("sandbox_storage_status", bj::object{}), away);
  EXPECT_EQ(refused("sandbox_storage_check", bj::object{{"target", other.string()}}),
            "[sandbox_storage_same] The VM's files are already there.");

  const bj::value back = ok("sandbox_storage_move", bj::object{{"target", nullptr}});
  EXPECT_TRUE(back.at("chosenRoot").is_null());
  ASSERT_EQ(back.at("oldCopies").as_array().size(), 1u);
  EXPECT_EQ(back.at("oldCopies").at(0).at("root"), bj::value(canonical));
  EXPECT_EQ(back.at("oldCopies").at(0).at("internal"), false);

  const bj::value removed = ok("sandbox_storage_remove_previous", bj::object{{"root", canonical}});
  EXPECT_EQ(bj::serialize(removed), R"({"chosenRoot":null,"available":true,"oldCopies":[]})");
  EXPECT_FALSE(fs::exists(other / "runtime" / "sandbox-vm"));
  EXPECT_EQ(testing::read_file(store() / "images" / "img-a" / "disk.vhdx"), "disk");
}

// Folders on a network mount or a removable disk, as the system's mount table and sysfs tell
// them (here tables of the test's own, the machine's mounts with three more): a network drive
// is refused whatever lies on it, a removable one may hold the VM's files.
TEST_F(SandboxMachineChannelTest, NetworkDrivesAreRefusedAndRemovableOnesTaken) {
  const fs::path base = fs::canonical(temp_path());
  for (const char* folder : {"nfs", "sshfs", "usb"}) fs::create_directories(base / folder);
  const fs::path sysfs = base / "sys";
  const fs::path disk = sysfs / "devices" / "virtual" / "block" / "sdz";
  testing::write_file(disk / "removable", "1\n");
  testing::write_file(disk / "sdz1" / "partition", "1\n");
  fs::create_directories(sysfs / "dev" / "block");
  fs::create_directory_symlink(disk / "sdz1", sysfs / "dev" / "block" / "259:77");
  testing::write_file(base / "mountinfo", testing::read_file("/proc/self/mountinfo") +
                                              "9001 1 0:990 / " + (base / "nfs").string() +
                                              " rw - nfs4 server:/export rw\n"
                                              "9002 1 0:991 / " +
                                              (base / "sshfs").string() +
                                              " rw - fuse.sshfs me@host:/ rw\n"
                                              "9003 1 259:77 / " +
                                              (base / "usb").string() +
                                              " rw - ext4 /dev/sdz1 rw\n");
  env_.set("NUVRA_STANDIN_MOUNT_TABLE", (base / "mountinfo").string());
  env_.set("NUVRA_STANDIN_SYSFS_ROOT", sysfs.string());
  start_desktop();
  const std::string network = "[sandbox_storage_network] Choose a folder on a local disk.";
  const struct {
    fs::path target;
    std::string answer;  // the refusal, or the canonical folder
  } cases[] = {
      {base / "nfs", network},
      {base / "nfs" / "not-there", network},
      {base / "sshfs", network},
      {base / "usb", (base / "usb").string()},
  };
  for (const auto& c : cases) {
    auto answer = call(0, "sandbox_storage_check", bj::object{{"target", c.target.string()}});
    ASSERT_TRUE(answer) << c.target;
    const auto& o = answer->as_object();
    EXPECT_EQ(o.at("ok").as_bool() ? o.at("value") : o.at("error"), bj::value(c.answer))
        << c.target;
  }
  EXPECT_EQ(refused("sandbox_storage_move", bj::object{{"target", (base / "nfs").string()}}),
            network);
  // A chosen folder that is on a network drive now is not available.
  testing::write_file(data_dir() / "state" / "sandbox-settings.json",
                      R"({"schemaVersion":1,"defaultNetwork":"allowlist","maxCommandMinutes":60,)"
                      R"("storageRoot":")" +
                          (base / "nfs").string() + R"("})");
  EXPECT_EQ(ok("sandbox_settings_get", bj::object{}).at("storageRoot"),
            bj::value((base / "nfs").string()));
  EXPECT_EQ(ok("sandbox_storage_status", bj::object{}).at("available"), false);
}

// A store in the slot form moves with its signed images; an image that no longer matches its
// signed manifest stops the move before anything changes, though its copy is byte for byte
// what the store holds.
TEST_F(SandboxMachineChannelTest, AMoveChecksEachImageAgainstItsSignedManifest) {
  env_.set("NUVRA_STANDIN_RAM_DISK_FIXED", "1");
  const std::string current = sandbox_vm::testing::write_signed_image(store(), false, 4);
  testing::write_file(store() / "state.json",
                      R"({"schemaVersion":1,"current":{"architecture":"x86_64","identity":")" +
                          current + R"(","releaseSequence":4},"currentBootFailures":0})");
  const fs::path kernel = store() / "images" / "x86_64" / current / "image" / "kernel";
  const std::string original = testing::read_file(kernel);
  testing::write_file(kernel, "a kernel nobody signed");
  const fs::path other = temp_path() / "elsewhere";
  fs::create_directories(other);
  start_desktop();
  EXPECT_EQ(refused("sandbox_storage_move", bj::object{{"target", other.string()}}),
            "[sandbox_storage_verify_failed] A copied image did not match its signature.");
  EXPECT_FALSE(fs::exists(other / "runtime"));
  EXPECT_TRUE(ok("sandbox_storage_status", bj::object{}).at("chosenRoot").is_null());

  testing::write_file(kernel, original);
  const bj::value moved = ok("sandbox_storage_move", bj::object{{"target", other.string()}});
  EXPECT_EQ(moved.at("chosenRoot"), bj::value(fs::canonical(other).string()));
  EXPECT_EQ(testing::read_file(other / "runtime" / "sandbox-vm" / "images" / "x86_64" / current /
                               "image" / "kernel"),
            original);
}

}  // namespace
}  // namespace nuvra
