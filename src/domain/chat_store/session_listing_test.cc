// The chat view's session reads: newest messages oldest first, statuses from the execution
// ledger, what is left out for the view, and a run's events in order.
#include "domain/chat_store/session_listing.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/run_events.h"
#include "domain/chat_store/storage_boundary.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;

// Messages are written through the regular store call and read back through the listing, so the
// expectations cover the SQL, the row reading and the order together.
class SessionListingTest : public ChatStoreTest {
 protected:
  // Stores one message with valid defaults, so a test names just what it is about. A fatal
  // assertion here leaves this helper but not the calling test, which runs on with the failure
  // recorded.
  void say(std::string id, std::string thread_id, std::string role,
           std::optional<std::string> run = std::nullopt, std::string status = "complete") {
    AppendChatMessageInput in;
    in.message_id = std::move(id);
    in.thread_id = std::move(thread_id);
    in.run_id = std::move(run);
    in.role = std::move(role);
    in.source = "chat_v2";
    in.status = std::move(status);
    in.message_schema_version = 1;
    in.protocol_version = 1;
    // The text is the message's own id, read from `in` because the parameter was moved from above.
    in.parts_json = bj::array{bj::object{{"type", "text"}, {"text", in.message_id}}};
    in.metadata_json = bj::object();
    auto stored = store_chat_message(c_, in);
    ASSERT_TRUE(stored) << stored.error().text();
  }

  // Joins id and status as "m4:complete", so a single comparison checks selection, order and
  // status. EXPECT is used because gtest's fatal assertions need a function returning void; after
  // a failed listing value_or supplies an empty list.
  std::vector<std::string> ids(std::string_view key, std::uint32_t limit) {
    auto listed = list_chat_messages_by_session_key(c_, key, limit);
    EXPECT_TRUE(listed) << listed.error().text();
    std::vector<std::string> out;
    for (const auto& m : listed.value_or(std::vector<ChatMessageRecord>{})) {
      out.push_back(m.message_id + ":" + m.status);
    }
    return out;
  }
};

TEST_F(SessionListingTest, NewestMessagesComeOldestFirstWithTheLedgersStatus) {
  thread("t1");
  // Odd numbers are user messages and even ones assistant messages, so the two newest are an
  // answer, m4, followed by a question, m5.
  for (int i = 1; i <= 5; ++i) say("m" + std::to_string(i), "t1", i % 2 ? "user" : "assistant");
  EXPECT_EQ(ids("t1", 2), (std::vector<std::string>{"m4:complete", "m5:complete"}));
  // A limit of 0 counts as 1 and gives the newest message, not the oldest.
  EXPECT_EQ(ids("t1", 0), (std::vector<std::string>{"m5:complete"}));
  EXPECT_EQ(ids("t1", 400).size(), 5u);
  EXPECT_TRUE(ids("unknown", 80).empty());

  // A run that failed shows its answer as an error, whatever the row says; a live run leaves
  // the stored status, and a message without a run keeps its own.
  ASSERT_TRUE(start("r-failed", "t1"));
  // The answer is stored as "streaming" while its run is still open, and the run is finished
  // afterwards, so the expected "error" differs from the status given here.
  say("a-failed", "t1", "assistant", "r-failed", "streaming");
  ASSERT_TRUE(finish("r-failed", "error", "boom"));
  ASSERT_TRUE(start("r-live", "t1"));
  say("a-live", "t1", "assistant", "r-live", "streaming");
  say("note", "t1", "user", std::nullopt, "pending");
  // Three is exactly the number of messages added since the first block, so m1 to m5 fall outside
  // the limit. The three cases are a finished run, an open run and no run at all.
  EXPECT_EQ(ids("t1", 3),
            (std::vector<std::string>{"a-failed:error", "a-live:streaming", "note:pending"}));
}

TEST_F(SessionListingTest, ArchivedThreadsAndViewOnlyBulkAreLeftOut) {
  thread("t2");
  say("kept", "t2", "user");
  bj::array attachments;
  // Thirteen is one more than the number stripped, so index 11 is the last attachment to lose its
  // preview and index 12 the first to keep it.
  for (int i = 0; i < 13; ++i) {
    attachments.push_back(
        bj::object{{"name", std::to_string(i)}, {"preview", "p"}, {"textContent", "t"}});
  }
  // Each part to be removed sits beside one that must stay: "keep" at the root, "run" in "nuvra"
  // and "other" in "projection". "nativeCli" has no such neighbour, which shows what becomes of a
  // part left with nothing.
  const std::string metadata =
      R"({"attachments":[1],"keep":1,"nuvra":{"attachments":[2],"projection":{"events":[3],)"
      R"("other":4},"nativeCli":{"events":[5]},"run":"r"}})";
  // The JSON is pasted between single quotes in the SQL, which works because neither text contains
  // a single quote.
  ASSERT_TRUE(c_.exec(fmt::format(
      "UPDATE chat_messages SET attachments_json = '{}', metadata_json = '{}' WHERE message_id = "
      "'kept'",
      json::write(bj::value(attachments)), metadata)));
  auto listed = list_chat_messages_by_session_key(c_, "t2", 80);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  const bj::array& seen = listed->front().attachments_json->as_array();
  EXPECT_EQ(seen.at(0), json::parse(R"({"name":"0"})").value());
  EXPECT_EQ(seen.at(11), json::parse(R"({"name":"11"})").value());
  EXPECT_EQ(seen.at(12), json::parse(R"({"name":"12","preview":"p","textContent":"t"})").value());
  // "nativeCli" is expected as an empty object: its events are removed, but the part itself stays.
  EXPECT_EQ(listed->front().metadata_json,
            json::parse(R"({"keep":1,"nuvra":{"projection":{"other":4},"nativeCli":{},"run":"r"}})")
                .value());

  // Archiving leaves the message rows in place, so the empty result comes from the thread's status
  // alone.
  ASSERT_TRUE(c_.exec("UPDATE chat_threads SET status = 'archived' WHERE thread_id = 't2'"));
  EXPECT_TRUE(ids("t2", 80).empty());
}

TEST_F(SessionListingTest, RunEventsComeFirstInSequenceOrder) {
  thread("t3");
  ASSERT_TRUE(start("r3", "t3"));
  std::vector<bj::value> events;
  for (int i = 0; i < 5; ++i) {
    events.push_back(bj::object{{"type", "message.delta"}, {"delta", std::to_string(i)}});
  }
  // The five events are appended in one call without sequence numbers of their own; the checks
  // below expect numbering to start at 1.
  ASSERT_TRUE(append_canonical_chat_events(c_, "r3", events, {}));
  // The blanks around the id must be trimmed before it is bound, or the query would match no run.
  // The limit of 2 must pick the start of the sequence, so 1 and 2 are expected, not 4 and 5.
  auto first = list_chat_run_events_for_run(c_, " r3 ", 2);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->at(0).sequence, 1);
  EXPECT_EQ(first->at(1).sequence, 2);
  auto one = list_chat_run_events_for_run(c_, "r3", 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // An unknown run is a success with no events, not an error.
  auto none = list_chat_run_events_for_run(c_, "unknown", 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SessionListingTest, RecoveredMessageMetadata) {
  // With both fields unset, the source must fall back to "gateway" and "openclaw_gateway".
  ChatThreadRecord bare;  // no runtime family or backend
  const bj::value from_text =
      recovered_message_metadata(bj::value("not an object"), bare, "agent:main:s1", "entry-7",
                                 {std::nullopt, std::nullopt, std::nullopt});
  const bj::object& root = from_text.as_object();
  // The text passed in is discarded, so the root holds exactly the two members the function
  // creates, "nuvra" and "openclaw".
  EXPECT_EQ(root.size(), 2u);
  EXPECT_EQ(root.at("nuvra").at("threadId"), "agent:main:s1");
  EXPECT_EQ(root.at("nuvra").at("source"), (bj::object{{"sourceId", "openclaw_gateway"},
                                                       {"runtimeFamily", "gateway"},
                                                       {"runtimeBackend", "openclaw_gateway"},
                                                       {"sourceSessionKey", "agent:main:s1"},
                                                       {"sourceMessageId", "entry-7"}}));
  EXPECT_EQ(root.at("nuvra").at("diagnostics"),
            (bj::object{{"schemaVersion", 1}, {"protocolVersion", 1}}));
  const bj::value& recovery = root.at("nuvra").at("recovery");
  EXPECT_EQ(recovery.at("recoveredFrom"), "openclaw_jsonl");
  // The member must exist and be null: at() throws for a missing key, so leaving it out would fail
  // as well.
  EXPECT_EQ(recovery.at("sessionFile"), nullptr);
  EXPECT_EQ(recovery.at("parentUserCreatedAt"), nullptr);
  // The time is taken during the call and differs from run to run, so the check is that it parses,
  // not what it is.
  EXPECT_TRUE(parse_rfc3339(std::string(recovery.at("recoveredAt").as_string())));
  EXPECT_EQ(root.at("openclaw").at("usage"), nullptr);

  ChatThreadRecord thread;
  thread.runtime_family = "nuvra";
  thread.runtime_backend = "local";
  // The input covers three cases: an unrelated root member that must stay, a "nuvra" object whose
  // "threadId" is overwritten while "turnId" is kept, and an "openclaw" string that has to give
  // way to an object.
  const bj::value kept = recovered_message_metadata(
      bj::object{{"keep", 1},
                 {"nuvra", bj::object{{"turnId", "turn-1"}, {"threadId", "old"}}},
                 {"openclaw", "a string"}},
      thread, "k", "e1",
      {std::string("/s/sessions/a.jsonl"), std::string("2026-12-01T10:00:00+00:00"),
       bj::value(bj::object{{"input", 3}})});
  EXPECT_EQ(kept.at("keep"), 1);
  EXPECT_EQ(kept.at("nuvra").at("turnId"), "turn-1");
  EXPECT_EQ(kept.at("nuvra").at("threadId"), "k");
  EXPECT_EQ(kept.at("nuvra").at("source").at("runtimeFamily"), "nuvra");
  EXPECT_EQ(kept.at("nuvra").at("recovery").at("sessionFile"), "/s/sessions/a.jsonl");
  // The whole object is compared, which also shows that nothing of the former string is left.
  EXPECT_EQ(kept.at("openclaw"), (bj::object{{"usage", bj::object{{"input", 3}}}}));
}

}  // namespace
}  // namespace nuvra::domain::chat_store

namespace nuvra::domain::chat_store {
namespace {

// Threads are created through the shared fixture and then adjusted with direct SQL, so a test can
// fix the exact status, pin and times that the listing sorts by.
class ThreadListingTest : public ChatStoreTest {
 protected:
  // The assignments are pasted into the statement as SQL, so the caller supplies the quotes around
  // text values.
  void set(std::string_view id, std::string_view assignments) {
    ASSERT_TRUE(
        c_.exec(fmt::format("UPDATE chat_threads SET {} WHERE thread_id = '{}'", assignments, id)));
  }
  std::vector<std::string> listed(std::uint32_t limit) {
    auto threads = query_chat_threads(c_, limit);
    EXPECT_TRUE(threads) << threads.error().text();
    std::vector<std::string> out;
    for (const auto& t : threads.value_or(std::vector<ChatThreadRecord>{}))
      out.push_back(t.thread_id);
    return out;
  }
};

TEST_F(ThreadListingTest, PinnedFirstThenNewestActivityAndHiddenThreadsLeftOut) {
  // The threads have to exist before the updates below, since an UPDATE that matches no row
  // succeeds without changing anything.
  for (std::string id : {"old-pinned", "new", "quiet", "archived", "deleted", "offset"}) thread(id);
  set("old-pinned", "pinned = 1, last_message_at = '2026-01-01T00:00:00.000Z'");
  set("new", "last_message_at = '2026-03-01T00:00:00.000Z'");
  // No message yet: its last update counts.
  set("quiet", "last_message_at = NULL, updated_at = '2026-02-01T00:00:00.000Z'");
  // Another offset, compared as a date-time, not as text.
  set("offset", "last_message_at = '2026-03-01T08:00:00+09:00'");
  set("archived", "status = 'archived', last_message_at = '2027-01-01T00:00:00.000Z'");
  set("deleted", "status = 'deleted', last_message_at = '2027-01-01T00:00:00.000Z'");
  // "old-pinned" leads despite having the oldest message. "offset" is 2026-02-28T23:00Z, an hour
  // before "new", so it comes second among the unpinned; compared as text, its "T08" would put it
  // ahead of "new". The two hidden threads carry the latest times and would lead the unpinned ones
  // if their status were ignored.
  EXPECT_EQ(listed(80), (std::vector<std::string>{"old-pinned", "new", "offset", "quiet"}));
  EXPECT_EQ(listed(0), (std::vector<std::string>{"old-pinned"}));
  // The pinned thread uses one of the two places, which leaves room for just one other.
  EXPECT_EQ(listed(2), (std::vector<std::string>{"old-pinned", "new"}));
}

}  // namespace
}  // namespace nuvra::domain::chat_store
