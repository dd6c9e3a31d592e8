// The session loop with a model backend that blocks until released: the 32-prompt limit, the
// busy key, reaping, cancellation order, cancel racing the answer, and the ways it ends.
#include "runtime/nuvra_runtime/worker_loop.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include "runtime/nuvra_runtime/worker_mode.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Prompts wait until their text is released (or "*" releases all), or until cancelled.
// "panic" throws, "fail" returns an error of its own, "race" answers after a random spin,
// "linger" (released) stays on its thread a while after its answer.
class GatedBackends final : public ModelBackends {
 public:
  void prewarm(const TextModelConfig&) override {}
  bool is_artifact_run(const bj::value&) override { return false; }
  Status stream_passthrough(PromptRun& run, const bj::object&) override { return turn(run); }
  Status run_artifact(PromptRun& run) override { return turn(run); }
  Status run_text_model_turn(PromptRun& run, std::optional<ToolProjection>,
                             std::optional<std::uint64_t>, bool) override {
    return turn(run);
  }

  void release(const std::string& text) {
    std::lock_guard lock(mutex_);
    released_.insert(text);
    changed_.notify_all();
  }
  int started() const { return started_.load(); }
  int saw_cancel() const { return saw_cancel_.load(); }

 private:
  Status turn(PromptRun& run) {
    ++started_;
    if (run.prompt_text == "panic") throw std::runtime_error("prompt thread failure");
    if (run.prompt_text == "fail") return fail("backend_failed: boom");
    if (run.prompt_text.starts_with("race")) {
      thread_local std::minstd_rand rng(std::random_device{}());
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    } else {
      std::unique_lock lock(mutex_);
      while (!released_.contains(run.prompt_text) && !released_.contains("*") &&
             !run.cancellation.is_cancel_requested()) {
        changed_.wait_for(lock, 2ms);
      }
    }
    if (run.cancellation.is_cancel_requested()) ++saw_cancel_;
    bj::object result;
    result["text"] = run.prompt_text;
    Status written = write_rpc_result(run.out, run.request_id, std::move(result));
    // Answered, its thread still busy a while: the loop reaps it, and a join must wait.
    if (run.prompt_text == "linger") std::this_thread::sleep_for(100ms);
    return written;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> released_;
  std::atomic<int> started_{0};
  std::atomic<int> saw_cancel_{0};
};

// The loop marks the whole process a stdio worker; a test program runs other tests after it,
// which must see the process as it was.
class ScopedStdioWorkerMode {
 public:
  ScopedStdioWorkerMode() : was_(exchange_stdio_worker_mode_for_testing(false)) {}
  ~ScopedStdioWorkerMode() { exchange_stdio_worker_mode_for_testing(was_); }
  ScopedStdioWorkerMode(const ScopedStdioWorkerMode&) = delete;
  ScopedStdioWorkerMode& operator=(const ScopedStdioWorkerMode&) = delete;

 private:
  bool was_;
};

class WorkerLoopTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    options_.mode = ServeMode::kModel;
    options_.input_fd = read_fd_;
    options_.output = &sink_;
    options_.backends = &backends_;
    options_.diagnostics = [this](std::string_view text) {
      std::lock_guard lock(diag_mutex_);
      diagnostics_ += text;
    };
    exit_code_ = std::async(std::launch::async, [this] { return serve_runtime(options_); });
  }
  void TearDown() override {
    close_input();
    if (exit_code_.valid()) exit_code_.wait();
    ::close(read_fd_);
  }

  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    ASSERT_EQ(::write(write_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_input() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  int finish() {
    close_input();
    return exit_code_.get();
  }
  std::string diagnostics() {
    std::lock_guard lock(diag_mutex_);
    return diagnostics_;
  }

  // Waits until at least `n` lines are out and returns them parsed.
  std::vector<bj::value> wait_lines(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sink_.lines().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    std::vector<bj::value> parsed;
    for (const std::string& line : sink_.lines()) {
      EXPECT_EQ(line.back(), '\n');
      parsed.push_back(*json::parse(line));
    }
    EXPECT_GE(parsed.size(), n);
    return parsed;
  }
  void wait_started(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (backends_.started() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(backends_.started(), n);
  }

  static std::string prompt(const std::string& id, const std::string& key, const std::string& text,
                            const std::string& run_id = "run-1") {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"method":"session/prompt","params":{"sessionId":")" + key +
           R"(","_meta":{"nuvraRunEnvelope":{"run":{"runId":")" + run_id +
           R"("}}},"prompt":[{"text":")" + text + R"("}]}})";
  }
  static std::string cancel(const std::string& id, const std::string& key,
                            const std::string& run = "") {
    return R"({"jsonrpc":"2.0",)" + (id.empty() ? std::string() : R"("id":)" + id + ",") +
           R"("method":"session/cancel","params":{"sessionId":")" + key + "\"" +
           (run.empty() ? std::string() : R"(,"runId":)" + run) + "}}";
  }

  // First, so it is put back only after the loop below has ended.
  ScopedStdioWorkerMode worker_mode_;
  MemoryLineSink sink_;
  GatedBackends backends_;
  ServeOptions options_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::future<int> exit_code_;
  std::mutex diag_mutex_;
  std::string diagnostics_;
};

bj::value parsed(std::string_view text) { return *json::parse(text); }

TEST_F(WorkerLoopTest, BusyKeyLimitAndReaping) {
  send(prompt("0", "k0", "t0"));
  wait_started(1);
  send(prompt("100", "k0", "again"));
  auto lines = wait_lines(1);
  EXPECT_EQ(lines[0], parsed(R"({"jsonrpc":"2.0","id":100,"error":{"code":-32014,)"
                             R"("message":"A prompt is already active for this session."}})"));
  for (int i = 1; i < 32; ++i)
    send(prompt(std::to_string(i), "k" + std::to_string(i), "t" + std::to_string(i)));
  wait_started(32);
  send(prompt("32", "k32", "t32"));
  lines = wait_lines(2);
  EXPECT_EQ(lines[1], parsed(R"({"jsonrpc":"2.0","id":32,"error":{"code":-32014,)"
                             R"("message":"Nuvra Runtime active session limit reached."}})"));
  // An answered prompt is reaped before the next line is examined: its slot is free again.
  backends_.release("t5");
  lines = wait_lines(3);
  EXPECT_EQ(lines[2], parsed(R"({"jsonrpc":"2.0","id":5,"result":{"text":"t5"}})"));
  send(prompt("33", "k32", "t32"));
  wait_started(33);
  send(prompt("34", "k5", "t34"));
  lines = wait_lines(4);
  EXPECT_EQ(lines[3].at("error").at("message"), "Nuvra Runtime active session limit reached.");
  // The end of input cancels and joins all 32 that are still waiting; none writes again.
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(sink_.lines().size(), 4u);
  EXPECT_EQ(backends_.saw_cancel(), 32);
  EXPECT_EQ(diagnostics(), "");
}

TEST_F(WorkerLoopTest, SuccessfulCancelWritesFourLinesInOrder) {
  send(prompt("\"p\"", "s", "wait"));
  wait_started(1);
  send(cancel("\"c\"", "s", "\"run-1\""));
  const auto lines = wait_lines(4);
  ASSERT_EQ(lines.size(), 4u);
  auto notice = [](const char* text, const char* classification) {
    return parsed(
        std::string(
            R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s",)"
            R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")") +
        text + R"("},"metadata":{"runId":"run-1","classification":")" + classification +
        R"("}}}})");
  };
  EXPECT_EQ(lines[0], notice("cancel_requested", "cancel_requested"));
  EXPECT_EQ(lines[1], parsed(R"({"jsonrpc":"2.0","id":"p","result":{"stopReason":"cancelled"}})"));
  EXPECT_EQ(lines[2], notice("cancel_confirmed", "cancelled"));
  EXPECT_EQ(lines[3], parsed(R"({"jsonrpc":"2.0","id":"c","result":{"cancelled":true}})"));
  // The cancelled prompt's own write failed; that failure is not an error of the worker.
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(sink_.lines().size(), 4u);
  EXPECT_EQ(diagnostics(), "");
}

TEST_F(WorkerLoopTest, CancelRunIdMustMatchWhenItIsAString) {
  send(prompt("1", "s", "wait", "run-a"));
  wait_started(1);
  send(cancel("2", "s", "\"run-b\""));
  auto lines = wait_lines(1);
  EXPECT_EQ(lines[0], parsed(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,)"
                             R"("message":"Cancel runId does not match the active prompt."}})"));
  // Still running: a run id that is not a string is not compared; a notification cancel
  // writes the sequence but no reply of its own.
  send(cancel("", "s", "7"));
  lines = wait_lines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], parsed(R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"cancelled"}})"));
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(sink_.lines().size(), 4u);
}

TEST_F(WorkerLoopTest, CancelRacingTheAnswerNeverAnswersTwice) {
  constexpr int kRounds = 300;
  for (int r = 0; r < kRounds; ++r) {
    const std::string key = "r" + std::to_string(r);
    send(prompt(std::to_string(r), key, "race"));
    send(cancel("\"c" + std::to_string(r) + "\"", key));
  }
  EXPECT_EQ(finish(), 0);
  std::map<std::string, int> answers;
  std::map<std::string, bool> cancelled;
  for (const std::string& line : sink_.lines()) {
    const bj::value v = parsed(line);
    const bj::object& o = v.as_object();
    if (!o.contains("id")) continue;
    const bj::value& id = o.at("id");
    if (id.is_string()) {
      cancelled[std::string(id.as_string())] = o.at("result").at("cancelled").as_bool();
    } else {
      ++answers[std::to_string(id.as_uint64())];
    }
  }
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kRounds));
  ASSERT_EQ(cancelled.size(), static_cast<std::size_t>(kRounds));
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << "prompt " << id;
}

// Threads of joined prompts run later ones: a later prompt on a kept thread runs its own
// text, under its own cancellation, and a failure on a kept thread is still reported.
TEST_F(WorkerLoopTest, KeptPromptThreadsRunLaterPromptsAsTheirOwn) {
  send(prompt("1", "s", "first"));
  wait_started(1);
  send(cancel("\"c1\"", "s"));
  auto lines = wait_lines(4);
  EXPECT_EQ(lines[3], parsed(R"({"jsonrpc":"2.0","id":"c1","result":{"cancelled":true}})"));
  // More rounds than threads are kept, each answered once, under its id, with its text, after
  // the one before it was reaped.
  constexpr int kRounds = 40;
  for (int r = 0; r < kRounds; ++r) {
    const std::string text = "t" + std::to_string(r);
    backends_.release(text);
    send(prompt(std::to_string(100 + r), "s", text));
    lines = wait_lines(5 + static_cast<std::size_t>(r));
    EXPECT_EQ(lines[4 + static_cast<std::size_t>(r)],
              parsed(R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + r) +
                     R"(,"result":{"text":")" + text + R"("}})"));
  }
  EXPECT_EQ(backends_.saw_cancel(), 1);
  // The next prompt comes while the answered one is still on its thread.
  backends_.release("linger");
  send(prompt("3", "s", "linger"));
  lines = wait_lines(5 + kRounds);
  send(prompt("4", "s", "t0"));
  lines = wait_lines(6 + kRounds);
  EXPECT_EQ(lines.back(), parsed(R"({"jsonrpc":"2.0","id":4,"result":{"text":"t0"}})"));
  send(prompt("2", "s", "panic"));
  wait_started(kRounds + 4);
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(diagnostics(), "[nuvra-runtime] stdio failed: Nuvra Runtime prompt worker panicked\n");
  EXPECT_EQ(sink_.lines().size(), 6u + kRounds);
}

TEST_F(WorkerLoopTest, PanickedPromptEndsTheWorkerWithTheFirstError) {
  send(prompt("1", "a", "wait"));
  send(prompt("2", "b", "panic"));
  wait_started(2);
  // At the end the waiting prompt is cancelled and both are joined; a panic is reported
  // whether or not it came before the cancel.
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(diagnostics(), "[nuvra-runtime] stdio failed: Nuvra Runtime prompt worker panicked\n");
  EXPECT_EQ(backends_.saw_cancel(), 1);
  EXPECT_TRUE(sink_.lines().empty());
}

TEST_F(WorkerLoopTest, UncancelledPromptErrorAtShutdownFailsTheWorker) {
  send(prompt("1", "a", "fail"));
  wait_started(1);
  // Let it end before the input does, so the end of input does not cancel it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(diagnostics(), "[nuvra-runtime] stdio failed: backend_failed: boom\n");
}

TEST_F(WorkerLoopTest, FailedWriteOfTheLoopEndsIt) {
  sink_.fail_writes();
  send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(exit_code_.get(), 1);
  EXPECT_EQ(diagnostics(), "[nuvra-runtime] stdio failed: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
