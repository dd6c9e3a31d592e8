// The two single-row probes: only the newest invocation of a node counts, and checkpoint
// sequences continue past gaps.
#include "domain/workflow/store_probes.h"

#include <gtest/gtest.h>

#include "domain/execution_ledger/ledger_writes.h"

namespace nuvra::domain::workflow {
namespace {

// GoogleTest builds a new fixture for each test, so every test starts with empty tables in its own
// in-memory database.
class StoreProbesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = storage::Connection::open(":memory:");
    ASSERT_TRUE(c) << c.error().text();
    c_ = std::move(*c);
    ASSERT_TRUE(
        c_.exec("CREATE TABLE connector_action_invocations (id TEXT PRIMARY KEY, run_id "
                "TEXT, status TEXT NOT NULL, bounded_result_json TEXT NOT NULL DEFAULT "
                "'{}', created_at TEXT NOT NULL);"
                "CREATE TABLE execution_checkpoints (id TEXT PRIMARY KEY, run_id TEXT NOT "
                "NULL, sequence INTEGER NOT NULL)"));
  }
  // Stores one invocation of run-1. An empty dispatch or an empty node leaves that JSON path out
  // altogether, which is how the tests build rows where json_extract finds nothing.
  void invocation(std::string id, std::string status, std::string dispatch, std::string at,
                  std::string node = "n1") {
    auto st =
        c_.prepare("INSERT INTO connector_action_invocations VALUES (?1, 'run-1', ?2, ?3, ?4)");
    ASSERT_TRUE(st);
    const std::string node_json =
        node.empty() ? "" : R"(,"actionRunner":{"nodeId":")" + node + R"("})";
    // With "not_dispatched" and "n1" this gives
    // {"detailJson":{"dispatch":"not_dispatched","actionRunner":{"nodeId":"n1"}}}. The filler x
    // keeps the JSON valid when dispatch is empty, because node_json starts with a comma.
    const std::string result =
        R"({"detailJson":{)" +
        (dispatch.empty() ? std::string(R"("x":1)") : R"("dispatch":")" + dispatch + "\"") +
        node_json + "}}";
    ASSERT_TRUE(st->bind_text(1, id));
    ASSERT_TRUE(st->bind_text(2, status));
    ASSERT_TRUE(st->bind_text(3, result));
    ASSERT_TRUE(st->bind_text(4, at));
    ASSERT_TRUE(st->run());
  }
  // A failed query is recorded as a test failure and then reads as false, so the caller never
  // unwraps an error.
  bool probe(std::string_view node = "n1") {
    auto r = connector_action_was_not_dispatched(c_, "run-1", node);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(false);
  }
  storage::Connection c_;
};

// Both texts must match exactly, so "Failed" with a capital is refused just like a missing
// dispatch mark.
TEST_F(StoreProbesTest, OnlyAFailedNewestInvocationThatWasNeverSentMakesARetrySafe) {
  struct Case {
    std::string status, dispatch;
    bool expected;
  } cases[] = {
      {"failed", "not_dispatched", true},
      {"Failed", "not_dispatched", false},
      {"failed", "dispatched", false},
      {"failed", "", false},
      {"unknown_outcome", "not_dispatched", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // All cases share one timestamp, so the previous row has to go or the newest would be
    // ambiguous.
    ASSERT_TRUE(c_.exec("DELETE FROM connector_action_invocations"));
    invocation("i" + std::to_string(i++), c.status, c.dispatch, "2026-01-01T00:00:00Z");
    EXPECT_EQ(probe(), c.expected) << c.status << " " << c.dispatch;
  }
}

TEST_F(StoreProbesTest, TheNewestInvocationOfTheNodeDecides) {
  EXPECT_FALSE(probe()) << "no invocation";
  // Alone this row would answer true; the later succeeded row must override it.
  invocation("old", "failed", "not_dispatched", "2026-01-01T00:00:00Z");
  invocation("new", "succeeded", "dispatched", "2026-01-02T00:00:00Z");
  EXPECT_FALSE(probe());
  // This row and the next are newer than "new", so either would turn the answer for n1 to true if
  // the node filter let it through.
  invocation("other-node", "failed", "not_dispatched", "2026-01-03T00:00:00Z", "n2");
  invocation("no-node", "failed", "not_dispatched", "2026-01-04T00:00:00Z", "");
  EXPECT_FALSE(probe()) << "other nodes and node-less invocations never match n1";
  EXPECT_TRUE(probe("n2"));
}

TEST_F(StoreProbesTest, CheckpointSequencesContinuePastTheHighest) {
  auto first = execution_ledger::next_execution_checkpoint_sequence(c_, "run-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  // Run-1 holds 1, 2 and 5, so the next is 6, where counting rows would give 4. The 9 belongs to
  // run-2 and would lead to 10 if runs were mixed.
  ASSERT_TRUE(
      c_.exec("INSERT INTO execution_checkpoints VALUES ('a','run-1',1),('b','run-1',2),"
              "('c','run-1',5),('d','run-2',9)"));
  EXPECT_EQ(execution_ledger::next_execution_checkpoint_sequence(c_, "run-1").value_or(0), 6);
  // Without the table the read must fail with its prefixed message instead of passing for an empty
  // run, which starts at 1.
  ASSERT_TRUE(c_.exec("DROP TABLE execution_checkpoints"));
  auto broken = execution_ledger::next_execution_checkpoint_sequence(c_, "run-1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("read execution checkpoint sequence: "))
      << broken.error().text();
}

}  // namespace
}  // namespace nuvra::domain::workflow
