// A settled Work Pack run written back into the scheduled run that started it.
#include "domain/scheduled_tasks/work_pack_slots.h"

#include <boost/json.hpp>

#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/scheduled_task_test_fixture.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

namespace json = boost::json;

class WorkPackProjection : public ScheduledTaskStoreTest {
 protected:
  // A finished run of `task` that started Work Pack run `work_pack`.
  std::string finished_run(const ScheduledTask& task, const std::string& work_pack) {
    // Moving the clock on a second gives successive runs different start times, so it is clear
    // which one is the task's newest.
    clock_.advance(std::chrono::seconds(1));
    auto run = start_scheduled_task_owner_run(task, "manual", std::nullopt);
    EXPECT_TRUE(run) << run.error().text();
    // The stored output begins with "workPackRunId" alone; the projection has to add its three
    // members and keep this one.
    auto done = commit_scheduled_run_terminal_state(
        run->id, {"success", std::string("work_pack_instance_run"), work_pack, std::nullopt,
                  json::object{{"workPackRunId", work_pack}}});
    EXPECT_TRUE(done) << done.error().text();
    return run->id;
  }
  std::string output_of(const std::string& run) {
    return text(fmt::format("SELECT output_json FROM scheduled_task_runs WHERE id = '{}'", run));
  }
  std::string last_status(const ScheduledTask& task) {
    return text(fmt::format("SELECT last_status FROM scheduled_tasks WHERE id = '{}'", task.id));
  }
};

TEST_F(WorkPackProjection, TheNewestRunMovesTheTaskAndARepeatChangesNothing) {
  const ScheduledTask task = create(input());
  const std::string older = finished_run(task, "wp-1");
  const std::string newer = finished_run(task, "wp-2");
  // The run's own id also serves as its execution id here. The added spaces check that the
  // execution id is trimmed before it is compared.
  auto projected = project_work_pack_settlement_onto_scheduled_run(
      newer, " " + newer + " ", "wp-2", "completed", std::nullopt, std::string("d-2"));
  ASSERT_TRUE(projected) << projected.error().text();
  // The stored text is compared exactly, so the order of the keys and the explicit null for the
  // absent Inbox task are part of what is checked.
  EXPECT_EQ(
      output_of(newer),
      R"({"deliverableId":"d-2","inboxTaskId":null,"workPackRunId":"wp-2","workPackStatus":"completed"})");
  EXPECT_EQ(last_status(task), "success");
  const std::string before = output_of(newer);
  // The same three values again: the output is found unchanged and its update is skipped.
  ASSERT_TRUE(project_work_pack_settlement_onto_scheduled_run(newer, newer, "wp-2", "completed",
                                                              std::nullopt, std::string("d-2")));
  EXPECT_EQ(output_of(newer), before);
  // An older run's settlement writes its own output but leaves the task's outcome.
  ASSERT_TRUE(project_work_pack_settlement_onto_scheduled_run(
      older, older, "wp-1", "failed", std::string("inbox-1"), std::nullopt));
  // "failed" would have mapped to "failed" on the task, so a remaining "success" shows that the
  // older run did not touch it.
  EXPECT_EQ(last_status(task), "success");
  EXPECT_NE(output_of(older).find(R"("inboxTaskId":"inbox-1")"), std::string::npos);
}

TEST_F(WorkPackProjection, ASettlementOfAnotherRunIsRefused) {
  const ScheduledTask task = create(input());
  const std::string run = finished_run(task, "wp-1");
  const std::string message = "Work Pack settlement does not belong to Scheduled Task run: " + run;
  // One wrong reference is enough: first the execution differs while the Work Pack run matches,
  // then the other way round.
  EXPECT_EQ(error_of(project_work_pack_settlement_onto_scheduled_run(run, "other", "wp-1",
                                                                     "completed", {}, {})),
            message);
  EXPECT_EQ(error_of(project_work_pack_settlement_onto_scheduled_run(run, run, "wp-9", "completed",
                                                                     {}, {})),
            message);
  // An array is valid JSON but has no members to set. Both references match this time, so the call
  // passes the ownership check and fails on the shape of the output.
  exec(fmt::format("UPDATE scheduled_task_runs SET output_json = '[1]' WHERE id = '{}'", run));
  EXPECT_EQ(error_of(project_work_pack_settlement_onto_scheduled_run(run, run, "wp-1", "running",
                                                                     {}, {})),
            "Scheduled Work Pack output must be an object");
}

}  // namespace
}  // namespace nuvra::domain::scheduled_tasks
