// History repair: messages follow their session key within one scope and never across it;
// empty completed answers are rebuilt from the stream; the guarded form runs once.
#include "domain/chat_store/history_repair.h"

#include <chrono>

#include <gtest/gtest.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {
namespace {

// Runs the repair against a real chat database from the shared fixture and reads the results back
// with SQL. The cases cover moving messages within a scope and refusing across one, rebuilding an
// answer from its deltas, filling in missing run owners, and stopping at an execution in a
// conflicting state. The helper here inserts finished messages with fixed times, so that expected
// timestamps can be written out literally. Some cases run the repair twice to show that a further
// pass changes nothing.
class HistoryRepairTest : public ChatStoreTest {
 protected:
  void message(std::string id, std::string thread_id, std::string role, std::string meta,
               std::string parts = "[]", std::string run = "") {
    // The placeholders do not follow column order: ?6 is the run, ?5 the parts and ?4 the
    // metadata. An empty run becomes NULL through NULLIF, which keeps the message out of the
    // missing owner repair.
    ASSERT_TRUE(run_with_texts(
        c_,
        "INSERT INTO chat_messages (message_id, thread_id, run_id, role, source, status, "
        "schema_version, protocol_version, parts_json, metadata_json, created_at, updated_at) "
        "VALUES (?1, ?2, NULLIF(?6, ''), ?3, 'chat_v2', 'complete', 1, 1, ?5, ?4, "
        "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:01+00:00')",
        {id, thread_id, role, meta, parts, run}));
  }
};

TEST_F(HistoryRepairTest, MovesWithinAScopeAndRefusesAcrossOne) {
  thread("a", project_id_);
  thread("b", project_id_);
  message("m1", "a", "assistant", R"({"nuvra":{"threadId":"b"}})");
  ASSERT_TRUE(repair_chat_history(c_));
  EXPECT_EQ(scalar("SELECT thread_id FROM chat_messages"), "b");
  // Thread b takes the message's updated_at, one second after its created_at, which shows that the
  // time step ran after the move.
  EXPECT_EQ(scalar("SELECT last_message_at FROM chat_threads WHERE thread_id = 'b'"),
            "2025-01-01T00:00:01+00:00");

  // Only the project differs here, and that alone is enough to make the scope check refuse.
  thread("far", "another-project");
  message("m2", "a", "user", R"({"nuvra":{"threadId":"far"}})");
  auto refused = repair_chat_history(c_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kCrossScopeRefusal);
  EXPECT_EQ(scalar("SELECT thread_id FROM chat_messages WHERE message_id = 'm2'"), "a");
  // The guarded form logs the refusal, goes on, and does not try again in this process.
  EXPECT_TRUE(repair_chat_history_once(c_));
  // With the project aligned, an actual repair would now move m2. It stays in a because the
  // refused attempt above was remembered, which also means c_ has to be backed by a file: an
  // in-memory database is never remembered.
  ASSERT_TRUE(run_with_texts(c_, "UPDATE chat_threads SET project_id = ?1 WHERE thread_id = 'far'",
                             {project_id_}));
  EXPECT_TRUE(repair_chat_history_once(c_));
  EXPECT_EQ(scalar("SELECT thread_id FROM chat_messages WHERE message_id = 'm2'"), "a");
}

TEST_F(HistoryRepairTest, EmptyCompletedAnswerIsRebuiltFromItsDeltas) {
  thread("a", project_id_);
  message("m1", "a", "assistant", "{}", "[]", "r1");
  // The events carry message id 'other', so they can reach the answer only through turn id r1. The
  // empty second delta checks that blanks are filtered out without breaking the order.
  for (auto [seq, delta] : {std::pair{1, "one "}, std::pair{2, ""}, std::pair{3, "three"}}) {
    ASSERT_TRUE(run_with_texts(
        c_,
        "INSERT INTO chat_v2_stream_events (id, session_id, turn_id, message_id, event_type, "
        "sequence, payload_json, occurred_at, created_at) VALUES (?1, 'a', 'r1', 'other', "
        "'message_delta', ?2, json_object('delta', ?3), 'x', 'x')",
        {"e" + std::to_string(seq), std::to_string(seq), delta}));
  }
  ASSERT_TRUE(repair_chat_history(c_));
  EXPECT_EQ(scalar("SELECT parts_json FROM chat_messages"),
            R"([{"text":"one three","type":"text"}])");
  EXPECT_EQ(scalar("SELECT json_extract(metadata_json, '$.nuvra.reconciliation.reasonCode') FROM "
                   "chat_messages"),
            "completed_message_rebuilt_from_stream");
}

// Old answers that name a run nobody recorded get an execution owner and a chat run in the
// state the answer ended in; unfinished ones only once they stopped moving.
TEST_F(HistoryRepairTest, AnswersWithoutARunGetTheirOwnersBackFilled) {
  thread("a", project_id_);
  // The minutes argument is the age of the answer, used for both created_at and updated_at. Each
  // run id is the message id with 'run-' in front, and no chat_runs row is made for it.
  auto answer = [&](std::string id, std::string status, std::string source, int minutes) {
    const std::string at = format_rfc3339(nuvra::now() - std::chrono::minutes(minutes));
    ASSERT_TRUE(run_with_texts(
        c_,
        "INSERT INTO chat_messages (message_id, thread_id, run_id, role, source, status, "
        "schema_version, protocol_version, parts_json, metadata_json, created_at, updated_at) "
        "VALUES (?1, 'a', 'run-' || ?1, 'assistant', ?3, ?2, 1, 1, '[]', '{}', ?4, ?4)",
        {id, status, source, at}));
  };
  // The first two differ only in age and sit on either side of the 15 minute cutoff. The other two
  // have ended, so their age of one minute does not protect them. Their mixed-case sources check
  // that origin matching ignores case.
  answer("moving", "streaming", "chat_v2", 10);
  answer("stuck", "streaming", "chat_v2", 20);
  answer("stopped", "cancelled", "HandOff-panel", 1);
  answer("done", "complete", "Unit-TEST", 1);
  ASSERT_TRUE(repair_chat_history(c_));

  struct Expected {
    std::string run;
    std::string row;
  };
  // Fields in order: run state, run error code, abort reason, origin, environment, execution
  // state, execution error code, message status.
  const Expected expected[] = {
      {"run-stuck",
       "error|missing_chat_run_owner_repaired|<null>|user|desktop|failed|"
       "missing_chat_run_owner_repaired|interrupted"},
      {"run-stopped",
       "cancelled|<null>|legacy_cancelled_run_repaired|handoff|desktop|cancelled|<null>|"
       "cancelled"},
      {"run-done", "complete|<null>|<null>|test|test|completed|<null>|complete"},
  };
  // The join demands the link in both directions, the run naming its execution and the execution
  // naming the run as owner. A broken link yields no row and so fails the comparison.
  for (const Expected& e : expected) {
    EXPECT_EQ(scalar(fmt::format(
                  "SELECT r.state || '|' || COALESCE(r.error_code, '<null>') || '|' || "
                  "COALESCE(r.abort_reason, '<null>') || '|' || r.origin || '|' || "
                  "r.environment || '|' || x.state || '|' || COALESCE(x.error_code, '<null>') || "
                  "'|' || m.status FROM chat_runs r JOIN execution_runs x ON x.id = "
                  "r.execution_run_id AND x.owner_id = r.run_id JOIN chat_messages m ON "
                  "m.message_id = r.assistant_message_id WHERE r.run_id = '{}'",
                  e.run)),
              e.row);
    // Checks that there is exactly one reconciliation event and that its payload repeats the state
    // of the run, giving for instance "error 1" for run-stuck.
    EXPECT_EQ(scalar(fmt::format("SELECT json_extract(payload_json, '$.state') || ' ' || "
                                 "COUNT(*) FROM chat_run_events WHERE run_id = '{}' AND "
                                 "event_type = 'run.reconciled'",
                                 e.run)),
              scalar(fmt::format("SELECT state FROM chat_runs WHERE run_id = '{}'", e.run)) + " 1");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_runs WHERE run_id = 'run-moving'"), "0");
  EXPECT_EQ(scalar("SELECT status FROM chat_messages WHERE message_id = 'moving'"), "streaming");

  // A second pass finds nothing left to add.
  ASSERT_TRUE(repair_chat_history(c_));
  // Three, not four, because 'moving' was left alone. The totals hold on the second pass since the
  // answers now have runs and the event ids are fixed per run.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_run_events"), "3");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_runs"), "3");
}

// The answer is 'complete' but its run already has a 'running' execution. The new chat run links
// to x1, and the state comparison then fails.
TEST_F(HistoryRepairTest, ExistingOwnerInAnotherStateStopsTheRepair) {
  thread("a", project_id_);
  message("m1", "a", "assistant", "{}", "[]", "r-legacy");
  ASSERT_TRUE(run_with_texts(
      c_,
      "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, "
      "created_at, updated_at) VALUES ('x1', 'chat', 'chat_run', 'r-legacy', 'x1', 'running', "
      "'t', 't')",
      {}));
  auto refused = repair_chat_history(c_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "missing Chat owner repair found an incompatible existing execution lifecycle");
  // The chat run inserted before the failing check must not survive the uncommitted transaction.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_runs"), "0");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
