// Conversation pages and live runs read from chat tables in the test's folder.
#include "domain/nuvra_link/phone_thread.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/nuvra_link/phone_home.h"
#include "testing/test_environment.h"

namespace nuvra::domain::nuvra_link {
namespace {

namespace bj = boost::json;

// 2026-01-01T00:00:00Z
constexpr std::int64_t kPhoneNow = 1767225600000;
// The part between the first two colons, ada, is the assistant. Every row the fixture inserts
// belongs to this thread, so the tests never see two conversations side by side.
const std::string kThread = "personal-agent:ada:s1";

// Each test gets its own folder and database file. The helpers write rows through short-lived
// connections, and the readers under test open the same file through open_, so a row must be
// committed before a read can find it.
class PhoneThreadTest : public ::testing::Test {
 protected:
  // EXPECT is used here because the ASSERT macros return from the function, which a constructor
  // does not allow.
  PhoneThreadTest() {
    auto c = open();
    EXPECT_TRUE(c.has_value());
    // Times are stored as text, so the tests keep one fixed-width UTC form for created_at.
    // chat_runs and chat_v2_stream_events have no key, so repeated inserts add rows, while a
    // repeated message_id fails the insert.
    EXPECT_TRUE(c->exec("CREATE TABLE chat_messages (message_id TEXT PRIMARY KEY, thread_id TEXT, "
                        "role TEXT, parts_json TEXT, created_at TEXT, updated_at TEXT);"
                        "CREATE TABLE chat_runs (run_id TEXT, thread_id TEXT, state TEXT, "
                        "started_at TEXT, finished_at TEXT);"
                        "CREATE TABLE chat_v2_stream_events (session_id TEXT, turn_id TEXT, "
                        "sequence INTEGER, event_type TEXT, payload_json TEXT)")
                    .has_value());
    // The lambda keeps a pointer to the fixture, so open_ must not be used after the test object
    // is gone.
    open_ = [this] { return open(); };
  }
  Result<storage::Connection> open() const {
    return storage::Connection::open(dir_.path() / "app.db");
  }
  // ?5 is bound once but fills both created_at and updated_at, so the greatest updated_at in the
  // version string equals the latest created time passed here.
  void message(const std::string& id, const std::string& role, const std::string& parts,
               const std::string& created = "2025-12-31T10:00:00Z") {
    auto c = open();
    auto s = c->prepare("INSERT INTO chat_messages VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->bind_text(1, id) && s->bind_text(2, kThread) && s->bind_text(3, role) &&
                s->bind_text(4, parts) && s->bind_text(5, created));
    ASSERT_TRUE(s->run().has_value());
  }
  void text_message(const std::string& id, const std::string& role, const std::string& text,
                    const std::string& created = "2025-12-31T10:00:00Z") {
    message(id, role, bj::serialize(bj::array{bj::object{{"type", "text"}, {"text", text}}}),
            created);
  }
  // The run starts one hour before kPhoneNow: 1767225600000 - 3600000 = 1767222000000, the
  // startedAt expected below. An empty `finished` is stored as NULL, not as empty text.
  void run(const std::string& state, const std::string& finished) {
    auto c = open();
    auto s = c->prepare("INSERT INTO chat_runs VALUES ('r1', ?1, ?2, '2025-12-31T23:00:00Z', ?3)");
    ASSERT_TRUE(s && s->bind_text(1, kThread) && s->bind_text(2, state));
    if (finished.empty()) {
      ASSERT_TRUE(s->bind_null(3));
    } else {
      ASSERT_TRUE(s->bind_text(3, finished));
    }
    ASSERT_TRUE(s->run().has_value());
  }
  // The turn id r1 matches the run id that run() inserts, which is what ties these events to that
  // run.
  void event(int seq, const std::string& type, const std::string& payload) {
    auto c = open();
    auto s = c->prepare("INSERT INTO chat_v2_stream_events VALUES (?1, 'r1', ?2, ?3, ?4)");
    ASSERT_TRUE(s && s->bind_text(1, kThread) && s->bind_int64(2, seq) && s->bind_text(3, type) &&
                s->bind_text(4, payload));
    ASSERT_TRUE(s->run().has_value());
  }
  // A failed read is reported here and yields a JSON null, so the caller's at() then throws and
  // ends the test instead of comparing made-up data.
  bj::value snapshot(std::optional<std::string> before = std::nullopt,
                     std::optional<std::uint32_t> limit = std::nullopt) {
    auto snap = read_link_thread_snapshot(open_, kThread, before, limit, kPhoneNow);
    EXPECT_TRUE(snap.has_value()) << (snap ? "" : snap.error().text());
    return snap ? *snap : bj::value();
  }
  static std::vector<std::string> ids(const bj::value& snap) {
    std::vector<std::string> out;
    for (const auto& m : snap.at("messages").as_array()) {
      out.emplace_back(m.at("id").as_string());
    }
    return out;
  }

  nuvra::testing::TempDir dir_;
  OpenDatabase open_;
};

// With no rows, messages is an empty array and run is an explicit null. The comparison is on text,
// so key order counts too.
TEST_F(PhoneThreadTest, EmptyConversation) {
  EXPECT_EQ(
      built_order_text(snapshot()),
      R"({"threadId":"personal-agent:ada:s1","messages":[],"hasMoreBefore":false,"run":null})");
  EXPECT_EQ(*link_thread_version(open_, kThread), "0:");
}

// 31 messages one minute apart are one more than the default page of 30, so the newest page runs
// from m01 to m30 and m00 is left for the next read.
TEST_F(PhoneThreadTest, PageSizesAndMoreBefore) {
  for (int i = 0; i < 31; ++i) {
    text_message(fmt::format("m{:02}", i), "user", "hi", fmt::format("2025-12-31T10:{:02}:00Z", i));
  }
  bj::value page = snapshot();
  ASSERT_EQ(page.at("messages").as_array().size(), 30u);
  EXPECT_TRUE(page.at("hasMoreBefore").as_bool());
  EXPECT_EQ(ids(page).front(), "m01");
  EXPECT_EQ(ids(page).back(), "m30");
  // Continues right before the first id, no repeat, no gap.
  bj::value older = snapshot(std::string("m01"));
  EXPECT_EQ(ids(older), std::vector<std::string>{"m00"});
  EXPECT_FALSE(older.at("hasMoreBefore").as_bool());
  // A limit of 0 is raised to 1 rather than giving an empty page or the default size.
  EXPECT_EQ(ids(snapshot(std::nullopt, 0)), std::vector<std::string>{"m30"});
  // A limit above the default is honoured at least as far as 31 messages; asking for more than
  // exist is not an error.
  EXPECT_EQ(snapshot(std::nullopt, 500).at("messages").as_array().size(), 31u);
  // An unknown cursor reads the newest page.
  EXPECT_EQ(ids(snapshot(std::string("nope"), 1)), std::vector<std::string>{"m30"});
  EXPECT_EQ(*link_thread_version(open_, kThread), "31:2025-12-31T10:30:00Z");
}

// A full page alone does not prove that older messages exist. The reader has to tell 30 rows from
// 31, or the phone would offer a page that turns out empty.
TEST_F(PhoneThreadTest, ExactlyThirtyHasNoMore) {
  for (int i = 0; i < 30; ++i) text_message(fmt::format("m{:02}", i), "user", "hi");
  EXPECT_FALSE(snapshot().at("hasMoreBefore").as_bool());
}

// All four rows share one created_at. a1 is inserted first yet comes last, because user sorts
// before assistant; u1 and u2 then keep insertion order. The system row is left out.
TEST_F(PhoneThreadTest, SameTimeUserBeforeAssistantThenRowOrder) {
  text_message("a1", "assistant", "answer");
  text_message("u1", "user", "question");
  text_message("u2", "user", "again");
  text_message("s1", "system", "never shown");
  EXPECT_EQ(ids(snapshot()), (std::vector<std::string>{"u1", "u2", "a1"}));
  // The cursor must use the same three-part order as the page. By insertion order nothing precedes
  // a1, and by time alone the rows tie, so either shortcut would lose u1 and u2.
  EXPECT_EQ(ids(snapshot(std::string("a1"))), (std::vector<std::string>{"u1", "u2"}));
}

// Nine messages are well under the count limit of 30, so size is what ends this page: seven carry
// 41300 bytes of text, and all nine would carry 53100. Each is 5900 bytes, short enough not to be
// cut by itself.
TEST_F(PhoneThreadTest, PageBudgetStopsEarlyButKeepsOneLargeMessage) {
  const std::string big(5900, 'x');
  for (int i = 0; i < 9; ++i) {
    text_message(fmt::format("m{}", i), "user", big, fmt::format("2025-12-31T10:0{}:00Z", i));
  }
  bj::value page = snapshot();
  EXPECT_EQ(page.at("messages").as_array().size(), 7u);
  // Stopping on size must also set the flag, or the two oldest messages could not be reached.
  EXPECT_TRUE(page.at("hasMoreBefore").as_bool());
}

// Of four rows, just a2 is shown. The scheduled-check prompt, the message holding nothing but a
// remember call and the row with unreadable parts all disappear without failing the page.
TEST_F(PhoneThreadTest, MessagesFromParts) {
  message("u1", "user", R"([{"type":"text","text":"Do your scheduled check now."}])",
          "2025-12-31T10:00:00Z");
  message("a1", "assistant", R"([{"type":"dynamic-tool","toolName":"remember"}])",
          "2025-12-31T10:01:00Z");
  // Text parts are trimmed, blank ones dropped and the rest joined by an empty line. A tool part's
  // state gives done or failed, and a missing state means running. An artifact without an id is
  // skipped, a missing title becomes empty, and primaryPreview wins over kind, so f2 is pdf. An
  // ask_member output that is a group_member_reply, here JSON inside a string, becomes a member
  // reply with status done shown as answered; any other output leaves an ordinary step.
  message(
      "a2", "assistant",
      R"([{"type":"text","text":"  one  "},{"type":"text","text":" "},{"type":"text","text":"two"},
              {"type":"dynamic-tool","toolName":"web","state":"output-available"},
              {"type":"dynamic-tool","toolName":"shell","state":"output-error"},
              {"type":"dynamic-tool","toolName":"edit"},
              {"type":"data-nuvra-artifact","data":{"artifactId":"f1","kind":"doc"}},
              {"type":"data-nuvra-artifact","data":{"artifactId":"f2","title":"T","kind":"doc","primaryPreview":"pdf"}},
              {"type":"data-nuvra-artifact","data":{"title":"no id"}},
              {"type":"dynamic-tool","toolName":"ask_member","output":"{\"kind\":\"group_member_reply\",\"roleId\":\"bo\",\"name\":\"Bo\",\"reply\":\"  sure  \",\"status\":\"done\"}"},
              {"type":"dynamic-tool","toolName":"ask_member","output":{"kind":"other"}}])",
      "2025-12-31T10:02:00Z");
  message("a3", "assistant", "not json", "2025-12-31T10:03:00Z");
  // createdAt is 10:02 on the day before kPhoneNow, which is 13 h 58 min earlier: 1767225600000 -
  // 50280000 = 1767175320000.
  EXPECT_EQ(
      built_order_text(snapshot().at("messages")),
      R"([{"id":"a2","role":"assistant","text":"one\n\ntwo","steps":[{"name":"web","status":"done"},)"
      R"({"name":"shell","status":"failed"},{"name":"edit","status":"running"},)"
      R"({"name":"ask_member","status":"running"}],"artifacts":[{"id":"f1","title":"","kind":"doc"},)"
      R"({"id":"f2","title":"T","kind":"pdf"}],"createdAt":1767175320000,"truncated":false,)"
      R"("memberReplies":[{"assistantId":"bo","name":"Bo","status":"answered","text":"sure","truncated":false}]}])");
}

TEST_F(PhoneThreadTest, TextCutOnCharacterBoundary) {
  // Keeping é would take 6001 bytes and keeping half of it would be invalid UTF-8, so the cut
  // falls back to 5999.
  text_message("u1", "user", std::string(5999, 'a') + "é" + "z");  // é spans bytes 5999-6000
  const bj::value m = snapshot().at("messages").at(0);
  EXPECT_EQ(m.at("text").as_string().size(), 5999u);
  EXPECT_TRUE(m.at("truncated").as_bool());
}

TEST(PhoneThreadReads, IdsTimesAndCuts) {
  struct Case {
    std::string_view id;
    std::optional<std::string> role;
  };
  // The last id is longer than the prefix "personal-agent:", so it is turned down for its content
  // and not for its length. "personal-agent::x" has text after the role, but the role itself is
  // empty.
  for (const Case& c : std::vector<Case>{{"personal-agent:ada:s1", "ada"},
                                         {"personal-agent:ada", "ada"},
                                         {"personal-agent:", std::nullopt},
                                         {"personal-agent::x", std::nullopt},
                                         {"company:ada:s1xx", std::nullopt}}) {
    EXPECT_EQ(personal_agent_id_from_thread(c.id), c.role) << c.id;
  }
  EXPECT_EQ(rfc3339_to_epoch_ms("2026-01-01T00:00:00Z"), kPhoneNow);
  // A space in place of the T is accepted, and the fraction .5 counts as 500 ms.
  EXPECT_EQ(rfc3339_to_epoch_ms("2026-01-01 00:00:00.5Z"), kPhoneNow + 500);
  // One second before the epoch gives 0, the same as unreadable text, so a caller cannot tell the
  // two apart.
  EXPECT_EQ(rfc3339_to_epoch_ms("1969-12-31T23:59:59Z"), 0);
  EXPECT_EQ(rfc3339_to_epoch_ms("yesterday"), 0);
  // A leap second is 59 s and one second of fraction; years past 2262 still read.
  EXPECT_EQ(rfc3339_to_epoch_ms("2016-12-31T23:59:60Z"), 1483228800000);
  // 59 s plus 1.5 s lands half a second into 2017, hence 500 ms more than the case above.
  EXPECT_EQ(rfc3339_to_epoch_ms("2016-12-31T23:59:60.5Z"), 1483228800500);
  // Signed 64-bit nanoseconds since 1970 run out in 2262, so this case fails if the conversion
  // passes through them.
  EXPECT_EQ(rfc3339_to_epoch_ms("2300-01-01T00:00:00Z"), 10413792000000);
  // Text of exactly the maximum length is whole and not marked as cut.
  EXPECT_EQ(cut_at_char_boundary("abc", 3), (std::pair<std::string, bool>{"abc", false}));
  EXPECT_EQ(cut_at_char_boundary("aé", 2), (std::pair<std::string, bool>{"a", true}));
}

// Seen from midnight, the error five minutes old is shown and the one eleven minutes old is not.
// An end time five minutes ahead still counts as recent. An error without an end time has no age
// to judge, and a completed run is not shown however fresh it is.
TEST_F(PhoneThreadTest, EndedRunsShowForTenMinutes) {
  struct Case {
    std::string state, finished;
    std::optional<std::string> shown;
  };
  for (const Case& c : std::vector<Case>{
           {"error", "2025-12-31T23:55:00Z", "failed"},
           {"cancelled", "2026-01-01T00:05:00Z", "stopped"},
           {"error", "2025-12-31T23:49:00Z", std::nullopt},
           {"error", "", std::nullopt},
           {"completed", "2025-12-31T23:59:00Z", std::nullopt},
       }) {
    // Each case needs the table to itself, since a run left from an earlier case could be picked
    // instead.
    ASSERT_TRUE(open()->exec("DELETE FROM chat_runs").has_value());
    run(c.state, c.finished);
    auto live = read_link_thread_run(open_, kThread, kPhoneNow);
    ASSERT_TRUE(live.has_value());
    // No run to show is a successful read holding an empty optional, which is why the outer result
    // is checked first.
    if (!c.shown) {
      EXPECT_FALSE(live->has_value()) << c.state << c.finished;
      continue;
    }
    ASSERT_TRUE(live->has_value()) << c.state << c.finished;
    EXPECT_EQ(built_order_text(**live),
              R"({"state":")" + *c.shown +
                  R"(","startedAt":1767222000000,"text":"","steps":[],"permission":null})");
  }
}

// The ledger is folded in sequence order. Tool calls are matched by toolCallId, so shell may
// finish before web while the steps keep the order in which they started.
TEST_F(PhoneThreadTest, LiveRunFoldsTheStream) {
  run("in_progress", "");
  // Anything before run.started is ignored.
  event(1, "message_delta", R"({"delta":"before start"})");
  event(2, "run.started", "{}");
  event(3, "message_delta", R"({"delta":"dropped"})");
  // A new message discards the unfinished text before it, so "dropped" never reaches the result.
  event(4, "message_started", "{}");
  event(5, "message_delta", R"({"delta":"Hel"})");
  event(6, "message_delta", R"({"delta":"lo"})");
  // Without finalText, the collected deltas become the message: Hel + lo = Hello.
  event(7, "message_completed", "{}");
  event(8, "tool.started", R"({"name":"web","streamFrame":{"payload":{"toolCallId":"c1"}}})");
  event(9, "tool.started",
        R"({"name":"ask_member","streamFrame":{"payload":{"toolCallId":"c2"}}})");
  event(10, "tool.started", R"({"name":"shell","streamFrame":{"payload":{"toolCallId":"c3"}}})");
  // load_tools leaves no step in the result.
  event(11, "tool.started", R"({"name":"load_tools"})");
  // The reply summary moves this call out of the steps and into memberReplies, keeping its waiting
  // status.
  event(
      12, "tool.completed",
      R"({"name":"ask_member","streamFrame":{"payload":{"toolCallId":"c2"}},"resultContract":{"summary":{"kind":"group_member_reply","roleId":"bo","name":"Bo","reply":"ok","status":"waiting"}}})");
  event(13, "tool.completed",
        R"({"name":"shell","failed":true,"streamFrame":{"payload":{"toolCallId":"c3"}}})");
  event(14, "tool.completed", R"({"name":"web","streamFrame":{"payload":{"toolCallId":"c1"}}})");
  // c1 has already completed, so this late failure does not change done to failed.
  event(15, "tool.completed",
        R"({"name":"web","failed":true,"streamFrame":{"payload":{"toolCallId":"c1"}}})");
  // Two requests are open and b is then resolved. a remains, so it is the permission shown and the
  // state is waiting instead of running.
  event(16, "permission.requested", R"({"permissionId":"a","title":"Run","description":"rm"})");
  event(17, "permission.requested", R"({"permissionId":"b"})");
  event(18, "permission.resolved", R"({"permissionId":"b"})");
  // finalText stands in for deltas that never came, and it is trimmed.
  event(19, "message_completed", R"({"finalText":" World "})");
  // Text of a message not yet completed is added after the finished ones.
  event(20, "message_delta", R"({"delta":"tail"})");
  // An event with an unknown type and an unreadable payload is passed over and does not fail the
  // read.
  event(21, "bogus", "not json");
  auto live = read_link_thread_run(open_, kThread, kPhoneNow);
  ASSERT_TRUE(live && live->has_value());
  EXPECT_EQ(
      built_order_text(**live),
      R"({"state":"waiting","startedAt":1767222000000,"text":"Hello\n\nWorld\n\ntail",)"
      R"("steps":[{"name":"web","status":"done"},{"name":"shell","status":"failed"}],)"
      R"("permission":{"id":"a","title":"Run","detail":"rm"},)"
      R"("memberReplies":[{"assistantId":"bo","name":"Bo","status":"waiting","text":"ok","truncated":false}]})");
}

// Live text keeps its end, where new output appears, unlike a finished message, which keeps its
// start. Of 20000 characters the last 12000 stay, with an ellipsis in front to mark the loss.
TEST_F(PhoneThreadTest, LongLiveTextKeepsTheTail) {
  run("in_progress", "");
  event(1, "run.started", "{}");
  event(2, "message_delta",
        bj::serialize(bj::object{{"delta", std::string(8000, 'a') + std::string(12000, 'b')}}));
  auto live = read_link_thread_run(open_, kThread, kPhoneNow);
  ASSERT_TRUE(live && live->has_value());
  EXPECT_EQ((*live)->at("text").as_string(), "…" + std::string(12000, 'b'));
  // No run.started: the run has no events.
  ASSERT_TRUE(open()
                  ->exec("DELETE FROM chat_v2_stream_events WHERE event_type = 'run.started'")
                  .has_value());
  // The delta is still stored but no longer counts. The run row alone is enough to show an empty
  // running run.
  live = read_link_thread_run(open_, kThread, kPhoneNow);
  EXPECT_EQ((*live)->at("text").as_string(), "");
  EXPECT_EQ((*live)->at("state").as_string(), "running");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
