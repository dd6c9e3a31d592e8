// History repair: messages follow their session key within one scope and never across it;
// empty completed answers are rebuilt from the stream; the guarded form runs once.
#include "domain/chat_store/history_repair.h"

#include <gtest/gtest.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"

namespace nuvra::domain::chat_store {
namespace {

class HistoryRepairTest : public ChatStoreTest {
 protected:
  void message(std::string id, std::string thread_id, std::string role, std::string meta,
               std::string parts = "[]", std::string run = "") {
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
  EXPECT_EQ(scalar("SELECT last_message_at FROM chat_threads WHERE thread_id = 'b'"),
            "2025-01-01T00:00:01+00:00");

  thread("far", "another-project");
  message("m2", "a", "user", R"({"nuvra":{"threadId":"far"}})");
  auto refused = repair_chat_history(c_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kCrossScopeRefusal);
  EXPECT_EQ(scalar("SELECT thread_id FROM chat_messages WHERE message_id = 'm2'"), "a");
  // The guarded form logs the refusal, goes on, and does not try again in this process.
  EXPECT_TRUE(repair_chat_history_once(c_));
  ASSERT_TRUE(run_with_texts(c_, "UPDATE chat_threads SET project_id = ?1 WHERE thread_id = 'far'",
                             {project_id_}));
  EXPECT_TRUE(repair_chat_history_once(c_));
  EXPECT_EQ(scalar("SELECT thread_id FROM chat_messages WHERE message_id = 'm2'"), "a");
}

TEST_F(HistoryRepairTest, EmptyCompletedAnswerIsRebuiltFromItsDeltas) {
  thread("a", project_id_);
  message("m1", "a", "assistant", "{}", "[]", "r1");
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

}  // namespace
}  // namespace nuvra::domain::chat_store
