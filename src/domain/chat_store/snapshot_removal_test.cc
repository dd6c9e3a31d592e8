// Purged sessions leave every stored snapshot document: only the documents that lost a state
// are rewritten, and one unreadable document fails the whole removal.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/snapshot_store.h"

namespace nuvra::domain::chat_store {
namespace {

class SnapshotRemovalTest : public ChatStoreTest {
 protected:
  void put(std::string_view id, std::string_view json) {
    ASSERT_TRUE(c_.exec(fmt::format(
        "INSERT INTO chat_v2_snapshots (snapshot_id, active_session_id, next_id, snapshot_json, "
        "created_at, updated_at) VALUES ('{}', 's1', 7, '{}', 't0', 't0')",
        id, json)));
  }
  std::string document(std::string_view id) {
    return scalar(
        fmt::format("SELECT snapshot_json FROM chat_v2_snapshots WHERE snapshot_id = '{}'", id));
  }
};

TEST_F(SnapshotRemovalTest, OnlyChangedDocumentsAreRewritten) {
  const std::string twice =
      R"({"activeSessionId":"s1","sessions":[{"session":{"id":"s1"}},{"session":{"id":"s2"}},{"session":{"id":"s1"}}]})";
  const std::string untouched[] = {
      R"({"sessions":[{"session":{"id":"s2"}}], "spacing" : 1})",
      R"({"sessions":{"s1":{}}})",
      R"({"sessions":[{"session":{"id":7}},{"session":{}}]})",
  };
  put("a", twice);
  for (std::size_t i = 0; i < std::size(untouched); ++i) put(fmt::format("u{}", i), untouched[i]);

  ASSERT_TRUE(remove_sessions_from_chat_v2_snapshots(c_, {}));
  EXPECT_EQ(document("a"), twice);

  auto removed = remove_sessions_from_chat_v2_snapshots(c_, {"s1", "7"});
  ASSERT_TRUE(removed) << removed.error().text();
  const boost::json::value after = boost::json::parse(document("a"));
  EXPECT_EQ(after.at("activeSessionId"), "s1");  // kept as it was
  EXPECT_EQ(after.at("sessions"), boost::json::parse(R"([{"session":{"id":"s2"}}])"));
  for (std::size_t i = 0; i < std::size(untouched); ++i) {
    EXPECT_EQ(document(fmt::format("u{}", i)), untouched[i]);  // not even re-serialised
  }
  EXPECT_EQ(
      scalar("SELECT updated_at || '/' || next_id FROM chat_v2_snapshots WHERE snapshot_id = 'a'"),
      "t0/7");
}

TEST(SnapshotSessionRemoval, TrimmedTextIdsInTheSetLeaveAndTheRestKeepTheirOrder) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {R"([{"session":{"id":" s1 "}},{"session":{"id":1}},{"other":true},{"session":{"id":"s2"}}])",
       R"([{"session":{"id":1}},{"other":true},{"session":{"id":"s2"}}])"},
      {R"([{"session":{"id":"s2"}},{"session":{"id":"\ts1\n"}},{"session":{"id":"s1"}}])",
       R"([{"session":{"id":"s2"}}])"},
      {R"([{"session":{"id":"s 1"}},{"session":"s1"},7,{"session":{"id":["s1"]}}])",
       R"([{"session":{"id":"s 1"}},{"session":"s1"},7,{"session":{"id":["s1"]}}])"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    boost::json::array sessions = boost::json::parse(c.before).as_array();
    remove_snapshot_sessions(sessions, {"s1"});
    EXPECT_EQ(sessions, boost::json::parse(c.after)) << c.before;
  }
}

TEST_F(SnapshotRemovalTest, AnUnreadableDocumentFailsTheRemoval) {
  put("a", R"({"sessions":[]})");
  put("b", "{not json");
  auto removed = remove_sessions_from_chat_v2_snapshots(c_, {"unrelated"});
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().text().starts_with("解析 chat_v2 snapshot 失败: "))
      << removed.error().text();
}

}  // namespace
}  // namespace nuvra::domain::chat_store
