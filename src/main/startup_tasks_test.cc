// Tests for the start-up task list: order, once per process, refusals and failed starters.
#include "main/startup_tasks.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/logging.h"

namespace nuvra::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(StartupTaskListTest, StartsInOrderAndEachOnlyOnce) {
  StartupTaskList list;
  std::vector<std::string> calls;
  ASSERT_TRUE(list.add("first", [&] {
    calls.push_back("first");
    return ok();
  }));
  ASSERT_TRUE(list.add("second", [&] {
    calls.push_back("second");
    return ok();
  }));

  EXPECT_THAT(list.start_pending(), ElementsAre("first", "second"));
  EXPECT_THAT(list.start_pending(), IsEmpty());
  ASSERT_TRUE(list.add("late", [&] {
    calls.push_back("late");
    return ok();
  }));
  EXPECT_THAT(list.start_pending(), ElementsAre("late"));
  EXPECT_THAT(calls, ElementsAre("first", "second", "late"));
}

TEST(StartupTaskListTest, StartsThroughANamedTaskThenTheRest) {
  StartupTaskList list;
  std::vector<std::string> ran;
  for (std::string name : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(list.add(name, [&ran, name] {
      ran.push_back(name);
      return ok();
    }));
  }
  EXPECT_THAT(list.start_through("unknown"), IsEmpty());
  EXPECT_THAT(list.start_through("b"), ElementsAre("a", "b"));
  EXPECT_THAT(list.start_through("a"), IsEmpty());
  EXPECT_THAT(list.start_through("c"), ElementsAre("c"));
  EXPECT_THAT(list.start_pending(), ElementsAre("d"));
  EXPECT_THAT(ran, ElementsAre("a", "b", "c", "d"));
}

TEST(StartupTaskListTest, RefusesDuplicatesAndEmptyEntries) {
  StartupTaskList list;
  int first = 0;
  int second = 0;
  ASSERT_TRUE(list.add("task", [&] {
    ++first;
    return ok();
  }));
  Status duplicate = list.add("task", [&] {
    ++second;
    return ok();
  });
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().text(), "duplicate start-up task: task");
  EXPECT_FALSE(list.add("", [] { return ok(); }));
  EXPECT_FALSE(list.add("no-starter", nullptr));

  list.start_pending();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_THAT(list.names(), ElementsAre("task"));
}

TEST(StartupTaskListTest, AFailedStarterIsLoggedNotRetriedAndTheNextStarts) {
  StartupTaskList list;
  int failing_calls = 0;
  int after = 0;
  ASSERT_TRUE(list.add("failing", [&]() -> Status {
    ++failing_calls;
    return fail("port busy");
  }));
  ASSERT_TRUE(list.add("throwing", []() -> Status { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(list.add("after", [&] {
    ++after;
    return ok();
  }));
  log::CaptureSink capture;

  EXPECT_THAT(list.start_pending(), ElementsAre("after"));
  EXPECT_THAT(list.start_pending(), IsEmpty());

  EXPECT_EQ(failing_calls, 1);
  EXPECT_EQ(after, 1);
  std::vector<std::string> warnings;
  for (const log::Record& r : capture.records()) {
    if (r.level == log::Level::kWarn) warnings.push_back(r.message);
  }
  EXPECT_THAT(warnings, ElementsAre("[Startup] failing failed to start: port busy",
                                    "[Startup] throwing failed to start: "
                                    "throwing_worker_failed: boom"));
}

TEST(StartupTaskListTest, TheProcessListHoldsTheBuiltInTasksOnce) {
  register_builtin_startup_tasks();
  register_builtin_startup_tasks();
  std::vector<std::string> names = startup_tasks().names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "storage-housekeeping"), 1);
  // The setup hook starts the list through these names, in this order; a renamed or moved
  // task would start late, at the hook's last pass.
  std::vector<std::string> steps;
  for (const std::string& n : names) {
    for (std::string_view step :
         {"browser-extension-offline-update", "chat-restart-recovery", "agent-step-recovery",
          "channel-daemons", "plugin-runtime-effects", "personal-followup-worker",
          "knowledge-watchers", "desktop-observation"}) {
      if (n == step) steps.push_back(n);
    }
  }
  EXPECT_THAT(steps, ElementsAre("browser-extension-offline-update", "chat-restart-recovery",
                                 "agent-step-recovery", "channel-daemons",
                                 "plugin-runtime-effects", "personal-followup-worker",
                                 "knowledge-watchers", "desktop-observation"));
}

}  // namespace
}  // namespace nuvra::desktop
