// The Inbox tasks store on a real app.db: creation rules (titles, checklists, priorities,
// manual tasks), updates and their validation, stored checklists read leniently, public
// statuses, archiving and listing, and the migrations' columns and escalation identity.
#include "domain/inbox/inbox_store.h"

#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/inbox/inbox_text.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/rows.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::inbox {
namespace {

// Gives each test the environment that TestEnvironment sets up plus an open app database. The
// store calls that take no connection open their own, while db_ is the test's own handle for raw
// SQL: it plants values that the store would not write and checks rows directly.
class InboxStoreTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Registration comes before the open, because the tests expect inbox_tasks to be in place on
    // the connection they get. A failed assertion here also keeps the test body from running.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }
  // Creates a task for tenant t1 as user u1. Arguments left out stay nullopt, so the store's own
  // defaults show in the result.
  InboxTask create(std::string body, std::optional<std::string> source = std::nullopt,
                   std::optional<std::string> kind = std::nullopt,
                   std::optional<std::string> priority = std::nullopt,
                   std::optional<std::string> title = std::nullopt) {
    auto made = create_inbox_task(InboxTaskCreate{.tenant_id = "t1",
                                                  .body = std::move(body),
                                                  .acting_user = "u1",
                                                  .title = std::move(title),
                                                  .kind = std::move(kind),
                                                  .priority = std::move(priority),
                                                  .source = std::move(source)});
    // EXPECT_ and not ASSERT_, since a fatal assertion cannot be used in a function that returns a
    // value. After a failure the caller gets an empty task and the test goes on.
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : InboxTask{};
  }
  storage::Connection db_;
};

TEST_F(InboxStoreTest, CreationDerivesTitleChecklistAndDefaults) {
  // Of the five lines, "Plan" becomes the title and has no marker, so it is no item. The next
  // three each carry a different marker, and "3.nope" is dropped because a number needs a dot and
  // a space.
  const InboxTask task = create("Plan\n- [ ] call\n2. write\n* [x] sent\n3.nope");
  EXPECT_EQ(task.title, "Plan");
  EXPECT_EQ(task.status, "open");
  EXPECT_EQ(task.public_status, "pending");
  EXPECT_EQ(task.kind, "task");
  EXPECT_EQ(task.priority, "medium");
  EXPECT_EQ(task.source, "chat");
  EXPECT_EQ(task.created_by, "u1");
  EXPECT_EQ(task.updated_by, "u1");
  EXPECT_TRUE(task.id.starts_with("inbox-task-"));
  // Ids count from zero over the items kept, and the ticked box "[x]" still yields an item that is
  // not done.
  EXPECT_EQ(task.checklist, (std::vector<InboxChecklistItem>{{"check-0", "call", false},
                                                             {"check-1", "write", false},
                                                             {"check-2", "sent", false}}));
  // A manual task may be empty; others may not, and nothing is written for them.
  const InboxTask manual = create("  ", "manual");
  // With no text to derive a title from, a manual task gets "New task" and not the "Chat task"
  // that derive_inbox_task_title falls back to.
  EXPECT_EQ(manual.title, "New task");
  EXPECT_TRUE(manual.body.empty());
  EXPECT_TRUE(manual.checklist.empty());
  EXPECT_EQ(create_inbox_task({.tenant_id = "t1", .body = " ", .acting_user = "u"}).error().text(),
            "Task content cannot be empty");
  // The two rows are the "Plan" task and the manual one; the refused creation left none behind.
  EXPECT_EQ(storage::first_column_text(db_, "SELECT COUNT(1) FROM inbox_tasks"), "2");
  // Companion hand-ins and other kinds get no checklist; priorities are read loosely.
  EXPECT_TRUE(create("- a", "companion_review_required").checklist.empty());
  // The body would give one item under the default kind, so the empty list comes from the kind
  // alone.
  EXPECT_TRUE(create("- a", std::nullopt, "scheduled_result").checklist.empty());
  EXPECT_EQ(create("x", std::nullopt, std::nullopt, "  HIGH ").priority, "high");
  EXPECT_EQ(create("x", std::nullopt, std::nullopt, " ").priority, "medium");
  EXPECT_EQ(create_inbox_task(
                {.tenant_id = "t1", .body = "x", .acting_user = "u", .priority = "urgent"})
                .error()
                .text(),
            "Invalid task priority");
  // A given title is trimmed and wins over the one the body "x" would give.
  EXPECT_EQ(create("x", std::nullopt, std::nullopt, std::nullopt, "  Given ").title, "Given");
}

TEST_F(InboxStoreTest, TextRules) {
  EXPECT_EQ(derive_inbox_task_title(std::string(100, 'a')), std::string(80, 'a'));
  std::string wide;
  for (int i = 0; i < 90; ++i) wide += "\xE5\x90\x8D";  // 名
  // Each character takes three bytes in UTF-8, so the 270 bytes are cut to 240. The limit counts
  // characters, and a cut by bytes would give 80 here.
  EXPECT_EQ(derive_inbox_task_title(wide).size(), 80u * 3);
  EXPECT_EQ(derive_inbox_task_title("\n  \n"), "Chat task");
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "- item\n";
  const auto items = checklist_from_content(thirty);
  // Thirty lines qualify, but the list stops at 24, and as ids start at zero the last one is
  // "check-23".
  ASSERT_EQ(items.size(), 24u);
  EXPECT_EQ(items.back().id, "check-23");
  EXPECT_EQ(normalize_inbox_task_kind(" Review "), "review");
  EXPECT_EQ(normalize_inbox_task_kind("other"), "task");
  EXPECT_EQ(normalize_inbox_task_kind(std::nullopt), "task");
  EXPECT_EQ(normalize_inbox_task_kind("REVIEW"), "review");
  EXPECT_EQ(normalize_inbox_task_kind("todo"), "task");
  // Priorities are lower-cased; blank takes the default, which must itself be one.
  for (auto [given, fallback, want] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"HIGH", "medium", "high"},   {" Low ", "medium", "low"}, {"  ", "medium", "medium"},
           {"urgent", "medium", ""},     {"", "urgent", ""}}) {
    // The last pair has a blank value and the default "urgent", which shows that the default
    // passes the same check as a given value.
    auto p = parse_task_priority(std::string_view(given), fallback);
    // An empty third field in the table stands for the expected error; otherwise it is the
    // expected priority. Either way one text is compared.
    EXPECT_EQ(p ? *p : p.error().text(), *want ? want : "Invalid task priority") << given;
  }
  for (auto [stored, shown] : std::vector<std::pair<std::string, std::string>>{
           {"open", "pending"},         {"done", "completed"},   {"in_progress", "running"},
           {"waiting_approval", "paused"}, {"canceled", "cancelled"}, {"failed", "failed"},
           {"weird", "failed"},         {" DONE ", "completed"}, {"Blocked", "paused"},
           {"cancelled", "cancelled"},  {"pending", "failed"},   {"queued", "failed"},
           {"", "failed"},              {"\tOPEN\n", "pending"}}) {
    // "pending" is a label that the function returns but not a status it accepts, so it reads as
    // "failed", as do unknown and empty values. Case and surrounding white space do not matter.
    EXPECT_EQ(normalize_run_status_label(stored), shown) << stored;
  }
  // The leading space in both cases shows that the source is trimmed before its prefix is tested.
  EXPECT_TRUE(is_not_companion_source(" chat"));
  EXPECT_FALSE(is_not_companion_source(" companion_x"));
}

TEST_F(InboxStoreTest, UpdatesValidateMergeAndClean) {
  const InboxTask task = create("Body");
  // Fills in the id and the actor, so each case names only the field it tries. All calls hit the
  // same task and their writes add up, so the order of the expectations below matters.
  auto update = [&](InboxTaskUpdate u) {
    u.task_id = task.id;
    u.acting_user = "u2";
    return update_inbox_task(u);
  };
  // The status is stored in lower case, while a near miss such as "complete" is refused and not
  // mapped to "done".
  EXPECT_EQ(update({.status = "Done"})->status, "done");
  EXPECT_EQ(update({.status = "complete"}).error().text(), "Invalid task status");
  EXPECT_EQ(update({.body = "  "}).error().text(), "Task content cannot be empty");
  EXPECT_EQ(update({.assignee = "bob"})->assignee, "bob");
  // This update names only the title, so "bob" from the call before must survive; the blank value
  // in the next call is what removes it.
  EXPECT_EQ(update({.title = "T"})->assignee, "bob") << "absent keeps";
  EXPECT_EQ(update({.assignee = "  "})->assignee, std::nullopt) << "blank clears";
  // The first item has text but no id, the second an id but blank text. Only the first survives,
  // with a new id, trimmed text and its done flag kept.
  auto cleaned = update({.checklist = std::vector<InboxChecklistItem>{
                             {"", "  new  ", true}, {"keep", " ", false}}});
  ASSERT_TRUE(cleaned);
  ASSERT_EQ(cleaned->checklist.size(), 1u);
  EXPECT_TRUE(cleaned->checklist[0].id.starts_with("check-"));
  // "check-" has six characters, so more than ten rules out a short positional id such as
  // "check-0" and points to the generated one.
  EXPECT_GT(cleaned->checklist[0].id.size(), 10u);
  EXPECT_EQ(cleaned->checklist[0].text, "new");
  EXPECT_TRUE(cleaned->checklist[0].done);
  EXPECT_EQ(cleaned->updated_by, "u2");
  // An unknown id is reported with the error of the read, not with one of the update's own.
  EXPECT_EQ(update_inbox_task({.task_id = "nope", .acting_user = "u"}).error().text(),
            "Failed to query inbox task: Query returned no rows");
}

TEST_F(InboxStoreTest, StoredChecklistsAreReadLeniently) {
  const InboxTask task = create("Body");
  // Writes an array of plain strings, not of objects, straight into the column, with a blank entry
  // in the middle.
  ASSERT_TRUE(db_.exec("UPDATE inbox_tasks SET checklist_json = '[\"a\",\" \",\"b\"]', status = "
                       "'waiting_approval' WHERE id = '" + task.id + "'"));
  auto read = get_inbox_task(task.id);
  ASSERT_TRUE(read);
  // Ids come from the position in the stored array: the blank entry at index 1 is dropped, yet "b"
  // keeps "check-2". Lists derived from a body number only the items they keep.
  EXPECT_EQ(read->checklist, (std::vector<InboxChecklistItem>{{"check-0", "a", false},
                                                              {"check-2", "b", false}}));
  EXPECT_EQ(read->public_status, "paused");
  // Text that is not valid JSON gives an empty checklist, and the task itself is still read.
  ASSERT_TRUE(db_.exec("UPDATE inbox_tasks SET checklist_json = '{oops' WHERE id = '" + task.id + "'"));
  EXPECT_TRUE(get_inbox_task(task.id)->checklist.empty());
}

// Columns by name in any select order; the first unreadable one (checklist, then status, then
// id, ...) names the error.
TEST_F(InboxStoreTest, RowsAreReadByNameInAFixedColumnOrder) {
  const InboxTask task = create("Body");
  // Raw SQL puts in spaces and capitals, to show which fields the mapper normalizes and which it
  // passes on.
  ASSERT_TRUE(db_.exec("UPDATE inbox_tasks SET kind = ' Review ', status = ' Done ' WHERE id = '" +
                       task.id + "'"));
  // Prepares the query, steps to its first row and maps it while the statement is still alive. An
  // error from any of the three steps comes back as the result.
  const auto read = [&](std::string_view sql) -> Result<InboxTask> {
    NUVRA_TRY_LET(auto st, db_.prepare(sql));
    NUVRA_TRY(storage::step_to_row(st));
    return map_inbox_task_row(st);
  };
  // The extra updated_at in front shifts every other column by one, so a mapper that went by
  // position would fail here.
  auto row = read("SELECT updated_at, * FROM inbox_tasks");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->kind, "review");
  // The status is handed on exactly as stored; only kind and public_status are normalized, the
  // latter from " Done " to "completed".
  EXPECT_EQ(row->status, " Done ");
  EXPECT_EQ(row->public_status, "completed");
  // Each query leaves out one or more columns, and the error names the one the mapper asks for
  // first. The last query lacks both created_at and archived_at, so its error shows that
  // created_at is read earlier.
  const struct {
    const char* sql;
    const char* error;
  } missing[] = {
      {"SELECT id, status FROM inbox_tasks", "Invalid column name: checklist_json"},
      {"SELECT id, checklist_json FROM inbox_tasks", "Invalid column name: status"},
      {"SELECT checklist_json, status, title FROM inbox_tasks", "Invalid column name: id"},
      {"SELECT checklist_json, status, id, tenant_id, company_id, title, body, kind, priority, "
       "source, assignee, due_at, source_session_key, source_message_id, project_id, "
       "assignee_role_id, assignee_display_name, workflow_run_id, created_by, updated_by, "
       "updated_at FROM inbox_tasks",
       "Invalid column name: created_at"},
  };
  for (const auto& m : missing) {
    auto failed = read(m.sql);
    // Fatal, because the next line reads the error, which a success would not have.
    ASSERT_FALSE(failed) << m.sql;
    EXPECT_EQ(failed.error().text(), m.error) << m.sql;
  }
}

TEST_F(InboxStoreTest, ArchiveListAndTheStatusFilterAsALiteral) {
  const InboxTask a = create("a");
  const InboxTask b = create("b");
  // The doubled quote is SQL's way to write one quote, so the stored status is it's.
  ASSERT_TRUE(db_.exec("UPDATE inbox_tasks SET status = 'it''s' WHERE id = '" + b.id + "'"));
  EXPECT_TRUE(archive_inbox_task(a.id, "u"));
  // Archiving matches live tasks only, so a second call for the same id fails and does not count
  // as a success.
  EXPECT_EQ(archive_inbox_task(a.id, "u").error().text(), "Task not found or already archived");
  // A read by id still finds the archived task, while the plain listing below leaves it out and
  // shows only b.
  EXPECT_TRUE(get_inbox_task(a.id)->archived_at);
  EXPECT_EQ(list_inbox_tasks({})->size(), 1u);
  EXPECT_EQ(list_inbox_tasks({.include_archived = true})->size(), 2u);
  EXPECT_EQ(list_inbox_tasks({.status = "it's"})->size(), 1u);
  // The quotes in the filter are compared as part of the value. Taken as SQL, the text would match
  // each row; as a literal it matches none.
  EXPECT_EQ(list_inbox_tasks({.status = "x' OR '1'='1"})->size(), 0u);
  // A limit of zero means no rows; only an absent limit takes the default.
  EXPECT_EQ(list_inbox_tasks({.limit = 0})->size(), 0u);
}

// A personal agent's open hand-offs: its source and key, no source message, live and not
// finished, newest first.
TEST_F(InboxStoreTest, OpenHandOffsOfAnAgentNewestFirst) {
  // The first two tasks qualify. Each of the other four breaks one condition: finished, tied to a
  // source message, under another session key, or archived.
  const InboxTask older = create("older", "personal_agent");
  const InboxTask newer = create("newer", "personal_agent");
  const InboxTask done = create("done", "personal_agent");
  const InboxTask team = create("team", "personal_agent");
  const InboxTask other = create("other", "personal_agent");
  const InboxTask gone = create("gone", "personal_agent");
  // The statements run in order: the first gives all rows the key 'role-1', so the one that moves
  // a task to 'role-2' must follow it. Creation times are set by hand, as tasks made in quick
  // succession could tie and leave the order open.
  ASSERT_TRUE(db_.exec(fmt::format(
      "UPDATE inbox_tasks SET source_session_key = 'role-1', created_at = CASE id WHEN '{0}' "
      "THEN '2026-01-01T09:00:00.000Z' ELSE '2026-01-02T09:00:00.000Z' END; UPDATE inbox_tasks "
      "SET status = 'done' WHERE id = '{1}'; UPDATE inbox_tasks SET source_message_id = "
      "'team:due:x' WHERE id = '{2}'; UPDATE inbox_tasks SET source_session_key = 'role-2' "
      "WHERE id = '{3}'; UPDATE inbox_tasks SET archived_at = 'x' WHERE id = '{4}'",
      older.id, done.id, team.id, other.id, gone.id)));
  auto ids = find_open_inbox_tasks_by_source(db_, "personal_agent", "role-1");
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::string>{newer.id, older.id}));
  EXPECT_EQ(find_open_personal_inbox_task("personal_agent", "role-1").value(), newer.id);
  // No match is a success without a value, not an error. The next line shows that the source must
  // match as well as the key.
  EXPECT_EQ(find_open_personal_inbox_task("personal_agent", "role-9").value(), std::nullopt);
  EXPECT_EQ(find_open_personal_inbox_task("chat", "role-1").value(), std::nullopt);
  // Dropping the table forces the error path and must stay the last step, since nothing after it
  // can read a task.
  ASSERT_TRUE(db_.exec("DROP TABLE inbox_tasks"));
  const auto broken = find_open_inbox_tasks_by_source(db_, "personal_agent", "role-1");
  ASSERT_FALSE(broken);
  // Finding the text at position 0 is a prefix test. The verb between the two checked parts is
  // left open, so the failure may arise while preparing, querying or reading.
  EXPECT_EQ(broken.error().text().rfind("failed to ", 0), 0u) << broken.error().text();
  EXPECT_NE(broken.error().text().find(" inbox lookup: no such table"), std::string::npos)
      << broken.error().text();
}

// The work queue: live tasks of the five working statuses, overdue first, then newest.
TEST_F(InboxStoreTest, WorkQueueTakesWorkingTasksOverdueFirst) {
  // A null due_at becomes SQL NULL below. The finished and archived rows carry the latest update
  // times, so they would rank ahead of "new" if the filter let them in.
  const struct {
    const char* body;
    const char* status;
    const char* updated_at;
    const char* due_at;
  } rows[] = {{"new", "open", "2026-03-01T00:00:00Z", nullptr},
              {"old-late", "blocked", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"},
              {"mid", "failed", "2026-02-01T00:00:00Z", "2999-01-01T00:00:00Z"},
              {"finished", "done", "2026-04-01T00:00:00Z", nullptr},
              {"gone", "open", "2026-04-01T00:00:00Z", nullptr}};
  for (const auto& r : rows) {
    const InboxTask t = create(r.body);
    // Status and times are overwritten after creation to get fixed values. The quotes around
    // due_at are part of its argument, so that NULL can go in unquoted.
    ASSERT_TRUE(db_.exec(fmt::format(
        "UPDATE inbox_tasks SET status = '{}', updated_at = '{}', due_at = {} WHERE id = '{}'",
        r.status, r.updated_at, r.due_at ? fmt::format("'{}'", r.due_at) : "NULL", t.id)));
    if (std::string_view(r.body) == "gone") {
      ASSERT_TRUE(archive_inbox_task(t.id, "u"));
    }
  }
  const auto queue = list_open_work_queue_tasks(12);
  ASSERT_TRUE(queue) << queue.error().text();
  std::vector<std::string> bodies;
  for (const InboxTask& t : *queue) bodies.push_back(t.body);
  // "old-late" leads despite the oldest update because its due date has passed. "mid" is due in
  // 2999, so it is not overdue and ranks by its February update, behind the March one of "new".
  EXPECT_EQ(bodies, (std::vector<std::string>{"old-late", "new", "mid"}));
  EXPECT_EQ(list_open_work_queue_tasks(1)->size(), 1u);
}

TEST_F(InboxStoreTest, EveryColumnAndTheEscalationIdentityExist) {
  for (std::string_view column :
       {"priority", "assignee", "due_at", "source_session_key", "source_message_id",
        "checklist_json", "tenant_id", "project_id", "assignee_role_id",
        "assignee_display_name", "workflow_run_id", "created_by", "updated_by", "archived_at",
        "company_id", "kind"}) {
    EXPECT_TRUE(*storage::has_column(db_, "inbox_tasks", column)) << column;
  }
  // The two slots take the id and the source. Tenant, session key and message id are the same in
  // all three inserts, so only the source decides whether a repeat is refused.
  const std::string insert =
      "INSERT INTO inbox_tasks (id, title, body, status, source, created_at, updated_at, "
      "tenant_id, source_session_key, source_message_id) VALUES ('{}', 't', 'b', 'open', '{}', "
      "'x', 'x', 't1', 'scheduled:a', 'r1')";
  // fmt::runtime is needed because the format string is a variable and cannot be checked at
  // compile time.
  ASSERT_TRUE(db_.exec(fmt::format(fmt::runtime(insert), "i1", "scheduled_loop_escalation")));
  // A new id does not help: a second escalation with the same tenant, session key and message id
  // is refused by the table itself.
  EXPECT_FALSE(db_.exec(fmt::format(fmt::runtime(insert), "i2", "scheduled_loop_escalation")));
  EXPECT_TRUE(db_.exec(fmt::format(fmt::runtime(insert), "i3", "scheduled_task"))) << "deliveries repeat";
}

}  // namespace
}  // namespace nuvra::domain::inbox
