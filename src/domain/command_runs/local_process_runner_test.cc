#include "domain/command_runs/local_process_runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "invoke/app_handle.h"
#include "platform/override.h"
#include "platform/process.h"
#include "testing/polling.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::command_runs {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LocalRunnerTest : public testing::TestEnvironment {
 protected:
  AgentCommandProcessRequest shell(std::string script, std::uint64_t budget = 64'000,
                                   std::uint64_t timeout_ms = 20'000) {
    AgentCommandProcessRequest r;
    r.program = "/bin/sh";
    r.args = {"-c", std::move(script)};
    r.cwd = temp_path().string();
    r.label = "Test command";
    r.output_budget = budget;
    r.timeout_ms = timeout_ms;
    return r;
  }
  Result<CommandRunOutcome> run(const AgentCommandProcessRequest& r, CancelFlag cancel = {},
                                CommandProgressSink sink = {}) {
    return spawn_agent_command_process(r, sink, cancel, std::chrono::steady_clock::now());
  }
  // Running, and not a zombie waiting for whoever inherited it to collect it.
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  }
  pid_t read_pid(const fs::path& file) {
    for (int i = 0; i < 200 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
};

TEST_F(LocalRunnerTest, KeepsExactlyTheBudgetAcrossBothStreams) {
  // 10 MB on stdout and some stderr: exactly 64,000 bytes are kept and the run ends normally.
  auto out = run(shell("head -c 10000000 /dev/zero | tr '\\0' a; echo err >&2"));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stdout_bytes.size() + out->stderr_bytes.size(), 64'000u);
  EXPECT_TRUE(out->output_truncated);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_FALSE(out->timed_out);

  auto none = run(shell("printf x", 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->stdout_bytes.empty());
  EXPECT_TRUE(none->output_truncated);

  auto quiet = run(shell("exit 3", 0));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->output_truncated);
  EXPECT_EQ(quiet->exit_code, 3);
}

TEST_F(LocalRunnerTest, StandardInputReachesTheProgramAndProgressIsReported) {
  auto app = std::make_shared<invoke::RecordingAppHandle>();
  auto sink = make_command_progress_sink(app, "req", "policy");
  auto r = shell("cat; echo done >&2");
  r.stdin_text = "from stdin\n";
  auto out = run(r, {}, sink);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stdout_bytes, "from stdin\n");
  EXPECT_EQ(out->stderr_bytes, "done\n");
  EXPECT_EQ(out->cwd, temp_path().string());
  const auto events = app->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(json::parse(events[0].payload_json)->at("stage"), "command_started");
  EXPECT_EQ(json::parse(events[0].payload_json)->at("summary"), "Running Test command.");
}

TEST_F(LocalRunnerTest, ScrubbingHidesSecretLookingVariables) {
  env_.set("GITHUB_TOKEN", "t");
  env_.set("api_key", "k");
  env_.set("DB_PASSWORD_FILE", "p");
  env_.set("KEYBOARD_LAYOUT", "us");
  env_.set("USERPROFILE", "/home/u");
  auto r = shell("env");
  r.scrub_secret_environment = true;
  auto out = run(r);
  ASSERT_TRUE(out) << out.error().text();
  for (std::string_view hidden :
       {"GITHUB_TOKEN=", "api_key=", "DB_PASSWORD_FILE=", "KEYBOARD_LAYOUT="})
    EXPECT_EQ(out->stdout_bytes.find(hidden), std::string::npos) << hidden;
  EXPECT_NE(out->stdout_bytes.find("USERPROFILE=/home/u"), std::string::npos);
  EXPECT_NE(out->stdout_bytes.find("PATH="), std::string::npos);

  r.scrub_secret_environment = false;
  auto plain = run(r);
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->stdout_bytes.find("GITHUB_TOKEN=t"), std::string::npos);
}

TEST_F(LocalRunnerTest, TimeOutAndCancelEndTheWholeTree) {
  const fs::path child_pid = temp_path() / "child.pid";
  // The program starts a grandchild that would outlive it, then waits.
  auto timed = shell("sleep 30 & echo $! > " + child_pid.string() + "; sleep 5", 64'000, 1'000);
  const auto start = std::chrono::steady_clock::now();
  auto out = run(timed);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_GE(out->duration_ms, 1'000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const pid_t grandchild = read_pid(child_pid);
  ASSERT_GT(grandchild, 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alive(grandchild));

  fs::remove(child_pid);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel->store(true);
  });
  auto cancelled = run(shell("sleep 30 & echo $! > " + child_pid.string() + "; sleep 30"), cancel);
  canceller.join();
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_FALSE(cancelled->timed_out);
  const pid_t second = read_pid(child_pid);
  ASSERT_GT(second, 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alive(second));
}

TEST_F(LocalRunnerTest, AGrandchildLeftBehindIsEndedAndItsPipeAbandoned) {
  const fs::path child_pid = temp_path() / "child.pid";
  // The program exits at once; its grandchild keeps the output pipes open.
  const auto start = std::chrono::steady_clock::now();
  auto out = run(shell("echo early; sleep 30 & echo $! > " + child_pid.string()));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(out->exit_code, 0);
  const pid_t grandchild = read_pid(child_pid);
  ASSERT_GT(grandchild, 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alive(grandchild));
}

// A real child whose status cannot be read: the runner's wait fails while its output still
// comes. The look fails only after a while, so the reader has filled the runner's channel.
class UnreadableStatusChild final : public platform::ChildProcess {
 public:
  UnreadableStatusChild(std::unique_ptr<platform::ChildProcess> real, ino_t& stdout_pipe)
      : real_(std::move(real)), stdout_pipe_(stdout_pipe) {}
  int pid() const override { return real_->pid(); }
  int take_stdout() override {
    const int fd = real_->take_stdout();
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) stdout_pipe_ = st.st_ino;
    return fd;
  }
  int take_stderr() override { return real_->take_stderr(); }
  int take_stdin() override { return real_->take_stdin(); }
  Result<std::optional<platform::ExitStatus>> try_wait() override {
    std::this_thread::sleep_for(300ms);
    return fail("status unreadable");
  }
  Result<platform::ExitStatus> wait() override { return real_->wait(); }
  Status kill() override { return real_->kill(); }

 private:
  std::unique_ptr<platform::ChildProcess> real_;
  ino_t& stdout_pipe_;
};

class UnreadableStatusSpawner final : public platform::ProcessSpawner {
 public:
  Result<std::unique_ptr<platform::ChildProcess>> spawn(
      const platform::SpawnRequest& request) override {
    auto real = platform::standin_process_spawner().spawn(request);
    if (!real) return std::unexpected(real.error());
    return std::unique_ptr<platform::ChildProcess>(
        new UnreadableStatusChild(std::move(*real), stdout_pipe));
  }
  // The inode of the last child's output pipe.
  ino_t stdout_pipe = 0;
};

// Whether a descriptor of this process still refers to the pipe.
bool pipe_held_open(ino_t pipe) {
  const std::string wanted = "pipe:[" + std::to_string(pipe) + "]";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec).string() == wanted) return true;
  }
  return false;
}

// A run that fails while its program still writes lets go of its readers: the one waiting for
// room in the runner's channel ends and closes its pipe instead of waiting for good.
TEST_F(LocalRunnerTest, AFailedWaitLeavesNoReaderWaitingOnTheOutput) {
  UnreadableStatusSpawner spawner;
  {
    platform::ScopedOverride<platform::ProcessSpawner> installed(spawner);
    auto out = run(shell("head -c 400000 /dev/zero; exec sleep 30"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "command_wait_failed");
  }
  const ino_t pipe = spawner.stdout_pipe;
  ASSERT_NE(pipe, 0u);
  EXPECT_TRUE(nuvra::testing::eventually([&] { return !pipe_held_open(pipe); }))
      << "a reader of the failed run still holds its output pipe";
}

TEST_F(LocalRunnerTest, AProgramThatCannotStartIsAnError) {
  AgentCommandProcessRequest r = shell("true");
  r.program = (temp_path() / "missing-program").string();
  auto out = run(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "command_spawn_failed");
}

TEST_F(LocalRunnerTest, TheChildSearchPathLeadsWithTheHostToolFolders) {
  // Only adjacent equal entries collapse; empty entries name no folder.
  struct Case {
    std::optional<std::string> inherited;
    std::string child;
  };
  const std::vector<Case> cases{
      {"/usr/bin:/usr/bin:/sbin::/a:/a/:/b:/a",
       "/usr/local/go/bin:/usr/local/bin:/usr/bin:/bin:/usr/bin:/sbin:/a:/b:/a"},
      {"/bin:/usr/local/go/bin", "/usr/local/go/bin:/usr/local/bin:/usr/bin:/bin:/usr/local/go/bin"},
      {std::nullopt, "/usr/local/go/bin:/usr/local/bin:/usr/bin:/bin"},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv path;
    if (c.inherited) {
      path.set("PATH", *c.inherited);
    } else {
      path.unset("PATH");
    }
    auto out = run(shell("printf %s \"$PATH\""));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->stdout_bytes, c.child) << c.inherited.value_or("(none)");
  }
}

TEST(CommandCancellationRegistry, TrimmedIdsOneActiveRunAndNoWaiting) {
  EXPECT_EQ(register_command_cancellation("   ").error().text(), "command_request_id_required");
  EXPECT_EQ(cancel_command_request("\t").error().text(), "command_request_id_required");
  {
    auto first = register_command_cancellation("  run-7 ");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->request_id(), "run-7");
    EXPECT_EQ(register_command_cancellation("run-7").error().text(),
              "command_request_already_active");
    EXPECT_TRUE(*cancel_command_request(" run-7  "));
    EXPECT_TRUE(*cancel_command_request("run-7"));
    EXPECT_TRUE(first->flag()->load());
  }
  EXPECT_FALSE(*cancel_command_request("run-7"));
  // A new run of the same id gets a fresh flag.
  auto again = register_command_cancellation("run-7");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->flag()->load());
}

}  // namespace
}  // namespace nuvra::domain::command_runs
