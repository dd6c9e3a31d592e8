// The run commands of scheduled tasks through the outside test channel of head-less
// nuvra_desktop: the run list and its limits, run-now with and without a request id, and the
// user's confirmation of a channel delivery that may or may not have arrived.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "scheduled_channel_fixture.h"
#include "storage/app_db_test_fixture.h"
#include "storage/sqlite.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

// Each test starts its own desktop, sends it commands over the channel and compares the answers or
// the exact refusal texts. Where no command makes or shows a state, it writes or reads app.db or a
// file in the data directory directly. The desktop has to be started first, since tasks are
// created by command and the SQL needs the tables it has laid out. The tasks point at a draft
// workflow, so a run-now ends as a failed run without doing real work.
class ScheduledRunCommandsChannelTest : public testing::ScheduledChannelTest {
 protected:
  // All tasks of a test share one workflow, because the fixture gives it the fixed id wf_draft;
  // only the first call creates it.
  std::string create_task() {
    if (!workflow_made_) create_draft_workflow();
    workflow_made_ = true;
    return create_draft_workflow_task();
  }
  // Keeps the order of the answer, so a comparison with the result checks the sorting as well as
  // the members.
  std::vector<std::string> run_ids(bj::object args) {
    std::vector<std::string> out;
    const bj::value runs = ok("scheduled_task_run_list", std::move(args));
    for (const bj::value& r : runs.as_array()) out.emplace_back(r.at("id").as_string());
    return out;
  }

  // gtest builds a new fixture object for each test, so this starts false again with each new
  // desktop.
  bool workflow_made_ = false;
};

TEST_F(ScheduledRunCommandsChannelTest, TheRunListAndRunNowWithTheirLimitsAndRefusals) {
  start_desktop();
  const std::string task = create_task();
  std::vector<std::string> made;
  // Two requests without an id must make two runs: had they shared one, the list below would hold
  // two entries, not three. The third id is padded to show that it is trimmed.
  for (bj::value request : {bj::value(nullptr), bj::value(nullptr), bj::value("  req-1 ")}) {
    const bj::value run = run_now(task, request);
    EXPECT_EQ(run.at("triggerKind"), "manual");
    // The command succeeds although the run it made failed; the failure is told only in the run's
    // status.
    EXPECT_EQ(run.at("status"), "failed") << bj::serialize(run);
    made.emplace_back(run.at("id").as_string());
  }
  // The same request id names the same slot: the stored run is taken up, none is added.
  const bj::value again = run_now(task, "req-1");
  // The stored run was requested as "  req-1 " and this one as "req-1", so both must come to the
  // slot key "manual:req-1".
  EXPECT_EQ(again.at("id"), bj::value(made.back()));
  EXPECT_EQ(again.at("scheduleSlotKey"), "manual:req-1");

  EXPECT_EQ(refused("scheduled_task_run_now",
                    bj::object{{"taskId", task}, {"requestId", std::string(161, 'r')}}),
            "计划任务 manual requestId 无效");
  // A blank id is refused and not taken as absent, unlike the null above, which gets a run of its
  // own.
  EXPECT_EQ(refused("scheduled_task_run_now", bj::object{{"taskId", task}, {"requestId", "  "}}),
            "计划任务 manual requestId 无效");
  EXPECT_EQ(refused("scheduled_task_run_now", bj::object{{"taskId", "sched_none"}}),
            "计划任务不存在: sched_none");

  // Newest first, three runs in all whatever the limit above them.
  const std::vector<std::string> newest_first(made.rbegin(), made.rend());
  EXPECT_EQ(run_ids({}), newest_first);
  EXPECT_EQ(run_ids({{"taskId", task}}), newest_first);
  // A limit far above the number of runs is accepted, not refused.
  EXPECT_EQ(run_ids({{"limit", 1000}}), newest_first);
  // A limit of 0 acts as 1: the newest run comes back, not an empty list.
  EXPECT_EQ(run_ids({{"limit", 0}}), std::vector<std::string>{made.back()});
  EXPECT_EQ(run_ids({{"taskId", task}, {"limit", 2}}),
            (std::vector<std::string>{newest_first[0], newest_first[1]}));
  // An empty taskId counts as an unknown task, not as a missing filter. A negative or fractional
  // limit is refused by its type, while 0 and 1000 pass.
  const struct {
    bj::object args;
    std::string error;
  } refusals[] = {
      {{{"taskId", "sched_none"}}, "计划任务不存在: sched_none"},
      {{{"taskId", ""}}, "计划任务不存在: "},
      {{{"limit", -1}},
       "invalid args `limit` for command `scheduled_task_run_list`: invalid value: integer `-1`, "
       "expected u32"},
      {{{"limit", 1.5}},
       "invalid args `limit` for command `scheduled_task_run_list`: invalid type: floating point "
       "`1.5`, expected u32"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(refused("scheduled_task_run_list", r.args), r.error) << bj::serialize(r.args);

  // A deleted task's runs no longer list, and the others still do.
  const std::string other = create_task();
  const std::string kept(run_now(other).at("id").as_string());
  ok("scheduled_task_delete", bj::object{{"taskId", task}});
  // The unfiltered list just drops the deleted task's runs; asking for that task by name is
  // refused.
  EXPECT_EQ(run_ids({}), std::vector<std::string>{kept});
  EXPECT_EQ(refused("scheduled_task_run_list", bj::object{{"taskId", task}}),
            "计划任务不存在: " + task);

  // Written while the desktop runs: the mode takes effect without a restart.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(refused("scheduled_task_run_now", bj::object{{"taskId", other}}),
            "当前处于只读模式，已阻止写操作: scheduled_task.run_now");
  EXPECT_EQ(run_ids({}), std::vector<std::string>{kept}) << "reading stays open";
}

// A run blocked on a delivery whose receipt never came is settled on the user's word: once,
// without sending again, and only for such a run.
TEST_F(ScheduledRunCommandsChannelTest, AnAmbiguousDeliveryIsConfirmedOnceAndNothingElseIs) {
  start_desktop();
  const std::string task = create_task();
  const bj::value failed = run_now(task);
  const std::string run(failed.at("id").as_string());
  // The id is needed below to put the ledger run into the matching state, and as_string throws on
  // a null.
  ASSERT_TRUE(failed.at("executionRunId").is_string()) << bj::serialize(failed);
  const std::string execution(failed.at("executionRunId").as_string());
  // Returns the whole answer, so the test can check its ok flag and compare the value of two
  // confirmations.
  const auto confirm = [&](const std::string& id) {
    return call(0, "scheduled_task_confirm_ambiguous_delivery", bj::object{{"runId", id}});
  };

  // Asked before the rows are changed: an ordinary failed run is not eligible, so the later
  // success rests on the state written below.
  EXPECT_EQ(refused("scheduled_task_confirm_ambiguous_delivery", bj::object{{"runId", run}}),
            "scheduled_delivery_reconciliation_not_eligible");
  EXPECT_EQ(
      refused("scheduled_task_confirm_ambiguous_delivery", bj::object{{"runId", "sched_run_none"}}),
      "计划任务运行不存在: sched_run_none");

  // What a loop run whose channel send got no usable answer leaves behind.
  const std::string contract = R"({"loopContractV1":{"lifecycle":{"state":"blocked"},)"
                               R"("verifier":{"status":"passed"},)"
                               R"("budget":{"externalSendsUsed":1},)"
                               R"("delivery":{"status":"delivery_ambiguous",)"
                               R"("idempotencyKey":"scheduled-send:k1"}}})";
  // The contract goes in as an argument because fmt would read its braces as fields in the format
  // string. It holds no single quote, which would end the SQL text.
  exec(
      fmt::format("UPDATE scheduled_task_runs SET status = 'blocked', error = "
                  "'delivery_ambiguous', output_json = '{}' WHERE id = '{}'",
                  contract, run));
  // The ledger run must tell the same story as the scheduled run, so its verdict and finish time
  // are cleared along with the new state.
  exec(
      fmt::format("UPDATE execution_runs SET state = 'reconcile_required', terminal_verdict = "
                  "NULL, finished_at = NULL WHERE id = '{}'",
                  execution));
  // The failure count of 1 and the error text give the confirmation something to clear, and the
  // paused status something to leave alone.
  exec(
      fmt::format("UPDATE scheduled_tasks SET status = 'paused', next_run_at = NULL, "
                  "last_status = 'failed', last_error = 'delivery_ambiguous', "
                  "consecutive_failures = 1 WHERE id = '{}'",
                  task));

  // The run is eligible by now, so only the read-only mode can be behind this refusal, and the row
  // must still be blocked afterwards.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(refused("scheduled_task_confirm_ambiguous_delivery", bj::object{{"runId", run}}),
            "当前处于只读模式，已阻止写操作: scheduled_task.confirm_ambiguous_delivery");
  EXPECT_EQ(storage::first_column_text(
                fmt::format("SELECT status FROM scheduled_task_runs WHERE id = '{}'", run)),
            "blocked");
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":false})");

  const auto first = confirm(run);
  ASSERT_TRUE(first && first->at("ok").as_bool()) << bj::serialize(*first);
  const bj::value& confirmed = first->at("value");
  EXPECT_EQ(confirmed.at("status"), "success");
  EXPECT_EQ(confirmed.at("error"), nullptr);
  EXPECT_EQ(confirmed.at_pointer("/outputJson/loopContractV1/delivery/status"), "sent");
  EXPECT_EQ(confirmed.at_pointer("/outputJson/loopContractV1/delivery/receipt/source"),
            "user_confirmation");
  // The padded id must find the same run. Comparing the whole value also shows up any field that a
  // second confirmation would rewrite.
  const auto second = confirm(" " + run + " ");
  ASSERT_TRUE(second && second->at("ok").as_bool()) << bj::serialize(*second);
  EXPECT_EQ(second->at("value"), confirmed) << "a second confirmation changes nothing";

  // In SQLite, joining text with a NULL gives NULL, hence the COALESCE on the cleared error. The
  // row goes from paused|failed|1|delivery_ambiguous to paused|success|0|none.
  EXPECT_EQ(storage::first_column_text(
                fmt::format("SELECT status || '|' || last_status || '|' || "
                            "consecutive_failures || '|' || COALESCE(last_error, 'none') FROM "
                            "scheduled_tasks WHERE id = '{}'",
                            task)),
            "paused|success|0|none")
      << "confirming does not resume the task";
  EXPECT_EQ(storage::first_column_text(
                fmt::format("SELECT state FROM execution_runs WHERE id = '{}'", execution)),
            "completed");
  // Counted after both confirmations, so one receipt means that the second added none.
  EXPECT_EQ(storage::first_column_text(
                fmt::format("SELECT COUNT(*) FROM execution_receipts WHERE run_id = '{}' AND "
                            "effect_kind = 'scheduled.delivery.user_confirmation'",
                            execution)),
            "1");
}

// A scheduled-task run's ledger run stays while the run names it: from outside, on the app.db
// the desktop migrated, deleting that run or clearing the link is refused, and both stay.
TEST_F(ScheduledRunCommandsChannelTest, TheLedgerRunOfAScheduledRunCannotBeDeleted) {
  start_desktop();
  const std::string task = create_task();
  const bj::value run = run_now(task);
  ASSERT_TRUE(run.at("executionRunId").is_string()) << bj::serialize(run);
  const std::string id(run.at("id").as_string());
  const std::string execution(run.at("executionRunId").as_string());
  // A connection of the test's own goes past the desktop's commands, so the refusals must come
  // from the database.
  auto db = storage::Connection::open(data_dir() / "state" / "app.db");
  ASSERT_TRUE(db) << db.error().text();
  // The desktop still has the file in use, so a locked database is waited for up to 10 s. SQLite
  // sets foreign_keys per connection.
  ASSERT_TRUE(db->exec("PRAGMA busy_timeout = 10000; PRAGMA foreign_keys = ON"));
  const struct {
    std::string sql;
    const char* refusal;
  } cases[] = {
      {fmt::format("DELETE FROM execution_runs WHERE id = '{}'", execution),
       "linked execution run cannot be deleted"},
      {fmt::format("UPDATE scheduled_task_runs SET execution_run_id = NULL WHERE id = '{}'", id),
       "scheduled task execution link cannot be cleared"},
  };
  for (const auto& c : cases) {
    Status written = db->exec(c.sql);
    ASSERT_FALSE(written) << c.sql;
    EXPECT_EQ(written.error().text(), c.refusal);
  }
  // The join gives a row only while both runs exist and the link still names the ledger run, so
  // "1" proves that neither statement took effect.
  EXPECT_EQ(storage::first_column_text(
                *db, fmt::format("SELECT r.execution_run_id = e.id FROM scheduled_task_runs r "
                                 "JOIN execution_runs e ON e.id = r.execution_run_id WHERE r.id = "
                                 "'{}'",
                                 id)),
            "1");
}

}  // namespace
}  // namespace nuvra
