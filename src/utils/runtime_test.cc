// Tests for the runtime: tasks, timers, the blocking pool's growth and cancellation at stop,
// restarting, and stopping from one of the runtime's own threads.
#include "utils/runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/polling.h"
#include "utils/blocking.h"

namespace nuvra::runtime {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// Records how a job ended.
struct JobLog {
  std::mutex mu;
  std::vector<std::string> events;
  std::promise<void> ended;

  void add(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

class RecordingJob : public BlockingJob {
 public:
  RecordingJob(std::shared_ptr<JobLog> log, std::function<void()> body = {})
      : log_(std::move(log)), body_(std::move(body)) {}
  void run() override {
    log_->add("run");
    if (body_) body_();
  }
  void finish() override {
    log_->add("finish");
    log_->ended.set_value();
  }
  void abandon(std::string join_error) override {
    log_->add("abandon: " + join_error);
    log_->ended.set_value();
  }

 private:
  std::shared_ptr<JobLog> log_;
  std::function<void()> body_;
};

TEST(RuntimeTest, DefaultHasAtLeastTwoWorkerThreads) {
  Runtime runtime;
  EXPECT_GE(runtime.worker_threads(), 2u);
  EXPECT_GE(runtime.worker_threads(), std::thread::hardware_concurrency());
  Runtime sized(RuntimeOptions{.worker_threads = 3});
  EXPECT_EQ(sized.worker_threads(), 3u);
}

TEST(RuntimeTest, SpawnRunsOnARuntimeThreadAndStartsLazily) {
  std::promise<bool> on_runtime;
  Runtime runtime;  // after what its work touches, so it stops first
  EXPECT_FALSE(runtime.running());
  ASSERT_TRUE(runtime.spawn("probe", [&] { on_runtime.set_value(runtime.on_runtime_thread()); }));
  EXPECT_TRUE(on_runtime.get_future().get());
  EXPECT_TRUE(runtime.running());
  EXPECT_FALSE(runtime.on_runtime_thread());
}

TEST(RuntimeTest, ThrowingTaskLeavesTheThreadServing) {
  std::promise<void> after;
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  ASSERT_TRUE(runtime.spawn("thrower", [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(runtime.spawn("thrower", [] { throw 7; }));
  ASSERT_TRUE(runtime.spawn("after", [&] { after.set_value(); }));
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RuntimeTest, StoppedRuntimeRefusesWorkUntilStartedAgain) {
  std::atomic<bool> ran{false};
  std::promise<void> done;
  Runtime runtime;
  runtime.start();
  runtime.stop();
  EXPECT_FALSE(runtime.running());

  EXPECT_FALSE(runtime.spawn("late", [&] { ran = true; }));
  EXPECT_FALSE(runtime.run_after(0ms, [&] { ran = true; }).pending());
  auto log = std::make_shared<JobLog>();
  const auto id = runtime.submit_blocking(std::make_unique<RecordingJob>(log));
  EXPECT_THAT(log->snapshot(),
              ::testing::ElementsAre("abandon: task " + std::to_string(id) + " was cancelled"));

  runtime.start();
  EXPECT_TRUE(runtime.spawn("again", [&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ran);
}

TEST(RuntimeTest, StopAndStartAreIdempotent) {
  Runtime runtime;
  runtime.stop();  // never started
  runtime.start();
  runtime.start();
  EXPECT_TRUE(runtime.running());
  runtime.stop();
  runtime.stop();
  EXPECT_FALSE(runtime.running());
}

// Work that may run before anything started the runtime must not read that as a stop; a job
// under way sees the stop that awaits it, and a restart clears it.
TEST(RuntimeTest, StoppingReadsABegunStopAndNeverANeverStartedRuntime) {
  Runtime runtime;
  EXPECT_FALSE(runtime.stopping());
  runtime.stop();  // never started: nothing to stop
  EXPECT_FALSE(runtime.stopping());
  std::promise<void> began;
  std::atomic<bool> saw_stop{false};
  (void)nuvra::run_blocking(
      runtime, "stopping_probe",
      [&] {
        began.set_value();
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!runtime.stopping() && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(1ms);
        }
        saw_stop = runtime.stopping();
      },
      [](Result<void>) {});
  ASSERT_EQ(began.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(runtime.stopping());
  runtime.stop();
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(runtime.stopping());
  runtime.start();
  EXPECT_FALSE(runtime.stopping());
  runtime.stop();
}

TEST(RuntimeTest, TaskNumbersIncrease) {
  const auto first = next_task_id();
  const auto second = next_task_id();
  EXPECT_GE(first, 1u);
  EXPECT_GT(second, first);
}

TEST(RuntimeTest, TimerRunsAfterItsDelay) {
  std::promise<std::chrono::steady_clock::time_point> fired;
  Runtime runtime;
  const auto start = std::chrono::steady_clock::now();
  auto handle = runtime.run_after(30ms, [&] { fired.set_value(std::chrono::steady_clock::now()); });
  EXPECT_TRUE(handle.pending());
  const auto at = fired.get_future().get();
  EXPECT_GE(at - start, 30ms);
  EXPECT_TRUE(eventually([&] { return !handle.pending(); }));
  EXPECT_FALSE(handle.cancel());  // too late: it ran
}

TEST(RuntimeTest, CancelledTimerNeverRuns) {
  std::atomic<bool> ran{false};
  std::promise<void> later;
  Runtime runtime;
  auto handle = runtime.run_after(20ms, [&] { ran = true; });
  TimerHandle copy = handle;
  EXPECT_TRUE(copy.cancel());
  EXPECT_FALSE(handle.cancel());  // copies share one timer
  EXPECT_FALSE(handle.pending());
  // A later timer proves the loop has passed the cancelled deadline.
  runtime.run_after(60ms, [&] { later.set_value(); });
  later.get_future().wait();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(TimerHandle().cancel());
}

TEST(RuntimeTest, StopDropsPendingTimersAndTheirState) {
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  std::atomic<bool> ran{false};
  Runtime runtime;
  auto handle = runtime.run_after(1h, [&ran, owned = std::move(owned)] { ran = true; });
  runtime.stop();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
}

TEST(RuntimeTest, StopCancelsQueuedBlockingJobsAndWaitsForTheRunningOne) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto running = std::make_shared<JobLog>();
  auto queued = std::make_shared<JobLog>();
  Runtime runtime(RuntimeOptions{.max_blocking_threads = 1});
  runtime.submit_blocking(std::make_unique<RecordingJob>(running, [&] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  const auto queued_id = runtime.submit_blocking(std::make_unique<RecordingJob>(queued));

  std::thread stopper([&] { runtime.stop(); });
  // The queued job is dropped at once, while the running one still holds its thread.
  queued->ended.get_future().wait();
  EXPECT_THAT(
      queued->snapshot(),
      ::testing::ElementsAre("abandon: task " + std::to_string(queued_id) + " was cancelled"));
  EXPECT_THAT(running->snapshot(), ::testing::ElementsAre("run"));
  release.set_value();
  stopper.join();
  EXPECT_THAT(running->snapshot(), ::testing::ElementsAre("run", "finish"));
  EXPECT_EQ(runtime.blocking_threads(), 0u);
}

TEST(RuntimeTest, BlockingPoolGrowsToRunJobsSideBySide) {
  // Four jobs that each wait for all four can only end if four threads run at once.
  std::latch all_in(4);
  std::vector<std::shared_ptr<JobLog>> logs;
  Runtime runtime(RuntimeOptions{.max_blocking_threads = 4});
  for (int i = 0; i < 4; ++i) {
    logs.push_back(std::make_shared<JobLog>());
    runtime.submit_blocking(
        std::make_unique<RecordingJob>(logs.back(), [&] { all_in.arrive_and_wait(); }));
  }
  for (auto& log : logs) {
    ASSERT_EQ(log->ended.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_LE(runtime.blocking_threads(), 4u);
}

TEST(RuntimeTest, BlockingPoolNeverExceedsItsBound) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::shared_ptr<JobLog>> logs;
  Runtime runtime(RuntimeOptions{.max_blocking_threads = 3});
  for (int i = 0; i < 40; ++i) {
    logs.push_back(std::make_shared<JobLog>());
    runtime.submit_blocking(std::make_unique<RecordingJob>(logs.back(), [&] {
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(1ms);
      --inside;
    }));
  }
  for (auto& log : logs) log->ended.get_future().wait();
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(runtime.blocking_threads(), 3u);
}

TEST(RuntimeTest, IdleBlockingThreadsEndAfterTheKeepAlive) {
  Runtime runtime(RuntimeOptions{.blocking_keep_alive = 20ms});
  auto log = std::make_shared<JobLog>();
  runtime.submit_blocking(std::make_unique<RecordingJob>(log));
  log->ended.get_future().wait();
  EXPECT_TRUE(eventually([&] { return runtime.blocking_threads() == 0; }));
  // And the pool still serves afterwards.
  auto next = std::make_shared<JobLog>();
  runtime.submit_blocking(std::make_unique<RecordingJob>(next));
  EXPECT_EQ(next->ended.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RuntimeTest, ThrowingCompletionLeavesThePoolThreadServing) {
  struct BadCompletion : BlockingJob {
    void run() override {}
    void finish() override { throw std::runtime_error("completion"); }
    void abandon(std::string) override {}
  };
  Runtime runtime(RuntimeOptions{.max_blocking_threads = 1});
  runtime.submit_blocking(std::make_unique<BadCompletion>());
  auto log = std::make_shared<JobLog>();
  runtime.submit_blocking(std::make_unique<RecordingJob>(log));
  EXPECT_EQ(log->ended.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RuntimeTest, StopFromItsOwnThreadDoesNotDeadlock) {
  std::promise<void> asked;
  std::promise<void> again;
  Runtime runtime;
  ASSERT_TRUE(runtime.spawn("quit", [&] {
    runtime.stop();
    asked.set_value();
  }));
  asked.get_future().wait();
  EXPECT_FALSE(runtime.running());
  EXPECT_FALSE(runtime.spawn("late", [] {}));
  runtime.stop();  // finishes the joining from outside
  runtime.start();
  ASSERT_TRUE(runtime.spawn("again", [&] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

TEST(RuntimeTest, TaskNamesAreClaimedOnce) {
  Runtime runtime;
  EXPECT_TRUE(runtime.claim_task_name("tidy"));
  EXPECT_FALSE(runtime.claim_task_name("tidy"));
  EXPECT_TRUE(runtime.claim_task_name("tidy2"));
  Runtime other;
  EXPECT_TRUE(other.claim_task_name("tidy"));
}

struct TextCase {
  std::optional<std::string> message;
  std::string expected;
};

class PanickedTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(PanickedTextTest, QuotesAndEscapesTheMessage) {
  const auto& c = GetParam();
  EXPECT_EQ(
      panicked_text(12, c.message ? std::optional<std::string_view>(*c.message) : std::nullopt),
      c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, PanickedTextTest,
    ::testing::Values(
        TextCase{std::nullopt, "task 12 panicked"},
        TextCase{"boom", "task 12 panicked with message \"boom\""},
        TextCase{"", "task 12 panicked with message \"\""},
        TextCase{"say \"hi\"", "task 12 panicked with message \"say \\\"hi\\\"\""},
        TextCase{"C:\\temp", "task 12 panicked with message \"C:\\\\temp\""},
        TextCase{"a\nb\tc\rd", "task 12 panicked with message \"a\\nb\\tc\\rd\""},
        TextCase{std::string("x\0y", 3), "task 12 panicked with message \"x\\0y\""},
        TextCase{"bell\x07 esc\x1b del\x7f",
                 "task 12 panicked with message "
                 "\"bell\\u{7} esc\\u{1b} del\\u{7f}\""},
        TextCase{"c1 \xc2\x85 end", "task 12 panicked with message \"c1 \\u{85} end\""},
        TextCase{"it's fine", "task 12 panicked with message \"it's fine\""},
        TextCase{"数据库 ✓", "task 12 panicked with message \"数据库 ✓\""},
        TextCase{"bad \xff byte", "task 12 panicked with message \"bad \xef\xbf\xbd byte\""}));

TEST(RuntimeTextTest, CancelledText) { EXPECT_EQ(cancelled_text(3), "task 3 was cancelled"); }

}  // namespace
}  // namespace nuvra::runtime
