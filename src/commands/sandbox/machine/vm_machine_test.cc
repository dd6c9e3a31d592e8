#include "commands/sandbox/machine/vm_machine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "commands/sandbox/machine/machine_test_support.h"
#include "platform/override.h"
#include "platform/volume_info.h"
#include "testing/test_environment.h"

namespace nuvra::commands::sandbox {
namespace {
namespace fs = std::filesystem;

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
  void SetUp() override {
    TestEnvironment::SetUp();
    root_ = temp_path() / "root";
    fs::create_directories(root_);
  }
  void install_component(const std::string& id) { machine_fakes::install_desktop_image(root_, id); }
  machine_fakes::LocalNtfsVolumes disk_;
  platform::ScopedOverride<const platform::VolumeInfo> volumes_{disk_};
  fs::path root_;
};

TEST_F(VmMachine, CreationReadinessAndTheSecondCreation) {
  EXPECT_EQ(create_sandbox_machine(root_).error(), "sandbox_desktop_not_installed");
  install_component("desktop-1");
  EXPECT_EQ(check_machine_ready(root_).error(), "sandbox_machine_missing");
  auto created = create_sandbox_machine(root_);
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(created->exists);
  EXPECT_EQ(read_machine_record(sandbox_machine_dir(root_))->image_identity, "desktop-1");
  EXPECT_TRUE(fs::is_directory(sandbox_machine_dir(root_) / ".prepare-system.vhdx"));
  EXPECT_EQ(check_machine_ready(root_), "my-computer");
  EXPECT_TRUE(ensure_machine_stopped(root_));
  EXPECT_EQ(create_sandbox_machine(root_).error(), "sandbox_machine_exists");
  install_component("desktop-2");
  EXPECT_EQ(check_machine_ready(root_).error(), "sandbox_machine_image_changed");
}

TEST_F(VmMachine, ADiskWithoutARecordIsRefused) {
  install_component("desktop-1");
  fs::create_directories(sandbox_machine_dir(root_));
  std::ofstream(sandbox_machine_dir(root_) / "home.vhdx") << "x";
  EXPECT_EQ(create_sandbox_machine(root_).error(), "sandbox_machine_unavailable");
}

// A child started while a claim is open holds a copy of the lock's descriptor until it execs
// (or for good, if it never does); the ended claim must not look like a running machine.
TEST_F(VmMachine, AClaimEndsWhileAChildStillHoldsItsDescriptor) {
  install_component("desktop-1");
  ASSERT_TRUE(create_sandbox_machine(root_));
  const fs::path machine = sandbox_machine_dir(root_);
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = -1;
  {
    auto claim = claim_machine_store(machine);
    ASSERT_TRUE(claim) << claim.error();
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
    auto again = claim_machine_store(machine);
    EXPECT_TRUE(again) << again.error();
  }
  EXPECT_FALSE(build_sandbox_machine_status(machine, "desktop-1").running);
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST_F(VmMachine, MarkerVersions) {
  struct Case {
    std::string text;
    std::optional<std::string> version;
  };
  for (const auto& c : std::vector<Case>{{R"({"version":" 1.2 "})", "1.2"},
                                         {R"({"version":"  "})", std::nullopt},
                                         {R"({"version":3})", std::nullopt},
                                         {R"(["version"])", std::nullopt},
                                         {"not json", std::nullopt}}) {
    std::ofstream(temp_path() / "marker.json") << c.text;
    EXPECT_EQ(read_marker_version(temp_path() / "marker.json"), c.version) << c.text;
  }
  EXPECT_FALSE(read_marker_version(temp_path() / "absent.json"));
}

}  // namespace
}  // namespace nuvra::commands::sandbox
