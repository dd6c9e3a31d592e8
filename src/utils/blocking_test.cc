// Tests for run_blocking: results pass through unchanged, a throw and a cancellation become
// the exact worker_failed texts, and many jobs at once all complete.
#include "utils/blocking.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "utils/error.h"
#include "utils/runtime.h"

namespace nuvra {
namespace {

using namespace std::chrono_literals;
using runtime::Runtime;
using runtime::RuntimeOptions;

// The task number together with the result, so failure texts can be checked exactly.
template <class F>
std::pair<std::uint64_t, BlockingResult<F>> run_and_wait(Runtime& rt, std::string_view label,
                                                         F fn) {
  std::promise<BlockingResult<F>> promise;
  // Taken before the promise moves into the callback, because a moved-from promise has no shared
  // state left to give a future.
  auto future = promise.get_future();
  // The callback may fire before this call returns the number; the promise's shared state then
  // holds the result until get() reads it.
  const auto id = run_blocking(
      rt, label, std::move(fn),
      [p = std::move(promise)](BlockingResult<F> r) mutable { p.set_value(std::move(r)); });
  return {id, future.get()};
}

class BlockingTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture object and so its own runtime, which lets a test stop it without
  // affecting the next one.
  Runtime runtime_;
};

TEST_F(BlockingTest, ResultsPassThroughUnchanged) {
  EXPECT_EQ(run_blocking_wait(runtime_, "value", [] { return Result<int>(42); }), 42);

  // The closure's own error comes back without a "store_worker_failed" prefix: a normal return
  // goes through finish(), and only abandon() builds that text.
  const auto err = run_blocking_wait(runtime_, "store",
                                     []() -> Result<int> { return fail("store_failed: disk"); });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "store_failed: disk");

  // A plain std::string return is wrapped by Outcome into Result<std::string>.
  const Result<std::string> plain =
      run_blocking_wait(runtime_, "plain", [] { return std::string("rows"); });
  EXPECT_EQ(plain, "rows");

  // A closure returning Status keeps that type through the Outcome specialisation, rather than
  // becoming a Result that holds a Status.
  const Status status = run_blocking_wait(runtime_, "status", [] { return ok(); });
  EXPECT_TRUE(status);
  const Status refused =
      run_blocking_wait(runtime_, "status", []() -> Status { return fail("read_only: no"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "read_only: no");

  std::atomic<bool> ran{false};
  // A void closure takes the other branch of Job::run, which emplaces an empty success after the
  // call.
  const Status nothing = run_blocking_wait(runtime_, "void", [&] { ran = true; });
  EXPECT_TRUE(nothing);
  EXPECT_TRUE(ran);
}

TEST_F(BlockingTest, ClosureOwnsMoveOnlyInputsAndRunsOffTheCallerThread) {
  auto input = std::make_unique<std::string>("owned");
  const auto caller = std::this_thread::get_id();
  // The unique_ptr capture makes the closure move-only, so this compiles only while each layer
  // down to Job moves the closure and never copies it.
  auto result = run_blocking_wait(runtime_, "owner", [input = std::move(input), caller, this] {
    EXPECT_NE(std::this_thread::get_id(), caller);
    EXPECT_TRUE(runtime_.on_runtime_thread());
    return Result<std::unique_ptr<std::string>>(std::make_unique<std::string>(*input + "!"));
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(**result, "owned!");
}

TEST_F(BlockingTest, ThrownExceptionGivesThePanickedText) {
  // The quotes inside the message arrive escaped, so claim "7" lost is reported as "claim \"7\"
  // lost". code() then reads the label and suffix up to the first colon.
  auto [id, result] = run_and_wait(runtime_, "media_job_claim", []() -> Result<int> {
    throw std::runtime_error("claim \"7\" lost");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "media_job_claim_worker_failed: task " + std::to_string(id) +
                                       " panicked with message \"claim \\\"7\\\" lost\"");
  EXPECT_EQ(result.error().code(), "media_job_claim_worker_failed");
}

// One kind of throw and the text it must yield; name becomes part of the test's name, so it may
// hold only letters, digits and underscores.
struct ThrowCase {
  std::string name;
  std::function<void()> thrower;
  std::string expected_tail;  // after "task {id} "
};

class BlockingThrowTest : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(BlockingThrowTest, EveryKindOfThrowIsCaught) {
  Runtime rt;
  const auto& c = GetParam();
  // Capturing c by reference works because run_and_wait does not return until the job has
  // answered.
  auto [id, result] = run_and_wait(rt, "database_settings", [&] { c.thrower(); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "database_settings_worker_failed: task " + std::to_string(id) + " " + c.expected_tail);
}

// Values that carry text are quoted after "panicked with message", with a line break written as
// \n. An int and a null C string have no text to show, so their tail is the bare "panicked".
INSTANTIATE_TEST_SUITE_P(
    Kinds, BlockingThrowTest,
    ::testing::Values(
        ThrowCase{"std_exception", [] { throw std::logic_error("boom"); },
                  "panicked with message \"boom\""},
        ThrowCase{"string", [] { throw std::string("as string"); },
                  "panicked with message \"as string\""},
        ThrowCase{"c_string", [] { throw "as literal"; }, "panicked with message \"as literal\""},
        ThrowCase{"multi_line", [] { throw std::runtime_error("line1\nline2"); },
                  "panicked with message \"line1\\nline2\""},
        ThrowCase{"no_message", [] { throw 42; }, "panicked"},
        ThrowCase{"null_c_string", [] { throw static_cast<const char*>(nullptr); }, "panicked"}),
    [](const auto& info) { return info.param.name; });

// With one blocking thread, the first job holds the pool until released, which keeps the second
// queued when the stop arrives.
TEST_F(BlockingTest, JobDroppedAtStopGivesTheCancelledText) {
  Runtime rt(RuntimeOptions{.max_blocking_threads = 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::promise<Result<int>> first;
  run_blocking(
      rt, "team_outbox_claim",
      [&] {
        started.set_value();
        released.wait();
        return Result<int>(1);
      },
      [&](Result<int> r) { first.set_value(std::move(r)); });
  // Without this wait the stop could come before the first job has begun, and that job would be
  // cancelled too.
  started.get_future().wait();

  std::promise<Result<int>> second;
  std::atomic<bool> second_ran{false};
  const auto id = run_blocking(
      rt, "team_outbox_route",
      [&] {
        second_ran = true;
        return Result<int>(2);
      },
      [&](Result<int> r) { second.set_value(std::move(r)); });

  // stop() waits for the running job, which itself waits for release, so calling it on this thread
  // would deadlock.
  std::thread stopper([&] { rt.stop(); });
  // Read before the release, which shows that a queued job is cancelled without waiting for the
  // one under way.
  const Result<int> dropped = second.get_future().get();
  release.set_value();
  stopper.join();

  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text(),
            "team_outbox_route_worker_failed: task " + std::to_string(id) + " was cancelled");
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(first.get_future().get(), 1);  // the running job finished and kept its result
}

TEST_F(BlockingTest, JobAfterStopIsCancelledAtOnce) {
  runtime_.start();
  runtime_.stop();
  // A number is still issued after the stop, and the cancelled text names it.
  auto [id, result] = run_and_wait(runtime_, "quit_nuvra", [] { return Result<int>(1); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "quit_nuvra_worker_failed: task " + std::to_string(id) + " was cancelled");
}

TEST_F(BlockingTest, ManyConcurrentJobsAllComplete) {
  constexpr int kJobs = 2000;
  // Sized once and never resized, so the callbacks can index it from several threads, each
  // touching only its own element.
  std::vector<std::promise<Result<int>>> promises(kJobs);
  std::vector<std::future<Result<int>>> futures;
  for (auto& p : promises) futures.push_back(p.get_future());
  // Declared after the promises its jobs answer, so it stops before they go.
  Runtime rt(RuntimeOptions{.max_blocking_threads = 8});

  // Submitted from several threads at once, as command tasks would.
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run. Each thread takes every
    // fourth index: t = 1 submits 1, 5, 9 up to 1997, so the four cover all 2000 without overlap.
    submitters.emplace_back([&, t] {
      for (int i = t; i < kJobs; i += 4) {
        run_blocking(
            rt, "dashboard_usage_overview", [i] { return Result<int>(i * 2); },
            [&promises, i](Result<int> r) { promises[i].set_value(std::move(r)); });
      }
    });
  }
  for (auto& s : submitters) s.join();
  for (int i = 0; i < kJobs; ++i) {
    // The time limit turns a lost job into a failure naming its index instead of a test that
    // hangs.
    ASSERT_EQ(futures[i].wait_for(30s), std::future_status::ready) << i;
    EXPECT_EQ(futures[i].get(), i * 2);
  }
  EXPECT_LE(rt.blocking_threads(), 8u);
}

// The closure counts its run before throwing, so a retry after the failure would show as a second
// run.
TEST_F(BlockingTest, EachJobRunsOnceAndAnswersOnce) {
  std::atomic<int> runs{0};
  std::atomic<int> answers{0};
  std::promise<void> answered;
  run_blocking(
      runtime_, "once",
      [&] {
        ++runs;
        throw std::runtime_error("after run");
      },
      [&](Status) {
        ++answers;
        answered.set_value();
      });
  answered.get_future().wait();
  // Stopping before the counts are read lets work still under way finish, so a late extra run or
  // answer is not missed.
  runtime_.stop();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(answers, 1);
}

// The outer job keeps its blocking thread while it waits for the inner one, so the pool needs at
// least two threads; with one, neither would finish.
TEST_F(BlockingTest, WaitFormWorksFromInsideABlockingJob) {
  const auto outer = run_blocking_wait(runtime_, "outer", [this] {
    return run_blocking_wait(runtime_, "inner", [] { return Result<int>(5); });
  });
  EXPECT_EQ(outer, 5);
}

TEST_F(BlockingTest, JobsOnAnExplicitRuntimeEachAnswerOnce) {
  std::vector<std::future<Result<int>>> results;
  std::vector<std::promise<Result<int>>> promises(4);
  for (auto& p : promises) results.push_back(p.get_future());
  Runtime rt;
  auto answer = [&](int i) {
    // i is copied because the returned callback outlives this call's parameter, while promises
    // belongs to the test and outlives the jobs.
    return [&promises, i](Result<int> r) { promises[i].set_value(std::move(r)); };
  };
  run_blocking(
      rt, "a", [] { return Result<int>(1); }, answer(0));
  run_blocking(
      rt, "b", [] { return Result<int>(2); }, answer(1));
  run_blocking(
      rt, "c", [] { return Result<int>(3); }, answer(2));
  // Only this job's number is kept, since only a failure text contains it.
  const auto id = run_blocking(
      rt, "d", []() -> Result<int> { throw std::runtime_error("x"); }, answer(3));
  EXPECT_EQ(results[0].get(), 1);
  EXPECT_EQ(results[1].get(), 2);
  EXPECT_EQ(results[2].get(), 3);
  const auto failed = results[3].get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "d_worker_failed: task " + std::to_string(id) + " panicked with message \"x\"");
}

TEST(BlockingSharedTest, SharedRuntimeFormsRun) {
  EXPECT_EQ(run_blocking_wait("shared", [] { return Result<int>(9); }), 9);
  std::promise<Result<int>> promise;
  auto future = promise.get_future();
  // These overloads take no runtime and use Runtime::shared(); the plain int 10 reaches the
  // callback as Result<int>.
  run_blocking(
      "shared", [] { return 10; },
      [p = std::move(promise)](Result<int> r) mutable { p.set_value(std::move(r)); });
  EXPECT_EQ(future.get(), 10);
}

}  // namespace
}  // namespace nuvra
