// Loop ledger and context fact listings: orders with and without a turn, limits, and rows.
#include "domain/chat_store/loop_context_listings.h"

#include <gtest/gtest.h>

#include "domain/chat_store/chat_store_test_fixture.h"

namespace nuvra::domain::chat_store {
namespace {

// Inserts a few ledger entries and context facts, then checks which rows each listing returns and
// in what order. The row texts are mostly filler; what decides the results are the session, the
// turn, the iteration index and the update time. Both listings take a session, an optional turn
// and a limit, but they treat blanks around the session id differently.
class LoopContextListingsTest : public ChatStoreTest {};

TEST_F(LoopContextListingsTest, OrdersLimitsAndTheBlankSession) {
  // l1 and l3 share one update time so that a tie occurs, and l4 sits in another session, where
  // its newest time would put it first if sessions leaked.
  ASSERT_TRUE(c_.exec(
      "INSERT INTO chat_v2_loop_ledger_entries (id, session_id, turn_id, source_id, "
      "iteration_index, phase, occurred_at, created_at, updated_at, entry_json) VALUES "
      "('l1', 's1', 'a', 'src', 2, 'tool', 't', 't', '2026-01-01T00:00:03+00:00', '{\"k\":1}'), "
      "('l2', 's1', 'a', 'src', 1, 'model', 't', 't', '2026-01-01T00:00:01+00:00', '{}'), "
      "('l3', 's1', 'b', 'src', 1, 'model', 't', 't', '2026-01-01T00:00:03+00:00', '{}'), "
      "('l4', 's2', 'a', 'src', 1, 'model', 't', 't', '2026-01-01T00:00:09+00:00', '{}');"
      "INSERT INTO chat_v2_context_facts (id, session_id, turn_id, kind, title, summary, "
      "authority, freshness, visibility, retention, compaction_status, used_as_evidence, "
      "created_at, updated_at) VALUES "
      "('f1', 's1', 'a', 'k', 'T', 'S', 'x', 'x', 'x', 'x', 'x', 1, 't', '2026-01-01T00:00:01Z'), "
      "('f2', 's1', 'b', 'k', 'T', 'S', 'x', 'x', 'x', 'x', 'x', 0, 't', "
      "'2026-01-01T00:00:02Z');"));
  // Joins the ids with a trailing space each, so one string comparison checks both membership and
  // order.
  auto ids = [](const auto& rows) {
    std::string out;
    for (const auto& r : rows) out += r.id + " ";
    return out;
  };
  // The padded session id still finds the rows of s1.
  auto turn = list_chat_v2_loop_ledger_entries(c_, " s1 ", "a", 200);
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(ids(*turn), "l2 l1 ");
  EXPECT_EQ(to_json_text((*turn)[1].entry_json), R"({"k":1})");
  EXPECT_FALSE((*turn)[1].run_id);
  // A blank turn counts as no turn: the newest update comes first, and l1 precedes l3 in their
  // tie.
  auto all = list_chat_v2_loop_ledger_entries(c_, "s1", "  ", 200);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), "l1 l3 l2 ");
  // A limit of 0 still yields one row.
  auto one = list_chat_v2_loop_ledger_entries(c_, "s1", std::nullopt, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto blank = list_chat_v2_loop_ledger_entries(c_, "  ", std::nullopt, 10);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "chat_v2 loop ledger sessionId cannot be empty");

  auto facts = list_chat_v2_context_facts(c_, "s1", std::nullopt, 500);
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_EQ(ids(*facts), "f2 f1 ");
  EXPECT_TRUE((*facts)[1].used_as_evidence);
  auto of_turn = list_chat_v2_context_facts(c_, "s1", "a", 500);
  ASSERT_TRUE(of_turn);
  EXPECT_EQ(ids(*of_turn), "f1 ");
  // The session id is used as given.
  auto untrimmed = list_chat_v2_context_facts(c_, " s1", std::nullopt, 500);
  ASSERT_TRUE(untrimmed);
  EXPECT_TRUE(untrimmed->empty());
}

}  // namespace
}  // namespace nuvra::domain::chat_store
