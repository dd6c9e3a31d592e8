// Stale chat runs: an old turn whose own lease still looks held ends as an error with its
// marks and one event; active query-engine phases, foreign lease holders and recent orphans
// are left alone, and a second pass changes nothing.
#include "domain/chat_store/stale_reconciliation.h"

#include <gtest/gtest.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "storage/sqlite.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {
namespace {

// Drives the reconciliation against a real database connection and reads the outcome back as
// single text values. Each turn has two ages that a test can set apart: the start of its execution
// run, given in minutes, and the last update of its answer, one minute ago by default. Tests place
// one of them on either side of the 15-minute cutoff, or spoil one other condition, and then run a
// committed pass. Most checks select without naming a run, so they depend on the rows that the
// test itself created.
std::string minutes_ago(int minutes) {
  return format_rfc3339(nuvra::now() - std::chrono::minutes(minutes));
}

class StaleReconciliationTest : public ChatStoreTest {
 protected:
  // A running turn whose answer streams; its execution run started `minutes` ago.
  void running(std::string run, int minutes, std::optional<boost::json::value> meta = {}) {
    thread("t-" + run, project_id_);
    ASSERT_TRUE(start(run, "t-" + run, "in_progress", std::move(meta)));
    // The answer was updated a minute ago, so its own age cannot make the turn stale. Only the
    // execution run's start can, until a test changes updated_at.
    ASSERT_TRUE(run_with_texts(
        c_,
        "INSERT INTO chat_messages (message_id, thread_id, run_id, role, source, status, "
        "schema_version, protocol_version, parts_json, metadata_json, created_at, updated_at) "
        "VALUES ('a-' || ?1, 't-' || ?1, ?1, 'assistant', 'chat_v2', 'streaming', 1, 1, '[]', "
        "'{}', ?2, ?2)",
        {run, minutes_ago(1)}));
    // Reconciliation considers only execution runs in state running and prefers started_at as
    // their age, so both are set here after the turn is started.
    ASSERT_TRUE(run_with_texts(
        c_, "UPDATE execution_runs SET state = 'running', started_at = ?2 WHERE owner_id = ?1",
        {run, minutes_ago(minutes)}));
  }
  // The commit is reached only when reconciliation succeeds, so asserting on pass() covers the
  // transaction, the reconciliation and the commit together.
  Status pass() {
    auto tx = storage::Transaction::immediate(c_);
    if (!tx) return fail("{}", tx.error());
    NUVRA_TRY(reconcile_stale_chat_runs(c_));
    return tx->commit();
  }
  std::string run_field(std::string_view run, std::string_view column) {
    return scalar(fmt::format("SELECT {} FROM chat_runs WHERE run_id = '{}'", column, run));
  }
};

TEST_F(StaleReconciliationTest, OldTurnEndsAsAnErrorOnEveryRecordOnce) {
  running("old", 20);
  // Without a held lease the run would not be a candidate at all, and the zero leases expected
  // after the pass would prove nothing.
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM execution_leases"), "1");
  ASSERT_TRUE(pass());
  EXPECT_EQ(run_field("old", "state"), "error");
  EXPECT_EQ(run_field("old", "error_code"), "stale_in_progress_reconciled");
  EXPECT_EQ(run_field("old",
                      "json_extract(transport_meta_json, "
                      "'$.nuvra.reconciliation.reasonCode')"),
            "stale_in_progress_reconciled");
  EXPECT_EQ(scalar("SELECT status || ' ' || json_extract(metadata_json, "
                   "'$.nuvra.reconciliation.reasonCode') FROM chat_messages"),
            "interrupted stale_in_progress_reconciled");
  EXPECT_EQ(scalar("SELECT state || ' ' || error_code FROM execution_runs"),
            "failed stale_in_progress_reconciled");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_leases"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_events WHERE event_type = "
                   "'chat_run.stale_reconciled'"),
            "1");
  const std::string event =
      "SELECT COUNT(*) || ' ' || MAX(payload_json) FROM chat_run_events WHERE event_type = "
      "'run.reconciled'";
  EXPECT_EQ(scalar(event),
            R"(1 {"schemaVersion":1,"reasonCode":"stale_in_progress_reconciled","state":"error"})");
  // The run is now in error and matches no update. The event insert does select it again, and its
  // fixed id is what keeps the count at one.
  ASSERT_TRUE(pass());
  // The space belongs to the check: a count of 10 would give "10" and fail.
  EXPECT_EQ(scalar(event).substr(0, 2), "1 ");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_events WHERE event_type = "
                   "'chat_run.stale_reconciled'"),
            "1");
}

TEST_F(StaleReconciliationTest, RecentTurnWithAStaleAnswerIsClosedThroughTheAnswer) {
  // Fourteen minutes is inside the cutoff, so the execution run's start does not make this turn
  // stale. The answer moved back to 20 minutes does: it is marked first, and the run is then
  // matched through that mark.
  running("fresh", 14);
  ASSERT_TRUE(run_with_texts(c_, "UPDATE chat_messages SET updated_at = ?1", {minutes_ago(20)}));
  ASSERT_TRUE(pass());
  EXPECT_EQ(run_field("fresh", "state"), "error");
}

TEST_F(StaleReconciliationTest, LeftAlone) {
  // Each of the four turns misses a different condition: "recent" the age, "waiting" the
  // query-engine phase, "foreign" the lease holder and "expired" the live lease. The last three
  // are 60 minutes old, so age alone would have closed them.
  running("recent", 5);
  running("waiting", 60,
          boost::json::object{
              {"nuvra", {{"queryEngine", {{"lifecycleState", "waiting_for_permission"}}}}}});
  running("foreign", 60);
  // This holder id lacks the projection prefix, so the run never enters the candidate array
  // although its lease is still unexpired.
  ASSERT_TRUE(run_with_texts(c_,
                             "UPDATE execution_leases SET worker_instance_id = 'headless:s1:x' "
                             "WHERE run_id = (SELECT execution_run_id FROM chat_runs WHERE "
                             "run_id = 'foreign')",
                             {}));
  running("expired", 60);
  ASSERT_TRUE(run_with_texts(c_,
                             "UPDATE execution_leases SET expires_at = ?1 WHERE run_id = (SELECT "
                             "execution_run_id FROM chat_runs WHERE run_id = 'expired')",
                             {minutes_ago(1)}));
  ASSERT_TRUE(pass());
  for (std::string run : {"recent", "waiting", "foreign", "expired"}) {
    EXPECT_EQ(run_field(run, "state"), "in_progress") << run;
  }
  // The orphan repair passes these answers over as well: they were updated a minute ago and their
  // runs have linked execution runs.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages WHERE status = 'interrupted'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_run_events WHERE event_type = 'run.reconciled'"),
            "0");
}

TEST_F(StaleReconciliationTest, RunWithItsOwnErrorKeepsItAndItsExecutionRun) {
  running("coded", 20);
  // The code is set before the pass so that COALESCE finds a value to keep.
  ASSERT_TRUE(run_with_texts(
      c_, "UPDATE chat_runs SET error_code = 'own', error_message = 'mine' WHERE run_id = 'coded'",
      {}));
  ASSERT_TRUE(pass());
  EXPECT_EQ(run_field("coded", "state || ' ' || error_code || ' ' || error_message"),
            "error own mine");
  // The projection and the event insert both select by the stale code, so a run that keeps 'own'
  // reaches neither.
  EXPECT_EQ(scalar("SELECT state FROM execution_runs"), "running");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_run_events WHERE event_type = 'run.reconciled'"),
            "0");
}

TEST_F(StaleReconciliationTest, OrphanedAnswersOlderThanTheCutoffAreInterrupted) {
  thread("t", project_id_);
  // The ages lie one minute to each side of the 15-minute cutoff. With a NULL run_id the two
  // run-based updates cannot match, which leaves the orphan repair as the only one that can.
  for (auto [id, minutes] : {std::pair{"old", 16}, std::pair{"new", 14}}) {
    ASSERT_TRUE(run_with_texts(
        c_,
        "INSERT INTO chat_messages (message_id, thread_id, run_id, role, source, status, "
        "schema_version, protocol_version, parts_json, metadata_json, created_at, updated_at) "
        "VALUES (?1, 't', NULL, 'assistant', 'chat_v2', 'streaming', 1, 1, '[]', '{}', ?2, ?2)",
        {id, minutes_ago(minutes)}));
  }
  ASSERT_TRUE(pass());
  EXPECT_EQ(scalar("SELECT status || ' ' || json_extract(metadata_json, "
                   "'$.nuvra.reconciliation.reasonCode') FROM chat_messages WHERE message_id = "
                   "'old'"),
            "interrupted stale_message_without_active_run");
  EXPECT_EQ(scalar("SELECT status FROM chat_messages WHERE message_id = 'new'"), "streaming");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
