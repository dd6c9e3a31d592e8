// The owned-bridge supervision against a stand-in tavrel (a script that records how it was
// started): where it is looked for, restarts with a new instance id, the update pause, the
// quit, and stops that find nothing.
#include "desktop_lifecycle/owned_bridge.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_lifecycle/lifecycle_flags.h"
#include "platform/executable.h"
#include "platform/override.h"
#include "testing/test_environment.h"
#include "testing/threads.h"
#include "utils/logging.h"

namespace nuvra::desktop_lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Waits until the file has `count` lines.
bool wait_lines(const fs::path& path, std::size_t count, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (lines_of(path).size() >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class OwnedBridgeTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    exe_dir_ = temp_path() / "app";
    fs::create_directories(exe_dir_);
  }

  // A stand-in that writes "<pid> <args> <TAVREL_BIND>" and then waits to be killed.
  void place_standin(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\necho \"$$ $* $TAVREL_BIND\" >> '" << log_path().string()
                        << "'\nexec sleep 60\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  fs::path log_path() const { return temp_path() / "starts.log"; }

  fs::path exe_dir_;
};

TEST_F(OwnedBridgeTest, CandidatesInOrderAndTheFirstFileWins) {
  platform::FixedCurrentExecutable exe(exe_dir_ / "nuvra_desktop");
  platform::ScopedOverride<platform::CurrentExecutable> installed(exe);
  const auto candidates = tavrel_exe_candidates(exe_dir_);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], exe_dir_ / "../Resources/runtime-helpers/nuvra-cli/bin/tavrel");
  EXPECT_EQ(candidates[1], exe_dir_ / "resources/runtime-helpers/nuvra-cli/bin/tavrel");
  EXPECT_EQ(candidates[2], exe_dir_ / "tavrel");
  EXPECT_EQ(locate_tavrel_exe(), std::nullopt);
  place_standin(candidates[2]);
  EXPECT_EQ(locate_tavrel_exe(), candidates[2]);
  place_standin(candidates[1]);
  EXPECT_EQ(locate_tavrel_exe(), candidates[1]);
  // A folder of that name is not the program.
  fs::create_directories(candidates[0]);
  EXPECT_EQ(locate_tavrel_exe(), candidates[1]);
}

TEST_F(OwnedBridgeTest, WithoutAnExecutableOneWarningAndNothingRuns) {
  platform::FixedCurrentExecutable exe(exe_dir_ / "nuvra_desktop");
  platform::ScopedOverride<platform::CurrentExecutable> installed(exe);
  log::CaptureSink capture;
  supervise_tavrel_bridge(10ms);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "[BrowserUse] bundled tavrel bridge is unavailable");
  EXPECT_EQ(capture.records()[0].target, "nuvra::desktop_lifecycle");
}

TEST_F(OwnedBridgeTest, StopWithNothingRunningDoesNothing) {
  log::CaptureSink capture;
  stop_owned_manager_service();
  stop_owned_manager_service();
  EXPECT_TRUE(capture.records().empty());
}

// One test, since the quit flag is never cleared once set.
TEST_F(OwnedBridgeTest, RestartsPausesForUpdatesAndEndsOnQuit) {
  platform::FixedCurrentExecutable exe(exe_dir_ / "nuvra_desktop");
  platform::ScopedOverride<platform::CurrentExecutable> installed(exe);
  place_standin(exe_dir_ / "tavrel");
  std::thread supervisor([] { supervise_tavrel_bridge(50ms); });

  ASSERT_TRUE(wait_lines(log_path(), 1, 10s));
  std::istringstream first(lines_of(log_path())[0]);
  pid_t first_pid = 0;
  std::string flag, owner, bind;
  first >> first_pid >> flag >> owner >> bind;
  EXPECT_EQ(flag, "--desktop-managed");
  EXPECT_EQ(owner.size(), 36u);
  EXPECT_EQ(bind, "127.0.0.1:8787");

  // During an update an exited child stays unreplaced.
  update_install_in_progress().store(true);
  ::kill(first_pid, SIGKILL);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lines_of(log_path()).size(), 1u);
  update_install_in_progress().store(false);
  ASSERT_TRUE(wait_lines(log_path(), 2, 10s));
  std::istringstream second(lines_of(log_path())[1]);
  pid_t second_pid = 0;
  std::string second_owner;
  second >> second_pid >> flag >> second_owner;
  EXPECT_NE(second_owner, owner);

  app_quitting().store(true);
  stop_owned_manager_service();
  supervisor.join();
  // The stop killed and reaped the running child; nothing new was started.
  EXPECT_NE(::kill(second_pid, 0), 0);
  stop_owned_manager_service();
  EXPECT_EQ(lines_of(log_path()).size(), 2u);
}

// The program's own supervisor thread is joined by the quit's stop: when the stop returns the
// thread is gone, so it cannot run into the destruction of the process's statics.
TEST_F(OwnedBridgeTest, TheQuitJoinsTheSupervisorThread) {
  platform::FixedCurrentExecutable exe(exe_dir_ / "nuvra_desktop");
  platform::ScopedOverride<platform::CurrentExecutable> installed(exe);
  place_standin(exe_dir_ / "tavrel");
  app_quitting().store(false);
  start_tavrel_bridge_supervisor();
  ASSERT_TRUE(wait_lines(log_path(), 1, 10s));
  EXPECT_TRUE(testing::thread_alive("nuvra-tavrel-br"));

  app_quitting().store(true);
  stop_owned_manager_service();
  EXPECT_TRUE(testing::thread_gone("nuvra-tavrel-br"));
  stop_owned_manager_service();
  EXPECT_EQ(lines_of(log_path()).size(), 1u);
}

}  // namespace
}  // namespace nuvra::desktop_lifecycle
