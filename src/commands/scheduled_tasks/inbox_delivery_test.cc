// The Inbox through the commands: a run delivered (every delivery a new task, failures high),
// `inbox_create_task` with its update, the escalation task once per run whatever the attempts,
// its validation order, and the delivery failure vocabulary.
#include "commands/scheduled_tasks/inbox_delivery.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/scheduled_tasks/delivery_escalation.h"
#include "domain/inbox/inbox_store.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_store.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;
namespace st = domain::scheduled_tasks;

// Drives the Inbox both through named commands with JSON arguments and through direct calls, then
// checks the returned records and the row counts in the database. The fixture creates one
// scheduled task per test, and a helper starts a run of it and ends it with a chosen status. Tests
// on runs build on that pair, while those on general tasks and escalation requests supply their
// own input. The last test needs no database, as it checks only the mapping of failure codes.
class InboxDeliveryTest : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Migrations are registered before the first command, which already needs the tables.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto made = call("scheduled_task_create",
                     R"({"input":{"title":"Digest","prompt":"p","scheduleType":"interval",)"
                     R"("scheduleValue":"10"}})");
    ASSERT_TRUE(made.ok) << made.json;
    // The command answers with JSON, so the task is loaded again by its id to get the full record
    // that the direct calls take.
    task_ =
        *st::load_scheduled_task(std::string(nuvra::json::parse(made.json)->at("id").as_string()));
  }
  // Goes through the store's own start and commit, so the run has a real id and a terminal state.
  // The status is free: the tests use "failed", "success" and "blocked". Failures are reported
  // with EXPECT because GoogleTest's ASSERT macros cannot be used in a function that returns a
  // value.
  st::ScheduledTaskRun finished_run(std::string status, std::string request) {
    auto run = st::start_scheduled_task_owner_run(task_, "manual", request);
    EXPECT_TRUE(run) << run.error().text();
    auto ended = st::commit_scheduled_run_terminal_state(
        run->id, {status, std::nullopt, std::nullopt, std::nullopt,
                  json::object{{"resultText", "All good"}}});
    EXPECT_TRUE(ended) << ended.error().text();
    return *ended;
  }
  // Gives the result as text, which is why the counts below are compared with "1" and "2" and not
  // with numbers.
  std::string text(std::string_view sql) {
    auto c = storage::open_app_database();
    return storage::first_column_text(*c, sql);
  }
  st::ScheduledTask task_;
};

TEST_F(InboxDeliveryTest, ADeliveredRunIsANewTaskEveryTime) {
  const st::ScheduledTaskRun failed = finished_run("failed", "a");
  auto first = call("scheduled_task_deliver_run_to_inbox",
                    nuvra::json::write(json::object{{"runId", failed.id}}));
  ASSERT_TRUE(first.ok) << first.json;
  const json::value task = *nuvra::json::parse(first.json);
  // These values come from the delivery itself: "high" follows from the status "failed", and the
  // session key is "scheduled:" plus the task id.
  EXPECT_EQ(task.at("kind"), "scheduled_result");
  EXPECT_EQ(task.at("priority"), "high");
  EXPECT_EQ(task.at("source"), "scheduled_task");
  EXPECT_EQ(task.at("sourceSessionKey"), json::value("scheduled:" + task_.id));
  EXPECT_EQ(task.at("sourceMessageId"), json::value(failed.id));
  // The project is not part of the first insert, so finding it here shows that the update ran and
  // that its result is what the command returned.
  EXPECT_EQ(task.at("projectId"), json::value(*task_.project_id));
  EXPECT_EQ(task.at("checklist"), json::array());
  // The same run is delivered a second time. Both rows carry its id as message id, hence the count
  // of 2.
  EXPECT_TRUE(call("scheduled_task_deliver_run_to_inbox",
                   nuvra::json::write(json::object{{"runId", failed.id}}))
                  .ok);
  EXPECT_EQ(text(fmt::format("SELECT COUNT(1) FROM inbox_tasks WHERE source_message_id = '{}'",
                             failed.id)),
            "2");
  // A run that did not fail gets "medium". This call skips the command layer and reads the record
  // directly.
  const st::ScheduledTaskRun ok = finished_run("success", "b");
  auto medium = deliver_scheduled_run_to_inbox(ok.id);
  ASSERT_TRUE(medium) << medium.error().text();
  EXPECT_EQ(medium->priority, "medium");
  // An unknown run id must fail the command instead of creating a task.
  EXPECT_EQ(call("scheduled_task_deliver_run_to_inbox", R"({"runId":"nope"})").ok, false);
}

TEST_F(InboxDeliveryTest, CreateTaskBindsTheProjectByAnUpdate) {
  // One input covers several rules: "LOW" is stored in lower case, the first line "Plan" becomes
  // the title, and the line "- call" becomes the single checklist item.
  auto made = call("inbox_create_task",
                   R"({"input":{"body":"Plan\n- call","projectId":"p-x","priority":"LOW"}})");
  ASSERT_TRUE(made.ok) << made.json;
  const json::value task = *nuvra::json::parse(made.json);
  EXPECT_EQ(task.at("projectId"), "p-x");
  EXPECT_EQ(task.at("priority"), "low");
  EXPECT_EQ(task.at("title"), "Plan");
  EXPECT_EQ(task.at("checklist").as_array().size(), 1u);
  // The error comes back as a JSON string, so the quotes belong to the expected text.
  EXPECT_EQ(call("inbox_create_task", R"({"input":{"body":" "}})").json,
            "\"Task content cannot be empty\"");
}

TEST_F(InboxDeliveryTest, ListTasksShowsTheTasksThatAreNotArchived) {
  // An empty inbox is an empty array and not null or an error.
  EXPECT_EQ(call("inbox_list_tasks", "{}").json, "[]");
  std::vector<std::string> ids;
  // The ids are kept in creation order, so ids[2] is the task with the body "gone", the one
  // archived below.
  for (std::string body : {"first", "second", "gone"}) {
    auto made = call("inbox_create_task", fmt::format(R"({{"input":{{"body":"{}"}}}})", body));
    ASSERT_TRUE(made.ok) << made.json;
    ids.emplace_back(nuvra::json::parse(made.json)->at("id").as_string());
  }
  ASSERT_TRUE(domain::inbox::archive_inbox_task(ids[2], "tester"));
  auto listed = call("inbox_list_tasks", "{}");
  ASSERT_TRUE(listed.ok) << listed.json;
  const json::value tasks = *nuvra::json::parse(listed.json);
  ASSERT_EQ(tasks.as_array().size(), 2u) << listed.json;
  // Checks only that the archived id is absent. Together with the size of 2 this leaves the other
  // two tasks, without relying on their order.
  for (const json::value& t : tasks.as_array()) EXPECT_NE(t.at("id"), json::value(ids[2]));
}

// Six threads escalate the same run at once, and all must get the id of one stored task.
TEST_F(InboxDeliveryTest, OneEscalationPerRunWhateverTheAttempts) {
  const st::ScheduledTaskRun run = finished_run("blocked", "c");
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::string> ids(6);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    workers.emplace_back([&, i] {
      auto id = create_scheduled_delivery_escalation(task_, run,
                                                     i % 2 ? "loop_grant_mismatch" : "not a code");
      // An error text is stored in place of the id, so a single failing thread shows up as a
      // mismatch below. If all failed alike, the count and the lookup would catch it.
      ids[i] = id ? *id : id.error().text();
    });
  }
  // The ids may be read only after every thread has been joined.
  for (auto& w : workers) w.join();
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(
      text(fmt::format("SELECT COUNT(1) FROM inbox_tasks WHERE source_message_id = '{}'", run.id)),
      "1");
  auto stored = domain::inbox::get_inbox_task(ids[0]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "Scheduled Channel delivery needs review");
  // Which thread inserts first is not fixed, so either reason is accepted. The recovery line is
  // the same for both, as neither code is "delivery_ambiguous".
  EXPECT_TRUE(stored->body ==
                  fmt::format("Reason: loop_grant_mismatch\nRecovery: {}", kReviewRecoveryLine) ||
              stored->body == fmt::format("Reason: scheduled_loop_delivery_blocked\nRecovery: {}",
                                          kReviewRecoveryLine));
  EXPECT_EQ(stored->project_id, task_.project_id);
}

TEST_F(InboxDeliveryTest, EscalationRequestsAreCheckedInOrder) {
  // A valid request without title, kind, priority or company. It is the base for the cases and is
  // later stored as it stands.
  ScheduledEscalationRequest r{.tenant_id = "t",
                               .content = "Reason: x",
                               .created_by = "u",
                               .source = std::string(kEscalationSource),
                               .source_session_key = "scheduled:a",
                               .source_message_id = "run-1"};
  struct Case {
    std::function<void(ScheduledEscalationRequest&)> change;
    std::string error;
  };
  // Each case breaks one field of the valid request, so the expected error can come only from that
  // field's check. Blank, missing and empty values are spread over the cases.
  for (const Case& c : std::vector<Case>{
           {[](auto& q) { q.content = " "; }, "Task content cannot be empty"},
           {[](auto& q) { q.source = "scheduled_task"; },
            "scheduled_loop_escalation_source_required"},
           {[](auto& q) { q.source_session_key = " "; },
            "scheduled_loop_escalation_source_session_required"},
           {[](auto& q) { q.source_message_id.reset(); },
            "scheduled_loop_escalation_source_message_required"},
           {[](auto& q) { q.tenant_id = ""; }, "scheduled_loop_escalation_tenant_required"},
           {[](auto& q) { q.priority = "urgent"; }, "Invalid task priority"}}) {
    // A fresh copy for each case keeps one change from leaking into the next.
    ScheduledEscalationRequest changed = r;
    c.change(changed);
    EXPECT_EQ(create_scheduled_escalation_inbox_task(changed, std::nullopt).error().text(),
              c.error);
  }
  // The blank project must be stored as none, and the missing title is derived from the content
  // "Reason: x".
  auto stored = create_scheduled_escalation_inbox_task(r, std::string("  "));
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->title, "Reason: x");
  EXPECT_EQ(stored->project_id, std::nullopt);
  // The same message again is the same task; under another tenant it is a task of its own.
  auto again = create_scheduled_escalation_inbox_task(r, std::nullopt);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->id, stored->id);
  // Only the tenant differs. As it is part of the key, this request gets a row of its own instead
  // of the first task.
  ScheduledEscalationRequest other = r;
  other.tenant_id = "t2";
  auto elsewhere = create_scheduled_escalation_inbox_task(other, std::nullopt);
  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
  EXPECT_NE(elsewhere->id, stored->id);
  EXPECT_EQ(elsewhere->tenant_id, "t2");
  // Three successful calls leave two rows, one for "t" and one for "t2"; the repeat added none.
  EXPECT_EQ(text("SELECT COUNT(1) FROM inbox_tasks WHERE source_message_id = 'run-1'"), "2");
}

TEST(DeliveryFailureCodesTest, OnlyExactCodesKeepTheirName) {
  EXPECT_EQ(classify_scheduled_delivery_failure("delivery_ambiguous"), "delivery_ambiguous");
  EXPECT_EQ(classify_scheduled_delivery_failure("scheduled_slack_only"), "scheduled_slack_only");
  // A capital letter, a trailing space and a code that looks right but is not in the list all give
  // the general code, which shows that neither case folding nor prefix matching takes place.
  EXPECT_EQ(classify_scheduled_delivery_failure("Delivery_ambiguous"),
            "scheduled_loop_delivery_blocked");
  EXPECT_EQ(classify_scheduled_delivery_failure("delivery_ambiguous "),
            "scheduled_loop_delivery_blocked");
  EXPECT_EQ(classify_scheduled_delivery_failure("scheduled_inspection_evidence_missing"),
            "scheduled_loop_delivery_blocked");
}

}  // namespace
}  // namespace nuvra::commands::scheduled_tasks
