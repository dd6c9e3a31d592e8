// The Inbox as the page drives it on head-less nuvra_desktop: a task created, updated within
// what its source allows and deleted twice; a stored triage decision offered as a candidate,
// snoozed, turned into a task once, and the automation switches saved; tasks linked to workflow
// runs follow their runs' status; task tables of earlier releases taken in, and a step that
// cannot finish named.
#include <chrono>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "testing/processes.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

// Drives the Inbox commands of the desktop program from outside. A test lays out its data on disk,
// starts the program with start_desktop(), and then calls commands by name: ok() hands back a
// command's value and refused() the text it was refused with. Whatever must exist at start-up is
// written first, be it the context memory records or rows in the app database. Tests about earlier
// releases start the program once, stop it, rewrite the database and start it again, so the second
// start meets the changed tables.
class InboxChannelTest : public testing::DesktopChannelTest {
 protected:
  InboxChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // One decision as the context memory store keeps what trigger triage wrote.
  void store_decision() {
    // These values come back out in ATriageDecisionBecomesOneTask: "high" becomes the task's
    // priority, the summary gives the title "Review: Nightly export failed", and the workflowRun
    // target gives the task its workflowRunId "run-9". Changing one here changes what that test
    // must expect.
    const bj::object decision{{"id", "triage-1"},
                              {"envelopeId", "env-1"},
                              {"action", "escalate"},
                              {"priority", "high"},
                              {"reason", "the run failed"},
                              {"targetKind", "workflowRun"},
                              {"targetId", "run-9"},
                              {"summary", "Nightly export failed"}};
    const bj::object envelope{{"id", "env-1"},
                              {"sourceKind", "workflowRun"},
                              {"eventType", "workflow.run.failed"}};
    // The decision and its envelope sit under "metadata". Commands address the candidate by the
    // decision's own id, "triage-1", not by this record's id.
    const bj::object record{
        {"schemaVersion", 1},
        {"id", "ctxmem-trigger-triage-env-1"},
        {"primaryNamespace", "system:triggerTriageDecision"},
        {"namespaces", bj::array{"system:triggerTriageDecision"}},
        {"recordKind", "trigger_triage_decision"},
        {"title", "Trigger triage workflow.run.failed"},
        {"summary", "Nightly export failed"},
        {"keywords", bj::array{}},
        {"sourceRefs", bj::object{}},
        {"metadata", bj::object{{"decision", decision}, {"envelope", envelope}}},
        {"retentionPolicy", bj::object{{"maxRecords", 0}, {"clearable", true},
                                       {"semanticRetrieval", false}}},
        {"searchable", true},
        {"createdAt", "2026-03-01T10:00:00.000Z"},
        {"updatedAt", "2026-03-01T10:00:00.000Z"},
        {"redactionReport", bj::object{{"textRedactions", 0}, {"blockedSecretHits", 0}}}};
    // The record has to be in place before start_desktop(), so the test calls store_decision()
    // first.
    testing::write_file(data_dir() / "state" / "context-memory" / "records.json",
                        bj::serialize(bj::object{{"version", 3}, {"records", bj::array{record}}}));
  }
};

// A decision record as trigger triage writes it, around the given decision and envelope.
bj::object decision_record(const std::string& id, bj::object decision, bj::object envelope,
                           const std::string& at) {
  // `at` fills both createdAt and updatedAt, so it alone places the record in the newest-first
  // list. The record's own summary stays empty, which leaves the decision as the source of any
  // text a candidate shows.
  return bj::object{
      {"schemaVersion", 1},
      {"id", id},
      {"primaryNamespace", "system:triggerTriageDecision"},
      {"namespaces", bj::array{"system:triggerTriageDecision"}},
      {"recordKind", "trigger_triage_decision"},
      {"title", "Trigger triage"},
      {"summary", ""},
      {"keywords", bj::array{}},
      {"sourceRefs", bj::object{}},
      {"metadata", bj::object{{"decision", std::move(decision)}, {"envelope", std::move(envelope)}}},
      {"retentionPolicy",
       bj::object{{"maxRecords", 1000}, {"clearable", true}, {"semanticRetrieval", false}}},
      {"searchable", true},
      {"createdAt", at},
      {"updatedAt", at},
      {"redactionReport", bj::object{{"textRedactions", 0}, {"blockedSecretHits", 0}}}};
}

// Candidates as the list builds them from bare decisions, the list's limits, snoozes that
// are no time, decisions that are never listed, and the settings before and after a save.
TEST_F(InboxChannelTest, TriageCandidatesFollowTheirDecisions) {
  // The barest decision that is still listed: no summary, priority or reason, and an empty
  // envelope. It carries the newest time, so it comes first and shows the fallback for each absent
  // field.
  bj::array records;
  records.push_back(decision_record("rec-bare", {{"id", "bare"}, {"action", "escalate"}}, {},
                                    "2026-03-02T10:00:00.000Z"));
  // Built to overrun two bounds: a summary of 300 characters against the title's limit, and a
  // priority a task does not know. An hour older than "bare", it comes second.
  records.push_back(decision_record(
      "rec-long", {{"id", "long"}, {"action", "notify"}, {"summary", std::string(300, 's')},
                   {"priority", "critical"}},
      {{"sourceKind", "scheduledTask"}, {"eventType", "run.failed"}}, "2026-03-02T09:00:00.000Z"));
  // The action "record" makes this the decision that is never listed; it is used below to show
  // that such a decision can still be dismissed.
  records.push_back(decision_record("rec-quiet", {{"id", "quiet"}, {"action", "record"}}, {},
                                    "2026-03-02T08:00:00.000Z"));
  // Sixty more listable decisions, a day older, so they stay behind "bare" and "long". Together
  // that makes 62 candidates, more than the highest limit of 50, so the cap and not a shortage of
  // records decides the size.
  for (int i = 0; i < 60; ++i) {
    records.push_back(decision_record("rec-" + std::to_string(i),
                                      {{"id", "d" + std::to_string(i)}, {"action", "notify"}}, {},
                                      "2026-03-01T10:00:00.000Z"));
  }
  testing::write_file(data_dir() / "state" / "context-memory" / "records.json",
                      bj::serialize(bj::object{{"version", 3}, {"records", records}}));
  start_desktop();
  // A null input leaves the "input" argument out altogether, which is how the default limit is
  // reached. An answer that is no array becomes an empty one, so the size checks report a mismatch
  // instead of as_array() throwing.
  auto list = [&](bj::value input) {
    bj::object args;
    if (!input.is_null()) args["input"] = std::move(input);
    const bj::value v = ok("inbox_list_triage_candidates", args);
    return v.is_array() ? v.as_array() : bj::array{};
  };
  // No limit gives 12; others are brought into the range 1 to 50, so 0 gives 1 and 80 gives 50.
  const struct {
    bj::value input;
    std::size_t size;
  } limits[] = {{nullptr, 12}, {bj::object{{"limit", 0}}, 1}, {bj::object{{"limit", 80}}, 50}};
  for (const auto& l : limits) {
    EXPECT_EQ(list(l.input).size(), l.size) << bj::serialize(l.input);
  }
  // Newest first: "bare" at 10:00, then "long" at 09:00.
  const bj::array top = list(bj::object{{"limit", 2}});
  ASSERT_EQ(top.size(), 2u);
  const bj::value& bare = top[0];
  EXPECT_EQ(bare.at("decisionId"), "bare");
  // The empty envelope has no id to offer, so the record's id stands in for it.
  EXPECT_EQ(bare.at("sourceEnvelopeId"), "rec-bare");
  EXPECT_EQ(bare.at("priority"), "normal");
  EXPECT_EQ(bare.at("sourceKind"), "unknown");
  EXPECT_EQ(bare.at("targetKind"), "contextMemory");
  EXPECT_EQ(bare.at("targetId"), nullptr);
  EXPECT_EQ(bare.at("suggestedInboxTitle"), "Review Nuvra trigger");
  // The decision has neither summary nor reason: nothing precedes the two newlines, and the reason
  // is shown as "-".
  EXPECT_TRUE(bare.at("suggestedInboxBody")
                  .as_string()
                  .starts_with("\n\nNuvra suggested this Inbox item from a trigger triage "
                               "decision.\nAction reason: -\n"))
      << bare.at("suggestedInboxBody");
  const bj::value& long_one = top[1];
  // The prefix "Follow up: " takes 11 of the 120 characters, so 109 of the 300 are left after the
  // cut. The limit therefore covers prefix and summary together.
  EXPECT_EQ(long_one.at("suggestedInboxTitle").as_string().size(), 120u);
  EXPECT_TRUE(long_one.at("suggestedInboxTitle").as_string().starts_with("Follow up: sss"));

  // A decision that is never listed can still be handled by its id.
  EXPECT_EQ(ok("inbox_dismiss_triage_candidate", bj::object{{"input", {{"decisionId", " quiet "}}}})
                .at("status"),
            "dismissed");
  // The id is trimmed before it is looked at: " quiet " above found its decision, while a lone
  // space is left empty and gets its own message rather than a failed lookup.
  EXPECT_EQ(refused("inbox_dismiss_triage_candidate", bj::object{{"input", {{"decisionId", " "}}}}),
            "decisionId cannot be empty");
  // A snooze end that is no time is kept, and hides nothing.
  const bj::value odd = ok("inbox_snooze_triage_candidate",
                           bj::object{{"input", {{"decisionId", "long"}, {"snoozedUntil", "soon"}}}});
  EXPECT_EQ(odd.at("snoozedUntil"), "soon");
  // Its state is the newest change, so it now leads the list.
  EXPECT_EQ(list(bj::object{{"limit", 2}})[0].at("decisionId"), "long");
  // A title and body given here replace the suggested ones and are trimmed. The snooze set just
  // before does not stand in the way of accepting the candidate.
  const bj::value made =
      ok("inbox_create_from_triage_decision",
         bj::object{{"input", {{"decisionId", "long"}, {"title", " Mine "}, {"body", " b "}}}});
  EXPECT_EQ(made.at("task").at("priority"), "medium") << "critical is no task priority";
  EXPECT_EQ(made.at("task").at("title"), "Mine");
  EXPECT_EQ(made.at("task").at("kind"), "flow_action");
  EXPECT_EQ(made.at("candidate").at("status"), "accepted");
  // The snooze had moved "long" to the front, so if it were still listed it would be among these
  // 50 rather than cut off by the limit.
  for (const bj::value& c : list(bj::object{{"limit", 50}})) {
    EXPECT_NE(c.at("decisionId"), "long") << "handled candidates leave the default list";
  }

  // Settings: the defaults before any save, and a save that sets its own version and time.
  const bj::value defaults = ok("inbox_get_triage_automation_settings", bj::object{});
  // The whole object is compared, so this also shows that there is no updatedAt until something
  // has been saved. The order of the keys plays no part in the comparison.
  EXPECT_EQ(defaults, (bj::object{{"schemaVersion", 1},
                                  {"enabled", false},
                                  {"autoCreateScheduledTaskFailedHigh", true},
                                  {"autoCreateWorkflowTerminalFailureHigh", true}}));
  // The input names none of the switches, so the saved settings take their defaults. The version
  // and the time it does name are the two fields the program sets itself: 7 is stored as 1, and
  // the 1999 time gives way to the time of the save.
  const bj::value saved = ok(
      "inbox_save_triage_automation_settings",
      bj::object{{"input", {{"schemaVersion", 7}, {"updatedAt", "1999-01-01T00:00:00Z"}}}});
  EXPECT_EQ(saved.at("schemaVersion"), 1);
  EXPECT_EQ(saved.at("enabled"), false);
  EXPECT_EQ(saved.at("autoCreateWorkflowTerminalFailureHigh"), true);
  EXPECT_NE(saved.at("updatedAt"), "1999-01-01T00:00:00Z");
  // Checking the century is enough to tell a real clock time from the one passed in, without tying
  // the test to a date.
  EXPECT_TRUE(saved.at("updatedAt").as_string().starts_with("20"));
}

TEST_F(InboxChannelTest, TasksAreCreatedUpdatedAndDeleted) {
  start_desktop();
  // With no title given, the first line of the body becomes the title, and the priority is taken
  // whatever its case.
  const bj::value task =
      ok("inbox_create_task", bj::object{{"input", {{"body", "Call the printer\nAsk for a quote"},
                                                    {"priority", "HIGH"}}}});
  ASSERT_TRUE(task.is_object());
  const bj::value id = task.at("id");
  EXPECT_EQ(task.at("title"), "Call the printer");
  EXPECT_EQ(task.at("priority"), "high");
  EXPECT_EQ(task.at("status"), "open");
  // publicStatus is a second wording of the stored status: "open" is shown as "pending", and
  // "in_progress", in a later test, as "running".
  EXPECT_EQ(task.at("publicStatus"), "pending");
  EXPECT_EQ(refused("inbox_create_task", bj::object{{"input", {{"body", "x"}, {"priority", "urgent"}}}}),
            "Invalid task priority");

  // The user may not block a chat task; a blank title keeps the stored one.
  EXPECT_EQ(refused("inbox_update_task",
                    bj::object{{"input", {{"id", id}, {"status", "blocked"}, {"title", " "}}}}),
            "This item is controlled by its source. Use the linked review, run, or delivery "
            "action instead.");
  // Marking a chat task done is within what its source allows. No title is sent this time, so the
  // check on it below covers both updates: the refused one with a blank title and this one with
  // none.
  const bj::value done =
      ok("inbox_update_task", bj::object{{"input", {{"id", id}, {"status", "done"}}}});
  EXPECT_EQ(done.at("status"), "done");
  EXPECT_EQ(done.at("title"), "Call the printer");

  // Deleting again answers true as well, so a repeated request does no harm. An id that never
  // existed is refused instead, as UpdatesAndDeletesFollowTheTasksSource shows.
  EXPECT_EQ(ok("inbox_delete_task", bj::object{{"id", id}}), true);
  EXPECT_EQ(ok("inbox_delete_task", bj::object{{"id", id}}), true);
  const bj::value tasks = ok("inbox_list_tasks", bj::object{});
  for (const bj::value& t : tasks.as_array()) {
    EXPECT_NE(t.at("id"), id) << "a deleted task is not listed";
  }
}

// An earlier release's backlog is settled once when the program opens the database: tasks a
// newer one of the same assistant stands for, those its latest finished job needs nothing of the
// user for, app connection tasks a job carries, and team outbox reminders of a team with nothing
// waiting or with a newer reminder; the reminder that stays is marked as its team's.
TEST_F(InboxChannelTest, AnEarlierBacklogIsSettledOnce) {
  // The first start is there to have the program create the database with its current tables. It
  // must have ended before the rows go in, so the clean-ups are met by the next start and not by a
  // program already past them.
  start_desktop();
  ASSERT_EQ(testing::stop_program(pid_, std::chrono::seconds(10)), 0);
  // The id no longer names a running process, so it is cleared before the fixture starts another.
  pid_ = 0;
  {
    // The connection lives in this block alone, so it is gone before the program opens the same
    // database again.
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    // Each rule gets a task to settle and one to keep. pa-old and pa-new share role-a, so the
    // newer stays. role-b's job ended with "notify", role-c's with "needs_you". Of the mail tasks,
    // the queued job j-conn carries conn-job and nothing carries conn-free. team-x has a pending
    // outbox item, team-y none. Foreign keys are off because the rows name projects and ledgers
    // that are not inserted; SQLite keeps that setting per connection, so it does not reach the
    // program.
    const char* rows[] = {
        "PRAGMA foreign_keys = OFF",
        "INSERT INTO inbox_tasks (id, title, body, status, source, source_session_key, "
        "created_at, updated_at) VALUES "
        "('pa-old', 'T', 'check', 'open', 'personal_agent', 'role-a', '2020-01-01T00:00:00Z', "
        "'2020-01-01T00:00:00Z'), "
        "('pa-new', 'T', 'check', 'open', 'personal_agent', 'role-a', '2020-01-02T00:00:00Z', "
        "'2020-01-02T00:00:00Z'), "
        "('pa-quiet', 'T', 'check', 'in_progress', 'personal_agent', 'role-b', "
        "'2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z'), "
        "('pa-needs', 'T', 'check', 'open', 'personal_agent', 'role-c', '2020-01-01T00:00:00Z', "
        "'2020-01-01T00:00:00Z'), "
        "('conn-job', 'T', 'mail', 'open', 'app_connection.gmail', NULL, "
        "'2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z'), "
        "('conn-free', 'T', 'mail', 'open', 'app_connection.gmail', NULL, "
        "'2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z'), "
        "('rem-x', 'T', '2 outward message(s) are waiting for you', 'open', 'personal_agent', "
        "'team-x', '2020-01-02T00:00:00Z', '2020-01-02T00:00:00Z'), "
        "('rem-y', 'T', '有 1 条对外消息等你确认', 'open', 'personal_agent', 'team-y', "
        "'2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z')",
        "INSERT INTO personal_agent_jobs (id, project_id, role_id, source, source_ref, "
        "idempotency_key, request_text, status, inbox_task_id, outcome_code, created_at, "
        "updated_at, finished_at) VALUES "
        "('j-b', 'p', 'role-b', 'channel', NULL, 'k-b', 'r', 'completed', NULL, 'notify', 'a', "
        "'a', '2020-01-03T00:00:00Z'), "
        "('j-b-review', 'p', 'role-b', 'schedule', 'memory-review:1', 'k-br', 'r', 'failed', "
        "NULL, NULL, 'a', 'a', '2020-01-04T00:00:00Z'), "
        "('j-c', 'p', 'role-c', 'channel', NULL, 'k-c', 'r', 'completed', NULL, 'needs_you', "
        "'a', 'a', '2020-01-03T00:00:00Z'), "
        "('j-conn', 'p', 'role-z', 'channel', NULL, 'k-z', 'r', 'queued', 'conn-job', NULL, "
        "'a', 'a', NULL)",
        "INSERT INTO team_outbox_items (id, ledger_id, team_role_id, kind, body, drafted_by, "
        "status, created_at, updated_at) VALUES ('o-x', 'l', 'team-x', 'email', 'b', 'r', "
        "'pending', 'a', 'a')",
        // As a database of that release: the clean-ups have not run yet.
        "DELETE FROM schema_migrations WHERE version IN ('0127_inbox_backlog_settle_v1', "
        "'0130_inbox_team_reminder_settle_v1')",
    };
    for (const char* sql : rows) {
      auto done = c->exec(sql);
      ASSERT_TRUE(done) << sql << ": " << done.error().text();
    }
  }
  // With their two rows gone from schema_migrations, the clean-ups count as not yet run, and this
  // start applies them to the rows above.
  start_desktop();
  const bj::value tasks = ok("inbox_list_tasks", bj::object{});
  ASSERT_TRUE(tasks.is_array()) << bj::serialize(tasks);
  // A settled task is recognised by "inbox_backlog_settle" in updatedBy; a task left open keeps it
  // null. rem-x stays open but gains the source message id "team:outbox". pa-quiet is settled
  // although role-b also has a later job, a failed memory review without an outcome.
  const struct {
    const char* id;
    const char* status;
    const char* updated_by;
    bj::value source_message_id;
  } cases[] = {
      {"pa-old", "done", "inbox_backlog_settle", nullptr},
      {"pa-new", "open", nullptr, nullptr},
      {"pa-quiet", "done", "inbox_backlog_settle", nullptr},
      {"pa-needs", "open", nullptr, nullptr},
      {"conn-job", "done", "inbox_backlog_settle", nullptr},
      {"conn-free", "open", nullptr, nullptr},
      {"rem-x", "open", nullptr, "team:outbox"},
      {"rem-y", "done", "inbox_backlog_settle", nullptr},
  };
  for (const auto& c : cases) {
    // Settled tasks remain in the list with the status "done", unlike deleted ones, so every case
    // must be found. The pointer reaches into `tasks`, which outlives the loop.
    const bj::value* found = nullptr;
    for (const bj::value& t : tasks.as_array()) {
      if (t.at("id") == c.id) found = &t;
    }
    ASSERT_NE(found, nullptr) << c.id;
    EXPECT_EQ(found->at("status"), c.status) << c.id;
    // A null const char* has to become a JSON null here; it cannot be handed to bj::value as a
    // string.
    EXPECT_EQ(found->at("updatedBy"), c.updated_by ? bj::value(c.updated_by) : bj::value()) << c.id;
    EXPECT_EQ(found->at("sourceMessageId"), c.source_message_id) << c.id;
  }
}

// Runs the statements on the stopped desktop's app.db, as an earlier release left it.
void rewrite_app_db(const std::vector<std::string>& statements) {
  // The program must be stopped before this is called and started after it. The connection is
  // local, so it ends on return. gtest allows ASSERT only in functions returning void, hence no
  // result to pass back.
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  for (const std::string& sql : statements) {
    auto done = c->exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }
}

// A task table an older build made with some of the later columns already there, before the
// column steps were recorded: each step adds only what is missing and the task reads back.
TEST_F(InboxChannelTest, AnEarlierTaskTableWithLaterColumnsIsTakenIn) {
  start_desktop();
  ASSERT_EQ(testing::stop_program(pid_, std::chrono::seconds(10)), 0);
  pid_ = 0;
  // The replacement table already has kind, priority, assignee, project_id and checklist_json, but
  // lacks others such as a column for the assignee's role. Taking the six steps out of
  // schema_migrations makes them run again over this mixture, where adding a column that exists
  // would be an error in SQLite. Dropping the table also drops its indexes. The kind is stored
  // with spaces around it on purpose.
  rewrite_app_db({
      "PRAGMA foreign_keys = OFF",
      "DROP TABLE inbox_tasks",
      "CREATE TABLE inbox_tasks (id TEXT PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL, "
      "status TEXT NOT NULL, kind TEXT NOT NULL DEFAULT 'task', priority TEXT NOT NULL DEFAULT "
      "'medium', source TEXT NOT NULL DEFAULT 'chat', assignee TEXT, project_id TEXT, "
      "checklist_json TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL, updated_at TEXT NOT "
      "NULL)",
      "INSERT INTO inbox_tasks (id, title, body, status, kind, source, assignee, created_at, "
      "updated_at) VALUES ('older-task', 'Older', 'from before', 'open', ' result ', 'manual', "
      "'me', '2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z')",
      "DELETE FROM schema_migrations WHERE version IN ('0019_inbox_task_workflow_fields', "
      "'0020_inbox_tasks_tenant_project_scope', '0021_inbox_task_opc_integration', "
      "'0022_saas_compliance_departments_inbox_tasks', '0024_inbox_task_priority', "
      "'0034_inbox_task_kind')",
  });
  start_desktop();
  const bj::value tasks = ok("inbox_list_tasks", bj::object{});
  ASSERT_TRUE(tasks.is_array()) << bj::serialize(tasks);
  // The old table went with its rows, so the inserted task must be the sole one, neither lost nor
  // doubled by the steps.
  ASSERT_EQ(tasks.as_array().size(), 1u) << bj::serialize(tasks);
  const bj::value& task = tasks.at(0);
  EXPECT_EQ(task.at("id"), "older-task");
  // Stored as " result " and read back trimmed.
  EXPECT_EQ(task.at("kind"), "result");
  EXPECT_EQ(task.at("assignee"), "me");
  // The insert gave no checklist, so this is the column default '[]' read as an empty array.
  EXPECT_EQ(task.at("checklist"), bj::array{});
  // The old table had no such column, so the added one reads as null for a row that was there
  // before it.
  EXPECT_EQ(task.at("assigneeRoleId"), nullptr);
}

// A kind index that cannot be made stops the database's migration with a text that says so,
// and each call that needs the database answers with it.
TEST_F(InboxChannelTest, AKindIndexThatCannotBeMadeSaysSo) {
  start_desktop();
  ASSERT_EQ(testing::stop_program(pid_, std::chrono::seconds(10)), 0);
  pid_ = 0;
  // SQLite keeps tables and indexes under one set of names. Dropping the index frees its name, a
  // table takes it, and the migration step, made to run again, can then no longer create the
  // index.
  rewrite_app_db({
      "DROP INDEX idx_inbox_tasks_kind_status_updated",
      "CREATE TABLE idx_inbox_tasks_kind_status_updated (x)",
      "DELETE FROM schema_migrations WHERE version = '0034_inbox_task_kind'",
  });
  // The program still starts when the migration fails; the failure appears in the answer to a
  // command that needs the database.
  start_desktop();
  // The program's own text names the step, and SQLite's message follows it after the colon.
  EXPECT_EQ(refused("inbox_list_tasks", bj::object{}),
            "创建 inbox_tasks kind 索引失败: there is already a table named "
            "idx_inbox_tasks_kind_status_updated");
}

// What a created task takes from its record and the store's defaults, case by case.
TEST_F(InboxChannelTest, CreatedTasksTakeTheStoresDefaults) {
  start_desktop();
  // An empty list at the start is what lets the count at the end stand for exactly the tasks made
  // here.
  EXPECT_EQ(ok("inbox_list_tasks", bj::object{}), bj::array{});
  // Lines starting with "- " or "2. " become checklist items, numbered from check-0 and stripped
  // of their marker; the plain first line gives the title. An unknown kind falls back to "task",
  // whereas an unknown priority is refused further down. A blank body is accepted from the source
  // "manual". A field the command does not know, such as "note", is passed over, and a display
  // name alone leaves assigneeRoleId null.
  const struct {
    const char* what;
    bj::object input;
    std::vector<std::pair<const char*, bj::value>> expected;
  } cases[] = {
      {"a body of lines",
       {{"body", "  Plan the trip\n- call the hotel\n2. book the train  "}},
       {{"title", "Plan the trip"},
        {"kind", "task"},
        {"priority", "medium"},
        {"source", "chat"},
        {"status", "open"},
        {"publicStatus", "pending"},
        {"checklist", bj::array{bj::object{{"id", "check-0"}, {"text", "call the hotel"},
                                           {"done", false}},
                                bj::object{{"id", "check-1"}, {"text", "book the train"},
                                           {"done", false}}}}}},
      {"a blank manual task", {{"body", "  "}, {"source", "manual"}}, {{"title", "New task"}}},
      {"a review in capitals", {{"body", "- x"}, {"kind", " Review "}},
       {{"kind", "review"}, {"checklist", bj::array{}}}},
      {"an unknown kind", {{"body", "x"}, {"kind", "todo"}}, {{"kind", "task"}}},
      {"a priority in capitals", {{"body", "x"}, {"priority", "LOW"}}, {{"priority", "low"}}},
      {"a blank title", {{"body", "first\nsecond"}, {"title", "  "}}, {{"title", "first"}}},
      {"the links set at once",
       {{"body", "x"}, {"projectId", "p-1"}, {"workflowRunId", "wr-1"},
        {"assigneeDisplayName", "Ann"}, {"note", "ignored"}},
       {{"projectId", "p-1"}, {"workflowRunId", "wr-1"}, {"assigneeDisplayName", "Ann"},
        {"assigneeRoleId", nullptr}}},
  };
  for (const auto& c : cases) {
    const bj::value task = ok("inbox_create_task", bj::object{{"input", c.input}});
    ASSERT_TRUE(task.is_object()) << c.what;
    // Each case lists just the fields it is about; the others are not compared.
    for (const auto& [key, want] : c.expected) {
      EXPECT_EQ(task.at(key), want) << c.what << ": " << key;
    }
    EXPECT_EQ(task.at("schemaVersion"), 1) << c.what;
  }
  // The missing body is refused while the arguments are being read, so its message names the
  // command and the field. The blank body and the unknown priority get past that and are refused
  // by the task rules. The blank body has no source here, unlike the blank manual task above.
  const struct {
    const char* what;
    bj::object input;
    std::string error;
  } refusals[] = {
      {"a blank body", {{"body", " \n "}}, "Task content cannot be empty"},
      {"no body", {{"title", "t"}},
       "invalid args `input` for command `inbox_create_task`: missing field `body`"},
      {"a priority outside the three", {{"body", "x"}, {"priority", "urgent"}},
       "Invalid task priority"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(refused("inbox_create_task", bj::object{{"input", r.input}}), r.error) << r.what;
  }
  // One task for each accepted case, so the refused calls stored nothing.
  EXPECT_EQ(ok("inbox_list_tasks", bj::object{}).as_array().size(), std::size(cases));
}

// Which changes a task's source allows, and what an update keeps.
TEST_F(InboxChannelTest, UpdatesAndDeletesFollowTheTasksSource) {
  start_desktop();
  // The body has two list lines, so each task made here starts with a checklist of two items,
  // which the update checks below rely on. A failed creation gives a null id.
  auto make = [&](const char* source) {
    const bj::value task =
        ok("inbox_create_task", bj::object{{"input", {{"body", "- a\n- b"}, {"source", source}}}});
    return task.is_object() ? task.at("id") : bj::value(nullptr);
  };
  const std::string controlled =
      "This item is controlled by its source. Use the linked review, run, or delivery action "
      "instead.";
  // What is allowed depends on source and target status together. A scheduled_task may be set to
  // done but not to failed; waiting_approval is open to companion_review_required but not to
  // companion_photo; a workflow_run task may not even be set to done.
  const struct {
    const char* source;
    const char* status;
    bool allowed;
  } moves[] = {
      {"chat", "failed", true},
      {"manual", "in_progress", true},
      {"nuvra_triage_decision", "canceled", true},
      {"chat", "blocked", false},
      {"chat", "waiting_approval", false},
      {"scheduled_task", "failed", false},
      {"scheduled_task", "done", true},
      {"personal_agent", "open", true},
      {"app_connection.gmail", "in_progress", true},
      {"companion_photo", "canceled", true},
      {"companion_review_required", "waiting_approval", true},
      {"companion_photo", "waiting_approval", false},
      {"workflow_run", "done", false},
  };
  // Each row gets a task of its own, so a status set by one row cannot affect the next.
  for (const auto& m : moves) {
    const bj::value id = make(m.source);
    const bj::object change{{"input", {{"id", id}, {"status", m.status}}}};
    if (m.allowed) {
      EXPECT_EQ(ok("inbox_update_task", change).at("status"), m.status) << m.source;
    } else {
      EXPECT_EQ(refused("inbox_update_task", change), controlled) << m.source << " " << m.status;
    }
  }
  // The stored status again is no change, whatever the source; absent fields stay.
  const bj::value run_task = make("workflow_run");
  // The run controls the task's status, but its title can still be changed. Sending "open" passes
  // because it is already stored, and the blank body is treated as not given.
  const bj::value renamed = ok("inbox_update_task",
                               bj::object{{"input", {{"id", run_task}, {"status", "open"},
                                                     {"title", "Renamed"}, {"body", " "}}}});
  EXPECT_EQ(renamed.at("title"), "Renamed");
  EXPECT_EQ(renamed.at("body"), "- a\n- b");
  EXPECT_EQ(renamed.at("checklist").as_array().size(), 2u);
  const bj::value nulled = ok("inbox_update_task",
                              bj::object{{"input", {{"id", run_task}, {"checklist", nullptr}}}});
  EXPECT_EQ(nulled.at("checklist").as_array().size(), 2u) << "null is not given";
  // An empty array is a value and clears the checklist, where null just above left it alone.
  const bj::value emptied = ok("inbox_update_task",
                               bj::object{{"input", {{"id", run_task}, {"checklist", bj::array{}}}}});
  EXPECT_EQ(emptied.at("checklist"), bj::array{});
  // The source's control over the status does not exempt other fields from their checks.
  EXPECT_EQ(refused("inbox_update_task",
                    bj::object{{"input", {{"id", run_task}, {"priority", "urgent"}}}}),
            "Invalid task priority");
  // The number 1 is no checklist item, so reading the arguments fails. rfind(prefix, 0) returning
  // 0 means that the text begins with the prefix; the detail after it is left unchecked.
  EXPECT_EQ(refused("inbox_update_task",
                    bj::object{{"input", {{"id", run_task}, {"checklist", bj::array{1}}}}})
                .rfind("invalid args `input` for command `inbox_update_task`: ", 0),
            0u);
  EXPECT_EQ(refused("inbox_update_task", bj::object{{"input", {{"id", "inbox-task-none"}}}})
                .rfind("Failed to query inbox task: ", 0),
            0u);
  // This source lets the user set in_progress, which is shown publicly as "running".
  const bj::value blocked = make("execution_reconciliation");
  auto db_status = ok("inbox_update_task",
                      bj::object{{"input", {{"id", blocked}, {"status", "in_progress"}}}});
  EXPECT_EQ(db_status.at("publicStatus"), "running");

  // Deleting archives what the user or a managing source owns, never a controlling source's.
  EXPECT_EQ(refused("inbox_delete_task", bj::object{{"id", run_task}}),
            "This item is controlled by its source and cannot be deleted from Inbox.");
  // scheduled_task and companion_photo refuse some status changes above, yet their tasks can be
  // deleted: being limited in status is not the same as being controlled by the source. The second
  // call repeats the delete on a task already archived.
  for (const char* source : {"manual", "scheduled_task", "companion_photo"}) {
    const bj::value id = make(source);
    EXPECT_EQ(ok("inbox_delete_task", bj::object{{"id", id}}), true) << source;
    EXPECT_EQ(ok("inbox_delete_task", bj::object{{"id", id}}), true) << source;
  }
  // A task never created is an error, while one already deleted answers true.
  EXPECT_EQ(refused("inbox_delete_task", bj::object{{"id", "inbox-task-none"}})
                .rfind("Failed to query inbox task: ", 0),
            0u);
}

// A scheduled run turned into a task: every delivery a new task, and nothing for no run.
TEST_F(InboxChannelTest, AScheduledRunIsDeliveredAsANewTaskEachTime) {
  start_desktop();
  // The scheduled task's payload must name an existing role, so the assistant is opened first to
  // get one. The id is copied into a string because the answer it comes from is gone after this
  // statement.
  const std::string role(ok("personal_agent_open", bj::object{}).at("roleId").as_string());
  // The schedule lies far ahead, so the run comes from scheduled_task_run_now and not from the
  // clock.
  const bj::value task = ok(
      "scheduled_task_create",
      bj::object{{"input", bj::object{{"title", "Morning"},
                                      {"prompt", "look"},
                                      {"scheduleType", "once"},
                                      {"scheduleValue", "2030-01-01 09:00"},
                                      {"targetKind", "chat"},
                                      {"executionPayloadJson",
                                       bj::object{{"personalAgent",
                                                   bj::object{{"roleId", role}, {"request", "x"}}}}}}}});
  // The answer already holds the finished run with its status, so there is nothing to wait for.
  const bj::value run =
      ok("scheduled_task_run_now", bj::object{{"taskId", task.at("id")}, {"requestId", "r-1"}});
  ASSERT_EQ(run.at("status"), "success") << bj::serialize(run);
  // The same run is delivered twice with identical arguments; the differing ids show that a
  // delivery does not look for an earlier task of that run.
  const bj::object args{{"runId", run.at("id")}};
  const bj::value first = ok("scheduled_task_deliver_run_to_inbox", args);
  const bj::value second = ok("scheduled_task_deliver_run_to_inbox", args);
  ASSERT_TRUE(first.is_object()) << bj::serialize(first);
  EXPECT_NE(first.at("id"), second.at("id"));
  EXPECT_EQ(first.at("title"), "计划任务结果：Morning");
  EXPECT_EQ(first.at("kind"), "scheduled_result");
  EXPECT_EQ(first.at("priority"), "medium");
  EXPECT_EQ(first.at("source"), "scheduled_task");
  // The session key is built from the scheduled task's id, while sourceMessageId holds the run's
  // id. Together they lead from the Inbox task back to both.
  EXPECT_EQ(first.at("sourceSessionKey"),
            bj::value("scheduled:" + std::string(task.at("id").as_string())));
  EXPECT_EQ(second.at("sourceMessageId"), run.at("id"));
  EXPECT_TRUE(first.at("body").as_string().starts_with("任务：Morning\n状态：success\n"))
      << first.at("body");
  EXPECT_EQ(refused("scheduled_task_deliver_run_to_inbox", bj::object{{"runId", "nope"}}),
            "计划任务运行不存在: nope");
}

TEST_F(InboxChannelTest, ATriageDecisionBecomesOneTask) {
  // Before the start, so that the program finds the decision in its store.
  store_decision();
  start_desktop();
  bj::value listed = ok("inbox_list_triage_candidates", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 1u) << bj::serialize(listed);
  const bj::value& candidate = listed.as_array()[0];
  EXPECT_EQ(candidate.at("decisionId"), "triage-1");
  // An "escalate" decision with a summary is titled "Review: " plus that summary; a "notify" one
  // gets "Follow up: " instead.
  EXPECT_EQ(candidate.at("suggestedInboxTitle"), "Review: Nightly export failed");
  EXPECT_EQ(candidate.at("status"), "pending");

  // No end is given, so the program picks one that lies ahead: the candidate leaves the default
  // list although its status stays "pending". includeSnoozed brings it back.
  const bj::value snoozed =
      ok("inbox_snooze_triage_candidate", bj::object{{"input", {{"decisionId", "triage-1"}}}});
  EXPECT_EQ(snoozed.at("status"), "pending");
  EXPECT_TRUE(ok("inbox_list_triage_candidates", bj::object{}).as_array().empty());
  EXPECT_EQ(ok("inbox_list_triage_candidates",
               bj::object{{"input", {{"includeSnoozed", true}}}}).as_array().size(),
            1u);

  // The candidate is still snoozed here, and can be accepted all the same.
  const bj::value made = ok("inbox_create_from_triage_decision",
                            bj::object{{"input", {{"decisionId", "triage-1"}}}});
  EXPECT_EQ(made.at("created"), true);
  EXPECT_EQ(made.at("task").at("priority"), "high");
  EXPECT_EQ(made.at("task").at("workflowRunId"), "run-9");
  // Accepting again returns the task made the first time with "created" false, so a repeated
  // request cannot put a second task in the Inbox.
  const bj::value again = ok("inbox_create_from_triage_decision",
                             bj::object{{"input", {{"decisionId", "triage-1"}}}});
  EXPECT_EQ(again.at("created"), false);
  EXPECT_EQ(again.at("task").at("id"), made.at("task").at("id"));
  EXPECT_EQ(refused("inbox_dismiss_triage_candidate", bj::object{{"input", {{"decisionId", "x"}}}}),
            "triage decision x not found");

  const bj::value saved = ok("inbox_save_triage_automation_settings",
                             bj::object{{"input", {{"enabled", true}, {"schemaVersion", 7}}}});
  EXPECT_EQ(saved.at("schemaVersion"), 1);
  // Equality with the answer of the save covers updatedAt too, so the time returned is the time
  // stored.
  EXPECT_EQ(ok("inbox_get_triage_automation_settings", bj::object{}), saved);
  // The file is meant to be readable: two spaces of indent, with schemaVersion and enabled first.
  // The check is on the text because parsing would hide both.
  const std::string file = testing::read_file(data_dir() / "inbox-triage-automation.json");
  EXPECT_NE(file.find("{\n  \"schemaVersion\": 1,\n  \"enabled\": true,"), std::string::npos)
      << file;
  // A file of another version reads as version 1, the rest of it kept.
  testing::write_file(data_dir() / "inbox-triage-automation.json",
                      R"({"schemaVersion":9,"enabled":true,"updatedAt":"2026-01-02T03:04:05Z"})");
  // The program has been running since before the file was replaced, so getting the new time shows
  // that the settings are read from disk for this call and not kept from the save.
  const bj::value loaded = ok("inbox_get_triage_automation_settings", bj::object{});
  EXPECT_EQ(loaded.at("schemaVersion"), 1);
  EXPECT_EQ(loaded.at("enabled"), true);
  EXPECT_EQ(loaded.at("updatedAt"), "2026-01-02T03:04:05Z");
}

// A task linked to a run shows the run's progress: decided or cancelled at its approval stop,
// the run's end becomes the task's status; a task of another run is left as it was.
TEST_F(InboxChannelTest, TasksOfAWorkflowRunFollowTheRun) {
  start_desktop();
  const auto csv = temp_path() / "table.csv";
  testing::write_file(csv, "city,n\nOslo,3\n");
  // One node that needs approval, so every run halts before the node does its work and the test
  // chooses how it goes on. The node takes its file from the run's input, which lets one workflow
  // serve all the cases.
  const bj::value payload = bj::parse(
      R"({"name":"gate","nodes":[{"id":"gate","type":"capability","name":"Gate",)"
      R"("capabilityId":"spreadsheet.inspect","inputMap":{"sourcePath":"$.run.input.path"},)"
      R"("policy":{"requiresApproval":true}}]})");
  const bj::value created = ok("workflow_create", bj::object{{"payload", payload}});
  // The validation call is evaluated only if the assertion fails, and then shows why the workflow
  // was not accepted.
  ASSERT_TRUE(created.is_object())
      << bj::serialize(ok("workflow_validate", bj::object{{"draft", payload}}));
  // Lists the tasks anew on each call, so it can be polled. It returns a copy, since the list ends
  // with the call, and null if no task has the id.
  const auto status_of = [&](const bj::value& id) {
    const bj::value tasks = ok("inbox_list_tasks", bj::object{});
    for (const bj::value& t : tasks.as_array())
      if (t.at("id") == id) return t.at("status");
    return bj::value(nullptr);
  };
  // Linked to a run that none of the cases starts. It is looked at after all of them have ended,
  // when any update reaching beyond its own run would show.
  const bj::value other =
      ok("inbox_create_task",
         bj::object{{"input", {{"body", "Someone else's"}, {"workflowRunId", "run-x"}}}});

  struct Case {
    std::string action;  // "approve", "reject" or "cancel"
    std::string path;    // the table the node inspects once approved
    std::string run_status;
    std::string task_status;
  };
  // This file is never written, so the node fails after it has been approved.
  const std::string missing = (temp_path() / "missing.csv").string();
  // Runs and tasks use different words for a good end: "success" on the run is "done" on the task.
  // A rejected approval counts as a failed run, while a cancelled one keeps its own status.
  const Case cases[] = {
      {"approve", csv.string(), "success", "done"},
      // The node fails and closes the run itself.
      {"approve", missing, "failed", "failed"},
      {"reject", csv.string(), "failed", "failed"},
      {"cancel", csv.string(), "canceled", "canceled"},
  };
  for (const Case& c : cases) {
    // Names the case in any failure below, as the assertions are shared by all of them.
    SCOPED_TRACE(c.action + " " + c.path);
    const bj::value input = bj::object{{"path", c.path}};
    const bj::value started =
        ok("workflow_run_start", bj::object{{"workflowId", created.at("id")}, {"input", input}});
    ASSERT_TRUE(started.is_object()) << bj::serialize(started);
    const bj::value run = started.at("runId");
    // A run proceeds on its own after the start, so the approval stop has to be awaited; an
    // approval or a cancel sent earlier would not meet the state this test is about.
    ASSERT_TRUE(testing::eventually([&] {
      return ok("workflow_run_get", bj::object{{"runId", run}}).at("run").at("status") ==
             "waiting_approval";
    }));
    // The task is linked while the run is waiting, so it begins as "open" and its later status can
    // only come from how the run ends.
    const bj::value task =
        ok("inbox_create_task",
           bj::object{{"input", {{"body", "Watch the gate"}, {"workflowRunId", run}}}});
    ASSERT_EQ(task.at("status"), "open");
    if (c.action == "cancel") {
      EXPECT_EQ(ok("workflow_run_cancel", bj::object{{"runId", run}}), true);
    } else {
      EXPECT_EQ(ok("workflow_approval_submit",
                   bj::object{{"runId", run}, {"nodeId", "gate"}, {"decision", c.action}}),
                true);
    }
    // Kept outside the polled function so that a timeout prints the last state seen.
    bj::value detail;
    EXPECT_TRUE(testing::eventually([&] {
      detail = ok("workflow_run_get", bj::object{{"runId", run}});
      return detail.at("run").at("status") == bj::value(c.run_status.c_str());
    })) << bj::serialize(detail);
    // The task is awaited separately after the run, so the test does not depend on both changing
    // at the same moment, and a failure tells which of the two fell short.
    bj::value status;
    EXPECT_TRUE(testing::eventually([&] {
      status = status_of(task.at("id"));
      return status == bj::value(c.task_status.c_str());
    })) << bj::serialize(status);
  }
  EXPECT_EQ(status_of(other.at("id")), "open");
}

}  // namespace
}  // namespace nuvra
