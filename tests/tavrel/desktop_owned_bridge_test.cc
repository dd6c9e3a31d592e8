// The desktop's owned tavrel, from outside: a head-less nuvra_desktop with tavrel beside its
// executable starts it desktop-managed, replaces a killed one with a new instance id and
// token, and leaves none behind when it ends on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "testing/files.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using nuvra::testing::read_file;

// Runs a copy of the desktop program from a temporary directory and watches the tavrel process it
// starts. A JSON descriptor file under the data directory gives that process's pid, owner instance
// and token; the tests poll it and use /proc to see whether the process runs and with which
// arguments. The desktop's stderr goes to a file that is searched for log lines. SetUp only lays
// out the executables, so each test starts the desktop itself and ends it with SIGTERM.
struct Descriptor {
  long pid = 0;
  std::string owner;
  std::string token;
};

// Text that does not parse, or is no object, gives nullopt, which lets wait_descriptor try again.
// An object without one of the three members throws.
std::optional<Descriptor> read_descriptor(const fs::path& path) {
  auto parsed = nuvra::json::parse(read_file(path));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return Descriptor{.pid = static_cast<long>(parsed->at("managerPid").to_number<double>()),
                    .owner = std::string(parsed->at("ownerInstance").as_string()),
                    .token = std::string(parsed->at("token").as_string())};
}

// The arguments a process was started with.
std::vector<std::string> cmdline(long pid) {
  std::string raw = read_file(fmt::format("/proc/{}/cmdline", pid));
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Alive and not a zombie.
bool running(long pid) {
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // last closing one is sought. The state letter is two places on: in "12 (tavrel) S" the
  // parenthesis is at 10 and the S at 12.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class DesktopOwnedBridgeTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The desktop finds tavrel beside its own executable.
    bin_ = temp_path() / "bin";
    fs::create_directories(bin_);
    // Copies let a test take tavrel away without touching the built one.
    fs::copy_file(NUVRA_DESKTOP_PROGRAM, bin_ / "nuvra_desktop");
    fs::copy_file(NUVRA_TAVREL_PATH, bin_ / "tavrel");
  }

  fs::path descriptor_path() const {
    return data_dir() / "state" / "runtime" / "native-work-bar-bridge.json";
  }

  pid_t start_desktop() {
    // Prepared before the fork, so the child only has to redirect its descriptors before it runs
    // the program.
    const nuvra::testing::PreparedExec exec((bin_ / "nuvra_desktop").string(), {}, {},
                                            {"DISPLAY", "WAYLAND_DISPLAY"});
    const std::string err_path = (temp_path() / "desktop.err").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      // O_TRUNC empties the file at each start, so it holds the messages of the latest desktop
      // only.
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      exec.run();
    }
    return pid;
  }

  // A descriptor whose process differs from `previous` and is running.
  std::optional<Descriptor> wait_descriptor(std::optional<long> previous,
                                            std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto d = read_descriptor(descriptor_path());
      // After a kill the old descriptor can still be on disk, so the pid must have changed and its
      // process must be running. Without a previous pid, any running process will do.
      if (d && (!previous || d->pid != *previous) && running(d->pid)) return d;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  fs::path bin_;
};

TEST_F(DesktopOwnedBridgeTest, StartsReplacesAndStopsTheOwnedBridge) {
  pid_t desktop = start_desktop();
  auto first = wait_descriptor(std::nullopt, std::chrono::seconds(30));
  ASSERT_TRUE(first) << read_file(temp_path() / "desktop.err");
  std::vector<std::string> args = cmdline(first->pid);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(fs::path(args[0]), bin_ / "tavrel");
  EXPECT_EQ(args[1], "--desktop-managed");
  // The owner on the command line must equal the one in the descriptor, which ties the file to
  // this process.
  EXPECT_EQ(args[2], first->owner);
  EXPECT_EQ(args[2].size(), 36u);

  // A killed bridge is replaced on the next check, within the 15 s interval.
  ::kill(static_cast<pid_t>(first->pid), SIGKILL);
  // 25 s leave ten beyond the check interval for the new bridge to start and its descriptor to
  // appear.
  auto second = wait_descriptor(first->pid, std::chrono::seconds(25));
  ASSERT_TRUE(second) << read_file(temp_path() / "desktop.err");
  EXPECT_NE(second->owner, first->owner);
  EXPECT_NE(second->token, first->token);

  ::kill(desktop, SIGTERM);
  int status = 0;
  ::waitpid(desktop, &status, 0);
  // This holds only if the desktop exited by itself rather than being ended by the signal; the
  // exit code is not compared.
  EXPECT_TRUE(WIFEXITED(status)) << status;
  // There is no polling here: the bridge must be gone by the time the desktop has exited.
  EXPECT_FALSE(running(second->pid));
  const std::string err = read_file(temp_path() / "desktop.err");
  EXPECT_NE(err.find(fmt::format("[BrowserUse] started owned tavrel bridge pid={}", first->pid)),
            std::string::npos)
      << err;
}

TEST_F(DesktopOwnedBridgeTest, WithoutTavrelBesideItNothingStarts) {
  fs::remove(bin_ / "tavrel");
  pid_t desktop = start_desktop();
  auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string err;
  // Waits for a start-up line as a sign of progress. Running into the deadline is no failure here;
  // the checks after the stop decide.
  while (Clock::now() < deadline) {
    err = read_file(temp_path() / "desktop.err");
    if (err.find("[StartupPerf]") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The message about tavrel may come after the line awaited above, so the desktop gets a little
  // longer before it is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(desktop, SIGTERM);
  ::waitpid(desktop, nullptr, 0);
  // Read again after the desktop has ended, as the text from the loop may lack its last messages.
  err = read_file(temp_path() / "desktop.err");
  EXPECT_NE(err.find("[BrowserUse] bundled tavrel bridge is unavailable"), std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(descriptor_path()));
}

}  // namespace
