// Tests for long-lived tasks: they tick repeatedly, start once per name, log a failed tick and
// go on, and end with the runtime.
#include "utils/background_task.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "testing/polling.h"
#include "utils/runtime.h"

namespace nuvra {
namespace {

using namespace std::chrono_literals;
using runtime::Runtime;
using ::testing::HasSubstr;

using testing::eventually;

// Keeps every record's level and message.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy under the sink's own mutex, because ticks may log from other threads while the
  // test reads.
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  // base_sink already holds mutex_ when it calls this, so locking again would deadlock. The
  // payload is only a view into the record being logged and has to be copied.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records_;
};

// The task loop logs through spdlog's free functions, which write to the default logger, so the
// fixture swaps that logger for one it can read and puts the old one back afterwards.
class BackgroundTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = spdlog::default_logger();
    sink_ = std::make_shared<CaptureSink>();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    // A new logger starts at info level, which would drop debug records before they reach the
    // sink.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  // Each test declares its Runtime after the state its ticks touch, so the runtime stops
  // (at the end of the test body) before that state goes and before the logger is restored.
  void TearDown() override { spdlog::set_default_logger(previous_); }

  // Failed ticks are logged as warnings, while refused starts use error or debug, so the latter
  // never count here.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (auto& [level, text] : sink_->records()) {
      if (level == spdlog::level::warn) out.push_back(text);
    }
    return out;
  }

  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(BackgroundTaskTest, TicksRepeatOnTheBlockingPool) {
  std::atomic<int> ticks{0};
  std::atomic<bool> off_loop{true};
  Runtime runtime;
  ASSERT_TRUE(start_background_task_once(
      runtime, {.name = "context_memory_tidy", .interval = 2ms, .tick = [&]() -> Status {
                  // The flag is only ever cleared, so a single tick on a runtime thread fails the
                  // test however many good ones follow.
                  if (!runtime.on_runtime_thread()) {
                    off_loop = false;
                  }
                  ++ticks;
                  return ok();
                }}));
  EXPECT_TRUE(eventually([&] { return ticks >= 3; }));
  EXPECT_TRUE(off_loop);
  EXPECT_THAT(warnings(), ::testing::IsEmpty());
}

TEST_F(BackgroundTaskTest, SleepsBeforeTheFirstTick) {
  std::atomic<int> ticks{0};
  Runtime runtime;
  ASSERT_TRUE(
      start_background_task_once(runtime, {.name = "slow", .interval = 1h, .tick = [&]() -> Status {
                                             ++ticks;
                                             return ok();
                                           }}));
  // The loop sleeps a full interval first, so with one hour set, a tick within these 20 ms could
  // only come from a loop that ticks before it sleeps.
  std::this_thread::sleep_for(20ms);
  runtime.stop();
  EXPECT_EQ(ticks, 0);
}

TEST_F(BackgroundTaskTest, SecondStartOfTheSameNameIsANoOp) {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  Runtime runtime;
  ASSERT_TRUE(start_background_task_once(
      runtime, {.name = "workflow_runner", .interval = 2ms, .tick = [&]() -> Status {
                  ++first;
                  return ok();
                }}));
  // The shorter interval would let a wrongly started second loop tick well before the first one
  // reaches three.
  EXPECT_FALSE(start_background_task_once(
      runtime, {.name = "workflow_runner", .interval = 1ms, .tick = [&]() -> Status {
                  ++second;
                  return ok();
                }}));
  EXPECT_TRUE(eventually([&] { return first >= 3; }));
  // Stopped before the check, so that the count can no longer change.
  runtime.stop();
  EXPECT_EQ(second, 0);
}

TEST_F(BackgroundTaskTest, TicksNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> ticks{0};
  Runtime runtime;
  ASSERT_TRUE(start_background_task_once(
      runtime, {.name = "settle", .interval = 1ms, .tick = [&]() -> Status {
                  // Each tick outlasts its 1 ms interval by sleeping 3 ms, so a timer running at a
                  // fixed rate would enter a second tick while the first is inside. The counter
                  // would then reach 2.
                  if (++inside > 1) overlapped = true;
                  std::this_thread::sleep_for(3ms);
                  --inside;
                  ++ticks;
                  return ok();
                }}));
  EXPECT_TRUE(eventually([&] { return ticks >= 5; }));
  EXPECT_FALSE(overlapped);
}

// One way for a tick to fail, by returned error or by exception, and the warning it must lead to.
struct FailureCase {
  std::string name;
  std::string prefix;
  std::function<Status()> failing_tick;
  std::string expected_start;  // the warning starts with this
};

class BackgroundTaskFailureTest : public BackgroundTaskTest,
                                  public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BackgroundTaskFailureTest, FailedTickIsLoggedAndTheNextTickRuns) {
  const auto& c = GetParam();
  std::atomic<int> ticks{0};
  Runtime runtime;
  ASSERT_TRUE(start_background_task_once(runtime, {.name = c.name,
                                                   .interval = 2ms,
                                                   .tick = [&]() -> Status {
                                                     // Only the first tick fails, so reaching three ticks
                                                     // proves that the loop went on, and exactly one
                                                     // warning is expected.
                                                     if (++ticks == 1) return c.failing_tick();
                                                     return ok();
                                                   },
                                                   .failure_prefix = c.prefix}));
  EXPECT_TRUE(eventually([&] { return ticks >= 3; }));
  runtime.stop();
  const auto logged = warnings();
  // An ASSERT, because the next line reads the first element.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::StartsWith(c.expected_start));
}

// The cases cover a given prefix, an empty prefix that falls back to "<name> tick failed: ", and a
// thrown exception. The last expected text stops before the task number, which is not fixed. Each
// name also becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Failures, BackgroundTaskFailureTest,
    ::testing::Values(FailureCase{"scheduler", "[ScheduledTasks] scheduler tick failed: ",
                                  []() -> Status { return fail("database is locked"); },
                                  "[ScheduledTasks] scheduler tick failed: database is locked"},
                      FailureCase{"media_worker", "",
                                  []() -> Status { return fail("media_job_claim failed: gone"); },
                                  "media_worker tick failed: media_job_claim failed: gone"},
                      FailureCase{
                          "thrower", "[MediaJobs] async worker tick failed: ",
                          []() -> Status { throw std::runtime_error("bad row"); },
                          "[MediaJobs] async worker tick failed: thrower_worker_failed: task "}),
    [](const auto& info) { return info.param.name; });

TEST_F(BackgroundTaskTest, ThrowingTickNamesTheMessage) {
  std::atomic<int> ticks{0};
  Runtime runtime;
  ASSERT_TRUE(start_background_task_once(
      runtime, {.name = "review", .interval = 2ms, .tick = [&]() -> Status {
                  if (++ticks == 1) {
                    throw std::runtime_error("bad row");
                  }
                  return ok();
                }}));
  // The second tick is scheduled only after the first one's warning has been written, so two ticks
  // are enough to know that the record is there.
  EXPECT_TRUE(eventually([&] { return ticks >= 2; }));
  runtime.stop();
  const auto logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  // Unlike the prefix check in the table above, this matches the whole warning, with a pattern for
  // the task number and the exception's text at the end.
  EXPECT_THAT(logged[0], ::testing::MatchesRegex("review tick failed: review_worker_failed: "
                                                 "task [0-9]+ panicked with message \"bad row\""));
}

TEST_F(BackgroundTaskTest, StopEndsTheLoopAndReleasesTheTick) {
  std::atomic<int> ticks{0};
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  Runtime runtime;
  // The tick holds a shared pointer by value, so the weak pointer can tell when the task and its
  // captures are destroyed.
  ASSERT_TRUE(start_background_task_once(
      runtime, {.name = "ledger_due", .interval = 1ms, .tick = [&ticks, owned]() -> Status {
                  ++ticks;
                  return ok();
                }}));
  // Leaves the tick's captures as the only owners, so expiry after the stop means that the loop
  // itself was released.
  owned.reset();
  EXPECT_TRUE(eventually([&] { return ticks >= 2; }));
  runtime.stop();
  const int at_stop = ticks;
  // Room for about twenty more intervals, enough for a loop that survived the stop to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks, at_stop);
  EXPECT_TRUE(watch.expired());
  // Once per runtime: the name stays taken after a restart.
  runtime.start();
  EXPECT_FALSE(start_background_task_once(
      runtime, {.name = "ledger_due", .interval = 1ms, .tick = [] { return ok(); }}));
}

// A watch ends after the step that says so, or with the runtime; several of one label run at
// once and none claims its label.
TEST_F(BackgroundTaskTest, AWatchEndsWithItsLastStepOrTheRuntime) {
  std::atomic<int> finite{0};
  std::atomic<int> endless{0};
  std::atomic<int> twin{0};
  Runtime runtime;
  // The step returns true at 1 and 2 and false at 3, so it must run exactly three times.
  repeat_until_done(runtime, "target_watch", 1ms, [&] { return ++finite < 3; });
  repeat_until_done(runtime, "target_watch", 1ms, [&] {
    ++endless;
    return true;
  });
  repeat_until_done(runtime, "target_watch", 1ms, [&] {
    ++twin;
    return true;
  });
  // Waiting for ten steps of the other two watches gives the finished one time to run again if it
  // had not really ended.
  EXPECT_TRUE(eventually([&] { return endless >= 10 && twin >= 10; }));
  EXPECT_EQ(finite, 3);
  runtime.stop();
  const int at_stop = endless;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(endless, at_stop);
  runtime.start();
  // Succeeds although three watches used this label, because repeat_until_done never claims a
  // name. The one-hour interval keeps the tick from running during the test.
  EXPECT_TRUE(start_background_task_once(
      runtime, {.name = "target_watch", .interval = 1h, .tick = [] { return ok(); }}));
}

TEST_F(BackgroundTaskTest, RefusesATaskThatCouldNotRun) {
  Runtime runtime;
  // Leaving out .tick gives an empty std::function, which is refused before the name is claimed.
  EXPECT_FALSE(start_background_task_once(runtime, {.name = "no_tick", .interval = 1ms}));
  EXPECT_FALSE(start_background_task_once(
      runtime, {.name = "zero", .interval = 0ms, .tick = [] { return ok(); }}));
  // A refused start does not take the name.
  EXPECT_TRUE(start_background_task_once(
      runtime, {.name = "zero", .interval = 1h, .tick = [] { return ok(); }}));
}

TEST_F(BackgroundTaskTest, FirstDelayOnlyShapesTheFirstSleep) {
  std::atomic<int> ticks{0};
  Runtime runtime;
  // The first delay is used up by the first sleep: one tick comes after 1 ms, and the next sleep
  // falls back to the hour. A delay that was kept would give many ticks in the 20 ms below.
  ASSERT_TRUE(start_background_task_once(runtime, {.name = "early",
                                                   .interval = 1h,
                                                   .tick = [&]() -> Status {
                                                     ++ticks;
                                                     return ok();
                                                   },
                                                   .first_delay = 1ms}));
  EXPECT_TRUE(eventually([&] { return ticks == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks, 1);

  std::atomic<int> late{0};
  // The reverse case: a 1 ms interval must not shorten a first sleep of one hour.
  ASSERT_TRUE(start_background_task_once(runtime, {.name = "late",
                                                   .interval = 1ms,
                                                   .tick = [&]() -> Status {
                                                     ++late;
                                                     return ok();
                                                   },
                                                   .first_delay = 1h}));
  std::this_thread::sleep_for(20ms);
  // `late` is declared after the runtime and so is destroyed before it. This explicit stop ends
  // the ticks that refer to it while it still exists.
  runtime.stop();
  EXPECT_EQ(late, 0);
}

}  // namespace
}  // namespace nuvra
