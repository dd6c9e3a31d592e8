/*
 * Exercises the machine store through its public calls, on real folders under a temporary path.
 * One fixture lays out a storage root whose volumes report as local NTFS, the other a bare machine
 * folder; both point ProgramW6432 into the temporary path, so run markers are judged against
 * folders the tests make. The recovery tests plant disks, markers, links or records by hand, open
 * the folder with lock_and_recover_machine, then compare the error code and what is left on disk.
 * Pure helpers, such as the processor and memory bounds, are checked with tables of cases.
 */
#include "commands/sandbox/machine/vm_machine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "commands/sandbox/machine/machine_test_support.h"
#include "platform/known_folders.h"
#include "platform/override.h"
#include "platform/volume_info.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::sandbox {
namespace {
namespace fs = std::filesystem;

// The expected numbers agree with host processors less 2, capped at 64, and host MiB less 6,144,
// capped at 32,768: 16 processors and 32 GiB give 14 and 26,624, while 128 and 256 GiB hit both
// caps. With 8 GiB the fourth number, 2,048, falls below the third, 4,096.
TEST(VmPerformance, BoundsFollowTheHost) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  struct Case {
    std::uint64_t cpus, memory;
    VmPerformanceBounds bounds;
  };
  for (const auto& c : std::vector<Case>{
           {16, 32 * kGiB, {2, 14, 4096, 26624, 4, 8192}},
           {4, 8 * kGiB, {2, 2, 4096, 2048, 2, 2048}},
           {128, 256 * kGiB, {2, 64, 4096, 32768, 4, 8192}},
           {1, 4 * kGiB, {2, 0, 4096, 0, 0, 0}},
           {16, 0, {2, 0, 4096, 0, 0, 0}},  // memory unknown: both count as 0
       })
    EXPECT_EQ(vm_performance_for_host(c.cpus, c.memory), c.bounds) << c.cpus << " " << c.memory;
}

class VmMachine : public ::nuvra::testing::TestEnvironment {
 protected:
  // The base SetUp has to come first, because the steps after it use its temporary path and
  // environment.
  void SetUp() override {
    TestEnvironment::SetUp();
    root_ = temp_path() / "root";
    fs::create_directories(root_);
    // The service's folder under Program Files tells which run markers are live.
    env_.set("ProgramW6432", (temp_path() / "Program Files").string());
  }
  // Calling it again with another id replaces the installed identity, which is how a test makes
  // the machine's image out of date.
  void install_component(const std::string& id) { machine_fakes::install_desktop_image(root_, id); }
  machine_fakes::LocalNtfsVolumes disk_;
  // Built from disk_, so disk_ must stay declared above it: members are built in declaration order
  // and destroyed in reverse, which ends the override before the object it points to.
  platform::ScopedOverride<const platform::VolumeInfo> volumes_{disk_};
  fs::path root_;
};

// Walks one machine through its states in order, each step relying on the one before: no
// component, component without machine, created, created twice, component replaced.
TEST_F(VmMachine, CreationReadinessAndTheSecondCreation) {
  EXPECT_EQ(create_sandbox_machine(root_).error(), "sandbox_desktop_not_installed");
  install_component("desktop-1");
  EXPECT_EQ(check_machine_ready(root_).error(), "sandbox_machine_missing");
  auto created = create_sandbox_machine(root_);
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(created->exists);
  EXPECT_EQ(read_sandbox_machine_record(sandbox_machines_dir(root_))->image_identity, "desktop-1");
  // Creation leaves empty marker files in place of disks, so their size has to be exactly 0.
  for (const char* marker : {".prepare-system.vhdx", ".prepare-home.vhdx"}) {
    EXPECT_TRUE(fs::is_regular_file(sandbox_machines_dir(root_) / marker)) << marker;
    EXPECT_EQ(fs::file_size(sandbox_machines_dir(root_) / marker), 0u) << marker;
  }
  // Comparing the whole result with the text also proves success, since an expected holding an
  // error is unequal to any value.
  EXPECT_EQ(check_machine_ready(root_), "my-computer");
  EXPECT_TRUE(ensure_machine_stopped(root_));
  EXPECT_EQ(create_sandbox_machine(root_).error(), "sandbox_machine_exists");
  install_component("desktop-2");
  // The record still names desktop-1 while the installed component is now desktop-2.
  EXPECT_EQ(check_machine_ready(root_).error(), "sandbox_machine_image_changed");
}

// With home.vhdx present but no machine.json, creation must refuse rather than adopt or overwrite
// the disk.
TEST_F(VmMachine, ADiskWithoutARecordIsRefused) {
  install_component("desktop-1");
  fs::create_directories(sandbox_machines_dir(root_));
  std::ofstream(sandbox_machines_dir(root_) / "home.vhdx") << "x";
  EXPECT_EQ(create_sandbox_machine(root_).error(), "sandbox_machine_unavailable");
}

// A child started while a claim is open holds a copy of the lock's descriptor until it execs
// (or for good, if it never does); the ended claim must not look like a running machine.
TEST_F(VmMachine, AClaimEndsWhileAChildStillHoldsItsDescriptor) {
  install_component("desktop-1");
  ASSERT_TRUE(create_sandbox_machine(root_));
  const fs::path machine = sandbox_machines_dir(root_);
  // The pipe keeps the child alive for as long as the test needs: its read blocks until the last
  // write end is closed. The child therefore closes its own copy of release[1] first, or it would
  // wait on itself.
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = -1;
  {
    auto claim = lock_and_recover_machine(machine);
    ASSERT_TRUE(claim) << claim.error();
    // Forked inside the block, so the child copies the claim's descriptors while the lock is held.
    // It leaves through _exit, which runs no destructors or exit handlers of the test process.
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Between fork and exec: every descriptor of the parent is still open here.
      char byte;
      ::close(release[1]);
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
  }
  ::close(release[0]);
  {
    // The first claim has been destroyed here but the child is still blocked with its copies open,
    // so success shows that ending a claim gives up the lock itself and not just one descriptor.
    auto again = lock_and_recover_machine(machine);
    EXPECT_TRUE(again) << again.error();
  }
  EXPECT_FALSE(build_sandbox_machine_status(machine, "desktop-1").running);
  ::close(release[1]);
  int status = 0;
  // The write end was closed just before, so the child's read has ended and this wait cannot hang
  // on it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace

// A machine folder of its own, with Program Files naming no live run.
class VmMachineBase : public ::nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("ProgramW6432", (temp_path() / "Program Files").string());
    // Only the folder is made; each test adds the files it needs, and no component or record
    // exists.
    machine_ = temp_path() / "store" / "machines" / "my-computer";
    fs::create_directories(machine_);
  }
  fs::path machine_;
};

namespace {

TEST_F(VmMachine, MarkerVersions) {
  struct Case {
    std::string text;
    std::optional<std::string> version;
  };
  // Surrounding blanks are trimmed, so " 1.2 " gives "1.2", while a blank text, a number, an array
  // and text that is not JSON each give none.
  for (const auto& c : std::vector<Case>{{R"({"version":" 1.2 "})", "1.2"},
                                         {R"({"version":"  "})", std::nullopt},
                                         {R"({"version":3})", std::nullopt},
                                         {R"(["version"])", std::nullopt},
                                         {"not json", std::nullopt}}) {
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read; reopening truncates the previous case.
    std::ofstream(temp_path() / "marker.json") << c.text;
    EXPECT_EQ(read_marker_version(temp_path() / "marker.json"), c.version) << c.text;
  }
  EXPECT_FALSE(read_marker_version(temp_path() / "absent.json"));
}

}  // namespace
}  // namespace nuvra::commands::sandbox

namespace nuvra::commands::sandbox {
namespace {

class MachineStore : public VmMachineBase {};

// A missing file reads as an empty text, so comparisons against non-empty contents also fail when
// the file is gone.
std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(MachineStore, RunMarkersAreJudgedByTheServicesRunFolders) {
  const std::string live = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string stale = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  fs::create_directories(temp_path() / "Program Files" / "Nuvra Sandbox" / "project-runs" / live);
  // A marker is ".hcs-", a lowercase UUID, a dot and a folder name. Well formed and without a run
  // folder, it is removed and the store opens; with one, the machine counts as running; malformed,
  // it blocks the store and stays on disk.
  struct Case {
    std::string marker;
    std::string outcome;  // "" opens
    bool kept;
  } cases[] = {
      {".hcs-" + stale + ".Nuvra Sandbox", "", false},
      {".hcs-" + stale + ".No Such Folder", "", false},
      {".hcs-" + live + ".Nuvra Sandbox", "sandbox_machine_running", true},
      {".hcs-7C9E6679-7425-40DE-944B-E07FC1F90AE7.Nuvra Sandbox", "sandbox_machine_unavailable",
       true},
      {".hcs-not-a-uuid.Nuvra Sandbox", "sandbox_machine_unavailable", true},
      {".hcs-" + stale + ".Nuvra.Sandbox", "sandbox_machine_unavailable", true},
      {".hcs-" + stale + ". Nuvra", "sandbox_machine_unavailable", true},
      {".hcs-" + stale + "." + std::string(101, 'a'), "sandbox_machine_unavailable", true},
      {".hcs-" + stale, "sandbox_machine_unavailable", true},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so a marker kept by the previous case cannot decide
    // this one.
    fs::remove_all(machine_);
    fs::create_directories(machine_);
    std::ofstream(machine_ / c.marker).close();
    auto claim = lock_and_recover_machine(machine_);
    EXPECT_EQ(claim ? std::string() : claim.error(), c.outcome) << c.marker;
    EXPECT_EQ(fs::exists(machine_ / c.marker), c.kept) << c.marker;
  }
  // ProgramFiles stands in for ProgramW6432; with neither, the folder the service is installed
  // under decides, so a run it still holds keeps the machine running.
  env_.unset("ProgramW6432");
  env_.set("ProgramFiles", (temp_path() / "Program Files").string());
  fs::remove_all(machine_);
  fs::create_directories(machine_);
  std::ofstream(machine_ / (".hcs-" + live + ".Nuvra Sandbox")).close();
  EXPECT_EQ(lock_and_recover_machine(machine_).error(), "sandbox_machine_running");
  env_.unset("ProgramFiles");
  auto service_folder = platform::known_folders().program_files_x64();
  ASSERT_TRUE(service_folder);
  const fs::path run = *service_folder / "Nuvra Sandbox" / "project-runs" / live;
  fs::create_directories(run);
  EXPECT_EQ(lock_and_recover_machine(machine_).error(), "sandbox_machine_running");
  // Once the run folder is gone the same marker is stale, so the next open succeeds and clears it.
  fs::remove_all(run);
  EXPECT_TRUE(lock_and_recover_machine(machine_));
  EXPECT_FALSE(fs::exists(machine_ / (".hcs-" + live + ".Nuvra Sandbox")));
}

TEST_F(MachineStore, ACommittedUpdateIsInstalledExactlyOnce) {
  // The folder has its committed name, so opening must carry it out: system.vhdx is replaced,
  // remove-home.vhdx turns the home disk into an empty prepare marker, and the record goes from
  // "old" to "new".
  fs::create_directories(machine_ / ".pending-update");
  std::ofstream(machine_ / "machine.json") << R"({"schemaVersion":1,"createdAt":"a","imageIdentity":"old"})";
  std::ofstream(machine_ / "system.vhdx") << "old system";
  std::ofstream(machine_ / "home.vhdx") << "old home";
  std::ofstream(machine_ / ".prepare-system.vhdx").close();
  std::ofstream(machine_ / ".pending-update" / "system.vhdx") << "new system";
  std::ofstream(machine_ / ".pending-update" / "remove-home.vhdx").close();
  std::ofstream(machine_ / ".pending-update" / "machine.json")
      << R"({"schemaVersion":1,"createdAt":"a","imageIdentity":"new"})";
  // The second pass finds no pending folder and must leave the same result, so recovery can run on
  // every open.
  for (int open = 0; open < 2; ++open) {
    ASSERT_TRUE(lock_and_recover_machine(machine_)) << open;
    EXPECT_EQ(text_of(machine_ / "system.vhdx"), "new system");
    EXPECT_FALSE(fs::exists(machine_ / ".prepare-system.vhdx"));
    EXPECT_FALSE(fs::exists(machine_ / "home.vhdx"));
    EXPECT_TRUE(fs::is_regular_file(machine_ / ".prepare-home.vhdx"));
    EXPECT_EQ(read_sandbox_machine_record(machine_)->image_identity, "new");
    EXPECT_FALSE(fs::exists(machine_ / ".pending-update"));
    EXPECT_FALSE(fs::exists(machine_ / ".stage-update"));
  }
  // An update never committed is rolled back.
  fs::create_directories(machine_ / ".stage-update");
  // Still under its staging name, the update was not committed; its disk must be dropped and the
  // installed one kept.
  std::ofstream(machine_ / ".stage-update" / "system.vhdx") << "staged";
  ASSERT_TRUE(lock_and_recover_machine(machine_));
  EXPECT_EQ(text_of(machine_ / "system.vhdx"), "new system");
  EXPECT_FALSE(fs::exists(machine_ / ".stage-update"));
}

TEST_F(MachineStore, AnInterruptedDeleteIsFinishedAndLeavesTheLock) {
  for (const char* name : {".deleting", "system.vhdx", "home.vhdx", ".prepare-home.vhdx",
                           ".initial-system.vhdx", ".creating-home.vhdx"})
    std::ofstream(machine_ / name) << "x";
  fs::create_directories(machine_ / "snapshots" / "snap-0123456789ab");
  ASSERT_TRUE(lock_and_recover_machine(machine_));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(machine_)) left.push_back(e.path().filename());
  // The test did not write "lock": opening creates it, and it outlives the delete.
  EXPECT_EQ(left, std::vector<std::string>{"lock"});
}

// A link is refused both as the machine folder itself and as a parent above it.
TEST_F(MachineStore, LinksAndUnreadableRecordsCountAsNoMachine) {
  fs::create_symlink(machine_, temp_path() / "linked");
  EXPECT_EQ(lock_and_recover_machine(temp_path() / "linked").error(),
            "sandbox_machine_unavailable");
  fs::create_symlink(machine_.parent_path(), temp_path() / "linked-parent");
  EXPECT_EQ(lock_and_recover_machine(temp_path() / "linked-parent" / "my-computer").error(),
            "sandbox_machine_unavailable");
  // An unfamiliar schemaVersion and an extra member do not stop the record from being read.
  const std::string record = R"({"schemaVersion":7,"createdAt":"a","imageIdentity":"i","x":1})";
  std::ofstream(machine_ / "machine.json") << record;
  EXPECT_EQ(read_sandbox_machine_record(machine_)->image_identity, "i");
  // Trailing spaces keep the JSON valid and bring the file to 65,537 bytes, one more than 64 KiB,
  // so size alone makes it unreadable.
  std::ofstream(machine_ / "machine.json") << record << std::string(65'537 - record.size(), ' ');
  EXPECT_FALSE(read_sandbox_machine_record(machine_));
  fs::remove(machine_ / "machine.json");
  fs::create_directory(machine_ / "machine.json");
  EXPECT_FALSE(read_sandbox_machine_record(machine_));
  // The folder in place of the file is reported as a missing machine, not as a separate error.
  EXPECT_EQ(require_sandbox_machine_record(machine_).error(), "sandbox_machine_missing");
}

// The link points at a real 5-byte file and still counts as 0, as do a folder and a missing name.
TEST(RegularFileSizeTest, FileSizeCountsOnlyPlainFiles) {
  nuvra::testing::TempDir temp;
  const std::filesystem::path base = temp.path();
  nuvra::testing::write_file(base / "system.vhdx", "12345");
  std::filesystem::create_directories(base / "home.vhdx");
  std::filesystem::create_symlink(base / "system.vhdx", base / "link.vhdx");
  const struct {
    const char* relative;
    std::uint64_t size;
  } cases[] = {{"system.vhdx", 5}, {"home.vhdx", 0}, {"link.vhdx", 0}, {"missing.vhdx", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(regular_file_size_in(base, c.relative), c.size) << c.relative;
  }
}

}  // namespace
}  // namespace nuvra::commands::sandbox
