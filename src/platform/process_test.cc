// Tests of the spawner, the timed capture and the /proc stand-ins of the Windows tools.
#include "platform/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/override.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"
#include "testing/test_environment.h"

namespace nuvra::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

SpawnRequest sh(std::string script) {
  return SpawnRequest{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

TEST(ProgramNamesTest, WindowsSuffixesFallBackToTheBareName) {
  EXPECT_THAT(host_program_candidates("npm.cmd"), ::testing::ElementsAre("npm.cmd", "npm"));
  EXPECT_THAT(host_program_candidates("Node.EXE"), ::testing::ElementsAre("Node.EXE", "Node"));
  EXPECT_THAT(host_program_candidates("git"), ::testing::ElementsAre("git"));
  EXPECT_THAT(host_program_candidates("/x/node.exe"), ::testing::ElementsAre("/x/node.exe"));
  EXPECT_THAT(host_program_candidates(".exe"), ::testing::ElementsAre(".exe"));
  EXPECT_TRUE(find_program("sh.exe", "/nonexistent:/bin"));
  EXPECT_FALSE(find_program("sh", ""));
  EXPECT_TRUE(is_standin_tool("TaskList.exe"));
  EXPECT_FALSE(is_standin_tool("/usr/bin/where"));
}

// Writing to the input of a child that has already ended fails with a broken pipe instead of
// ending this process. Run in a fresh process, where nothing has set the signal aside yet.
TEST(SpawnTest, AChildThatStoppedReadingDoesNotEndTheWriter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        SpawnRequest request;
        request.program = "/bin/true";
        request.stdin_pipe = true;
        request.capture_output = false;
        auto child = spawn_process(request);
        if (!child) std::exit(2);
        (void)(*child)->wait();
        const int fd = (*child)->take_stdin();
        const bool broken = ::write(fd, "x", 1) < 0 && errno == EPIPE;
        ::close(fd);
        std::exit(broken ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A process killed outright takes its children with it, what they started in their groups
// too; a child started to outlive it (a Task Scheduler action, a window of the user's) stays.
// Run in a forked process (which starts a watcher of its own), killed once its children run.
TEST(SpawnTest, ChildrenEndWithAKilledStarterUnlessStartedToOutliveIt) {
  GTEST_FLAG_SET(death_test_style, "fast");
  nuvra::testing::TempDir temp;
  const struct {
    const char* name;
    bool outlives;
  } rows[] = {{"tied", false}, {"outliving", true}};
  auto pids_of = [&](const char* name) { return temp.path() / (std::string(name) + ".pids"); };
  EXPECT_EXIT(
      {
        std::vector<std::unique_ptr<ChildProcess>> started;
        for (const auto& row : rows) {
          const std::string pids = pids_of(row.name).string();
          SpawnRequest request = sh("sleep 300 & echo $$ $! > '" + pids + ".tmp'; mv '" + pids +
                                    ".tmp' '" + pids + "'; wait");
          request.capture_output = false;
          request.outlives_starter = row.outlives;
          auto child = spawn_process(request);
          if (!child) std::exit(2);
          started.push_back(std::move(*child));
          while (!fs::exists(pids)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  std::vector<std::pair<pid_t, pid_t>> groups;
  for (const auto& row : rows) {
    pid_t shell = 0, sleeper = 0;
    std::ifstream(pids_of(row.name)) >> shell >> sleeper;
    ASSERT_GT(shell, 0) << row.name;
    ASSERT_GT(sleeper, 0) << row.name;
    groups.emplace_back(shell, sleeper);
  }
  auto alive = [](pid_t pid) { return process_alive(static_cast<std::uint32_t>(pid)); };
  EXPECT_TRUE(nuvra::testing::eventually([&] {
    return !alive(groups[0].first) && !alive(groups[0].second);
  })) << "a child outlived its killed starter";
  // The watcher has done its work by now: what was started to outlive the starter still runs.
  EXPECT_TRUE(alive(groups[1].first) && alive(groups[1].second));
  for (const auto& [shell, sleeper] : groups) ::kill(-shell, SIGKILL);
}

// The supervisor's watcher waits on a worker while its shutdown ends it from another thread:
// both see the one end, and a kill after the end signals nothing.
TEST(SpawnTest, AChildWaitedOnOneThreadIsEndedFromAnother) {
  for (int round = 0; round < 20; ++round) {
    auto child = spawn_process(sh("sleep 30"));
    ASSERT_TRUE(child) << child.error().text();
    std::shared_ptr<ChildProcess> shared(std::move(*child));
    std::optional<Result<ExitStatus>> waited;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      waited.emplace(shared->wait());
      done = true;
    });
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    // Odd rounds also poll, so a poll may reap while the watcher waits.
    bool killed = true;
    while (!done && killed) {
      killed = static_cast<bool>(shared->kill());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (round % 2 == 1) (void)shared->try_wait();
    }
    watcher.join();
    EXPECT_TRUE(killed);
    ASSERT_TRUE(waited && *waited);
    EXPECT_EQ((*waited)->signal, SIGKILL);
    const auto again = shared->try_wait();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((**again).signal, SIGKILL);
    EXPECT_TRUE(shared->kill());
  }
}

TEST(RunCapturedTest, ExitCodesOutputEnvironmentAndDirectory) {
  testing::TempDir dir;
  SpawnRequest request = sh("echo out; echo err >&2; echo \"$NUVRA_X:$HOME_GONE\"; pwd; exit 7");
  request.env["NUVRA_X"] = "set";
  request.env["HOME_GONE"] = std::nullopt;
  request.cwd = dir.path();
  auto run = run_captured(request, std::chrono::seconds(10));
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->status.code, 7);
  EXPECT_EQ(run->out, "out\nset:\n" + fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(run->err, "err\n");

  auto killed = run_captured(sh("kill -9 $$"), std::chrono::seconds(10));
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->status.code);

  auto missing = run_captured(SpawnRequest{.program = "no-such-program-here"}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CaptureFailure::Kind::kStart);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(RunCapturedTest, TheStartObserverSeesTheChildAndCanEndIt) {
  int seen = 0;
  auto run = run_captured(sh("echo $$"), std::chrono::seconds(10), [&](int pid) { seen = pid; });
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, std::to_string(seen) + "\n");

  // Ended from the observer, a run that would sleep for long answers with the signal.
  auto ended = run_captured(sh("sleep 30"), std::nullopt,
                            [](int pid) { kill_process_group(static_cast<std::uint32_t>(pid)); });
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->status.code);
  EXPECT_EQ(ended->status.signal, SIGKILL);

  auto missing = run_captured(SpawnRequest{.program = "no-such-program-here"}, std::nullopt,
                              [&](int) { seen = -1; });
  ASSERT_FALSE(missing);
  EXPECT_NE(seen, -1) << "no start, no call";
}

TEST(RunCapturedTest, LargeOutputOnBothPipesIsKeptWhole) {
  // Far beyond a pipe's buffer on both streams at once.
  auto run = run_captured(
      sh("head -c 3000000 /dev/zero | tr '\\0' a; head -c 2000000 /dev/zero | tr '\\0' b >&2"),
      std::chrono::seconds(30));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.size(), 3000000u);
  EXPECT_EQ(run->err.size(), 2000000u);
  EXPECT_EQ(run->out.find_first_not_of('a'), std::string::npos);
}

TEST(RunCapturedTest, ATimeOutKillsTheWholeGroup) {
  testing::TempDir dir;
  const fs::path marker = dir.path() / "grandchild-ran";
  const auto started = Clock::now();
  auto run = run_captured(sh("(sleep 1; touch '" + marker.string() + "') & sleep 30"),
                          std::chrono::milliseconds(200));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, CaptureFailure::Kind::kTimedOut);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunCapturedTest, AGrandchildHoldingThePipeDoesNotHoldTheAnswer) {
  // The grandchild leaves the group so only the pipe ties it to the run.
  const auto started = Clock::now();
  auto run = run_captured(sh("echo early; setsid sleep 5 & exit 3"), std::chrono::seconds(20));
  const auto took = Clock::now() - started;
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status.code, 3);
  EXPECT_EQ(run->out, "early\n");
  EXPECT_TRUE(run->output_left_open);
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_GE(took, kCaptureOutputGrace);
}

class StandinToolsTest : public nuvra::testing::TestEnvironment {};

TEST_F(StandinToolsTest, WhereSearchesTheChildsPath) {
  const fs::path bin = temp_path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "npm") << "#!/bin/sh\n";
  fs::permissions(bin / "npm", fs::perms::owner_all);
  SpawnRequest request{.program = "where", .args = {"npm.cmd"}};
  request.env["PATH"] = "/nonexistent:" + bin.string();
  auto found = run_captured(request, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status.code, 0);
  EXPECT_EQ(found->out, (bin / "npm").string() + "\r\n");
  request.args = {"definitely-not-here"};
  auto missing = run_captured(request, std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status.code, 1);
  EXPECT_EQ(missing->err, "INFO: Could not find files for the given pattern(s).\r\n");
}

// The in-process search answers what the `where` stand-in prints first, for every shape of
// PATH that decides the order: a later folder, a shadowing earlier one, a file that is not
// executable, a Windows suffix.
TEST_F(StandinToolsTest, TheInProcessSearchIsTheFirstLineWherePrints) {
  const fs::path a = temp_path() / "a";
  const fs::path b = temp_path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  auto script = [](const fs::path& p, bool executable) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read);
  };
  script(b / "tool", true);
  script(a / "plain", false);
  script(b / "plain", true);
  script(a / "both", true);
  script(b / "both", true);
  const std::string path = "/nonexistent:" + a.string() + ":" + b.string();
  const struct {
    const char* name;
    std::optional<fs::path> first;
    std::size_t printed;
  } cases[] = {
      {"tool", b / "tool", 1}, {"tool.cmd", b / "tool", 1}, {"plain", b / "plain", 1},
      {"both", a / "both", 2}, {"absent", std::nullopt, 0}, {"/bin/sh", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(where_first_match(c.name, path), c.first) << c.name;
    SpawnRequest request{.program = "where", .args = {c.name}};
    request.env["PATH"] = path;
    auto printed = run_captured(request, std::nullopt);
    ASSERT_TRUE(printed) << c.name;
    EXPECT_EQ(printed->status.code, c.first ? 0 : 1) << c.name;
    std::vector<fs::path> lines;
    for (const auto& m : where_matches(c.name, path, 99)) lines.push_back(m);
    EXPECT_EQ(lines.size(), c.printed) << c.name;
    std::string expected;
    for (const auto& line : lines) expected += line.string() + "\r\n";
    EXPECT_EQ(printed->out, expected) << c.name;
  }
}

// The search over the distinct directories of a PATH finds what the search of the whole PATH
// finds: several folders, names shadowed by an earlier folder, files that are not executable,
// a folder where a file is looked for, links to files, dangling links, a folder reached again
// through a link or a repeat, a missing folder and a plain file on the PATH.
TEST_F(StandinToolsTest, TheDistinctDirectoriesFindWhatTheWholePathFinds) {
  const fs::path a = temp_path() / "a";
  const fs::path b = temp_path() / "b";
  const fs::path c = temp_path() / "c";
  for (const fs::path& dir : {a, b, c}) fs::create_directories(dir);
  auto script = [](const fs::path& p, fs::perms perms) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
  };
  script(a / "both", fs::perms::owner_all);
  script(b / "both", fs::perms::owner_all);
  script(a / "plain", fs::perms::owner_read | fs::perms::owner_write);
  script(b / "plain", fs::perms::owner_all);
  script(c / "late", fs::perms::owner_all);
  script(c / "tool", fs::perms::owner_all);
  script(temp_path() / "on-path-file", fs::perms::owner_all);
  fs::create_directories(a / "folder");
  script(c / "folder", fs::perms::owner_all);
  fs::create_symlink(c / "late", a / "linked");
  fs::create_symlink(temp_path() / "nowhere", a / "dangling");
  script(c / "dangling", fs::perms::owner_all);
  fs::create_symlink(b / "plain", a / "link-to-plain-b");
  fs::create_symlink(a / "plain", b / "link-to-plain-a");
  fs::create_directory_symlink(b, temp_path() / "b-again");
  const std::string path = (temp_path() / "missing").string() + ":" + a.string() + ":" +
                           (temp_path() / "on-path-file").string() + ":" +
                           (temp_path() / "b-again").string() + ":" + b.string() + ":" +
                           a.string() + ":" + c.string();
  const std::string distinct = distinct_directory_path(path);
  EXPECT_EQ(distinct, a.string() + ":" + (temp_path() / "b-again").string() + ":" + c.string());
  const struct {
    const char* name;
    std::optional<fs::path> first;
  } cases[] = {
      {"both", a / "both"},
      {"plain", temp_path() / "b-again" / "plain"},
      {"late", c / "late"},
      {"tool.exe", c / "tool"},
      {"folder", c / "folder"},
      {"linked", a / "linked"},
      {"dangling", c / "dangling"},
      {"link-to-plain-b", a / "link-to-plain-b"},
      {"link-to-plain-a", std::nullopt},
      {"on-path-file", std::nullopt},
      {"absent", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"../c/tool", a / "../c/tool"},
      {"/bin/sh", std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(where_first_match(k.name, distinct), k.first) << k.name;
    EXPECT_EQ(where_first_match(k.name, path), k.first) << k.name;
  }
  EXPECT_EQ(distinct_directory_path(""), "");
  EXPECT_EQ(distinct_directory_path(":" + c.string() + "::"), c.string());
}

// A replaced search is what the `where` stand-in answers too, so a test that hides a command
// hides it from both.
TEST_F(StandinToolsTest, AReplacedSearchHidesACommandFromWhereToo) {
  struct Nothing : CommandLocator {
    std::vector<fs::path> matches(std::string_view, std::string_view, std::size_t) override {
      return {};
    }
  } nothing;
  ASSERT_TRUE(where_first_match("sh", "/bin"));
  ScopedOverride<CommandLocator> hidden(nothing);
  EXPECT_FALSE(where_first_match("sh", "/bin"));
  SpawnRequest request{.program = "where", .args = {"sh"}};
  request.env["PATH"] = "/bin";
  auto printed = run_captured(request, std::nullopt);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->status.code, 1);
}

TEST_F(StandinToolsTest, TasklistAnswersInItsCsvShape) {
  const std::string self = std::to_string(::getpid());
  ToolOutput alive =
      run_standin_tool("tasklist.exe", {"/FI", "PID eq " + self, "/FO", "CSV", "/NH"}, "");
  EXPECT_EQ(alive.exit_code, 0);

  EXPECT_THAT(alive.out, HasSubstr(",\"" + self + "\",\"Console\",\"1\",\""));
  EXPECT_THAT(alive.out, ::testing::EndsWith(" K\"\r\n"));

  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  ToolOutput dead =
      run_standin_tool("tasklist", {"/FI", "PID eq " + std::to_string(gone), "/NH"}, "");
  EXPECT_EQ(dead.exit_code, 0);
  EXPECT_EQ(dead.out, "INFO: No tasks are running which match the specified criteria.\r\n");
}

TEST_F(StandinToolsTest, TaskkillEndsATreeAndReportsUnknownPids) {
  // A shell with a child of its own, not in our group's way.
  auto spawned = spawn_process(sh("sleep 30 & wait"));
  ASSERT_TRUE(spawned);
  std::unique_ptr<ChildProcess> child = std::move(*spawned);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::vector<int> below = process_descendants(child->pid());
  ASSERT_EQ(below.size(), 1u);
  ToolOutput killed =
      run_standin_tool("taskkill", {"/PID", std::to_string(child->pid()), "/T", "/F"}, "");
  EXPECT_EQ(killed.exit_code, 0);
  EXPECT_EQ(killed.out, "SUCCESS: The process with PID " + std::to_string(child->pid()) +
                            " has been terminated.\r\n");
  ASSERT_TRUE(child->wait());
  for (int i = 0; i < 100 && process_alive(static_cast<std::uint32_t>(below[0])); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(below[0])));

  ToolOutput unknown = run_standin_tool("taskkill", {"/PID", "0"}, "");
  EXPECT_EQ(unknown.exit_code, 128);
  EXPECT_EQ(unknown.err, "ERROR: The process \"0\" not found.\r\n");
}

TEST_F(StandinToolsTest, WmicAndNetstatShapes) {
  ToolOutput wmic = run_standin_tool("wmic",
                                     {"process", "where", "ProcessId=" + std::to_string(::getpid()),
                                      "get", "WorkingSetSize,CreationDate", "/format:csv"},
                                     "");
  EXPECT_THAT(wmic.out, ::testing::StartsWith("\r\nNode,CreationDate,WorkingSetSize\r\n"));
  EXPECT_THAT(wmic.out, ::testing::ContainsRegex(",[0-9]{14}\\.[0-9]{6}\\+000,[0-9]+\r\n$"));

  std::optional<nuvra::testing::LoopbackListener> listener(std::in_place);
  ASSERT_TRUE(listener->ok());
  const std::string port = std::to_string(listener->port());
  ToolOutput netstat = run_standin_tool("netstat", {"-ano"}, "");
  listener.reset();
  EXPECT_THAT(netstat.out, HasSubstr("Proto  Local Address"));
  EXPECT_THAT(netstat.out, ::testing::ContainsRegex("TCP +127\\.0\\.0\\.1:" + port +
                                                    " +0\\.0\\.0\\.0:0 +LISTENING +" +
                                                    std::to_string(::getpid())));
}

TEST_F(StandinToolsTest, NetstatListsIpv6ListenersInBrackets) {
  std::optional<nuvra::testing::LoopbackListener> listener(
      std::in_place, nuvra::testing::LoopbackListener::Family::kIpv6);
  if (!listener->ok()) GTEST_SKIP() << "::1 cannot be bound here";
  const std::string port = std::to_string(listener->port());
  ToolOutput netstat = run_standin_tool("netstat", {"-ano"}, "");
  listener.reset();
  EXPECT_THAT(netstat.out,
              ::testing::ContainsRegex("TCP +\\[::1\\]:" + port + " +\\[::\\]:0 +LISTENING +" +
                                       std::to_string(::getpid()) + "\r\n"));
}

}  // namespace
}  // namespace nuvra::platform
