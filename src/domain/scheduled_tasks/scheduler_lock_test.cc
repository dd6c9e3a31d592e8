// The due-task claim: limits and lock lengths clamped, due and lapse boundaries, locks of
// exited owners freed in the same transaction, and two claimers never sharing a task.
#include "domain/scheduled_tasks/scheduler_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "domain/scheduled_tasks/scheduled_task_test_fixture.h"
#include "domain/scheduled_tasks/work_pack_slots.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

// Tasks are created through the store and then moved by direct SQL into the state a test needs.
// The manual clock stands still unless a test advances it, so lock times can be compared exactly.
class SchedulerLock : public ScheduledTaskStoreTest {
 protected:
  // A task due now.
  std::string due(std::string status = "active") {
    // A new task is due ten minutes ahead, so next_run_at is pulled back to the clock's present
    // time. Equality is enough, since the due test is "<=".
    const ScheduledTask task = create(input());
    exec(fmt::format("UPDATE scheduled_tasks SET next_run_at = '{}', status = '{}' WHERE id = '{}'",
                     format_rfc3339(clock_.now()), status, task.id));
    return task.id;
  }
  std::string lock_until(const std::string& id) {
    return text(
        fmt::format("SELECT scheduler_lock_until FROM scheduled_tasks WHERE id = '{}'", id));
  }
};

TEST_F(SchedulerLock, LimitsAndLockLengthsAreClamped) {
  // The calls below use up the 25 tasks in steps: 1, then 20, then the remaining 4, then none.
  // This works only while earlier claims hold, so the owner must count as running; process 1
  // exists on a Unix system.
  for (int i = 0; i < 25; ++i) due();
  // Both arguments lie below their ranges: the limit rises from 0 to 1 and the length from 5 to 30
  // seconds.
  auto one = acquire_scheduler_lock(0, "app:1", 5);
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(lock_until(one->front().id), format_rfc3339(clock_.now() + std::chrono::seconds(30)));
  EXPECT_EQ(one->front().last_status, "running");
  // Both arguments lie above their ranges: 50 falls to 20 and 100,000 seconds to 21,600.
  auto many = acquire_scheduler_lock(50, "app:1", 100'000);
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 20u);
  EXPECT_EQ(lock_until(many->front().id),
            format_rfc3339(clock_.now() + std::chrono::seconds(21'600)));
  EXPECT_EQ(acquire_scheduler_lock(50, "app:1", 60)->size(), 4u);
  EXPECT_TRUE(acquire_scheduler_lock(50, "app:1", 60)->empty());
  // The owner is trimmed before the test for emptiness, so blanks alone are refused.
  EXPECT_EQ(error_of(acquire_scheduler_lock(8, "   ", 7200)), "计划任务调度锁 owner 不能为空");
}

TEST_F(SchedulerLock, DueNowAndLapsedNowCount) {
  const std::string id = due();
  auto claimed = acquire_scheduler_lock(8, "app:1", 30);
  ASSERT_EQ(claimed->size(), 1u);
  // At 29 seconds the 30-second lock still ends one second ahead, so a second owner gets nothing.
  clock_.advance(std::chrono::seconds(29));
  EXPECT_TRUE(acquire_scheduler_lock(8, "app:2", 30)->empty());
  // The lock now ends exactly at the present time, which counts as lapsed. The task is still due
  // because a claim does not move next_run_at.
  clock_.advance(std::chrono::seconds(1));
  auto again = acquire_scheduler_lock(8, "app:2", 30);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front().id, id);
}

TEST_F(SchedulerLock, OnlyTheLocksOfExitedOwnersAreFreedEarly) {
  const std::string live = due();
  const std::string gone = due();
  // The child supplies a process id that did exist and has exited. It leaves through _exit so that
  // it runs none of the exit handlers it shares with the test process.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // The child must be waited for: until then it remains as a zombie that still holds its process
  // id and could count as alive.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Both locks run until 2099, so lapse by time cannot explain a claim; the only difference left
  // is whether the owner is alive.
  exec(
      fmt::format("UPDATE scheduled_tasks SET scheduler_lock_owner = 'app:{}', "
                  "scheduler_lock_until = '2099-01-01T00:00:00+00:00' WHERE id = '{}'",
                  ::getpid(), live));
  exec(
      fmt::format("UPDATE scheduled_tasks SET scheduler_lock_owner = 'os-daemon:{}', "
                  "scheduler_lock_until = '2099-01-01T00:00:00+00:00' WHERE id = '{}'",
                  child, gone));
  auto claimed = acquire_scheduler_lock(8, "app:7", 7200);
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(claimed->front().id, gone);
  // The running owner's lock must also be untouched in the table, not merely passed over by the
  // claim.
  EXPECT_EQ(
      text(fmt::format("SELECT scheduler_lock_owner FROM scheduled_tasks WHERE id = '{}'", live)),
      fmt::format("app:{}", ::getpid()));
}

TEST_F(SchedulerLock, OwnersCountAsGoneOnlyInTheirTwoForms) {
  struct Case {
    std::string owner;
    bool gone;
  };
  // Ids such as 4294967296, which is 2 to the power 32, fit 64 bits but name no process, so they
  // must not be cut down to a smaller id. The twenty-digit number does not fit 64 bits, so it is
  // unreadable and counts as not gone.
  const Case cases[] = {
      {"app:0", true},
      {"app:-7", true},
      {"os-daemon:99999999999", true},
      {"app:+4294967296", true},
      {"app:", false},
      {"app:+", false},
      {"app:12a", false},
      {"daemon:1", false},
      {"app:99999999999999999999", false},
      {fmt::format("app:{}", ::getpid()), false},
      {fmt::format("os-daemon:+{}", ::getpid()), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_scheduler_lock_owner_gone(c.owner), c.gone) << c.owner;
}

TEST_F(SchedulerLock, OnlyActiveUnarchivedTasksAreClaimed) {
  due("paused");
  due("completed");
  due("disabled");
  const std::string archived = due();
  // The claim only asks whether archived_at is NULL, so a value of any form excludes the task.
  exec(fmt::format("UPDATE scheduled_tasks SET archived_at = 'x' WHERE id = '{}'", archived));
  const std::string later = create(input()).id;  // due in ten minutes
  EXPECT_TRUE(acquire_scheduler_lock(20, "app:1", 7200)->empty());
  (void)later;
}

TEST_F(SchedulerLock, TwoClaimersNeverShareATask) {
  for (int i = 0; i < 60; ++i) due();
  std::mutex mutex;
  // A multiset keeps duplicates, so a task claimed twice shows up as a count of 2. A plain set
  // would hide it.
  std::multiset<std::string> claimed;
  // The ASSERT macros return without a value, so this lambda has to return void.
  auto claimer = [&](std::string owner) {
    while (true) {
      auto got = acquire_scheduler_lock(3, owner, 7200);
      ASSERT_TRUE(got) << got.error().text();
      if (got->empty()) return;
      // Taken after the claim, so the two threads still compete in the database and only the
      // gathering is serialised.
      std::lock_guard lock(mutex);
      for (const auto& t : *got) claimed.insert(t.id);
    }
  };
  std::thread a(claimer, "app:1"), b(claimer, "app:2");
  // Both threads must have ended before the multiset is read without the mutex.
  a.join();
  b.join();
  EXPECT_EQ(claimed.size(), 60u);
  for (const auto& id : claimed) EXPECT_EQ(claimed.count(id), 1u) << id;
}

TEST_F(SchedulerLock, WorkPackSlotsAreNotDeferredWithoutAnActiveWorkPackRun) {
  ScheduledTaskCreateInput in = input();
  in.target_kind = "work_pack_instance";
  const ScheduledTask task = create(in);
  // With no work pack run stored, neither a task aimed at a work pack nor a plain one is deferred.
  EXPECT_EQ(defer_overlapping_work_pack_slot(task, true), false);
  EXPECT_EQ(defer_overlapping_work_pack_slot(create(input()), true), false);
  struct Case {
    std::string status;
    std::optional<std::string> deliverable;
    std::string last_status;
  };
  // "completed" counts as success only with a deliverable that is not blank: "d1" succeeds, while
  // " " and none both fail.
  const Case cases[] = {{"failed", {}, "failed"},
                        {"blocked", {}, "failed"},
                        {"reconcile_required", {}, "failed"},
                        {"completed", std::string("d1"), "success"},
                        {"completed", std::string(" "), "failed"},
                        {"completed", {}, "failed"},
                        {"cancelled", {}, "skipped"},
                        {"running", {}, "running"}};
  for (const Case& c : cases) {
    EXPECT_EQ(map_work_pack_status_to_last_status(c.status, c.deliverable), c.last_status)
        << c.status;
  }
}

}  // namespace
}  // namespace nuvra::domain::scheduled_tasks
