// Tests of KeptThreads: the end's join leaves nothing running, those started meanwhile
// included; a closed list starts nothing; an end called on a kept thread does not wait for
// itself; the caller's wait serves what a thread waits for; a bounded join leaves the late ones.
#include "utils/kept_threads.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace nuvra {
namespace {

using namespace std::chrono_literals;

TEST(KeptThreadsTest, TheEndJoinsEveryThreadThoseStartedMeanwhileToo) {
  KeptThreads kept;
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  auto body = [&] {
    ++running;
    std::this_thread::sleep_for(50ms);
    --running;
    ++finished;
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(kept.start(body));
  // One thread starts another on its way out, as a launch that restarts does.
  ASSERT_TRUE(kept.start([&] {
    std::this_thread::sleep_for(20ms);
    (void)kept.start(body);
  }));
  kept.close_and_join();
  EXPECT_EQ(running.load(), 0) << "a kept thread still ran after the end";
  EXPECT_EQ(finished.load(), 5);
}

TEST(KeptThreadsTest, AClosedListStartsNothingUntilReopened) {
  KeptThreads kept;
  kept.close_and_join();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(kept.start([&] { ran = true; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran.load());
  kept.reopen();
  EXPECT_TRUE(kept.start([&] { ran = true; }));
  kept.close_and_join();
  EXPECT_TRUE(ran.load());
}

// A kept thread that runs until released.
struct HeldThread {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ended{false};
  bool start_on(KeptThreads& kept) {
    return kept.start([this] {
      released.wait();
      ended = true;
    });
  }
};

TEST(KeptThreadsTest, ThreadsThatEndedAreJoinedAndTheRunningOnesKept) {
  KeptThreads kept;
  HeldThread waiting;
  ASSERT_TRUE(waiting.start_on(kept));
  ASSERT_TRUE(kept.start([] {}));
  std::this_thread::sleep_for(20ms);
  // Must not wait for the thread still running.
  kept.join_ended();
  EXPECT_FALSE(waiting.ended.load());
  waiting.release.set_value();
  kept.close_and_join();
  EXPECT_TRUE(waiting.ended.load());
}

TEST(KeptThreadsTest, JoiningAllLeavesTheListOpen) {
  KeptThreads kept;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kept.start([&] {
      std::this_thread::sleep_for(30ms);
      ++finished;
    }));
  }
  kept.join_all();
  EXPECT_EQ(finished.load(), 3) << "a kept thread still ran after the join";
  std::atomic<bool> ran{false};
  ASSERT_TRUE(kept.start([&] { ran = true; })) << "the list was closed by the join";
  kept.close_and_join();
  EXPECT_TRUE(ran.load());
}

TEST(KeptThreadsTest, ABoundedJoinWaitsForThreadsEndingInTimeAndLeavesTheOthersKept) {
  KeptThreads kept;
  std::atomic<int> finished{0};
  ASSERT_TRUE(kept.start([&] {
    std::this_thread::sleep_for(50ms);
    ++finished;
  }));
  EXPECT_TRUE(kept.join_ended_within(10s));
  EXPECT_EQ(finished.load(), 1) << "the join returned before its thread ended";

  HeldThread waiting;
  ASSERT_TRUE(waiting.start_on(kept));
  ASSERT_TRUE(kept.start([&] { ++finished; }));
  EXPECT_FALSE(kept.join_ended_within(100ms)) << "a thread still running was counted as ended";
  EXPECT_FALSE(waiting.ended.load());
  EXPECT_EQ(finished.load(), 2);
  waiting.release.set_value();
  EXPECT_TRUE(kept.join_ended_within(10s));
  EXPECT_TRUE(waiting.ended.load());
  ASSERT_TRUE(kept.start([] {})) << "the bounded join closed the list";
  kept.close_and_join();
}

TEST(KeptThreadsTest, AnEndCalledOnAKeptThreadDoesNotWaitForItself) {
  KeptThreads kept;
  std::promise<void> done;
  auto ended = done.get_future();
  ASSERT_TRUE(kept.start([&] {
    kept.close_and_join();
    done.set_value();
  }));
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the end waited for its own thread";
  kept.reopen();
  kept.close_and_join();
}

TEST(KeptThreadsTest, TheWaitServesWhatAThreadWaitsFor) {
  KeptThreads kept;
  std::atomic<bool> asked{false};
  std::atomic<bool> answered{false};
  ASSERT_TRUE(kept.start([&] {
    asked = true;
    while (!answered.load()) std::this_thread::sleep_for(1ms);
  }));
  // Only the caller's own loop answers, as the work bar's window thread does for the listener.
  kept.close_and_join([&] {
    if (asked.load()) answered = true;
    std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(answered.load());
}

}  // namespace
}  // namespace nuvra
