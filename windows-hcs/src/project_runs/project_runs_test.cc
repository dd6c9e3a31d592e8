// Run folders and service logs in an install folder of the test's own: the sweep's refusals,
// the recovery of one folder, and the log size limit.
#include "project_runs/project_runs.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "machine_disks/machine_disks.h"
#include "machines/machine_store.h"
#include "platform/executable.h"
#include "platform/host_compute.h"
#include "platform/override.h"
#include "sandbox_fixture.h"

namespace nuvra::sandbox_vm {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Points the service at a temporary install folder by replacing the current executable's path. The
// members depend on their order: exe needs env, and use_exe refers to exe, so it must be destroyed
// before it.
class ProjectRunsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(env.runs()); }
  testing::SandboxEnvironment env;
  platform::FixedCurrentExecutable exe{env.install() / "NuvraSandboxVMService"};
  platform::ScopedOverride<platform::CurrentExecutable> use_exe{exe};
  const bj::object caps{{"sid", "S-1-5-21-1-2-3-4"}, {"machine", true}, {"chatEgress", true}};
  fs::path run(const Uuid& id) { return env.runs() / id.text(); }
};

// The half-written pending record is not valid JSON, yet recovery succeeds: without
// machine-image.json the capabilities are used, and the pending file is deleted unread.
TEST_F(ProjectRunsTest, RecoversAFolderWithItsGrant) {
  const Uuid id = Uuid::random_v4();
  fs::create_directories(run(id));
  std::ofstream(run(id) / "scratch.vhdx") << "disk";
  ASSERT_TRUE(grant_scratch_disk_access(run(id), id, run(id) / "scratch.vhdx").has_value());
  std::ofstream(run(id) / "machine-image.pending") << "{";
  ASSERT_TRUE(recover_project_runs(caps).has_value());
  EXPECT_FALSE(fs::exists(run(id)));
  // The folder is gone by now, so this shows that the grant was given back and not merely that its
  // disk was deleted.
  EXPECT_FALSE(platform::hcs::vm_access_granted(id.text(), run(id) / "scratch.vhdx"));
}

// Covers a run that ended before its disk was copied: neither the disk nor any record exists, and
// removing missing files must not count as a failure.
TEST_F(ProjectRunsTest, AFolderWithoutItsScratchDiskIsStillRemoved) {
  const Uuid id = Uuid::random_v4();
  fs::create_directories(run(id));
  EXPECT_TRUE(recover_project_run(run(id), caps).has_value());
  EXPECT_FALSE(fs::exists(run(id)));
}

// The first three cases are refused with the general text. The two folders after them have a valid
// name and fail later, inside the recovery of the folder, each with its own error.
TEST_F(ProjectRunsTest, TheSweepRefusesWhatIsNoRunFolder) {
  const Uuid id = Uuid::random_v4();
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a file named like a run", [&] { std::ofstream(run(id)); }},
      {"a folder tmp", [&] { fs::create_directories(env.runs() / "tmp"); }},
      {"a link to a folder",
       [&] {
         fs::create_directories(env.root() / "elsewhere");
         // The link carries a valid run name, so only its being a link can cause the refusal.
         fs::create_directory_symlink(env.root() / "elsewhere", run(id));
       }},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty folder, so what an earlier case left behind cannot cause the
    // refusal.
    fs::remove_all(env.runs());
    fs::create_directories(env.runs());
    c.make();
    auto refused = recover_project_runs(caps);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().display(), kGeneralRefusal) << c.name;
  }
  fs::remove_all(env.runs());
  fs::create_directories(env.runs());
  fs::create_directories(run(id));
  std::ofstream(run(id) / "unexpected.txt") << "x";
  auto not_empty = recover_project_runs(caps);
  ASSERT_FALSE(not_empty.has_value());
  // The text comes from the final, non-recursive remove, which leaves the run folder in place for
  // the next step.
  EXPECT_EQ(not_empty.error().display(), "The directory is not empty. (os error 145)");
  fs::remove(run(id) / "unexpected.txt");
  // A folder where a disk image belongs is refused while the grants are recovered, before the
  // remove that failed above is reached.
  fs::create_directories(run(id) / "home.vhdx");
  EXPECT_EQ(recover_project_runs(caps).error().display(), kMachineDiskInvalid);
}

// A link is refused even though it leads to a real folder. Once the link is gone, the sweep
// creates the folder itself and succeeds with nothing to recover.
TEST_F(ProjectRunsTest, TheRunsFolderItselfMustBeAFolder) {
  fs::remove_all(env.runs());
  fs::create_directories(env.root() / "real-runs");
  fs::create_directory_symlink(env.root() / "real-runs", env.runs());
  EXPECT_EQ(recover_project_runs(caps).error().display(), kGeneralRefusal);
  fs::remove(env.runs());
  EXPECT_TRUE(recover_project_runs(caps).has_value());
  EXPECT_TRUE(fs::is_directory(env.runs()));
}

TEST_F(ProjectRunsTest, LogsAreEmptiedAtFourMebibytes) {
  {
    // The inner block closes both streams, so their contents are written out before the logs are
    // opened below.
    std::ofstream big(env.install() / "project-errors.log", std::ios::binary);
    big << std::string(5 * 1024 * 1024, 'x');
    std::ofstream small(env.install() / "project-sessions.jsonl", std::ios::binary);
    small << std::string(1024 * 1024, 'y');
  }
  auto errors = open_service_log("project-errors.log");
  ASSERT_TRUE(errors.has_value());
  EXPECT_EQ(errors->size().value(), 0u);
  auto sessions = open_service_log("project-sessions.jsonl");
  ASSERT_TRUE(sessions.has_value());
  ASSERT_TRUE(sessions->write_all("z\n").has_value());
  // The smaller log keeps its 1048576 bytes, and the two new bytes land after them.
  EXPECT_EQ(sessions->size().value(), 1024u * 1024u + 2u);
}

}  // namespace
}  // namespace nuvra::sandbox_vm
