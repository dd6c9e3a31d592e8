// The update-time stop and resume, driven as the updater's hooks would: the work bar ended
// without "quit", starts paused until the install call returns, and the scheduled-task daemon
// disabled for the install and registered again after it (never in a portable installation).
#include "desktop_lifecycle/update_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop_lifecycle/lifecycle_flags.h"
#include "desktop_lifecycle/scheduled_task_daemon.h"
#include "desktop_lifecycle/work_bar.h"
#include "platform/process.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::desktop_lifecycle {
namespace {

namespace fs = std::filesystem;

class UpdateHelpersTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:1");
    // Another test of this program may have quit "the program" already.
    app_quitting().store(false);
    // A work bar of the development folder this test runs in.
    const fs::path program =
        temp_path() / "native" / "windows-work-bar" / "dist" / "NuvraWorkBarNative.exe";
    testing::write_file(program, "#!/bin/sh\nexec sleep 60\n");
    ::chmod(program.c_str(), 0755);
    previous_ = fs::current_path();
    fs::current_path(temp_path());
  }
  void TearDown() override {
    stop_work_bar_helper("test-end");
    fs::current_path(previous_);
    update_install_in_progress().store(false);
  }
  fs::path previous_;
};

TEST_F(UpdateHelpersTest, TheWorkBarStopsForTheUpdateAndStartsAgainAfterIt) {
  auto pid = start_work_bar_helper(nullptr);
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_EQ(start_work_bar_helper(nullptr), pid) << "reused while it runs";

  prepare_for_update_install();
  EXPECT_TRUE(update_install_in_progress().load());
  EXPECT_EQ(supervised_work_bar_pid(), std::nullopt);
  EXPECT_FALSE(platform::process_alive(*pid));
  auto paused = start_work_bar_helper(nullptr);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().text(), kWorkBarPausedText);

  // The install call comes back (failed, here): the flag goes, the result is handed back.
  Status result = finish_update_install([] { return Status(fail("installer refused")); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "installer refused");
  EXPECT_FALSE(update_install_in_progress().load());
  EXPECT_FALSE(scheduler_daemon_stopped_for_update().load()) << "the daemon was registered again";
  auto again = start_work_bar_helper(nullptr);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(*again, *pid);
}

TEST_F(UpdateHelpersTest, TheDaemonIsDisabledForTheInstallAndRegisteredAgainAfterIt) {
  prepare_for_update_install();
  EXPECT_TRUE(update_install_in_progress().load());
  // A stop answers for the operating-system daemon even before it was ever registered.
  EXPECT_TRUE(scheduler_daemon_stopped_for_update().load());
  EXPECT_FALSE(query_scheduled_task_daemon_status().installed);
  EXPECT_TRUE(finish_update_install([] { return ok(); }));
  EXPECT_FALSE(update_install_in_progress().load());
  EXPECT_FALSE(scheduler_daemon_stopped_for_update().load());
  const ScheduledTaskDaemonStatus status = query_scheduled_task_daemon_status();
  EXPECT_TRUE(status.installed) << status.detail;
  EXPECT_EQ(status.detail, scheduled_task_daemon_name(storage_plane::data_dir()));
}

TEST_F(UpdateHelpersTest, APortableInstallationHasNoDaemonToStop) {
  const fs::path root = temp_path() / "portable";
  fs::create_directories(root);
  env_.set("NUVRA_PORTABLE_ROOT", root.string());
  storage_plane::reset_caches_for_testing();
  prepare_for_update_install();
  EXPECT_FALSE(scheduler_daemon_stopped_for_update().load());
  EXPECT_TRUE(finish_update_install([] { return ok(); }));
  EXPECT_EQ(query_scheduled_task_daemon_status().detail,
            "portable mode has no OS-level scheduled task daemon");
  env_.unset("NUVRA_PORTABLE_ROOT");
  storage_plane::reset_caches_for_testing();
}

}  // namespace
}  // namespace nuvra::desktop_lifecycle
