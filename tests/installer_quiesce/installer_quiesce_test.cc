// The installer quiesce mode as an installer runs it: helpers of the folder stopped (and only
// those), the desktop program waited for, other sessions and users refused, restarts caught.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/process.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "testing/processes.h"
#include "testing/test_environment.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts real processes from copies of a sleeping program, runs the desktop program in quiesce
// mode on the folder at root(), and compares its exit code and JSON line with what is still alive.
// TearDown ends whatever is listed in children_ and groups_, so a test that forks by itself has to
// add its process there, as the watchdog test does.
class QuiesceTest : public testing::TestEnvironment {
 protected:
  void TearDown() override {
    // A whole group goes, so a watchdog's sleeping child does not outlive the test.
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
    // The waitpid after the kill reaps the child, so no zombie is left to the tests that follow in
    // this process.
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The folder handed to the quiesce as the installation; copies placed beside it under
  // temp_path() stand for programs of some other folder.
  fs::path root() const { return temp_path() / "Nuvra"; }

  // A copy of the sleeping program at `relative` in `base`.
  fs::path place(const fs::path& base, const std::string& relative) {
    const fs::path path = base / relative;
    fs::create_directories(path.parent_path());
    // A real copy and not a symbolic link, because /proc/<pid>/exe shows the resolved file and a
    // link would show up as the system's sleep program.
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    return path;
  }

  // Whom the started process belongs to: the test's own session, a new session made with setsid,
  // or the user with id 65534.
  enum class How { kPlain, kNewSession, kOtherUser };

  // Runs `program` (sleeping for `seconds`) as a child of the test.
  pid_t run(const fs::path& program, std::string seconds = "120", How how = How::kPlain) {
    // Prepared before the fork, so the child has little more to do than change its session or user
    // and exec.
    const testing::PreparedExec exec(program.string(), {seconds});
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (how == How::kNewSession) ::setsid();
      // Changing the user needs root. If it fails the child exits, since going on as the test's
      // own user would turn the case into a plain one.
      if (how == How::kOtherUser && ::setuid(65534) != 0) ::_exit(126);
      exec.run();
    }
    children_.push_back(pid);
    // Running from its own file before the quiesce looks.
    const fs::path exe = fs::path("/proc") / std::to_string(pid) / "exe";
    EXPECT_TRUE(testing::eventually([&] {
      std::error_code ec;
      // Between fork and exec the link still names the test binary, so the poll waits for the exec
      // to have happened. A failed read gives an empty path and the poll goes on.
      return fs::read_symlink(exe, ec) == program;
    }));
    return pid;
  }

  // Polls, because a stopped process may need a moment to end. This fixture reaps its children in
  // TearDown, so the wait relies on process_alive not counting a zombie as alive.
  bool ended(pid_t pid) {
    return testing::eventually(
        [&] { return !platform::process_alive(static_cast<std::uint32_t>(pid)); });
  }

  // What one quiesce run left behind: `out` is the raw text for exact comparisons, `line` the same
  // text parsed, which stays empty when the JSON is not an object.
  struct Outcome {
    int exit_code = -1;
    bj::object line;
    std::string out;
  };

  Outcome quiesce(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--quiesce-update-helpers", "--install-dir", root().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const fs::path log = temp_path() / "quiesce.out";
    // A test may quiesce twice; without the removal the second call could read the first one's
    // answer.
    fs::remove(log);
    const pid_t pid = testing::spawn_program_logged(NUVRA_DESKTOP_PROGRAM, args, log.string());
    Outcome outcome;
    outcome.exit_code = testing::wait_exit_code(pid);
    outcome.out = testing::read_file(log);
    // The parse throws on anything but a single JSON value, so a stray log line in the output
    // fails the test here.
    auto parsed = bj::parse(outcome.out);
    if (parsed.is_object()) outcome.line = parsed.as_object();
    return outcome;
  }

  std::vector<pid_t> children_;
  // Process groups, killed through the negated id so that children the test has no pid for end
  // too.
  std::vector<pid_t> groups_;
};

TEST_F(QuiesceTest, TheFoldersHelpersStopAndNothingElseDoes) {
  const pid_t bar = run(place(root(), "native/windows-work-bar/dist/NuvraWorkBarNative.exe"));
  const pid_t tavrel = run(place(root(), "Tavrel.exe"));  // the allow-list ignores ASCII case
  const pid_t nuvra = run(place(root(), "resources/runtime-helpers/nuvra-cli/bin/nuvra.exe"));
  const pid_t outside = run(place(temp_path() / "Other", "tavrel.exe"));
  // In the folder but under a name that is not a helper's, while `outside` has a helper's name in
  // the wrong folder: a process has to match on both to be stopped.
  const pid_t other_program = run(place(root(), "bin/helper.exe"));
  Outcome outcome = quiesce();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out;
  EXPECT_EQ(outcome.out.back(), '\n');
  EXPECT_EQ(outcome.line.at("existingTarget"), true);
  // The archive count is part of the answer only when the clean-up was asked for.
  EXPECT_FALSE(outcome.line.contains("removedBundledArchiveCount"));
  std::vector<pid_t> stopped;
  for (const auto& pid : outcome.line.at("stoppedPids").as_array()) {
    stopped.push_back(static_cast<pid_t>(pid.as_int64()));
  }
  std::vector<pid_t> expected{bar, tavrel, nuvra};
  // Only the expected list is sorted, so the answer itself has to come in ascending pid order.
  // Start order would not do, as pid numbers can wrap around.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stopped, expected) << "in snapshot (pid) order";
  for (pid_t pid : {bar, tavrel, nuvra}) EXPECT_TRUE(ended(pid));
  EXPECT_TRUE(platform::process_alive(static_cast<std::uint32_t>(outside)));
  EXPECT_TRUE(platform::process_alive(static_cast<std::uint32_t>(other_program)));
}

TEST_F(QuiesceTest, AHelperOfAnotherSessionRefusesTheQuiesce) {
  // A helper that could be stopped runs beside the refusing one; what becomes of it is left
  // unchecked.
  const pid_t mine = run(place(root(), "resources/runtime-helpers/nuvra-cli/bin/tavrel.exe"));
  const pid_t theirs = run(place(root(), "tavrel.exe"), "120", How::kNewSession);
  Outcome outcome = quiesce();
  EXPECT_EQ(outcome.exit_code, 21);
  // Compared as whole text, which also fixes the key order, the missing stoppedPids and the
  // closing newline.
  EXPECT_EQ(outcome.out,
            R"({"error":"Another user or session is using components in this installation folder",)"
            R"("ok":false,"schemaVersion":1})"
            "\n");
  EXPECT_TRUE(platform::process_alive(static_cast<std::uint32_t>(theirs)));
  (void)mine;
}

TEST_F(QuiesceTest, AHelperOfAnotherUserRefusesTheQuiesce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  // Without access to the temporary folder the other user could not run the copy in it.
  fs::permissions(temp_path(), fs::perms::all, fs::perm_options::add);
  const pid_t theirs = run(place(root(), "tavrel.exe"), "120", How::kOtherUser);
  Outcome outcome = quiesce();
  EXPECT_EQ(outcome.exit_code, 21);
  EXPECT_EQ(outcome.line.at("error"),
            "Another user or session is using components in this installation folder");
  EXPECT_TRUE(platform::process_alive(static_cast<std::uint32_t>(theirs)));
}

TEST_F(QuiesceTest, TheDesktopProgramIsWaitedForWithinItsGrace) {
  // On disk only, never started, so the desktop program is the one process of the folder in this
  // test.
  place(root(), "tavrel.exe");
  // It ends within the 5 s grace: the quiesce then goes on.
  const pid_t desktop = run(place(root(), "nuvra-desktop.exe"), "1");
  Outcome outcome = quiesce();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out;
  ::waitpid(desktop, nullptr, 0);
  // One that keeps running: refused after the grace.
  run(place(root(), "nuvra-desktop.exe"), "30");
  // Measured from after the second program is up. It sleeps 30 s, far past the 5 s grace, so the
  // quiesce has to wait the grace out before it answers 21.
  const auto started = std::chrono::steady_clock::now();
  outcome = quiesce();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(outcome.exit_code, 21);
  EXPECT_EQ(outcome.line.at("error"),
            "Close Nuvra in this installation folder before retrying the installer");
}

TEST_F(QuiesceTest, AHelperThatARestartBringsBackIsCaught) {
  // Many copies, so the one the watchdog brings back is up before the last is stopped.
  const fs::path helper = place(root(), "tavrel.exe");
  // The shell starts a new helper as soon as the last one ends. The shell's own file lies outside
  // the folder, so it is no helper itself and keeps running through the quiesce.
  const std::string loop = "while true; do '" + helper.string() + "' 120; done";
  const testing::PreparedExec exec("/bin/sh", {"-c", loop});
  const pid_t watchdog = ::fork();
  // Parent and child both set the group, so it exists before the exec and before groups_ is used,
  // whichever of the two runs first.
  if (watchdog == 0) {
    ::setpgid(0, 0);
    exec.run();
  }
  ::setpgid(watchdog, watchdog);
  children_.push_back(watchdog);
  groups_.push_back(watchdog);
  for (int i = 0; i < 48; ++i) run(helper);
  Outcome outcome = quiesce();
  EXPECT_EQ(outcome.exit_code, 21);
  EXPECT_EQ(outcome.line.at("error"),
            "A target component restarted; close Nuvra before retrying the installer");
}

TEST_F(QuiesceTest, OldPayloadArchivesAreRemovedWithTheCleanUp) {
  const fs::path payload = root() / "resources" / "runtime-payload";
  fs::create_directories(payload);
  // Plain text is enough, since this file is never started.
  testing::write_file(root() / "nuvra-desktop.exe", "desktop");
  testing::write_file(
      payload / "manifest.json",
      R"({"kind":"nuvra-runtime-payload-index","version":1,"payloadVersion":"2.9.30",)"
      R"("appVersion":"2.9.30","builtAt":"now","targets":{"windows-x64":{"archiveFile":)"
      R"("runtime-payload-windows-x64-2.9.30.zip","archiveFormat":"zip","archiveSize":1}}})");
  // The manifest names the 2.9.30 archive and this one is a leftover of 2.9.29. The clean-up takes
  // both, hence the count of 2, and leaves the manifest itself.
  testing::write_file(payload / "runtime-payload-windows-x64-2.9.29.zip", "old");
  testing::write_file(payload / "runtime-payload-windows-x64-2.9.30.zip", "new");
  Outcome outcome = quiesce({"--cleanup-bundled-runtime-archives"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out;
  EXPECT_EQ(outcome.out,
            R"({"existingTarget":true,"ok":true,"removedBundledArchiveCount":2,)"
            R"("removedBundledArchiveNames":["runtime-payload-windows-x64-2.9.29.zip",)"
            R"("runtime-payload-windows-x64-2.9.30.zip"],"schemaVersion":1,"stoppedPids":[]})"
            "\n");
  EXPECT_EQ(testing::names_in(payload), std::set<std::string>{"manifest.json"});
  // Nothing was logged: the mode runs before logging.
  EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 1);
}

}  // namespace
}  // namespace nuvra
