// Inbox triage through the commands, over decisions stored the way trigger triage stores them:
// the candidate fields and their fallbacks, the list's filters, order and limits, a task made
// once per decision, dismissal, snoozes; and deleting tasks by their source.
#include "commands/scheduled_tasks/inbox_triage.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/context_memory/memory_query.h"
#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/memory_writes.h"
#include "domain/context_memory/services/memory_services.h"
#include "domain/execution/trigger_triage.h"
#include "domain/workflow/neighbour_records.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"
#include "storage/app_db_test_fixture.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace bj = boost::json;

// Decisions go straight into the context memory store and the Inbox commands read them back, so
// the cases run the commands end to end without the triage step. The hand-moved clock makes
// timestamps, order and snooze ends exact.
class InboxTriageTest : public nuvra::testing::CommandTest {
 protected:
  // The base fixture is set up first. A failed registration is a fatal failure in SetUp, and gtest
  // then skips the test body instead of running commands without the tables.
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }

  // The envelope id serves twice: it ends the record's id and is written into the stored envelope,
  // replacing any "id" the caller put in envelope_fields. Give each decision of a test its own
  // envelope id, so that no two records share an id.
  void add_decision(std::string envelope, bj::object decision, bj::object envelope_fields = {}) {
    envelope_fields["id"] = envelope;
    domain::execution::ContextMemoryRecord record{
        .id = "ctxmem-trigger-triage-" + envelope,
        .kind = "triggerTriageDecision",
        .title = "Trigger triage",
        .content = bj::object{{"envelope", envelope_fields}, {"decision", decision}},
        .scope = {}};
    auto stored = domain::context_memory::context_memory_record_store().remember_context_record(
        record);
    // ASSERT returns from this helper only. The calling test is marked failed but goes on to its
    // next line.
    ASSERT_TRUE(stored) << stored.error().text();
  }

  // EXPECT is used because ASSERT cannot stand in a function that returns a value. After a failed
  // command the caller still gets the parsed answer, or a JSON null when the answer does not
  // parse, and a later at() on that null throws.
  bj::value ok(std::string command, bj::value args) {
    auto answer = call(command, nuvra::json::write(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    auto v = nuvra::json::parse(answer.json);
    return v ? *v : bj::value();
  }
  std::vector<std::string> listed(bj::object input = {}) {
    std::vector<std::string> ids;
    // The answer is held in a named value because as_array() only refers into it. Looping over
    // ok(...).as_array() directly would walk an array whose owner is already destroyed.
    const bj::value list = ok("inbox_list_triage_candidates", bj::object{{"input", input}});
    for (const bj::value& c : list.as_array()) ids.emplace_back(c.at("decisionId").as_string());
    return ids;
  }
  // Only the id and the action are set, so whatever else a candidate shows comes from a fallback.
  static bj::object decision(std::string id, std::string action) {
    return {{"id", id}, {"action", action}};
  }

  // Must stay declared before installed_, which is built from it. Members are destroyed in reverse
  // order, so the clock is still alive when its installation is undone.
  ManualClock clock_{*parse_rfc3339("2026-03-10T12:00:00Z")};
  ScopedClockForTesting installed_{clock_};
};

// The index keys each state record by its payload's decision id: records without one are left
// out, and a later record of the same decision replaces the earlier one.
TEST(InboxCandidateStateIndex, KeyedByDecisionLaterRecordsStand) {
  auto state = [](std::string id, std::string payload) {
    domain::context_memory::NuvraContextMemoryRecord r;
    r.id = std::move(id);
    r.metadata = bj::parse(payload);
    return r;
  };
  // The seven records cover the ways a payload can name a decision or fail to: s2 has no id, s3
  // only blanks, s4 a number and s7 is no object. s1 and s6 both name d1, so s6 stands, and s5 is
  // the one record of d2.
  const std::vector<domain::context_memory::NuvraContextMemoryRecord> states = {
      state("s1", R"({"decisionId":"d1","status":"dismissed"})"),
      state("s2", R"({"status":"accepted"})"),
      state("s3", R"({"decisionId":"   "})"),
      state("s4", R"({"decisionId":7})"),
      state("s5", R"({"decisionId":"d2"})"),
      state("s6", R"({"decisionId":"d1","status":"snoozed"})"),
      state("s7", "[]"),
  };
  const auto index = index_inbox_candidate_states(states);
  // The index holds pointers into states, which therefore has to outlive it. Copying out the
  // record ids gives a map that can be compared by value.
  std::map<std::string, std::string> ids;
  for (const auto& [decision, record] : index) ids[decision] = record->id;
  EXPECT_EQ(ids, (std::map<std::string, std::string>{{"d1", "s6"}, {"d2", "s5"}}));
  EXPECT_TRUE(index_inbox_candidate_states({}).empty());
}

TEST_F(InboxTriageTest, CandidateFieldsAndFallbacks) {
  add_decision("env-bare", decision("d-bare", "escalate"));
  // Each value tells two outcomes apart: the blanks around "high" show trimming, the 300
  // characters show the title being cut, and "env-x" differs from the envelope's own "env-full" to
  // show which of the two wins.
  bj::object full{{"id", "d-full"},          {"action", "notify"},
                  {"priority", " high "},    {"reason", "run failed"},
                  {"targetKind", "workflowRun"}, {"targetId", "run-7"},
                  {"summary", std::string(300, 's')}, {"envelopeId", "env-x"}};
  add_decision("env-full", full, {{"sourceKind", "workflowRun"}, {"eventType", "run.failed"}});

  // The arguments as a whole are a JSON null here, which the command takes as no input given.
  const bj::array all = ok("inbox_list_triage_candidates", nullptr).as_array();
  ASSERT_EQ(all.size(), 2u);
  // Both decisions are stored at the same clock time, so the candidates are found by id and not by
  // position. The pointers lead into all, which stays alive to the end of the test.
  const bj::object* bare = nullptr;
  const bj::object* rich = nullptr;
  for (const bj::value& c : all) {
    (c.at("decisionId") == "d-bare" ? bare : rich) = &c.as_object();
  }
  ASSERT_TRUE(bare && rich);
  EXPECT_EQ(bare->at("priority"), "normal");
  EXPECT_EQ(bare->at("sourceKind"), "unknown");
  EXPECT_EQ(bare->at("targetKind"), "contextMemory");
  // The key is present with a null value. If the field were left out, at() would throw.
  EXPECT_EQ(bare->at("targetId"), nullptr);
  EXPECT_EQ(bare->at("sourceEnvelopeId"), "env-bare");
  EXPECT_EQ(bare->at("status"), "pending");
  // Without a decision summary the record's own summary stands in: the store keeps the
  // decision's content there.
  const std::string record_summary =
      R"({"decision":{"action":"escalate","id":"d-bare"},"envelope":{"id":"env-bare"}})";
  // The prefix "Review: " goes with escalate. Its 8 characters and the 77 of the record summary
  // make 85, below the 120 at which the other title is cut, so the summary appears whole.
  EXPECT_EQ(bare->at("suggestedInboxTitle"), bj::value("Review: " + record_summary));
  const std::string body(bare->at("suggestedInboxBody").as_string());
  // With no reason a dash is shown, and with no target id the target line ends after the kind.
  // Checking the body from both ends leaves open only the event type that follows "unknown / ".
  EXPECT_TRUE(body.starts_with(record_summary +
                               "\n\nNuvra suggested this Inbox item from a trigger triage "
                               "decision.\nAction reason: -\nSource: unknown / "))
      << body;
  EXPECT_TRUE(body.ends_with("\nTarget: contextMemory\nDecision ID: d-bare\nEnvelope ID: "
                             "env-bare"))
      << body;

  EXPECT_EQ(rich->at("priority"), "high");
  // The decision's own envelopeId goes before the id of the stored envelope, which is "env-full".
  EXPECT_EQ(rich->at("sourceEnvelopeId"), "env-x");
  EXPECT_EQ(rich->at("eventType"), "run.failed");
  const std::string title(rich->at("suggestedInboxTitle").as_string());
  // "Follow up: " goes with notify. Its 11 characters and 109 of the 300 add up to a title of 120,
  // so the limit counts the prefix as well.
  EXPECT_EQ(title, "Follow up: " + std::string(109, 's'));
  EXPECT_NE(std::string(rich->at("suggestedInboxBody").as_string())
                .find("\nAction reason: run failed\nSource: workflowRun / run.failed\nTarget: "
                      "workflowRun / run-7\n"),
            std::string::npos);
}

TEST_F(InboxTriageTest, ListFiltersOrderAndLimits) {
  add_decision("e-rec", decision("d-rec", "record"));
  // The 55 decisions exceed the largest limit of 50. They are stored one second apart, d0 at
  // 12:00:01 and d54 at 12:00:55, so that no two share an update time and the order is certain.
  for (int i = 0; i < 55; ++i) {
    clock_.advance(std::chrono::seconds(1));
    add_decision(fmt::format("e{}", i), decision(fmt::format("d{}", i), "notify"));
  }
  std::vector<std::string> ids = listed();
  ASSERT_EQ(ids.size(), 12u);
  EXPECT_EQ(ids.front(), "d54");  // the latest update first
  // A limit of 0 is raised to 1 and one of 80 lowered to 50; neither is refused.
  EXPECT_EQ(listed({{"limit", 0}}).size(), 1u);
  EXPECT_EQ(listed({{"limit", 80}}).size(), 50u);
  // A record decision is never offered, but can still be handled by its id.
  for (const std::string& id : listed({{"limit", 50}})) EXPECT_NE(id, "d-rec");
  EXPECT_EQ(ok("inbox_dismiss_triage_candidate", bj::object{{"input", {{"decisionId", "d-rec"}}}})
                .at("status"),
            "dismissed");

  // Dismissed and snoozed candidates leave the default list; a snooze that is no time hides
  // nothing.
  clock_.advance(std::chrono::seconds(1));
  ok("inbox_dismiss_triage_candidate", bj::object{{"input", {{"decisionId", "d54"}}}});
  const bj::value snoozed =
      ok("inbox_snooze_triage_candidate", bj::object{{"input", {{"decisionId", "d53"}}}});
  // The clock stands at 12:00:56 after the 55 steps and one more second, and with no end given the
  // snooze lasts 24 hours from there.
  EXPECT_EQ(snoozed.at("snoozedUntil"), "2026-03-11T12:00:56+00:00");
  EXPECT_EQ(snoozed.at("status"), "pending");
  ok("inbox_snooze_triage_candidate",
     bj::object{{"input", {{"decisionId", "d52"}, {"snoozedUntil", "later"}}}});
  ids = listed({{"limit", 3}});
  EXPECT_EQ(ids, (std::vector<std::string>{"d52", "d51", "d50"}));
  // The two flags work apart from each other. includeSnoozed brings back d53 while the dismissed
  // d54 stays out, and includeHandled below brings back d54 while d53 stays hidden.
  EXPECT_EQ(listed({{"limit", 1}, {"includeSnoozed", true}}),
            std::vector<std::string>{"d53"});
  EXPECT_EQ(listed({{"limit", 1}, {"includeHandled", true}}),
            std::vector<std::string>{"d54"});
  // The snooze runs out by itself.
  clock_.advance(std::chrono::hours(25));
  // Moving the clock 25 hours passes the 24 hour snooze, and d53 returns without any command
  // having changed it. d54 is still dismissed and stays out.
  EXPECT_EQ(listed({{"limit", 1}}), std::vector<std::string>{"d53"});
}

TEST_F(InboxTriageTest, ATaskIsMadeOncePerDecision) {
  bj::object d = decision("d-run", "escalate");
  d["priority"] = "critical";
  d["targetKind"] = "workflowRun";
  d["targetId"] = "run-7";
  d["summary"] = "Publish failed";
  add_decision("env-run", d);
  // The decision is dismissed first to show that a dismissal does not stop the user from making a
  // task of it later.
  ok("inbox_dismiss_triage_candidate", bj::object{{"input", {{"decisionId", "d-run"}}}});

  // The blanks around the id are trimmed before the lookup, and a body of blanks counts as none
  // given, so the suggested body is used.
  const bj::value made = ok("inbox_create_from_triage_decision",
                            bj::object{{"input", {{"decisionId", " d-run "}, {"body", "  "}}}});
  EXPECT_EQ(made.at("created"), true);
  const bj::value& task = made.at("task");
  EXPECT_EQ(task.at("title"), "Review: Publish failed");
  EXPECT_EQ(task.at("kind"), "flow_action");
  // "critical" on the decision becomes "medium" on the task, whereas "high" is kept in the
  // automation test below.
  EXPECT_EQ(task.at("priority"), "medium");
  EXPECT_EQ(task.at("source"), "nuvra_triage_decision");
  // The task carries the envelope id and the decision id as its source, which ties it to the
  // decision it came from.
  EXPECT_EQ(task.at("sourceSessionKey"), "env-run");
  EXPECT_EQ(task.at("sourceMessageId"), "d-run");
  EXPECT_EQ(task.at("workflowRunId"), "run-7");
  EXPECT_TRUE(std::string(task.at("body").as_string()).starts_with("Publish failed\n\n"));
  EXPECT_EQ(made.at("candidate").at("status"), "accepted");
  EXPECT_EQ(made.at("candidate").at("inboxTaskId"), task.at("id"));

  const bj::value again = ok("inbox_create_from_triage_decision",
                             bj::object{{"input", {{"decisionId", "d-run"}, {"title", "Other"}}}});
  EXPECT_EQ(again.at("created"), false);
  EXPECT_EQ(again.at("task").at("id"), task.at("id"));
  // Accepted wins over a later dismissal.
  EXPECT_EQ(ok("inbox_dismiss_triage_candidate", bj::object{{"input", {{"decisionId", "d-run"}}}})
                .at("status"),
            "dismissed");
  // The dismissal above answered "dismissed", yet the list still reports the candidate as
  // accepted. What a command answers and what the list shows afterwards can therefore differ.
  const bj::array handled =
      ok("inbox_list_triage_candidates", bj::object{{"input", {{"includeHandled", true}}}})
          .as_array();
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].at("status"), "accepted");
  // Accepted counts as handled, so the default list is empty.
  EXPECT_TRUE(listed().empty());
}

// A finished run goes through trigger triage; only a failed one, with the automation on,
// becomes an Inbox task by itself, and only once.
TEST_F(InboxTriageTest, FinishedRunsAreTriagedAndTheAutomationMakesTasksOfFailures) {
  domain::scheduled_tasks::ScheduledTask task;
  task.id = "task-1";
  task.title = "Nightly";
  task.target_kind = "workflow";
  task.backend = "local";
  task.project_id = "project-1";
  domain::scheduled_tasks::ScheduledTaskRun run;
  run.id = "run-1";
  // The blanks are deliberate: the event type expected below is "scheduled_task.run.failed",
  // without them.
  run.status = " failed ";
  run.error = "boom";

  // The envelope id is joined from the task and run ids, so one run has one envelope id. The
  // absent company is left out of the scope, not written as null, and the time comes from the test
  // clock.
  const domain::execution::TriggerEvent envelope = build_scheduled_run_trigger_envelope(
      task.id, run.id, run.status, task.project_id, std::nullopt, bj::object{{"k", 1}});
  EXPECT_EQ(to_json_text(envelope),
            R"({"schemaVersion":1,"id":"trigger:scheduled-task:task-1:run-1",)"
            R"("sourceKind":"scheduledTask","sourceId":"run-1",)"
            R"("eventType":"scheduled_task.run.failed","occurredAt":"2026-03-10T12:00:00+00:00",)"
            R"("scope":{"projectId":"project-1","scheduledTaskId":"task-1",)"
            R"("scheduledTaskRunId":"run-1"},"payload":{"k":1}})");

  auto inbox_tasks = [&] { return ok("inbox_list_tasks", bj::object{}).as_array().size(); };
  auto write_settings = [](std::string_view text) {
    const auto path = domain::workflow::inbox_triage_automation_settings_file();
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the file is closed and its text on disk when this statement
    // ends, before the automation reads it. Each write replaces the whole file.
    std::ofstream(path) << text;
  };
  // Off by default: the decision is offered, no task is made.
  triage_scheduled_task_run(task, run, "schedule");
  const bj::array offered = ok("inbox_list_triage_candidates", nullptr).as_array();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].at("action"), "notify");
  EXPECT_EQ(offered[0].at("priority"), "high");
  EXPECT_EQ(offered[0].at("eventType"), "scheduled_task.run.failed");
  EXPECT_EQ(inbox_tasks(), 0u);
  const std::string first(offered[0].at("decisionId").as_string());

  // On, but with the scheduled rule turned off: still nothing.
  write_settings(R"({"enabled":true,"autoCreateScheduledTaskFailedHigh":false})");
  // A rule that is off gives a successful result holding nothing, which is not an error.
  EXPECT_EQ(apply_inbox_triage_automation(first).value(), std::nullopt);
  // The failed-run rule is not named here and still applies, so a rule left out of the file counts
  // as on.
  write_settings(R"({"enabled":true})");
  auto made = apply_inbox_triage_automation(first);
  // Both layers are checked before they are dereferenced below: the call must have succeeded, and
  // it must have made something.
  ASSERT_TRUE(made && *made) << (made ? "no action" : made.error().text());
  EXPECT_TRUE((*made)->created);
  EXPECT_EQ((*made)->task.priority, "high");
  EXPECT_EQ((*made)->task.source, "nuvra_triage_decision");
  EXPECT_EQ((*made)->task.source_message_id, first);
  EXPECT_EQ(apply_inbox_triage_automation(first).value(), std::nullopt)
      << "an accepted candidate is no longer pending";

  // With the automation on, the next failure makes its task by itself; a success makes none.
  run.id = "run-2";
  // A new run id gives a new envelope and with it a decision of its own, so the count goes from 1
  // to 2.
  triage_scheduled_task_run(task, run, "schedule");
  EXPECT_EQ(inbox_tasks(), 2u);
  run.id = "run-3";
  run.status = "succeeded";
  triage_scheduled_task_run(task, run, "manual");
  EXPECT_EQ(inbox_tasks(), 2u);
  // An unknown decision is an error, unlike a known one whose rules ask for no task.
  EXPECT_EQ(apply_inbox_triage_automation("missing").error().text(),
            "triage decision missing not found");
}

// The state record as written, and read back by the decision its metadata names.
TEST_F(InboxTriageTest, StateRecordsAreFiledUnderTheDecisionTheyName) {
  namespace cm = domain::context_memory;
  bj::object d = decision("d-9", "escalate");
  d["targetKind"] = "workflowRun";
  d["targetId"] = "run-9";
  add_decision("env-9", d);
  ok("inbox_dismiss_triage_candidate", bj::object{{"input", {{"decisionId", "d-9"}}}});
  const auto store = cm::unscoped_context_memory_store(cm::context_memory_records_path());
  cm::NuvraContextMemoryQuery query;
  // The decision lives in the same store, so the query is narrowed to state records before they
  // are counted.
  query.record_kinds = {"inboxCandidateState"};
  auto states = cm::query_context_memory(store, query);
  ASSERT_TRUE(states) << states.error().text();
  ASSERT_EQ(states->records.size(), 1u);
  const cm::NuvraContextMemoryRecord& state = states->records[0];
  EXPECT_EQ(state.id, "ctxmem-inbox-candidate-state-d-9");
  EXPECT_EQ(state.primary_namespace, "inbox:candidate");
  EXPECT_EQ(state.namespaces, (std::vector<std::string>{"inbox:candidate", "triageDecision:d-9"}));
  EXPECT_EQ(state.keywords, (std::vector<std::string>{"d-9", "dismissed"}));
  EXPECT_EQ(state.summary, "Inbox candidate for d-9 is dismissed.");
  EXPECT_EQ(state.source_refs.run_id, "run-9");
  EXPECT_TRUE(state.searchable);
  // Comparing the written text also pins that absent values are stored as null and not dropped.
  EXPECT_EQ(nuvra::json::write(state.metadata),
            R"({"decisionId":"d-9","inboxTaskId":null,"snoozedUntil":null,)"
            R"("sourceEnvelopeId":"env-9","status":"dismissed"})");

  // A state record under another id still speaks for the decision its metadata names.
  clock_.advance(std::chrono::seconds(1));
  add_decision("env-10", decision("d-10", "notify"));
  cm::NuvraContextMemoryPutInput put;
  // This id lacks the prefix the commands use, and the decision id in the metadata has blanks
  // around it. The record is matched all the same, so the lookup goes by the trimmed metadata and
  // not by the record id.
  put.id = "state-of-d-10";
  put.primary_namespace = "inbox:candidate";
  put.namespaces = {"inbox:candidate"};
  put.record_kind = "inboxCandidateState";
  put.title = "State";
  put.summary = "State";
  put.metadata = bj::object{{"decisionId", " d-10 "}, {"status", "dismissed"}};
  ASSERT_TRUE(cm::put_memory_record(store, put));
  EXPECT_TRUE(listed().empty());

  // Snoozing an accepted candidate answers "pending" and keeps its task.
  const bj::value made =
      ok("inbox_create_from_triage_decision", bj::object{{"input", {{"decisionId", "d-10"}}}});
  const bj::value snoozed =
      ok("inbox_snooze_triage_candidate", bj::object{{"input", {{"decisionId", "d-10"}}}});
  EXPECT_EQ(snoozed.at("status"), "pending");
  EXPECT_EQ(snoozed.at("inboxTaskId"), made.at("task").at("id"));
}

TEST_F(InboxTriageTest, Refusals) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // The arguments are raw JSON text and the errors are compared in full, so a change of wording in
  // a message fails here.
  const Case cases[] = {
      {"inbox_create_from_triage_decision", R"({"input":{"decisionId":"  "}})",
       "decisionId cannot be empty"},
      {"inbox_dismiss_triage_candidate", R"({"input":{"decisionId":"nope"}})",
       "triage decision nope not found"},
      {"inbox_snooze_triage_candidate", R"({"input":{}})",
       "invalid args `input` for command `inbox_snooze_triage_candidate`: missing field "
       "`decisionId`"},
      {"inbox_list_triage_candidates", R"({"input":{"limit":-1}})",
       "invalid args `input` for command `inbox_list_triage_candidates`: invalid value: integer "
       "`-1`, expected u64"},
      {"inbox_delete_task", R"({})",
       "invalid args `id` for command `inbox_delete_task`: command inbox_delete_task missing "
       "required key id"},
      {"inbox_delete_task", R"({"id":"inbox-task-none"})",
       "Failed to query inbox task: Query returned no rows"},
  };
  // EXPECT keeps the loop going after a mismatch, and the command and arguments in the message
  // tell which case failed.
  for (const Case& c : cases) {
    auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer.error(), c.error) << c.command << " " << c.args;
  }
  EXPECT_TRUE(ok("inbox_list_triage_candidates", bj::object{}).as_array().empty());
}

TEST_F(InboxTriageTest, DeletingArchivesTasksTheUserOwns) {
  // Only the source differs between the tasks, since that is what decides whether one may be
  // deleted.
  auto make = [&](std::string source) {
    return std::string(ok("inbox_create_task", bj::object{{"input", {{"body", "Do it"},
                                                                      {"source", source}}}})
                           .at("id")
                           .as_string());
  };
  const std::string manual = make("manual");
  EXPECT_EQ(ok("inbox_delete_task", bj::object{{"id", manual}}), true);
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  // The row is read directly to show that deleting keeps it and sets archived_at.
  const std::string archived = storage::first_column_text(
      *db, fmt::format("SELECT archived_at FROM inbox_tasks WHERE id = '{}'", manual));
  EXPECT_FALSE(archived.empty());
  clock_.advance(std::chrono::hours(1));
  EXPECT_EQ(ok("inbox_delete_task", bj::object{{"id", manual}}), true);
  // The second deletion, an hour later, also answers true but leaves the first archive time in
  // place.
  EXPECT_EQ(storage::first_column_text(
                *db, fmt::format("SELECT archived_at FROM inbox_tasks WHERE id = '{}'", manual)),
            archived);
  for (const char* source : {"scheduled_task", "companion_photo", "app_connection.mail"}) {
    EXPECT_EQ(ok("inbox_delete_task", bj::object{{"id", make(source)}}), true) << source;
  }
  EXPECT_EQ(call("inbox_delete_task", nuvra::json::write(bj::object{{"id", make("workflow_run")}}))
                .error(),
            "This item is controlled by its source and cannot be deleted from Inbox.");
}

}  // namespace
}  // namespace nuvra::commands::scheduled_tasks
