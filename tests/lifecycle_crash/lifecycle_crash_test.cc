// Writers killed at random moments: the background settings file always parses as the old or
// the new value, and the runtime plugin folder is always there, whole, with a lock that parses.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_lifecycle/background_settings.h"
#include "storage/runtime_root.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "tool_launch/runtime_plugins.h"

namespace nuvra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both tests run the same cycle: start the child program, let it write over and over, kill it
// after a random delay, then check what is on disk. Nothing resets the written files between
// rounds, so every later round starts from what the previous kill left behind. The child writes
// two variants by turns, and the checks accept either one but no mixture.
constexpr int kRounds = 32;

class CrashTest : public testing::TestEnvironment {
 protected:
  // Starts the child, waits for its "ready", lets it run a random moment and kills it.
  void run_and_kill(const std::vector<std::string>& args, std::mt19937& random) {
    // Built before the fork, so that the forked process has only the pipe set-up and run() left to
    // do.
    const testing::PreparedExec exec(LIFECYCLE_CRASH_CHILD, args);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      exec.run();
    }
    ::close(out[1]);
    char line[16] = {};
    // The child prints only after its first write succeeded, so every kill follows at least one
    // complete write. The parent has closed its own write end, so a child that exits early gives a
    // read of 0 here instead of a hang.
    ASSERT_GT(::read(out[0], line, sizeof(line) - 1), 0) << "the child did not get ready";
    ::close(out[0]);
    // The delay is 0 to 39,999 microseconds. The waitpid after the kill makes sure the writer is
    // gone before the caller looks at its files.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  void bundle(const fs::path& dir, const std::string& version) {
    testing::write_file(dir / "feishu" / "manifest.json",
                        R"({"id":"feishu","version":")" + version + R"(","packageDir":"pkg"})");
    const fs::path pkg = dir / "feishu" / "pkg";
    testing::write_file(pkg / "package.json", R"({"name":"feishu","version":")" + version +
                                                  R"(","bundledDependencies":["dep"]})");
    testing::write_file(pkg / "openclaw.plugin.json", "{}");
    // Every file holds the same text, such as "// 1.0.0", so a folder mixed from two bundles can
    // be told by comparing two of them.
    for (int i = 0; i < 40; ++i) {
      testing::write_file(pkg / "lib" / ("file" + std::to_string(i) + ".js"), "// " + version);
    }
    testing::write_file(pkg / "node_modules" / "dep" / "index.js", "");
  }
};

TEST_F(CrashTest, SettingsSavesKilledAtRandomLeaveTheOldOrTheNew) {
  // The fixed seed repeats the same delays in each run, though the write that a kill interrupts
  // still depends on scheduling.
  std::mt19937 random(12345);
  for (int round = 0; round < kRounds; ++round) {
    run_and_kill({"settings"}, random);
    auto read = desktop_lifecycle::read_desktop_background_settings();
    ASSERT_TRUE(read) << "round " << round << ": " << read.error().text();
    EXPECT_TRUE(read->global_shortcut ==
                    desktop_lifecycle::DesktopBackgroundSettings{}.global_shortcut ||
                read->global_shortcut == std::string(2000, 'x'))
        << "round " << round;
    // Nothing but the file and, at most, an abandoned temporary file of the killed writer.
    for (const auto& e : fs::directory_iterator(
             desktop_lifecycle::desktop_background_settings_path().parent_path())) {
      // Leftovers are deleted so that they do not pile up over the rounds.
      if (e.path() == desktop_lifecycle::desktop_background_settings_path()) continue;
      fs::remove(e.path());
    }
  }
}

TEST_F(CrashTest, PluginInstallsKilledAtRandomAlwaysLeaveAPlugin) {
  bundle(temp_path() / "a", "1.0.0");
  bundle(temp_path() / "b", "2.0.0");
  std::mt19937 random(54321);
  const fs::path target = storage::runtime_root() / "runtime" / "extensions" / "feishu";
  for (int round = 0; round < kRounds; ++round) {
    run_and_kill({"plugin", (temp_path() / "a").string(), (temp_path() / "b").string()}, random);
    ASSERT_TRUE(fs::exists(target)) << "round " << round;
    Status whole = tool_launch::verify_plugin_dir(target);
    EXPECT_TRUE(whole) << "round " << round << ": " << (whole ? "" : whole.error().text());
    const std::string version = testing::read_file(target / "lib" / "file0.js");
    // The first and the last numbered file must carry the same version, whichever bundle won.
    EXPECT_EQ(testing::read_file(target / "lib" / "file39.js"), version) << "one version, whole";
    auto lock = tool_launch::read_plugins_lock();
    EXPECT_TRUE(lock) << "round " << round << ": " << (lock ? "" : lock.error().text());
  }
}

}  // namespace
}  // namespace nuvra
