// The machine commands through the real command table: status, create, snapshots, restore,
// delete and the performance choice, with their audit events and the store's refusals.
#include "commands/sandbox/machine/machine_commands.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/sandbox/machine/machine_test_support.h"
#include "commands/sandbox/machine/vm_machine.h"
#include "platform/override.h"
#include "platform/volume_info.h"
#include "storage/app_database.h"
#include "storage_plane/data_dir.h"
#include "testing/commands/command_cases.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::sandbox {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// shows that the file exists.
std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fixture that runs the commands through the command table against a temporary store with a fake
// volume. It keeps the machine folder's path, so tests can arrange disks and leftovers directly on
// disk and then look at what a command did to them.
class MachineCommands : public ::nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The migrations are registered before a test opens the application database, where audit()
    // looks for the audit_events table.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Computed once after the base set-up, so a test that moved the storage root would leave this
    // path pointing at the old folder.
    machine_ = sandbox_machines_dir(sandbox_storage_root());
    // The service's folder under Program Files tells which run markers are live.
    env_.set("ProgramW6432", (temp_path() / "Program Files").string());
  }
  // Installing again under another id stands for an image update: a machine made from the earlier
  // id then reports imageChanged.
  void install_image(const std::string& id) {
    machine_fakes::install_desktop_image(sandbox_storage_root(), id);
  }
  // The machine folder must exist already, since a stream creates no folders and a failed write is
  // not reported here. Tests therefore create the machine first. The short texts play the disks,
  // so their sizes can be counted by hand.
  void write_disks(const std::string& system, const std::string& home) {
    std::ofstream(machine_ / "system.vhdx", std::ios::binary) << system;
    std::ofstream(machine_ / "home.vhdx", std::ios::binary) << home;
  }
  // A failure is noted but does not stop the test; the empty object returned then makes a later
  // at() on a missing key throw.
  bj::object ok(const std::string& command, const std::string& args = "{}") {
    auto outcome = call(command, args);
    EXPECT_TRUE(outcome.ok) << command << ": " << outcome.error();
    return outcome.ok ? bj::parse(outcome.json).as_object() : bj::object{};
  }
  // "type|details" of every machine audit event, oldest first.
  std::vector<std::string> audit() {
    // Reads the table directly instead of through a command, so the check does not depend on how
    // the product lists events. The filter also pins the scope and the actor: an event recorded
    // under another scope id or actor would be missing from the list.
    std::vector<std::string> rows;
    auto c = storage::open_app_database();
    auto s = c->prepare(
        "SELECT event_type || '|' || details_json FROM audit_events WHERE scope_kind = "
        "'sandbox_machine' AND scope_id = 'my-computer' AND actor_type = 'user' ORDER BY rowid");
    // A failed prepare is reported here, and the loop tests the statement again because this check
    // does not end the function.
    EXPECT_TRUE(s);
    while (s && *s->step() == storage::StepResult::kRow) rows.push_back(s->column_text(0));
    return rows;
  }
  // The index follows the status's order, oldest snapshot first; at() throws when there are fewer
  // snapshots.
  std::string snapshot_id(const bj::object& status, std::size_t i) {
    return std::string(status.at("snapshots").as_array().at(i).at("id").as_string());
  }

  // Declared before the override that refers to it: members are destroyed in reverse order, so the
  // override ends while the fake volume still exists.
  machine_fakes::LocalNtfsVolumes disk_;
  platform::ScopedOverride<const platform::VolumeInfo> volumes_{disk_};
  fs::path machine_;
};

TEST_F(MachineCommands, StatusWithoutImageOrMachine) {
  auto status = call("sandbox_machine_status");
  ASSERT_TRUE(status.ok) << status.error();
  // The whole text is compared, which pins the key order and shows that createdAt and performance
  // are left out, not null, when there is no machine. The limits depend on the host, so they are
  // computed here instead of written out.
  EXPECT_EQ(status.json,
            R"({"available":false,"exists":false,"running":false,"systemBytes":0,"homeBytes":0,)"
            R"("imageChanged":false,"snapshots":[],"snapshotCopyBudgetBytes":0,"limits":)" +
                to_json_text(recommended_vm_performance()) + "}");
  EXPECT_EQ(call("sandbox_machine_create").error(), "sandbox_desktop_not_installed");
  EXPECT_TRUE(audit().empty());
}

TEST_F(MachineCommands, CommandsWithoutAMachineFailAndRecordNothing) {
  // With an image installed, the missing machine is the one reason left for a refusal.
  install_image("desktop-1");
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"sandbox_machine_snapshot", "{}"},
           {"sandbox_machine_restore", R"({"snapshotId":"snap-0123456789ab"})"},
           {"sandbox_machine_delete", "{}"},
           {"sandbox_machine_set_performance", R"({"performance":null})"}})
    EXPECT_EQ(call(command, args).error(), "sandbox_machine_missing") << command;
  EXPECT_TRUE(audit().empty());
}

TEST_F(MachineCommands, CreateSnapshotRestoreAndDelete) {
  install_image("desktop-1");
  auto created = ok("sandbox_machine_create");
  EXPECT_TRUE(created.at("available").as_bool());
  EXPECT_TRUE(created.at("exists").as_bool());
  EXPECT_FALSE(created.at("running").as_bool());
  EXPECT_TRUE(created.contains("createdAt"));
  EXPECT_FALSE(created.contains("performance"));
  EXPECT_EQ(call("sandbox_machine_create").error(), "sandbox_machine_exists");

  // Creating the machine makes no disks in this test; they are written by hand before there is
  // anything to snapshot.
  write_disks("system-1", "home-1");
  auto taken = ok("sandbox_machine_snapshot");
  ASSERT_EQ(taken.at("snapshots").as_array().size(), 1u);
  const std::string id = snapshot_id(taken, 0);
  EXPECT_TRUE(is_snapshot_id(id)) << id;
  EXPECT_EQ(taken.at("snapshots").as_array()[0].at("imageIdentity"), "desktop-1");
  // The budget is the sum of both disks: "system-1" has 8 bytes and "home-1" has 6, which makes
  // 14.
  EXPECT_EQ(taken.at("snapshotCopyBudgetBytes").as_int64(), 14);
  EXPECT_EQ(file_text(machine_ / "snapshots" / id / "system.vhdx"), "system-1");
  const auto sums = bj::parse(file_text(machine_ / "snapshots" / id / "checksums.json"));
  ASSERT_EQ(sums.as_array().size(), 2u);
  // The second entry belongs to the home disk, hence the 6 bytes of "home-1". The order matters to
  // readers of the file that go by index, as the cases in a later test do.
  EXPECT_EQ(sums.as_array()[1].at("bytes").as_int64(), 6);
  // The work folder of a copy must be gone once the snapshot is listed under its own id.
  EXPECT_FALSE(fs::exists(machine_ / "snapshots" / ".copying"));

  // The new system text is longer than the old one, so a restore that overwrote it in place
  // without shortening it would leave a tail and fail the comparison.
  write_disks("system-2 changed", "home-2");
  ok("sandbox_machine_restore", R"({"snapshotId":")" + id + R"("})");
  EXPECT_EQ(file_text(machine_ / "system.vhdx"), "system-1");
  EXPECT_EQ(file_text(machine_ / "home.vhdx"), "home-1");
  // No staging folder may stay behind after the disks were put in place.
  EXPECT_FALSE(fs::exists(machine_ / ".stage-update"));

  // A listed name of the right form that is not this machine's, and a bad form.
  EXPECT_EQ(call("sandbox_machine_restore", R"({"snapshotId":"snap-0123456789ab"})").error(),
            "sandbox_machine_snapshot_missing");
  EXPECT_EQ(call("sandbox_machine_restore", R"({"snapshotId":"snap-xyz"})").error(),
            "sandbox_machine_snapshot_missing");

  auto deleted = ok("sandbox_machine_delete");
  EXPECT_FALSE(deleted.at("exists").as_bool());
  EXPECT_TRUE(deleted.at("snapshots").as_array().empty());
  EXPECT_FALSE(fs::exists(machine_ / "system.vhdx"));
  EXPECT_FALSE(fs::exists(machine_ / "snapshots"));
  EXPECT_FALSE(fs::exists(machine_ / "machine.json"));
  // A second creation in the same folder shows that the deletion left nothing that counts as an
  // existing machine.
  EXPECT_TRUE(ok("sandbox_machine_create").at("exists").as_bool());

  // Five commands succeeded, so there are five events. The refused second creation and the two
  // refused restores add none.
  EXPECT_EQ(audit(),
            (std::vector<std::string>{"sandbox.machine.created|{}",
                                      "sandbox.machine.snapshot|{\"snapshotId\":\"" + id + "\"}",
                                      "sandbox.machine.restored|{\"snapshotId\":\"" + id + "\"}",
                                      "sandbox.machine.deleted|{}", "sandbox.machine.created|{}"}));
}

TEST_F(MachineCommands, AnAlteredSnapshotIsNotRestoredAndTheDisksStay) {
  install_image("desktop-1");
  ok("sandbox_machine_create");
  write_disks("system-1", "home-1");
  const std::string id = snapshot_id(ok("sandbox_machine_snapshot"), 0);
  write_disks("system-now", "home-now");
  // "home-X" has 6 bytes like "home-1", so a size check passes and the digest has to find the
  // change.
  std::ofstream(machine_ / "snapshots" / id / "home.vhdx") << "home-X";  // same length
  EXPECT_EQ(call("sandbox_machine_restore", R"({"snapshotId":")" + id + R"("})").error(),
            "sandbox_machine_copy_failed");
  // The system disk in the snapshot is intact, yet it is not put in place either: both disks must
  // verify before one of the current ones is replaced.
  EXPECT_EQ(file_text(machine_ / "system.vhdx"), "system-now");
  EXPECT_EQ(file_text(machine_ / "home.vhdx"), "home-now");

  // An oversized checksum file is refused before any copy.
  std::ofstream(machine_ / "snapshots" / id / "home.vhdx") << "home-1";
  // The home disk's original text was put back just before, so the checksum file is now the one
  // thing wrong with this snapshot.
  std::ofstream(machine_ / "snapshots" / id / "checksums.json") << std::string(1025, ' ');
  EXPECT_EQ(call("sandbox_machine_restore", R"({"snapshotId":")" + id + R"("})").error(),
            "sandbox_machine_copy_failed");
  EXPECT_EQ(file_text(machine_ / "system.vhdx"), "system-now");
  EXPECT_EQ(audit().size(), 2u);  // created and the snapshot only
}

// A snapshot folder copied out and changed one way a case; the disks are copied only when the
// checksum file can be trusted and they match it.
TEST_F(MachineCommands, SnapshotDisksAreVerifiedAgainstTheirChecksumFile) {
  install_image("desktop-1");
  ok("sandbox_machine_create");
  write_disks("system-1", "home-1");
  const fs::path taken = machine_ / "snapshots" / snapshot_id(ok("sandbox_machine_snapshot"), 0);
  // Edits the parsed list and writes it back as valid JSON, so a case fails for the value it
  // changed and not for a broken file.
  const auto rewrite_sums = [](const fs::path& folder, const std::function<void(bj::array&)>& f) {
    bj::array sums = bj::parse(file_text(folder / "checksums.json")).as_array();
    f(sums);
    fs::remove(folder / "checksums.json");
    std::ofstream(folder / "checksums.json") << bj::serialize(sums);
  };
  // One way of altering a snapshot folder. The copies flag separates refusals made before copying,
  // where the checksum file itself is unusable, from those made afterwards, where the copied bytes
  // do not match it. In the second kind the copies stay in the destination, so a caller must not
  // take their presence as success.
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> arrange;  // the source to read
    std::string error;                                 // empty: copied and verified
    bool copies = false;
  };
  const std::vector<Case> cases = {
      {"as taken", [](const fs::path& f) { return f; }, "", true},
      {"upper-case digests",
       [&](const fs::path& f) {
         // Digests are compared as text in lower case: the same value in upper case is a mismatch,
         // though it names the same bytes. The cast to unsigned char is needed because toupper is
         // undefined for negative values.
         rewrite_sums(f, [](bj::array& sums) {
           for (auto& s : sums) {
             std::string d(s.at("sha256").as_string());
             for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             s.as_object()["sha256"] = d;
           }
         });
         return f;
       },
       "sandbox_machine_copy_failed", true},
      {"one disk listed",
       [&](const fs::path& f) {
         // Dropping the last entry leaves the home disk without a checksum. Both disks must be
         // listed; an unlisted one is not waved through.
         rewrite_sums(f, [](bj::array& sums) { sums.pop_back(); });
         return f;
       },
       "sandbox_machine_copy_failed", true},
      {"size differs",
       [&](const fs::path& f) {
         // The system disk has 8 bytes and its digest still matches, so the stated size of 9 alone
         // causes the refusal.
         rewrite_sums(f, [](bj::array& sums) { sums[0].as_object()["bytes"] = 9; });
         return f;
       },
       "sandbox_machine_copy_failed", true},
      {"checksums with a second name",
       [&](const fs::path& f) {
         // The extra name lies beside the snapshot folder, not in it, for example snapshot-4.sums
         // next to snapshot-4. The folder's contents look unchanged, and the file's link count of
         // two is what gives it away.
         fs::create_hard_link(f / "checksums.json",
                              f.parent_path() / (f.filename().string() + ".sums"));
         return f;
       },
       "sandbox_machine_unavailable"},
      {"checksums a folder",
       [](const fs::path& f) {
         // Something that is not a plain file answers "unavailable", as the doubled name above
         // does, while a missing, oversized or unreadable list answers "copy_failed". The two
         // codes must stay apart.
         fs::remove(f / "checksums.json");
         fs::create_directory(f / "checksums.json");
         return f;
       },
       "sandbox_machine_unavailable"},
      {"checksums missing",
       [](const fs::path& f) {
         fs::remove(f / "checksums.json");
         return f;
       },
       "sandbox_machine_copy_failed"},
      {"checksums of 1,025 bytes",
       [](const fs::path& f) {
         std::ofstream(f / "checksums.json", std::ios::trunc) << std::string(1025, ' ');
         return f;
       },
       "sandbox_machine_copy_failed"},
      {"checksums not JSON",
       [](const fs::path& f) {
         std::ofstream(f / "checksums.json", std::ios::trunc) << "[{";
         return f;
       },
       "sandbox_machine_copy_failed"},
      {"folder reached through a link",
       [](const fs::path& f) {
         // The folder behind the link is an unaltered snapshot that would verify under its own
         // path, so the link itself is what gets refused.
         const fs::path link = f.parent_path() / (f.filename().string() + "-link");
         fs::create_directory_symlink(f, link);
         return link;
       },
       "sandbox_machine_unavailable"},
  };
  // Each case works on its own copy, snapshot-0 with staging-0 and so on, so one alteration cannot
  // reach the next case or the machine's real snapshot.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path folder = temp_path() / ("snapshot-" + std::to_string(i));
    const fs::path destination = temp_path() / ("staging-" + std::to_string(i));
    fs::copy(taken, folder, fs::copy_options::recursive);
    // The destination starts empty, so a disk found there afterwards can only come from this copy.
    fs::create_directory(destination);
    const fs::path source = c.arrange(folder);
    auto verified = copy_and_verify_snapshot_disks(source, destination);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), c.error);
    }
    EXPECT_EQ(fs::exists(destination / "system.vhdx"), c.copies);
    // The copied bytes are checked even where verification fails, since in those cases the
    // checksum list is wrong and not the disk.
    if (c.copies) {
      EXPECT_EQ(file_text(destination / "home.vhdx"), "home-1");
    }
  }
}

// A disk must be a plain file with a single name. Otherwise a snapshot could read bytes that are
// also reachable, or really kept, outside the machine folder.
TEST_F(MachineCommands, ADiskWithASecondNameOrALinkIsNoCopySource) {
  install_image("desktop-1");
  ok("sandbox_machine_create");
  write_disks("system-1", "home-1");
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"hard link", [&] { fs::create_hard_link(machine_ / "home.vhdx", temp_path() / "other"); }},
      {"symbolic link",
       [&] {
         // The link's target holds the same text as the proper disk, so a refusal cannot come from
         // the contents.
         std::ofstream(temp_path() / "elsewhere.vhdx") << "home-1";
         fs::remove(machine_ / "home.vhdx");
         fs::create_symlink(temp_path() / "elsewhere.vhdx", machine_ / "home.vhdx");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case first. Without this the home disk would keep its second name, and
    // writing through a leftover symbolic link would change the file it points to instead of
    // making a new disk.
    fs::remove(temp_path() / "other");
    fs::remove(machine_ / "home.vhdx");
    write_disks("system-1", "home-1");
    c.arrange();
    EXPECT_EQ(call("sandbox_machine_snapshot").error(), "sandbox_machine_copy_failed");
    // A failed copy removes its work folder, and the status below shows that no snapshot was
    // listed for it.
    EXPECT_FALSE(fs::exists(machine_ / "snapshots" / ".copying"));
    EXPECT_TRUE(ok("sandbox_machine_status").at("snapshots").as_array().empty());
  }
}

TEST_F(MachineCommands, ASixthSnapshotDropsTheFirstAndStrayFoldersArePruned) {
  install_image("desktop-1");
  ok("sandbox_machine_create");
  write_disks("s", "h");
  // This name has the full form of an id, with upper-case hex digits accepted, so pruning treats
  // it as a snapshot that no record names. The next two do not have that form and must survive,
  // because pruning removes only what could be its own.
  fs::create_directories(machine_ / "snapshots" / "snap-ABCDEF012345");  // no record names it
  fs::create_directories(machine_ / "snapshots" / "snap-abc");           // not an id
  fs::create_directories(machine_ / "snapshots" / "keep-me");
  std::vector<std::string> ids;
  bj::object status;
  for (int i = 0; i < 6; ++i) {
    status = ok("sandbox_machine_snapshot");
    // The newest snapshot comes last, so ids keeps the order in which they were taken even when
    // the list has already dropped its first entry.
    ids.push_back(snapshot_id(status, status.at("snapshots").as_array().size() - 1));
  }
  // Six were taken and five are kept: ids[0] is gone from the list and from disk, and ids[1] has
  // moved to the front.
  ASSERT_EQ(status.at("snapshots").as_array().size(), 5u);
  EXPECT_EQ(snapshot_id(status, 0), ids[1]);
  EXPECT_FALSE(fs::exists(machine_ / "snapshots" / ids[0]));
  EXPECT_TRUE(fs::exists(machine_ / "snapshots" / ids[5]));
  EXPECT_FALSE(fs::exists(machine_ / "snapshots" / "snap-ABCDEF012345"));
  EXPECT_TRUE(fs::exists(machine_ / "snapshots" / "snap-abc"));
  EXPECT_TRUE(fs::exists(machine_ / "snapshots" / "keep-me"));
}

TEST_F(MachineCommands, AnInterruptedDeleteIsFinishedAtTheNextCommand) {
  install_image("desktop-1");
  ok("sandbox_machine_create");
  write_disks("s", "h");
  ok("sandbox_machine_snapshot");
  // What a kill right after the record was set aside leaves.
  fs::rename(machine_ / "machine.json", machine_ / ".deleting");
  // Adds the leftover of an interrupted snapshot too, so the clean-up has to remove the whole
  // snapshots folder and not just the listed ones.
  fs::create_directories(machine_ / "snapshots" / ".copying");
  // Asking for the status is enough to finish the deletion. With machine.json renamed, the machine
  // no longer exists, and the disks must not be counted in systemBytes.
  auto status = ok("sandbox_machine_status");
  EXPECT_FALSE(status.at("exists").as_bool());
  EXPECT_EQ(status.at("systemBytes").as_int64(), 0);
  for (const char* gone : {"system.vhdx", "home.vhdx", "snapshots", ".deleting"})
    EXPECT_FALSE(fs::exists(machine_ / gone)) << gone;
  // The set-aside record must be gone by now, or a machine created here could be taken for one
  // still being deleted.
  EXPECT_TRUE(ok("sandbox_machine_create").at("exists").as_bool());
}

TEST_F(MachineCommands, ARunningMachineRefusesChanges) {
  install_image("desktop-1");
  ok("sandbox_machine_create");
  write_disks("s", "h");
  // The running machine holds the folder's lock.
  const int fd = ::open((machine_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // An flock lock belongs to the open file description, so the commands' own open of the file
  // conflicts with this one even within the same process. That lets the test play the running
  // machine without starting another.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // Status only reports the lock and still answers, while the commands that change the machine are
  // refused.
  EXPECT_TRUE(ok("sandbox_machine_status").at("running").as_bool());
  EXPECT_EQ(call("sandbox_machine_snapshot").error(), "sandbox_machine_running");
  EXPECT_EQ(call("sandbox_machine_delete").error(), "sandbox_machine_running");
  EXPECT_EQ(ensure_machine_stopped(sandbox_storage_root()).error(), "sandbox_machine_running");
  ::close(fd);
  // Closing the only descriptor releases the lock. The lock file itself stays, so running must
  // depend on the lock being held and not on the file being there.
  EXPECT_FALSE(ok("sandbox_machine_status").at("running").as_bool());
  EXPECT_EQ(audit().size(), 1u);
}

TEST_F(MachineCommands, PerformanceWithinTheHostsLimits) {
  install_image("desktop-1");
  ok("sandbox_machine_create");
  const auto limits = recommended_vm_performance();
  auto choice = [](std::uint64_t cpus, std::uint64_t mib) {
    return R"({"performance":{"cpuCount":)" + std::to_string(cpus) + R"(,"memoryMib":)" +
           std::to_string(mib) + "}}";
  };
  // The highest core count goes with the lowest memory, which lies within both ranges whenever
  // those ranges are not empty.
  const std::string at_max = choice(limits.cpu_max, limits.memory_mib_min);
  // On a small host a maximum can fall below its minimum, and then no explicit choice is valid.
  // The test takes its expectation from the limits, so it holds on either kind of host.
  if (limits.cpu_max >= limits.cpu_min && limits.memory_mib_max >= limits.memory_mib_min) {
    auto set = ok("sandbox_machine_set_performance", at_max);
    EXPECT_EQ(set.at("performance").at("cpuCount").as_int64(),
              static_cast<std::int64_t>(limits.cpu_max));
  } else {  // a small host: every explicit choice is refused
    EXPECT_EQ(call("sandbox_machine_set_performance", at_max).error(),
              "sandbox_machine_performance_invalid");
  }
  EXPECT_EQ(call("sandbox_machine_set_performance", choice(limits.cpu_max + 1, 4096)).error(),
            "sandbox_machine_performance_invalid");
  // A single core is expected to be refused on every host, so this checks the lower bound as the
  // line above checks the upper one.
  EXPECT_EQ(call("sandbox_machine_set_performance", choice(1, 4096)).error(),
            "sandbox_machine_performance_invalid");
  // Leaving the argument out clears the choice just as null does, and the status then has no
  // performance key at all.
  EXPECT_FALSE(ok("sandbox_machine_set_performance", "{}").contains("performance"));
  EXPECT_FALSE(
      ok("sandbox_machine_set_performance", R"({"performance":null})").contains("performance"));
  const auto events = audit();
  // Creation and the two clearing calls give three events on any host; a larger host adds a fourth
  // for the accepted choice. Refused choices add none.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back(), "sandbox.machine.performance|{\"cpuCount\":null,\"memoryMib\":null}");
}

TEST_F(MachineCommands, ResetKeepsTheOldDisksAsASnapshot) {
  // There is no machine yet either, so this also pins which refusal comes first.
  EXPECT_EQ(call("sandbox_machine_reset", R"({"includeHome":true})").error(),
            "sandbox_desktop_not_installed");
  install_image("desktop-1");
  ok("sandbox_machine_create");
  // Never booted: only the identity changes, and no snapshot is taken.
  install_image("desktop-2");
  // The machine still carries desktop-1, the image it was created from, while desktop-2 is now
  // installed.
  EXPECT_TRUE(ok("sandbox_machine_status").at("imageChanged").as_bool());
  auto fresh = ok("sandbox_machine_reset", R"({"includeHome":false})");
  EXPECT_FALSE(fresh.at("imageChanged").as_bool());
  EXPECT_TRUE(fresh.at("snapshots").as_array().empty());

  write_disks("system-1", "home-1");
  install_image("desktop-3");
  auto reset = ok("sandbox_machine_reset", R"({"includeHome":false})");
  ASSERT_EQ(reset.at("snapshots").as_array().size(), 1u);
  const std::string id = snapshot_id(reset, 0);
  // The snapshot names desktop-2, the image its disks belonged to, and not desktop-3, to which the
  // machine has just been reset.
  EXPECT_EQ(reset.at("snapshots").as_array()[0].at("imageIdentity"), "desktop-2");
  EXPECT_FALSE(reset.at("imageChanged").as_bool());
  // The old system disk now lives in the snapshot. What stands in the machine folder is the
  // prepared file checked next, not yet a system.vhdx.
  EXPECT_FALSE(fs::exists(machine_ / "system.vhdx"));
  EXPECT_TRUE(fs::is_regular_file(machine_ / ".prepare-system.vhdx"));
  // Without includeHome the home disk stays where it was, so the user's files outlive a system
  // reset.
  EXPECT_EQ(file_text(machine_ / "home.vhdx"), "home-1");
  EXPECT_EQ(file_text(machine_ / "snapshots" / id / "system.vhdx"), "system-1");

  // Both disks again, then with the home disk.
  write_disks("system-2", "home-2");
  auto both = ok("sandbox_machine_reset", R"({"includeHome":true})");
  // With includeHome the home disk leaves the machine folder too; the second snapshot counted next
  // was taken before it went.
  EXPECT_FALSE(fs::exists(machine_ / "home.vhdx"));
  EXPECT_EQ(both.at("snapshots").as_array().size(), 2u);
  // The text "true" is not converted to a boolean. For a command that can remove the home disk, an
  // unclear argument must be refused.
  EXPECT_EQ(call("sandbox_machine_reset", R"({"includeHome":"true"})").ok, false);

  const auto events = audit();
  // One creation and three resets. The refusal without an image and the wrongly typed argument
  // leave no event.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], "sandbox.machine.reset|{\"includeHome\":false,\"snapshotId\":null}");
  EXPECT_EQ(events[2],
            "sandbox.machine.reset|{\"includeHome\":false,\"snapshotId\":\"" + id + "\"}");
}

TEST_F(MachineCommands, ArgumentErrorsRunNothing) {
  install_image("desktop-1");
  ok("sandbox_machine_create");
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"sandbox_machine_restore", "{}"},
           {"sandbox_machine_restore", R"({"snapshotId":5})"},
           {"sandbox_machine_set_performance", R"({"performance":{"cpuCount":2}})"},
           {"sandbox_machine_set_performance", R"({"performance":"2"})"}}) {
    // The machine and image are in place, so these calls can fail only while their arguments are
    // read.
    auto outcome = call(command, args);
    EXPECT_FALSE(outcome.ok) << command << " " << args;
    // The message must name the command, which tells argument errors apart from the store's bare
    // codes such as "sandbox_machine_missing".
    EXPECT_NE(outcome.error().find(command), std::string::npos) << outcome.error();
  }
  // A half-filled choice is not completed with a default; the error names the absent field.
  EXPECT_NE(call("sandbox_machine_set_performance", R"({"performance":{"cpuCount":2}})")
                .error()
                .find("memoryMib"),
            std::string::npos);
  EXPECT_EQ(audit().size(), 1u);
}

}  // namespace
}  // namespace nuvra::commands::sandbox
