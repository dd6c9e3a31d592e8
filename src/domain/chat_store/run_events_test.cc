// The run event journal: one "turn.completed" per run, whole batches, singletons and order.
#include "domain/chat_store/run_events.h"

#include <gtest/gtest.h>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "utils/json_reader.h"

namespace nuvra::domain::chat_store {
namespace {

// Checks the journal against a real run in one continuous scenario, where later expectations count
// on the rows that earlier calls left behind. Inserting or moving an append changes the sequence
// numbers expected further down.
class RunEventsTest : public ChatStoreTest {
 protected:
  static boost::json::value ev(std::string type) { return boost::json::object{{"type", type}}; }
};

TEST_F(RunEventsTest, OneTurnCompletedPerRunAndBatchesWholeOrNotAtAll) {
  thread("s1", project_id_);
  ASSERT_TRUE(start("r1", "s1"));
  // A blank run id succeeds with nothing stored, even though no such run exists.
  EXPECT_TRUE(append_canonical_chat_events(c_, " ", {ev("x")}, {})->empty());
  auto first = append_canonical_chat_events(
      c_, "r1", {ev("turn.started"), ev("turn.completed"), ev("turn.completed")}, {});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->at(1).sequence, 2);
  EXPECT_TRUE(append_canonical_chat_events(c_, "r1", {ev("turn.completed")}, {})->empty());
  // The valid event stands first on purpose: it is inserted before the second one fails, so a
  // count still at 2 shows that the insert was undone.
  auto bad =
      append_canonical_chat_events(c_, "r1", {ev("usage.updated"), boost::json::object()}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "canonical chat event 缺少 type");
  EXPECT_EQ(scalar("SELECT count(*) FROM chat_run_events"), "2");
  EXPECT_EQ(append_canonical_chat_events(c_, "ghost", {ev("x")}, {}).error().text(),
            "chat_runs 不存在: ghost");
  auto once = append_canonical_chat_events(c_, "r1", {ev("plan.updated"), ev("plan.updated")},
                                           {"plan.updated"});
  EXPECT_EQ(once->size(), 1u);  // the guard sees the rows stored earlier in the batch
  EXPECT_TRUE(
      append_canonical_chat_events(c_, "r1", {ev("plan.updated")}, {"plan.updated"})->empty());
  // Three rows exist by now, so a limit of 0 returns the newest, sequence 3.
  auto recent = list_recent_chat_run_events(c_, "r1", 0);
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ(recent->at(0).sequence, 3);
  EXPECT_EQ(list_recent_chat_run_events(c_, "r1", 500)->front().sequence, 1);
}

}  // namespace
}  // namespace nuvra::domain::chat_store
