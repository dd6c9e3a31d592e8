// Purged sessions leave every stored snapshot document: only the documents that lost a state
// are rewritten, and one unreadable document fails the whole removal.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/snapshot_store.h"

namespace nuvra::domain::chat_store {
namespace {

// Checks the removal of sessions at three levels: a bare array of states, the stored documents,
// and documents together with their detail rows. The fixture writes rows with plain SQL and reads
// the stored text back, so a test can tell an untouched document from one rewritten with the same
// meaning. The derived fixture adds detail rows and lists the keys that remain. The helpers paste
// their arguments into quoted SQL, so ids and JSON passed to them must not contain a single quote.
class SnapshotRemovalTest : public ChatStoreTest {
 protected:
  // The active session, next id and times are the same for each row, so a test can see whether a
  // removal changed them.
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
  // The session s1 stands both first and last, so stopping at the first match would leave one
  // behind. It is also the active session, which shows that activeSessionId survives the removal.
  const std::string twice =
      R"({"activeSessionId":"s1","sessions":[{"session":{"id":"s1"}},{"session":{"id":"s2"}},{"session":{"id":"s1"}}]})";
  // Documents that must keep their exact text: one without s1 and with uneven spacing that
  // rewriting would lose, one whose sessions are an object, and one with a numeric id and a
  // missing id. The removal set below holds the text "7", which must not match the number 7.
  const std::string untouched[] = {
      R"({"sessions":[{"session":{"id":"s2"}}], "spacing" : 1})",
      R"({"sessions":{"s1":{}}})",
      R"({"sessions":[{"session":{"id":7}},{"session":{}}]})",
  };
  put("a", twice);
  for (std::size_t i = 0; i < std::size(untouched); ++i) put(fmt::format("u{}", i), untouched[i]);

  // An empty set of ids succeeds and changes nothing.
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
  // Joins both columns into one value, so a change to either the time or the next id fails the
  // comparison.
  EXPECT_EQ(
      scalar("SELECT updated_at || '/' || next_id FROM chat_v2_snapshots WHERE snapshot_id = 'a'"),
      "t0/7");
}

// Ids are compared after trimming their outer white space: " s1 " and "\ts1\n" match s1, while "s
// 1" does not. Entries without a text id stay, including a session that is itself the string "s1",
// the bare number 7 and an id wrapped in an array.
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

// The id given matches no session, yet the call fails: document b has to be parsed before it can
// be known to hold no match.
TEST_F(SnapshotRemovalTest, AnUnreadableDocumentFailsTheRemoval) {
  put("a", R"({"sessions":[]})");
  put("b", "{not json");
  auto removed = remove_sessions_from_chat_v2_snapshots(c_, {"unrelated"});
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().text().starts_with("解析 chat_v2 snapshot 失败: "))
      << removed.error().text();
}

// Detail rows go for the "default" snapshot only, every document loses the sessions, and a
// failing document rewrite leaves both tables as they were.
class SnapshotSessionRemovalTest : public SnapshotRemovalTest {
 protected:
  // The blob x'00' is filler, since these tests compare only the keys of the rows.
  void detail(std::string_view snapshot, std::string_view session) {
    ASSERT_TRUE(c_.exec(fmt::format(
        "INSERT INTO chat_v2_session_details (snapshot_id, session_id, detail_json_gzip, "
        "uncompressed_bytes, compressed_bytes, created_at, updated_at) VALUES ('{}', '{}', "
        "x'00', 1, 1, 't0', 't0')",
        snapshot, session)));
  }
  // The inner ORDER BY gives group_concat its rows sorted by snapshot and session, so the result
  // can be compared as one string.
  std::string details() {
    return scalar(
        "SELECT group_concat(snapshot_id || '/' || session_id, ',') FROM (SELECT * FROM "
        "chat_v2_session_details ORDER BY snapshot_id, session_id)");
  }
};

TEST_F(SnapshotSessionRemovalTest, DetailsOfTheDefaultSnapshotAndEveryDocument) {
  put("default", R"({"sessions":[{"session":{"id":"a"}},{"session":{"id":"b"}}]})");
  put("other", R"({"sessions":[{"session":{"id":"a"}},{"session":{"id":"c"}}]})");
  for (const char* snapshot : {"default", "other"}) {
    for (const char* session : {"a", "b", "c"}) detail(snapshot, session);
  }
  // Six detail rows exist. Removing a and c from the default snapshot leaves four, and neither the
  // repeated "a" nor the unknown id raises the count of 2.
  auto removed = remove_chat_v2_snapshot_sessions(c_, {"a", "a", "c", "unknown"});
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, 2);  // default/a once, default/c
  EXPECT_EQ(details(), "default/b,other/a,other/b,other/c");
  EXPECT_EQ(boost::json::parse(document("default")).at("sessions"),
            boost::json::parse(R"([{"session":{"id":"b"}}])"));
  // This document loses both its sessions although its three detail rows stay.
  EXPECT_EQ(boost::json::parse(document("other")).at("sessions"), boost::json::array{});

  // An id found nowhere is a success with a count of 0, not an error.
  auto nothing = remove_chat_v2_snapshot_sessions(c_, {"unknown"});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0);
}

TEST_F(SnapshotSessionRemovalTest, AFailedDocumentRewriteKeepsTheDetailRows) {
  put("default", R"({"sessions":[{"session":{"id":"a"}}]})");
  detail("default", "a");
  // The trigger aborts any update of a snapshot row, so the document rewrite fails. The detail row
  // must then still be there, whichever of the two steps runs first.
  ASSERT_TRUE(
      c_.exec("CREATE TEMP TRIGGER refuse_rewrite BEFORE UPDATE ON main.chat_v2_snapshots "
              "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  auto removed = remove_chat_v2_snapshot_sessions(c_, {"a"});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "写入 chat_v2 snapshot 失败: disk full");
  EXPECT_EQ(details(), "default/a");
  EXPECT_EQ(document("default"), R"({"sessions":[{"session":{"id":"a"}}]})");
  // The writer lock was given back: the next removal goes through.
  ASSERT_TRUE(c_.exec("DROP TRIGGER refuse_rewrite"));
  // The count of 1 shows that the detail row was still there to be removed.
  auto again = remove_chat_v2_snapshot_sessions(c_, {"a"});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, 1);
}

}  // namespace
}  // namespace nuvra::domain::chat_store
