// Starts the built desktop program without a display and checks what it logs, prints and
// exits with: the head-less start up to "[StartupPerf]" and a clean quit on a signal, the
// quiesce check, the head-less modes by precedence, the banner and a failed storage layout;
// and once on a private display with no session bus, which it must not start one of.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "testing/test_environment.h"
#include "utils/json_reader.h"

extern char** environ;

namespace nuvra {
namespace {

namespace fs = std::filesystem;

// Only a guard against a hung program, not a speed goal.
constexpr auto kSafetyLimit = std::chrono::seconds(60);

struct ProgramRun {
  int exit_code = -1;
  bool signalled = false;
  std::string out;
  std::string err;
  bool saw_startup_perf = false;
};

// The setup hook's own timing line; the payload preparation writes "[StartupPerf]" lines too.
constexpr std::string_view kShellSetupPerf = "[StartupPerf] shell setup finished";

bool complete_line_with(const std::string& text, std::string_view marker) {
  auto at = text.find(marker);
  return at != std::string::npos && text.find('\n', at) != std::string::npos;
}

// Runs the program with `args`. With `signal_after_perf`, sends that signal once the line with
// `signal_after` (by default the "[StartupPerf]" line) is complete on standard error.
ProgramRun run_desktop(const std::vector<std::string>& args, std::optional<int> signal_after_perf,
                       std::string_view signal_after = kShellSetupPerf) {
  ProgramRun run;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<std::string> argv_text = {NUVRA_DESKTOP_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, NUVRA_DESKTOP_PROGRAM, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    close(out_pipe[0]);
    close(err_pipe[0]);
    return run;
  }

  const auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
  bool signal_sent = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the program did not finish; stderr so far:\n" << run.err;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, 200) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
        continue;
      }
      (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
    }
    if (signal_after_perf && !signal_sent && complete_line_with(run.err, signal_after)) {
      kill(pid, *signal_after_perf);
      signal_sent = true;
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.signalled = WIFSIGNALED(status);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.saw_startup_perf = run.saw_startup_perf || run.err.find(kShellSetupPerf) != std::string::npos;
  return run;
}

class DesktopStartupTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
    env_.unset("NUVRA_LOG");
    env_.set("NUVRA_LOG_STYLE", "never");
    env_.set("XDG_RUNTIME_DIR", (temp_path() / "runtime").string());
  }
};

// The cases without a display; the one on a display is its own program, labelled as the window
// tests are, because it loads the GTK module into the desktop it starts.
#if !defined(NUVRA_STARTUP_ON_A_DISPLAY)
struct SignalCase {
  std::string name;
  int signal;
  friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
};

class HeadlessStartTest : public DesktopStartupTest,
                          public ::testing::WithParamInterface<SignalCase> {};

TEST_P(HeadlessStartTest, RunsWithoutAWindowAndQuitsCleanlyOnASignal) {
  ProgramRun run = run_desktop({}, GetParam().signal);
  ASSERT_TRUE(run.saw_startup_perf) << run.err;
  EXPECT_FALSE(run.signalled) << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;

  const auto banner = run.err.find("nuvra_desktop] 🚀 Nuvra 启动\n");
  const auto perf = run.err.find("[StartupPerf] ");
  const auto no_window = run.err.find("[DesktopLifecycle] no display: running without a window");
  ASSERT_NE(banner, std::string::npos) << run.err;
  ASSERT_NE(no_window, std::string::npos) << run.err;
  EXPECT_LT(banner, perf);
  EXPECT_LT(perf, no_window);
  EXPECT_NE(run.err.find("elapsed_ms=", perf), std::string::npos);
  EXPECT_EQ(run.err.find(" ERROR "), std::string::npos) << run.err;
  for (const char* root : {"state", "secrets", "components", "cache", "temp", "observability",
                           "archives", "backups", "locks"}) {
    EXPECT_TRUE(fs::is_directory(data_dir() / root)) << root;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessStartTest,
                         ::testing::Values(SignalCase{"sigterm", SIGTERM},
                                           SignalCase{"sigint", SIGINT}),
                         [](const auto& info) { return info.param.name; });

// The records a terminal of `make run` shows: warnings and errors, and GLib's criticals.
std::vector<std::string> terminal_worthy_lines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    const auto level = line.find("Z ");
    const bool record = line.starts_with("[") && level != std::string::npos;
    if ((record &&
         (line.compare(level + 2, 5, "WARN ") == 0 || line.compare(level + 2, 5, "ERROR") == 0)) ||
        line.find("-CRITICAL **") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// A machine that reaches no update endpoint (offline, or no name service) meets a failed check
// at every start: it stays in the log, and a healthy start still warns of nothing.
TEST_F(DesktopStartupTest, AnUpdateCheckThatReachesNoEndpointWarnsOfNothing) {
  // Bound and not listening: every connection to it is refused.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  env_.unset("NUVRA_UPDATE_COORDINATOR");
  env_.set("NUVRA_ENDPOINT_UPDATE_GLOBAL", origin);
  env_.set("NUVRA_ENDPOINT_UPDATE_CN", origin);

  ProgramRun run = run_desktop({}, SIGTERM, "[AppUpdate] update endpoint " + origin);
  ::close(closed);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.saw_startup_perf) << run.err;
  EXPECT_NE(run.err.find(" INFO  nuvra::commands::app_update] [AppUpdate] update endpoint " +
                         origin + "/desktop/update/latest.json failed: "),
            std::string::npos)
      << run.err;
  // Without a display the work bar cannot start and says so; that is the head-less start's own.
  for (const std::string& line : terminal_worthy_lines(run.err)) {
    EXPECT_EQ(line.find("[AppUpdate]"), std::string::npos) << line;
  }
}

TEST_F(DesktopStartupTest, AFailedStorageLayoutIsLoggedAndTheStartGoesOn) {
  std::ofstream(data_dir()) << "not a folder";
  ProgramRun run = run_desktop({}, SIGTERM);
  EXPECT_TRUE(run.saw_startup_perf) << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto failed = run.err.find("[StoragePlane] fresh-install layout initialization failed: ");
  ASSERT_NE(failed, std::string::npos) << run.err;
  EXPECT_LT(failed, run.err.find("[StartupPerf]"));
  // One sentence says why first.
  const auto said = run.err.find("The data directory " + data_dir().string() +
                                 " cannot be used: it is a file, not a folder.");
  ASSERT_NE(said, std::string::npos) << run.err;
  EXPECT_LT(said, failed);
}

TEST_F(DesktopStartupTest, APortableInstallationNamesItsRootInTheBanner) {
  const fs::path root = temp_path() / "portable";
  fs::create_directories(root);
  env_.set("NUVRA_PORTABLE_ROOT", root.string());
  ProgramRun run = run_desktop({}, SIGTERM);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("🚀 Nuvra 启动 [便携模式] root=" + root.string() + "\n"), std::string::npos)
      << run.err;
}

struct ExitCase {
  std::string name;
  std::vector<std::string> args;
  int exit_code;
  // Text that must appear in standard error (empty: standard error must be empty).
  std::string err_has;
  std::string out_has;
  friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
};

class ExitCodeTest : public DesktopStartupTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitCodeTest, ModesEndWithTheirCodeAndNeverStartTheShell) {
  const ExitCase& c = GetParam();
  ProgramRun run = run_desktop(c.args, std::nullopt);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  EXPECT_FALSE(run.saw_startup_perf) << run.err;
  if (c.err_has.empty()) {
    EXPECT_TRUE(run.err.empty()) << run.err;
  } else {
    EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
  }
  if (c.out_has.empty()) {
    EXPECT_TRUE(run.out.empty()) << run.out;
  } else {
    EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
    EXPECT_TRUE(json::parse(run.out)) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ExitCodeTest,
    ::testing::Values(
        // Before anything else: no logging, no files.
        ExitCase{"quiesce_without_folder",
                 {"--quiesce-update-helpers", "--install-dir"},
                 21,
                 "",
                 R"({"error":"Missing installer target directory","ok":false,"schemaVersion":1})"},
        ExitCase{"payload_over_daemon",
                 {"--nuvra-scheduled-tasks-daemon", "--prepare-runtime-payload"},
                 10,
                 "[RuntimePayload] Nuvra desktop binary entered installer prepare mode",
                 ""},
        ExitCase{"payload_json",
                 {"--prepare-runtime-payload", "--json"},
                 10,
                 "[RuntimePayload] Nuvra desktop binary entered installer prepare mode",
                 "\"ok\": false"},
        ExitCase{"background_work_with_run_once",
                 {"--nuvra-background-work", "--nuvra-scheduled-tasks-run-once"},
                 0,
                 "[ScheduledTasks] Nuvra desktop binary entered one-shot scheduler mode",
                 ""},
        ExitCase{"gateway_json",
                 {"--prepare-gateway-daemon", "--json"},
                 0,
                 "[GatewayDaemon] Nuvra desktop binary entered installer prepare mode",
                 "\"supported\": false"},
        // Only exact flags count: a joined value or an unknown flag is passed over, and the
        // mode named exactly runs.
        ExitCase{"gateway_beside_a_joined_daemon_flag",
                 {"--nuvra-scheduled-tasks-daemon=1", "--prepare-gateway-daemon", "--json"},
                 0,
                 "[GatewayDaemon] Nuvra desktop binary entered installer prepare mode",
                 "\"supported\": false"},
        ExitCase{"run_once_after_unknown_flags",
                 {"--bogus-flag", "-x", "--Nuvra-Scheduled-Tasks-Daemon",
                  "--nuvra-scheduled-tasks-run-once"},
                 0,
                 "[ScheduledTasks] Nuvra desktop binary entered one-shot scheduler mode",
                 ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(DesktopStartupTest, QuiesceLeavesNoTraceBeforeItAnswers) {
  ProgramRun run = run_desktop({"--quiesce-update-helpers", "--install-dir"}, std::nullopt);
  EXPECT_EQ(run.exit_code, 21);
  EXPECT_FALSE(fs::exists(data_dir()));
}

// A flag with a value joined to it, or one the program does not know, is no flag of the
// program: it is ignored and the application starts.
TEST_F(DesktopStartupTest, AnExtendedHeadlessFlagStartsTheApplication) {
  ProgramRun run = run_desktop(
      {"--nuvra-scheduled-tasks-daemon=1", "--prepare-runtime-payload=yes", "--bogus-flag", "-x"},
      SIGTERM);
  EXPECT_TRUE(run.saw_startup_perf) << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The scheduler of a normal start logs under the same tag; the daemon mode was not entered.
  EXPECT_EQ(run.err.find("[ScheduledTasks] Nuvra desktop binary entered"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("unknown flag"), std::string::npos) << run.err;
}

#else
// A private X display for one case: Xvfb picks a free display number and writes it once it
// accepts clients. None when Xvfb cannot start.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // It tries display numbers in use on its way to a free one, each with a line of its own.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_text = {"Xvfb", "-displayfd", "3", "-screen", "0",
                                          "1280x800x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    std::string number;
    pollfd fd{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&fd, 1, 10000) > 0) {
      char buffer[32];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (const auto nl = number.find('\n'); nl != std::string::npos && nl > 0) {
      name_ = ":" + number.substr(0, nl);
    }
  }
  ~PrivateDisplay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The processes still running whose environment holds `entry`.
std::vector<std::string> processes_with_environment(const std::string& entry) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    std::ifstream environment(dir.path() / "environ", std::ios::binary);
    std::string block((std::istreambuf_iterator<char>(environment)),
                      std::istreambuf_iterator<char>());
    if (block.find(entry + '\0') == std::string::npos) continue;
    std::ifstream command(dir.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(command)), std::istreambuf_iterator<char>());
    for (char& c : line) c = c == '\0' ? ' ' : c;
    found.push_back(dir.path().filename().string() + ": " + line);
  }
  return found;
}

// Started on an X display by a user who has no session bus: the window, the tray and the
// notifications would each have GLib or libdbus autolaunch one (dbus-launch), and that bus
// would outlive the desktop. A stand-in dbus-launch first on the search path notes every call,
// and no process of the run is left once the desktop has quit.
TEST_F(DesktopStartupTest, OnADisplayWithoutASessionBusItStartsNoBusOfItsOwn) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  const fs::path bin = temp_path() / "bin";
  const fs::path calls = temp_path() / "dbus-launch.calls";
  fs::create_directories(bin);
  std::ofstream(bin / "dbus-launch") << "#!/bin/sh\necho \"$@\" >> '" << calls.string()
                                     << "'\nexit 1\n";
  fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  env_.set("DISPLAY", display.name());
  env_.unset("DBUS_SESSION_BUS_ADDRESS");
  const std::string mark = "NUVRA_SESSION_BUS_CASE=" + temp_path().string();
  env_.set("NUVRA_SESSION_BUS_CASE", temp_path().string());

  ProgramRun run = run_desktop({}, SIGTERM);
  EXPECT_TRUE(run.saw_startup_perf) << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err.find("no display: running without a window"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(calls)) << std::ifstream(calls).rdbuf();
  env_.unset("NUVRA_SESSION_BUS_CASE");
  std::vector<std::string> left;
  for (int i = 0; i < 20; ++i) {
    left = processes_with_environment(mark);
    // The display itself was started before the mark was set.
    if (left.empty()) break;
    usleep(100000);
  }
  EXPECT_TRUE(left.empty()) << left.front();
}
#endif  // NUVRA_STARTUP_ON_A_DISPLAY

}  // namespace
}  // namespace nuvra
