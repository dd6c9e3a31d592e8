// Restore descriptors: turn id matching, state mapping from the ledger, the latest 500 events,
// resolved permissions and the pending approvals of the answer.
#include "domain/chat_store/restore_descriptor.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/run_events.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;

// Seeds runs and events through the chat store fixture, then reads them back as restore
// descriptors and as the answer built from one. The single test runs in order on one database: two
// runs share a turn id, the first one's ledger state is then rewritten several times, and the
// second one gets 700 events. Later expectations rest on the rows the earlier steps left behind.
class RestoreDescriptorTest : public ChatStoreTest {
 protected:
  void events(std::string run, std::vector<bj::value> list) {
    ASSERT_TRUE(append_canonical_chat_events(c_, run, list, {}));
  }
};

TEST_F(RestoreDescriptorTest, TurnIdsStatesEventsAndApprovals) {
  thread("t1");
  ASSERT_TRUE(
      start("r1", "t1", "in_progress", bj::object{{"nuvra", bj::object{{"turnId", "turn-1"}}}}));
  ASSERT_TRUE(
      c_.exec("UPDATE execution_runs SET started_at = '2026-11-01T10:00:00.000Z' WHERE "
              "owner_id = 'r1'"));
  // Both runs carry turn-1, so the later start has to decide. The two start times are written
  // differently, one ending in Z and one in +00:00, and r2 at 11:00 wins over r1 at 10:00.
  ASSERT_TRUE(
      start("r2", "t1", "in_progress", bj::object{{"nuvra", bj::object{{"turnId", "turn-1"}}}}));
  ASSERT_TRUE(
      c_.exec("UPDATE execution_runs SET started_at = '2026-11-01T11:00:00+00:00' WHERE "
              "owner_id = 'r2'"));
  // The padded thread id must still match t1.
  auto by_turn = read_chat_run_restore_descriptor(c_, " t1 ", "turn-1");
  ASSERT_TRUE(by_turn && *by_turn) << (by_turn ? "none" : by_turn.error().text());
  EXPECT_EQ((*by_turn)->run.run_id, "r2");
  EXPECT_EQ((*by_turn)->run.state, "in_progress");
  EXPECT_EQ((*by_turn)->execution_state, "running");
  // A run id names its run directly, which is how r1 stays reachable although turn-1 now leads to
  // r2.
  EXPECT_EQ((*read_chat_run_restore_descriptor(c_, "t1", "r1"))->run.run_id, "r1");
  EXPECT_FALSE(*read_chat_run_restore_descriptor(c_, "t1", "nothing"));
  EXPECT_FALSE(*read_chat_run_restore_descriptor(c_, "other", "r1"));
  EXPECT_EQ(read_chat_run_restore_descriptor(c_, "  ", "r1").error().text(),
            "chat restore threadId cannot be empty");
  EXPECT_EQ(read_chat_run_restore_descriptor(c_, "t1", "").error().text(),
            "chat restore turnId cannot be empty");

  // Each pair holds a ledger state and the chat state it must read as. For example, expired
  // becomes error in the run, while execution_state keeps the ledger's own word.
  for (auto [state, chat] : {std::pair{"waiting_approval", "in_progress"},
                             std::pair{"expired", "error"}, std::pair{"queued", "queued"}}) {
    ASSERT_TRUE(c_.exec(
        fmt::format("UPDATE execution_runs SET state = '{}' WHERE owner_id = 'r1'", state)));
    auto d = read_chat_run_restore_descriptor(c_, "t1", "r1");
    EXPECT_EQ((*d)->run.state, chat) << state;
    EXPECT_EQ((*d)->execution_state, state);
  }

  std::vector<bj::value> list;
  // These 696 deltas and the four permission events below make 700, so the latest 500 are
  // sequences 201 to 700.
  for (int i = 0; i < 696; ++i) list.push_back(bj::object{{"type", "message.delta"}, {"i", i}});
  list.push_back(bj::object{{"type", "permission.requested"},
                            {"permission", bj::object{{"permissionId", "p1"}}}});
  list.push_back(bj::object{{"type", "permission.requested"}, {"permissionId", "p2"}});
  list.push_back(bj::object{{"type", "permission.resolved"},
                            {"permission", bj::object{{"permissionId", "p1"}}}});
  // A second resolution of p1, in the flat payload form, checks that the resolved ids stay
  // distinct.
  list.push_back(bj::object{{"type", "permission.resolved"}, {"permissionId", "p1"}});
  events("r2", list);
  auto d = read_chat_run_restore_descriptor(c_, "t1", "r2");
  ASSERT_EQ((*d)->events.size(), 500u);
  EXPECT_EQ((*d)->events.front().sequence, 201);
  EXPECT_EQ((*d)->events.back().sequence, 700);
  EXPECT_EQ((*d)->resolved_permission_ids, std::vector<std::string>{"p1"});
  // The descriptor is moved into the answer, so d must not be read after this line.
  const ChatRunRestoreAnswer answer = restore_answer(std::move(**d));
  ASSERT_EQ(answer.pending_approvals.size(), 1u);
  // Both p1 and p2 were requested, but p1 is resolved, which leaves p2 pending.
  EXPECT_EQ(answer.pending_approvals[0].payload_json.at("permissionId"), "p2");
  std::vector<std::string> keys;
  const bj::value json = to_json_value(answer);
  for (const auto& member : json.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"run", "executionState", "events", "pendingApprovals"}));
}

}  // namespace
}  // namespace nuvra::domain::chat_store
