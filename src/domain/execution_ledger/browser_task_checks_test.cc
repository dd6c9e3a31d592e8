// The browser task owner checks over chat runs and execution runs written by SQL, read back
// through a read-only connection.
#include "domain/execution_ledger/browser_task_checks.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_database.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::execution_ledger {
namespace {

namespace bj = boost::json;

// Runs the owner checks against a real app database filled with one row per situation: running,
// paused, finished, cancelled and with broken metadata. SetUp registers the migrations and inserts
// the rows, exec writes through its own connection, and verdict reduces a check to "ok" or its
// error text so that cases fit in a table. The tests share these rows, so a change to one can
// alter several expectations.
class BrowserTaskChecksTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Has to come before the first exec, whose inserts need the migrated tables.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // The x- runs belong to workflows or capabilities and are found by id or owner id. The e- runs
    // are of kind chat and are reached through execution_run_id of the c- chat runs. The checks
    // read no times, so "t" is enough for the time columns.
    exec(R"sql(
INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, created_at,
  updated_at) VALUES
  ('x-run', 'workflow', 'workflow', 'wf-owner', 'x-run', 'running', 't', 't'),
  ('x-wait', 'capability', 'capability', 'cap-owner', 'x-wait', 'waiting_approval', 't', 't'),
  ('x-paused', 'workflow', 'workflow', 'paused-owner', 'x-paused', 'paused', 't', 't'),
  ('x-done', 'workflow', 'workflow', 'done-owner', 'x-done', 'completed', 't', 't'),
  ('e-ok', 'chat', 'chat_run', 'c-ok', 'e-ok', 'running', 't', 't'),
  ('e-paused', 'chat', 'chat_run', 'c-paused', 'e-paused', 'running', 't', 't'),
  ('e-bad', 'chat', 'chat_run', 'c-bad', 'e-bad', 'running', 't', 't'),
  ('e-done', 'chat', 'chat_run', 'c-done', 'e-done', 'completed', 't', 't'),
  ('e-cancel', 'chat', 'chat_run', 'c-cancel', 'e-cancel', 'running', 't', 't');
INSERT INTO chat_runs (run_id, thread_id, source, runtime_family, runtime_backend, origin,
  environment, state, started_at, transport_meta_json, execution_run_id) VALUES
  ('c-ok', 's1', 'chat_v2', 'nuvra', 'local', 'user', 'desktop', 'running', 't', '{}', 'e-ok'),
  ('c-paused', 's1', 'chat_v2', 'nuvra', 'local', 'user', 'desktop', 'running', 't',
   '{"nuvra":{"queryEngine":{"lifecycleState":"paused"}}}', 'e-paused'),
  ('c-bad', 's1', 'chat_v2', 'nuvra', 'local', 'user', 'desktop', 'running', 't', 'not json',
   'e-bad'),
  ('c-done', 's1', 'chat_v2', 'nuvra', 'local', 'user', 'desktop', 'complete', 't', NULL,
   'e-done'),
  ('c-cancel', 's1', 'chat_v2', 'nuvra', 'local', 'user', 'desktop', 'running', 't', NULL,
   'e-cancel');
INSERT INTO chat_run_events (id, run_id, sequence, event_type, occurred_at) VALUES
  ('e1', 'c-cancel', 1, 'run.cancel.requested', 't');
)sql");
  }
  // ASSERT_TRUE needs a function returning void, and a failure ends only exec, not the test that
  // called it.
  void exec(std::string_view sql) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    auto s = c->exec(sql);
    ASSERT_TRUE(s) << s.error().text();
  }
  // The parse result is dereferenced unchecked, so the lease given here must be valid JSON.
  static std::string verdict(std::string_view lease, bool existence_only = false) {
    Status s = verify_browser_task_owner_run(*json::parse(lease), existence_only);
    return s ? "ok" : s.error().text();
  }
};

TEST_F(BrowserTaskChecksTest, OwnerRunVerdicts) {
  struct Case {
    std::string lease;
    bool existence_only;
    std::string expected;
  };
  // Several rows differ in one detail. c-ok without a session and with another session both
  // mismatch, the second even in existence-only mode. c-done is terminal for the full check but
  // passes when only existence is asked, and so does cap-owner, whose run waits for approval. The
  // 257-character id is one over the limit.
  const std::vector<Case> cases = {
      {R"({"runId":" c-ok ","sessionId":"s1"})", false, "ok"},
      {R"({"runId":"c-ok"})", false, "browser_task_session_mismatch"},
      {R"({"runId":"c-ok","sessionId":"other"})", true, "browser_task_session_mismatch"},
      {R"({"runId":"c-paused","sessionId":"s1"})", false, "browser_task_run_cancelling_or_paused"},
      {R"({"runId":"c-bad","sessionId":"s1"})", false, "browser_task_run_unavailable"},
      {R"({"runId":"c-done","sessionId":"s1"})", false, "browser_task_run_terminal"},
      {R"({"runId":"c-done","sessionId":"s1"})", true, "ok"},
      {R"({"runId":"c-cancel","sessionId":"s1"})", false, "browser_task_cancel_requested"},
      {R"({"flowRunId":"wf-owner"})", false, "ok"},
      {R"({"runId":"","workflowRunId":"cap-owner"})", false,
       "browser_task_run_terminal_or_missing"},
      {R"({"workflowRunId":"cap-owner"})", true, "ok"},
      {R"({"runId":"nowhere"})", false, "browser_task_run_terminal_or_missing"},
      {R"({"sessionId":"s1"})", false,
       "browser_task_run_required: canonical run identity is required"},
      {"{\"runId\":\"" + std::string(257, 'r') + "\"}", false, "browser_task_identity_invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.lease, c.existence_only), c.expected) << c.lease;
  // Inserted after the table has run, because the wf-owner row there needs x-run without a cancel
  // request.
  exec(
      "INSERT INTO execution_events (id, run_id, sequence, event_type, payload_json, "
      "occurred_at) VALUES ('ev1', 'x-run', 1, 'run.cancel_requested', '{}', 't')");
  // Names the run by its own id this time, where the table used its owner id.
  EXPECT_EQ(verdict(R"({"runId":"x-run"})"), "browser_task_cancel_requested");
}

TEST_F(BrowserTaskChecksTest, TerminalAnswersAndMissingDatabase) {
  struct Case {
    std::string id;
    bool terminal;
  };
  // done-owner is found through the owner id of x-done. x-paused has not ended, and an unknown id
  // counts as not terminal.
  for (const Case& c : std::vector<Case>{{"c-done", true},
                                         {"c-ok", false},
                                         {"x-done", true},
                                         {"done-owner", true},
                                         {"x-paused", false},
                                         {"nowhere", false}}) {
    EXPECT_EQ(is_browser_task_run_terminal(c.id), c.terminal) << c.id;
  }
  // No database file at all: unavailable, never terminal.
  storage::close_idle_connections();
  // Points the data directory at a path this test does not create, so the read-only open has no
  // file to find.
  env_.set("NUVRA_DATA_DIR", (temp_path() / "empty").string());
  EXPECT_EQ(verdict(R"({"runId":"c-ok","sessionId":"s1"})"), "browser_task_run_unavailable");
  // The same id was terminal above, so the answer has to come from the failed open and not from a
  // remembered state.
  EXPECT_FALSE(is_browser_task_run_terminal("c-done"));
}

}  // namespace
}  // namespace nuvra::domain::execution_ledger
