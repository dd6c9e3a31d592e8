// Tests of the code session store: upsert, dense all-or-nothing appends, paging and limits,
// two appenders at once, and appenders killed mid-batch.
#include "domain/code_mode/code_session_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/rows.h"
#include "testing/test_environment.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::code_mode {
namespace {

// Runs the store against the app database through its public calls, and through raw SELECTs where
// the row mapper itself is tested. The fixture registers the migrations, creates the session that
// appends need, and offers short forms for appending events and for paging through their
// sequences. The last tests add a second thread and killed child processes, and expect the same
// dense numbering from both.
class CodeSessionStoreTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without its
    // migrations registered.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }

  CodeSessionRecord make_session(std::string id = "s1", std::string project = "p1") {
    UpsertCodeSessionInput in;
    in.session_id = std::move(id);
    in.project_id = std::move(project);
    in.title = "  Fix tests  ";
    auto s = upsert_code_session(in);
    EXPECT_TRUE(s) << s.error().text();
    // EXPECT does not end the function, so after a failed upsert an empty record is returned in
    // place of a value that is not there.
    return s.value_or(CodeSessionRecord{});
  }

  // Leaves the id, output references and redaction unset, so the store's defaults apply unless a
  // test fills them in.
  static AppendCodeSessionEventInput event(std::string type = "message",
                                           std::string source = "adapter") {
    AppendCodeSessionEventInput e;
    e.occurred_at = "2026-01-01T00:00:00Z";
    e.event_type = std::move(type);
    e.source = std::move(source);
    e.body_json = boost::json::object{{"text", "hi"}};
    return e;
  }

  static Result<std::vector<CodeSessionEventRecord>> append(
      std::vector<AppendCodeSessionEventInput> es, std::string session = "s1",
      std::string project = "p1") {
    return append_code_session_events({std::move(session), std::move(project), std::move(es)});
  }

  // Follows the cursor with the largest page allowed: 600 events would come as 500, then 100, then
  // an empty page that ends the loop.
  static std::vector<std::int64_t> sequences(std::string session = "s1") {
    std::vector<std::int64_t> out;
    std::optional<std::string> after;
    while (true) {
      auto page = list_code_session_events({session, after, 500});
      EXPECT_TRUE(page) << page.error().text();
      if (!page || page->empty()) break;
      for (const auto& e : *page) out.push_back(e.sequence);
      after = page->back().cursor;
    }
    return out;
  }
};

TEST_F(CodeSessionStoreTest, UpsertTrimsAndDefaultsAndKeepsCursorAndCompletion) {
  CodeSessionRecord s = make_session();
  EXPECT_EQ(s.title, "Fix tests");
  EXPECT_EQ(s.status, "active");
  EXPECT_EQ(s.cursor, "0");
  EXPECT_EQ(s.truth_kind, "legacy_projection");
  EXPECT_TRUE(s.read_only);
  EXPECT_EQ(s.redaction_json, default_code_session_redaction());
  EXPECT_FALSE(s.completed_at);
  // Moves the cursor to 1, so the next upsert can show that it does not set it back to "0".
  ASSERT_TRUE(append({event()}));

  UpsertCodeSessionInput done{.session_id = "s1", .project_id = "p1", .status = "completed"};
  auto completed = upsert_code_session(done);
  ASSERT_TRUE(completed) << completed.error().text();
  EXPECT_EQ(completed->cursor, "1");
  EXPECT_EQ(completed->event_count, 1);
  ASSERT_TRUE(completed->completed_at);
  // Back to active: the completion time stays.
  auto reopened = upsert_code_session({.session_id = "s1", .project_id = "p1"});
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->completed_at, completed->completed_at);

  // Comparing only the start pins the names and order of the first fields without depending on the
  // timestamps further on.
  std::string text = to_json_text(*reopened);
  EXPECT_EQ(text.rfind(R"({"schemaVersion":1,"truthKind":"legacy_projection","readOnly":true,)", 0),
            0u)
      << text;
}

TEST_F(CodeSessionStoreTest, AppendNumbersDenselyAndDefaultsIdsAndRedaction) {
  make_session();
  auto first = append({event(), event("tool", "runtime")});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].sequence, 1);
  EXPECT_EQ((*first)[1].cursor, "2");
  // rfind at position 0 is a starts-with test; the rest of a generated id differs from run to run.
  EXPECT_EQ((*first)[0].id.rfind("s1:event:", 0), 0u);
  EXPECT_EQ((*first)[0].output_refs_json, boost::json::array());
  EXPECT_EQ((*first)[0].redaction_json, default_code_session_redaction());

  auto e = event();
  // Outer blanks show that a given id is trimmed before it is stored.
  e.event_id = "  mine  ";
  auto second = append({e});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0].id, "mine");
  EXPECT_EQ((*second)[0].sequence, 3);

  auto session = get_code_session("s1");
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->cursor, "3");
  EXPECT_EQ((*session)->event_count, 3);

  // An empty batch commits and leaves the cursor at the maximum.
  ASSERT_TRUE(append({}));
  EXPECT_EQ((*get_code_session("s1"))->cursor, "3");
}

TEST_F(CodeSessionStoreTest, ARefusedEventRollsBackTheWholeBatch) {
  make_session();
  // Two committed events give the rollback a state to return to: sequences 1 and 2, with the id
  // "dup" already taken.
  ASSERT_TRUE(append({event()}));
  auto dup = event();
  dup.event_id = "dup";
  ASSERT_TRUE(append({dup}));

  auto blank_type = event(" ");
  auto blank_time = event();
  blank_time.occurred_at = "";
  // Where a batch has two events the first is good, so it is already inserted when the second is
  // refused, and its absence afterwards proves the rollback.
  struct Case {
    std::vector<AppendCodeSessionEventInput> events;
    std::string session, project, error_prefix;
  };
  const std::vector<Case> cases = {
      {{event(), event("x", "system")}, "s1", "p1", "不支持的 Code Session 事件来源: system"},
      {{event(), blank_type}, "s1", "p1", "Code event type 不能为空"},
      {{event(), blank_time}, "s1", "p1", "Code event occurredAt 不能为空"},
      {{event(), dup}, "s1", "p1", "写入 Code Session 事件失败: "},
      {{event()}, "s1", "p2", "Code Session 项目不匹配: s1 belongs to p1"},
      {{event()}, "nope", "p1", "Code Session 不存在: nope"},
      {{event()}, " ", "p1", "Code session ID 不能为空"},
      {{event()}, "s1", "", "Project ID 不能为空"},
  };
  for (const Case& c : cases) {
    auto r = append(c.events, c.session, c.project);
    ASSERT_FALSE(r) << c.error_prefix;
    // Only the start is compared, because in the duplicate case the database's own message follows
    // the prefix.
    EXPECT_EQ(r.error().text().rfind(c.error_prefix, 0), 0u) << r.error().text();
  }
  EXPECT_EQ(sequences(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ((*get_code_session("s1"))->event_count, 2);
}

TEST_F(CodeSessionStoreTest, ListsClampLimitsAndReadCursorsLeniently) {
  make_session();
  // More events than the page cap of 500, so both the cap and a short last page can be seen.
  std::vector<AppendCodeSessionEventInput> many(600, event());
  ASSERT_TRUE(append(many));
  struct Case {
    std::optional<std::string> after;
    std::optional<std::uint32_t> limit;
    std::size_t count;
    std::int64_t first;
  };
  // Text that is no number, is negative or does not fit int64 reads from event 1. " +10 " with
  // limit 0 gives one event, number 11, and "598" with limit 10000 gives the two that remain.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 100, 1},
      {"abc", 5, 5, 1},
      {"-5", 5, 5, 1},
      {" +10 ", 0, 1, 11},
      {"598", 10000, 2, 599},
      {"99999999999999999999", 3, 3, 1},
      {std::nullopt, 10000, 500, 1},
  };
  for (const Case& c : cases) {
    auto page = list_code_session_events({"s1", c.after, c.limit});
    ASSERT_TRUE(page) << page.error().text();
    // A fatal check, since front() on an empty page would be undefined.
    ASSERT_EQ(page->size(), c.count) << c.after.value_or("-");
    EXPECT_EQ(page->front().sequence, c.first) << c.after.value_or("-");
  }
  auto none = list_code_session_events({"unknown", std::nullopt, std::nullopt});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // With s1 this makes 31 sessions: above the default of 24, so that one shows, and below the cap
  // of 100, so a limit of 1000 returns them all.
  for (int i = 0; i < 30; ++i) make_session("x" + std::to_string(i), "p2");
  auto sessions = list_code_sessions({});
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->size(), 24u);
  auto p1 = list_code_sessions({.project_id = " p1 ", .status = "active"});
  ASSERT_TRUE(p1);
  ASSERT_EQ(p1->size(), 1u);
  auto capped = list_code_sessions({.limit = 1000});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 31u);
  // Statuses are compared with case, and a wrong one is an error even in a filter.
  auto bad = list_code_sessions({.status = "Active"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "不支持的 Code Session 状态: Active");
  auto blank = get_code_session("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "Code session ID 不能为空");
  auto absent = get_code_session("missing");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(CodeSessionStoreTest, EventRowsAreReadByNameAndTheirJsonStrictly) {
  make_session();
  ASSERT_TRUE(append({event()}));
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  // Runs the event mapper on any SELECT, so odd column orders and bad values can be tried without
  // storing broken rows.
  const auto read = [&](const std::string& sql) -> Result<CodeSessionEventRecord> {
    NUVRA_TRY_LET(auto st, c->prepare(sql));
    NUVRA_TRY(storage::step_to_row(st));
    return read_code_session_event_row(st);
  };
  auto all = read("SELECT * FROM code_session_events");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->body_json, (boost::json::object{{"text", "hi"}}));
  // The mapper's own reading order reversed, so a mapper that went by position would fail.
  const std::string columns =
      "created_at, redaction_json, output_refs_json, body_json, adapter_id, source, event_type, "
      "occurred_at, cursor, sequence, project_id, session_id, id, schema_version";
  struct Case {
    std::string select;
    std::string error;  // empty: reads as "SELECT *" does
  } cases[] = {
      {"'x' AS joined, " + columns, ""},
      {"id, session_id", "Invalid column name: schema_version"},
      {columns + ", '{' AS body_json", ""},  // the first column of a name is the one read
      {"'{' AS body_json, " + columns, "Conversion error from type Text at index: 1, "},
      {"'' AS output_refs_json, " + columns, "Conversion error from type Text at index: 0, "},
      {"NULL AS redaction_json, " + columns, "Invalid column type Null at index: 0, "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.select);
    auto row = read("SELECT " + k.select + " FROM code_session_events");
    if (k.error.empty()) {
      ASSERT_TRUE(row) << row.error().text();
      // Comparing the JSON text covers all listed fields at once.
      EXPECT_EQ(to_json_text(*row), to_json_text(*all));
    } else {
      ASSERT_FALSE(row);
      EXPECT_TRUE(row.error().text().starts_with(k.error)) << row.error().text();
    }
  }
}

TEST_F(CodeSessionStoreTest, TwoAppendersKeepDenseSequences) {
  make_session();
  // ASSERT returns only from this lambda, so a failed append ends one thread's loop and the other
  // runs on.
  auto appender = [](int batches) {
    for (int i = 0; i < batches; ++i) {
      auto r = append({event(), event(), event()});
      ASSERT_TRUE(r) << r.error().text();
    }
  };
  // Two threads with 40 batches of 3 events each make the 240 expected below.
  std::thread a(appender, 40), b(appender, 40);
  a.join();
  b.join();
  std::vector<std::int64_t> seq = sequences();
  ASSERT_EQ(seq.size(), 240u);
  // Every number from 1 to 240 must occur in order, so a gap or a repeat shows at its index.
  for (std::size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(seq[i], static_cast<std::int64_t>(i + 1));
  EXPECT_EQ((*get_code_session("s1"))->cursor, "240");
}

TEST_F(CodeSessionStoreTest, AKilledAppenderLeavesWholeBatches) {
  make_session();
  // SQLite connections must not be carried across a fork, so idle ones are closed first. The
  // parent does not use the database again until the loop has ended.
  storage::close_idle_connections();
  // The fixed seed repeats the same delays in every run, though the point at which a child is hit
  // still varies.
  std::mt19937 rng(45);
  constexpr int kBatch = 7;
  for (int round = 0; round < 20; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        std::vector<AppendCodeSessionEventInput> batch(kBatch, event());
        // _exit leaves the child without running inherited exit handlers. It also makes
        // WIFSIGNALED false in the parent, so a failed append fails the round.
        if (!append(batch)) _exit(3);
      }
    }
    // Waits 20 to 99 milliseconds, so the kills fall at different points of the child's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 80));
    kill(child, SIGKILL);
    int status = 0;
    // Reaping the child makes sure the old writer is gone before the next one is forked.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
  }
  std::vector<std::int64_t> seq = sequences();
  // A multiple of 7 means that no batch was left in part, since each child writes batches of that
  // size.
  EXPECT_EQ(seq.size() % kBatch, 0u);
  for (std::size_t i = 0; i < seq.size(); ++i) ASSERT_EQ(seq[i], static_cast<std::int64_t>(i + 1));
  auto session = get_code_session("s1");
  ASSERT_TRUE(session && *session);
  // Count and cursor are written in the batch's own transaction, so they must match the rows even
  // after a kill.
  EXPECT_EQ((*session)->event_count, static_cast<std::int64_t>(seq.size()));
  EXPECT_EQ((*session)->cursor, std::to_string(seq.size()));
}

}  // namespace
}  // namespace nuvra::domain::code_mode
