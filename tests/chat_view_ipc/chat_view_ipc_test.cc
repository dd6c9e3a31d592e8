// The chat list and message view of head-less nuvra_desktop driven through its outside test
// channel: threads, messages and run events with their limits, pins and hidden threads; a
// session title from a fake model; a render frame over raw TCP; work packs across a restart;
// images fetched into a page, a sound track taken out by ffmpeg, a blocked image answer, a kept
// desktop frame, the migration report and a restore's audit row; files dropped on the window;
// sessions removed from two saved snapshots.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/app_db_test_fixture.h"
#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"
#include "testing/processes.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

// Takes the keys in the order the object holds them. Boost.JSON compares two objects without
// regard to key order, so a check on the order of a reply's keys has to go through a list like
// this one. as_object throws when the value is not an object, which ends the test as a failure.
std::vector<std::string> keys_of(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& member : v.as_object()) out.emplace_back(member.key());
  return out;
}

// GoogleTest builds a new fixture object for each test, so each starts with its own model server,
// an empty reply queue and a request count of zero. The tests talk to the desktop through commands
// and look behind it by opening app.db directly. Ids such as s1 or r1 can therefore repeat from
// test to test.
class ChatViewIpcTest : public nuvra::testing::DesktopChannelTest {
 protected:
  ChatViewIpcTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    // A running process does not see later changes to env_, so everything the desktop must know
    // has to be set before start_desktop below. HOME points into the temporary folder, which keeps
    // the run away from the home of the user who starts the tests.
    env_.set("HOME", (temp_path() / "home").string());
    // model_ is a member and so already constructed when SetUp runs; its address can be handed
    // over before the desktop starts.
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", model_.base_url());
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-view");
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-view-test");
    // Web pictures come from a loopback server that stands for a public host by this name.
    env_.set("NUVRA_WEB_MEDIA_TEST_PUBLIC_HOSTS", "media.test");
    start_desktop();
  }
  // Ends the desktop with SIGKILL, which gives it no chance to save anything on the way out; what
  // a test still finds afterwards was already on disk. The wait reaps the old process before the
  // new one starts, so the two do not work on one data folder at the same time. env_ and the
  // temporary folder carry over.
  void restart() {
    ::kill(pid_, SIGKILL);
    (void)nuvra::testing::wait_exit_code(pid_);
    // The old process is reaped and its number may be given to another process, so it must not
    // stay in pid_ if the start below fails.
    pid_ = -1;
    start_desktop();
  }
  // The value stays in env_, so a later plain restart() in the same test starts with it as well.
  void restart_with_env(const std::string& name, const std::string& value) {
    env_.set(name, value);
    restart();
  }
  // Uses one value for both the thread id and the session key, so the tests can pass "s1" to
  // commands that ask for either. The title follows the id, and later checks rely on it: "s1"
  // gives "Thread s1".
  void thread(const std::string& id, bool pinned, const std::string& status = "active") {
    ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", id},
                                                             {"sourceSessionKey", id},
                                                             {"source", "chat_v2"},
                                                             {"title", "Thread " + id},
                                                             {"pinned", pinned},
                                                             {"status", status}}}});
  }
  // Starts a run in state in_progress and leaves it there; nothing in this helper finishes it. The
  // tests create the thread with thread() first, because the run names it. The assistant message
  // id is derived from the run, for example "a-r1".
  void run(const std::string& id, const std::string& thread_id) {
    ok("start_chat_run", bj::object{{"input", bj::object{{"runId", id},
                                                         {"threadId", thread_id},
                                                         {"assistantMessageId", "a-" + id},
                                                         {"source", "chat_v2"},
                                                         {"runtimeFamily", "nuvra"},
                                                         {"runtimeBackend", "local"},
                                                         {"state", "in_progress"}}}});
  }
  // Keeps the list's order, so comparing the result checks the sorting as well as the content. An
  // entry without the key, or with a value that is not a string, throws instead of being skipped.
  std::vector<std::string> ids(const bj::value& list, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& v : list.as_array()) out.emplace_back(v.at(key).as_string());
    return out;
  }
  // Opens a new connection for each call and closes it on return, so it reads what the desktop has
  // committed by then and holds nothing open between commands. If the database cannot be opened it
  // returns a marker that matches none of the expected values, so the comparison fails with a
  // readable text.
  std::string scalar(const std::string& sql) {
    auto c = storage::Connection::open(data_dir() / "state" / "app.db", true);
    if (!c) return "<no db>";
    return storage::first_column_text(*c, sql);
  }
  // Lives in the test process, so its queued replies and recorded requests outlast a restart of
  // the desktop.
  FakeModelServer model_;
};

// Fills one visible thread with five messages and a run, then reads each list with and without a
// limit. The threads differ in one property each: s1 is plain, s2 pinned, s3 archived, so a wrong
// place in the list points at one rule.
TEST_F(ChatViewIpcTest, ThreadsMessagesAndRunEventsWithLimitsPinsAndHiddenThreads) {
  thread("s1", false);
  thread("s2", true);
  thread("s3", false, "archived");
  for (int i = 0; i < 5; ++i) {
    // The call names no thread, and the lists below find these messages under s1, so that thread
    // has to exist first. The roles alternate from m0 as the user, to m1 as the assistant, up to
    // m4 as the user.
    ok("append_chat_message",
       message("m" + std::to_string(i), i % 2 ? "assistant" : "user", "complete",
               bj::array{bj::object{{"type", "text"}, {"text", "hi"}}}));
  }
  run("r1", "s1");
  ok("append_chat_tool_effect_receipt",
     bj::object{{"input", bj::object{{"runId", "r1"},
                                     {"turnId", "r1"},
                                     {"toolCallId", "c1"},
                                     {"toolId", "mail.send"},
                                     {"status", "succeeded"},
                                     {"source", "late_result"},
                                     {"summary", "sent"},
                                     {"occurredAt", "2026-12-01T00:00:00+00:00"}}}});

  // The extra parentheses around the expected list keep its commas from being read as separate
  // macro arguments. The same form returns wherever a braced list is compared.
  EXPECT_EQ(ids(ok("list_chat_threads", bj::object{}), "threadId"),
            (std::vector<std::string>{"s2", "s1"}))
      << "pinned first, the archived thread hidden";
  // A limit of 0 is raised to 1; it means neither "nothing" nor "no limit". Two threads are
  // visible here and one comes back. The message and event lists below follow the same rule.
  EXPECT_EQ(ok("list_chat_threads", bj::object{{"limit", 0}}).as_array().size(), 1u);
  auto messages = ok("list_chat_messages", bj::object{{"sourceSessionKey", "s1"}, {"limit", 3}});
  EXPECT_EQ(messages.as_array().size(), 3u);
  // The newest of them, oldest first.
  EXPECT_EQ(ids(messages, "messageId"), (std::vector<std::string>{"m2", "m3", "m4"}));
  EXPECT_EQ(ok("list_chat_messages", bj::object{{"sourceSessionKey", "s1"}, {"limit", 0}})
                .as_array()
                .size(),
            1u);
  // A session key nobody uses gives an empty list, not a refusal; the event list treats an unknown
  // run the same way.
  EXPECT_EQ(ok("list_chat_messages", bj::object{{"sourceSessionKey", "nobody"}}), bj::array());
  auto events = ok("list_chat_run_events", bj::object{{"runId", "r1"}});
  // Stops here when there are no events, since the check with limit 0 below expects one entry to
  // be there.
  ASSERT_FALSE(events.as_array().empty());
  EXPECT_EQ(ok("list_chat_run_events", bj::object{{"runId", "r1"}, {"limit", 0}}).as_array().size(),
            1u);
  EXPECT_EQ(ok("list_chat_run_events", bj::object{{"runId", "unknown"}}), bj::array());
}

// A receipt answers to its chat's thread: with the thread row gone the receipt is refused
// before anything is written.
TEST_F(ChatViewIpcTest, AReceiptForARunWhoseThreadIsGoneIsRefused) {
  thread("s9", false);
  run("r9", "s9");
  {
    auto c = storage::Connection::open(data_dir() / "state" / "app.db");
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(
        c->exec("PRAGMA foreign_keys = OFF; DELETE FROM chat_threads WHERE thread_id = "
                "'s9'"));
  }
  EXPECT_EQ(refused("append_chat_tool_effect_receipt",
                    bj::object{{"input", bj::object{{"runId", "r9"},
                                                    {"turnId", "r9"},
                                                    {"toolCallId", "c9"},
                                                    {"toolId", "mail.send"},
                                                    {"status", "succeeded"},
                                                    {"source", "late_result"},
                                                    {"summary", "sent"}}}}),
            "读取 Chat execution scope 失败: Query returned no rows");
  // The refusal alone would not show that nothing was written first; the missing tool.completed
  // event does.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_run_events WHERE run_id = 'r9' AND event_type = "
                   "'tool.completed'"),
            "0");
}

// A session deleted in two stages: the soft delete kept for 72 hours and answered the same way
// twice, its listing, its restore only before the deadline, and the purge that reports the
// artifacts its messages named while it keeps them; the argument texts of the commands.
TEST_F(ChatViewIpcTest, ASessionIsSoftDeletedRestoredAndPurged) {
  thread("s1", false);
  thread("s2", false);
  // Builds a message part that only names an artifact. No such artifact is ever created, so the
  // purge below takes the ids from the messages themselves.
  auto part = [](std::string artifact) {
    return bj::object{{"type", "artifact"}, {"artifactId", std::move(artifact)}};
  };
  // The three messages name a2, a1 and a2 again. The purge must answer ["a1","a2"], so this order
  // and the repeat test both its sorting and its removal of duplicates.
  ok("append_chat_message", message("m1", "assistant", "complete", bj::array{part("a2")}));
  ok("append_chat_message", message("m2", "assistant", "complete", bj::array{part("a1")}));
  ok("append_chat_message", message("m3", "assistant", "complete", bj::array{part("a2")}));

  // The blanks around the id are trimmed: the reply names "s1". The restore and the purge below
  // are given padded ids for the same reason.
  const bj::value deleted = ok("soft_delete_chat_session", bj::object{{"sessionId", " s1 "}});
  std::vector<std::string> keys;
  for (const auto& m : deleted.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "title", "deletedAt", "purgeAfter"}));
  EXPECT_EQ(deleted.at("sessionId"), "s1");
  EXPECT_EQ(deleted.at("title"), "Thread s1");
  auto at = [](const bj::value& v) { return parse_rfc3339(v.as_string()).value(); };
  // Compares the two times of the reply with each other and not with the test's clock, so the
  // difference can be checked exactly, without a tolerance.
  EXPECT_EQ(at(deleted.at("purgeAfter")) - at(deleted.at("deletedAt")), std::chrono::hours(72));
  // The whole reply has to be equal, deletedAt and purgeAfter included, so deleting a second time
  // does not push the purge deadline further out.
  EXPECT_EQ(ok("soft_delete_chat_session", bj::object{{"sessionId", "s1"}}), deleted);
  ok("soft_delete_chat_session", bj::object{{"sessionId", "s2"}});
  EXPECT_EQ(ok("list_deleted_chat_sessions", bj::object{}).as_array().size(), 2u);
  EXPECT_EQ(ok("list_deleted_chat_sessions", bj::object{{"limit", 0}}).as_array().size(), 1u);

  const bj::value restored = ok("restore_deleted_chat_session", bj::object{{"sessionId", " s2 "}});
  EXPECT_EQ(restored.at("sessionId"), "s2");
  EXPECT_TRUE(restored.as_object().contains("sessionStateJson"));
  // Two ways to have nothing to restore: s2 was brought back a moment ago and is no longer
  // deleted, and "nobody" never existed. Both answer null rather than an error, so a caller has to
  // check the value.
  struct Restore {
    std::string id;
  } nothing[] = {{"s2"}, {"nobody"}};
  for (const Restore& r : nothing) {
    EXPECT_EQ(ok("restore_deleted_chat_session", bj::object{{"sessionId", r.id}}), nullptr) << r.id;
  }
  // Past its deadline a deleted session can no longer come back.
  {
    // Moves the deadline of s1 into the past instead of waiting 72 hours. The block closes the
    // connection before the desktop is asked again.
    auto c = storage::Connection::open(data_dir() / "state" / "app.db", false);
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->exec("UPDATE chat_threads SET purge_after = '2000-01-01T00:00:00Z' WHERE "
                "thread_id = 's1'"));
  }
  // The session's row is still there, as the purge after this reports purged as true; it is the
  // passed deadline that makes the restore answer null.
  EXPECT_EQ(ok("restore_deleted_chat_session", bj::object{{"sessionId", "s1"}}), nullptr);

  // Compared as text because the order of the keys counts too, which comparing two objects would
  // not check.
  EXPECT_EQ(bj::serialize(ok("purge_chat_session_now", bj::object{{"sessionId", " s1 "}})),
            R"({"sessionId":"s1","purged":true,"deletedSessionMemoryCount":0,)"
            R"("preservedPromotedMemory":true,"preservedArtifactRefs":["a1","a2"],)"
            R"("preservedDeliverableRefs":[],"userOwnedFilesPreserved":true})");
  // A second purge is no error. It answers purged as false, and the artifact list is empty because
  // the messages that named the artifacts are gone.
  EXPECT_EQ(bj::serialize(ok("purge_chat_session_now", bj::object{{"sessionId", "s1"}})),
            R"({"sessionId":"s1","purged":false,"deletedSessionMemoryCount":0,)"
            R"("preservedPromotedMemory":true,"preservedArtifactRefs":[],)"
            R"("preservedDeliverableRefs":[],"userOwnedFilesPreserved":true})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages WHERE thread_id = 's1'"), "0");
  // Nothing is left to expire: s1 has been purged by hand and s2 was restored, so no session is
  // waiting as deleted.
  EXPECT_EQ(ok("purge_expired_chat_sessions", bj::object{}), bj::array());

  // An id of blanks is trimmed first and then refused as empty, while a missing key is refused
  // earlier with a text of its own. The limit is read as an unsigned 32-bit number, so -1 is an
  // error although 0 is accepted and raised to 1.
  struct Refusal {
    const char* command;
    bj::object args;
    std::string text;
  } refusals[] = {
      {"soft_delete_chat_session", {{"sessionId", "   "}}, "Chat Session id cannot be empty"},
      {"soft_delete_chat_session",
       {{"sessionId", "gone"}},
       "Chat Session not found or already purged: gone"},
      {"restore_deleted_chat_session", {{"sessionId", ""}}, "Chat Session id cannot be empty"},
      {"purge_chat_session_now", {{"sessionId", " "}}, "Chat Session id cannot be empty"},
      {"purge_chat_session_now",
       {},
       "command purge_chat_session_now missing required key sessionId"},
      {"list_deleted_chat_sessions",
       {{"limit", -1}},
       "invalid args `limit` for command `list_deleted_chat_sessions`: invalid value: integer "
       "`-1`, expected u32"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(refused(r.command, r.args), r.text) << r.command << bj::serialize(r.args);
  }
  // The input may also be an array whose elements stand for the fields in order, here the session
  // and the query. The short array is accepted with the remaining fields left out; the one with
  // seven elements below is refused. It runs on s2, the session that was restored.
  const bj::value search =
      ok("chat_history_search", bj::object{{"input", bj::array{"s2", "Thread"}}});
  EXPECT_TRUE(search.at("snippets").is_array()) << bj::serialize(search);
  EXPECT_TRUE(search.at("indexComplete").is_bool());
  EXPECT_NE(refused("chat_history_search",
                    bj::object{{"input", bj::parse(R"(["s2","q",null,null,null,null,null])")}})
                .find("invalid args `input` for command `chat_history_search`"),
            std::string::npos);
}

// One session exported into its own folder of the workspace's sessions folder: the result's keys
// in their order, the two files it always writes, and a blank key refused.
// Earlier words come back as short masked snippets: a long message as a window around the
// first match (its case folded beyond ASCII), a short one whole with its blanks collapsed.
TEST_F(ChatViewIpcTest, HistorySearchAnswersWindowsAroundTheMatch) {
  // The messages built below go to this thread, and its title comes back as the conversation name
  // of each hit.
  thread("s1", false);
  auto text_part = [](std::string text) {
    return bj::array{bj::object{{"type", "text"}, {"text", std::move(text)}}};
  };
  // Repeats a piece n times, counted in pieces and not in bytes: "é" takes two bytes in UTF-8, so
  // 500 of them are 1000 bytes but 500 characters. The window lengths below are in characters.
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Has the form of an API key: the prefix followed by 48 characters. It must not come out whole
  // in any snippet.
  const std::string secret = "sk-proj-" + repeat("Ab3xK9", 8);
  struct Case {
    std::string message;
    std::string query;
    std::string snippet;  // empty: only checked for the secret
  };
  // A snippet holds up to 300 characters and starts 90 before the match. In the first case the
  // match is at character 501, so the window starts at 411: 89 letters, the 8 characters of "
  // ÉCOLEX " and 203 more make 300. In the second the match is at 40, so the window starts at 0
  // without a leading ellipsis, and 40 + 6 + 254 make 300. The ellipses are not counted.
  const std::vector<Case> cases = {
      {repeat("é", 500) + " ÉCOLEX " + repeat("é", 493), "écolex",
       "…" + repeat("é", 89) + " ÉCOLEX " + repeat("é", 203) + "…"},
      {repeat("w ", 20) + "gantry" + repeat(" w", 300), "gantry",
       repeat("w ", 20) + "gantry" + repeat(" w", 127) + "…"},
      {"  the \n\t zeppelin   plan ", "zeppelin", "the zeppelin plan"},
      {"the rotor key is " + secret, "rotor", ""},
  };
  // All messages are stored before the first search, so each query has to pick its own message out
  // of the four. Every query word occurs in one message only.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ok("append_chat_message",
       message("h" + std::to_string(i), "user", "complete", text_part(cases[i].message)));
  }
  // Searches with a padded session id and a limit of 1. The exact snippet is compared only where
  // the case gives one; the case with the key checks just that the secret does not appear whole,
  // because the form of the mask is left open.
  for (const Case& c : cases) {
    const bj::value found = ok(
        "chat_history_search",
        bj::object{{"input", bj::object{{"sessionId", " s1 "}, {"query", c.query}, {"limit", 1}}}});
    ASSERT_EQ(found.at("snippets").as_array().size(), 1u) << c.query << bj::serialize(found);
    const bj::value& hit = found.at("snippets").at(0);
    const std::string snippet(hit.at("snippet").as_string());
    if (!c.snippet.empty()) {
      EXPECT_EQ(snippet, c.snippet) << c.query;
    }
    EXPECT_EQ(snippet.find(secret), std::string::npos) << snippet;
    EXPECT_EQ(hit.at("speaker"), "user");
    EXPECT_EQ(hit.at("conversation"), "Thread s1");
    EXPECT_EQ(hit.at("sameConversation"), true);
  }
}

// Context facts: a batch is stored whole or not at all, and a fact keeps its session, turn and
// kind when it is written again under the same id.
TEST_F(ChatViewIpcTest, AContextFactBatchIsAllOrNothing) {
  // A complete fact in which only the id, session, turn and metadata vary; the metadata is the
  // field the refusals below are about. The title follows the id, so "f1" gives "Title f1".
  auto fact = [](std::string id, std::string session, std::string turn, bj::value metadata) {
    return bj::object{{"id", id},
                      {"sessionId", session},
                      {"turnId", turn},
                      {"kind", "file"},
                      {"title", "Title " + id},
                      {"summary", "s"},
                      {"preview", nullptr},
                      {"sourceRefsJson", bj::array{}},
                      {"evidenceRefsJson", bj::array{}},
                      {"authority", "user"},
                      {"freshness", "fresh"},
                      {"tokenEstimate", 12},
                      {"visibility", "model"},
                      {"retention", "turn"},
                      {"compactionStatus", "none"},
                      {"usedAsEvidence", false},
                      {"metadataJson", metadata},
                      {"redactionJson", bj::object{}}};
  };
  auto listed = [&](std::string session) {
    return ids(ok("chat_v2_list_context_facts", bj::object{{"sessionId", session}}), "id");
  };
  EXPECT_EQ(ok("chat_v2_upsert_context_facts_batch", bj::object{{"inputs", bj::array{}}}),
            bj::array{});
  // The bad fact comes last on purpose for the check: if the batch were written one fact at a
  // time, f1 and f2 would already be stored when f3 is refused, and the empty list below would
  // fail. It is refused for the name of its key, not for its value.
  const bj::array failing{fact("f1", "s1", "t1", nullptr), fact("f2", "s1", "t1", nullptr),
                          fact("f3", "s1", "t1", bj::object{{"screenshot_bytes", "..."}})};
  EXPECT_EQ(refused("chat_v2_upsert_context_facts_batch", bj::object{{"inputs", failing}}),
            "context fact metadata contains raw context fields that cannot be persisted: "
            "screenshot_bytes");
  EXPECT_TRUE(listed("s1").empty());
  // Credential markers in any text refuse the write, with the place of each.
  bj::array tail(79, bj::value("a"));
  // The 79 harmless entries fill the places 0 to 78, so these two land at 79 and 80. Both carry a
  // marker, but the refusal names list[79] alone.
  tail.emplace_back("sk-79");
  tail.emplace_back("sk-80");
  // The markers are looked for anywhere in a text and without regard to case: "sk-" counts in the
  // middle of a value, and "XOXP-2" is caught like its lower-case form. There is no word boundary
  // either, so the plain "task-7" is refused because it contains "sk-".
  const struct {
    bj::value metadata;
    const char* paths;
  } refusals[] = {
      {bj::object{{"m", "value sk-abc123"}}, "m"}, {bj::object{{"g", "ghp_abc"}}, "g"},
      {bj::object{{"b", "xoxb-1"}}, "b"},          {bj::object{{"p", "XOXP-2"}}, "p"},
      {bj::object{{"t", "task-7"}}, "t"},          {bj::object{{"list", tail}}, "list[79]"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(refused("chat_v2_upsert_context_fact",
                      bj::object{{"input", fact("f9", "s9", "t1", r.metadata)}}),
              std::string("context fact metadata contains raw context fields that cannot be "
                          "persisted: ") +
                  r.paths)
        << r.metadata;
  }
  // The single write must leave as little behind as the batch did.
  EXPECT_TRUE(listed("s9").empty());

  // The same two facts that fell with the bad batch are now accepted, which shows that f3 was the
  // cause. The reply lists them in the order they were given.
  const bj::value stored = ok("chat_v2_upsert_context_facts_batch",
                              bj::object{{"inputs", bj::array{fact("f1", "s1", "t1", nullptr),
                                                              fact("f2", "s1", "t1", nullptr)}}});
  EXPECT_EQ(ids(stored, "id"), (std::vector<std::string>{"f1", "f2"}));
  // Writes f1 again with another session, turn, kind and title. The reply must show the old values
  // for the first three and the new title, so the id decides which fact is meant and a fact cannot
  // be moved to another session this way.
  bj::object moved = fact("f1", "s2", "t9", nullptr);
  moved["kind"] = "search";
  moved["title"] = "Renamed";
  const bj::value again = ok("chat_v2_upsert_context_fact", bj::object{{"input", moved}});
  EXPECT_EQ(again.at("sessionId"), "s1");
  EXPECT_EQ(again.at("turnId"), "t1");
  EXPECT_EQ(again.at("kind"), "file");
  EXPECT_EQ(again.at("title"), "Renamed");
  // Still two facts, so the rewrite updated f1 instead of adding a third, and s2 got nothing.
  EXPECT_EQ(listed("s1").size(), 2u);
  EXPECT_TRUE(listed("s2").empty());
  EXPECT_EQ(ok("chat_v2_append_stream_events_batch", bj::object{{"inputs", bj::array{}}}),
            bj::array{});
}

// Stream events are numbered within their session, refused before any write when they are
// malformed, and re-appending a number replaces the event but keeps when it was first stored.
TEST_F(ChatViewIpcTest, StreamEventsAreNumberedWithinTheirSession) {
  // Shows how a session id becomes part of an event id. Blanks and slashes turn into underscores,
  // the leading ones are dropped, and the rest is cut to 64 characters: "chat_1__" is 8 characters
  // long, which leaves room for 56 of the 70 x.
  const std::string session = " /chat 1/ " + std::string(70, 'x');
  // Builds a valid delta event and then lets the case replace or add single fields, so each case
  // shows only what is special about it.
  auto event = [&](bj::object extra) {
    bj::object in{{"sessionId", session},
                  {"turnId", "t1"},
                  {"messageId", "m1"},
                  {"eventType", "message_delta"},
                  {"payloadJson", bj::object{{"delta", "a"}}}};
    for (auto& kv : extra) in[kv.key()] = kv.value();
    return bj::object{{"input", std::move(in)}};
  };
  struct Case {
    std::string name;
    bj::object extra;
    std::int64_t sequence;  // 0: refused with `error`
    std::string error;
  };
  // The order matters, because all accepted cases share one session and its counter. The first
  // gets 1; a minimum of 5 lifts the next number from 2 to 5; then comes 6. The refusals in
  // between use up no number, so the next accepted event gets 7. The turn ids are compared without
  // their outer blanks, which is why " t1 " passes, and a projection into another turn is refused
  // when its target is empty.
  const Case cases[] = {
      {"first of the session", {}, 1, ""},
      {"lower bound", {{"minSequence", 5}}, 5, ""},
      {"after the bound", {}, 6, ""},
      {"sequence 0", {{"sequence", 0}}, 0, "chat_v2 stream event sequence must be positive"},
      {"minSequence 0 beside a sequence",
       {{"sequence", 9}, {"minSequence", 0}},
       0,
       "chat_v2 stream event minSequence must be positive"},
      {"another turn in the payload",
       {{"payloadJson", bj::object{{"turnId", "t2"}}}},
       0,
       "chat_v2 stream event turnId mismatch: row turn_id 't1' does not match payload turnId "
       "'t2'"},
      {"a projection without its target",
       {{"payloadJson", bj::object{{"turnId", " t2 "},
                                   {"crossTurnProjection", true},
                                   {"projectedFromTurnId", "t2"},
                                   {"projectedToTurnId", ""}}}},
       0,
       "chat_v2 stream event turnId mismatch: row turn_id 't1' does not match payload turnId "
       "'t2'"},
      {"the same turn with blanks", {{"payloadJson", bj::object{{"turnId", " t1 "}}}}, 7, ""},
      {"a blank session",
       {{"sessionId", "  "}},
       0,
       "chat_v2 stream event sessionId cannot be empty"},
      {"a blank type", {{"eventType", ""}}, 0, "chat_v2 stream event type cannot be empty"},
  };
  // Remembers when event 1 was first stored, for the comparison after it is replaced below.
  std::string first_created;
  for (const Case& c : cases) {
    if (c.sequence == 0) {
      EXPECT_EQ(refused("chat_v2_append_stream_event", event(c.extra)), c.error) << c.name;
      continue;
    }
    const bj::value stored = ok("chat_v2_append_stream_event", event(c.extra));
    ASSERT_TRUE(stored.is_object()) << c.name;
    EXPECT_EQ(stored.at("sequence"), c.sequence) << c.name;
    // The event id is made from the session, the turn and the number, so the same number in the
    // same turn gives the same id again.
    EXPECT_EQ(stored.at("id"), bj::value(fmt::format("chatv2_stream_chat_1__{}_t1_{}",
                                                     std::string(56, 'x'), c.sequence)))
        << c.name;
    if (c.sequence == 1) first_created = std::string(stored.at("createdAt").as_string());
  }
  // The four accepted cases were stored, as 1, 5, 6 and 7; the gap from 2 to 4 stays empty.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_v2_stream_events"), "4");

  // Lets more than a second pass so that a newly written time would differ even if it were stored
  // in whole seconds. Without the wait, a createdAt that was wrongly renewed could look unchanged.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Names number 1 explicitly, which is already taken. The type and the payload are replaced as a
  // whole, the creation time stays, and the count below remains 4.
  const bj::value replaced =
      ok("chat_v2_append_stream_event", event({{"sequence", 1},
                                               {"eventType", "message_end"},
                                               {"payloadJson", bj::object{{"done", true}}}}));
  EXPECT_EQ(replaced.at("eventType"), "message_end");
  EXPECT_EQ(replaced.at("payloadJson"), (bj::object{{"done", true}}));
  EXPECT_EQ(replaced.at("createdAt"), bj::value(first_created));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_v2_stream_events"), "4");
}

// A key given twice in a session record is refused before anything is stored, whichever of
// its values would have been taken; the record's free JSON values keep their last value.
TEST_F(ChatViewIpcTest, AKeyGivenTwiceInASessionRecordIsRefused) {
  // The arguments are kept as raw text because a bj::object holds each key once; built that way,
  // the doubled key would be lost before it was sent.
  struct Case {
    std::string command, args_text, field;
  };
  // One record of each kind, with a different field doubled in each. Apart from that the fields
  // are filled in as usual, so the refusal has to name the doubled key.
  const Case cases[] = {
      {"chat_v2_append_stream_event",
       R"({"input":{"sessionId":"s1","sessionId":"s2","turnId":"t1","messageId":"m1",)"
       R"("eventType":"message_delta","payloadJson":{}}})",
       "sessionId"},
      {"chat_v2_append_ledger_event",
       R"({"input":{"sessionId":"s1","sourceId":"a","sourceId":"b","eventType":"e",)"
       R"("payloadJson":{}}})",
       "sourceId"},
      {"chat_v2_upsert_context_fact",
       R"({"input":{"id":"f1","sessionId":"s1","turnId":"t1","kind":"file","kind":"note",)"
       R"("title":"T","summary":"s","sourceRefsJson":[],"evidenceRefsJson":[],)"
       R"("authority":"user","freshness":"fresh","tokenEstimate":1,"visibility":"model",)"
       R"("retention":"turn","compactionStatus":"none","usedAsEvidence":false,)"
       R"("redactionJson":{}}})",
       "kind"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        refused_text(c.command, c.args_text),
        "invalid args `input` for command `" + c.command + "`: duplicate field `" + c.field + "`")
        << c.command;
  }
  EXPECT_EQ(ids(ok("chat_v2_list_context_facts", bj::object{{"sessionId", "s1"}}), "id"),
            std::vector<std::string>{});
  // Inside the event's free payload a doubled key keeps its last value.
  const int id = 900;
  // Sends the request as text for the same reason. The id stands both in the text and in the call,
  // and the two have to agree for the reply to be matched. Doubled braces are how fmt writes a
  // single one, so the payload that goes out is {"d":"a","d":"b"}.
  const auto answer = channel(0).call_text(
      id, fmt::format(R"({{"id":{},"window":"main","command":"chat_v2_append_stream_event",)"
                      R"("args":{{"input":{{"sessionId":"s1","turnId":"t1","messageId":"m1",)"
                      R"("eventType":"message_delta","payloadJson":{{"d":"a","d":"b"}}}}}}}})",
                      id));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->at("ok").as_bool()) << bj::serialize(*answer);
  EXPECT_EQ(answer->at("value").at("payloadJson"), (bj::object{{"d", "b"}}));
  // The refused event stored nothing: this one is the first of its session.
  EXPECT_EQ(answer->at("value").at("sequence"), 1);
}

// Exports a session with a single message and checks the reply first, then the folder it names.
// The folder is read straight from disk, so the files have to be complete by the time the command
// answers.
TEST_F(ChatViewIpcTest, ASessionIsExportedIntoItsDebugFolder) {
  thread("s1", false);
  ok("append_chat_message",
     message("m1", "user", "complete", bj::array{bj::object{{"type", "text"}, {"text", "hello"}}}));
  const bj::value result =
      ok("export_chat_session_debug_dir", bj::object{{"sourceSessionKey", " s1 "}});
  std::vector<std::string> keys;
  for (const auto& m : result.as_object()) keys.emplace_back(m.key());
  // Unlike the other replies, this one lists its keys in alphabetical order, and the comparison
  // holds it to that.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"artifactCount", "files", "generatedAt", "path",
                                      "promotedLiveArtifactCount", "promotionCandidateCount",
                                      "schemaVersion", "sessionDebugDir", "sourceSessionKey"}));
  EXPECT_EQ(result.at("files"), (bj::array{"manifest.json", "messages.json"}));
  EXPECT_EQ(result.at("schemaVersion"), 2);
  // This field is a flag; the folder itself is given under "path".
  EXPECT_EQ(result.at("sessionDebugDir"), true);
  EXPECT_EQ(result.at("artifactCount"), 0);
  EXPECT_EQ(result.at("sourceSessionKey"), "s1");
  const fs::path dir(std::string(result.at("path").as_string()));
  EXPECT_EQ(dir.parent_path().filename(), "sessions");
  // Only the end of the folder name is fixed: the title "Thread s1" in lower case with a dash,
  // followed by s1. What stands before it is left open.
  EXPECT_TRUE(dir.filename().string().ends_with("-thread-s1-s1")) << dir;
  const std::string messages = nuvra::testing::read_file(dir / "messages.json");
  EXPECT_NE(messages.find("hello"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "manifest.json"));
  EXPECT_EQ(refused("export_chat_session_debug_dir", bj::object{{"sourceSessionKey", "  "}}),
            "chat source_session_key cannot be empty");
}

// The reply has to be queued before the command runs, because the desktop asks the model while the
// command is waiting. Both the cleaned title and the request that reached the model are checked.
TEST_F(ChatViewIpcTest, ASessionTitleComesFromTheFakeModel) {
  FakeModelReply reply;
  reply.content_type = "application/json";
  // A plain JSON body rather than a stream. The content carries a "Title:" label, quotes and a
  // final dot, and the expected result shows all three removed: Trip to Lisbon.
  reply.pieces = {
      R"({"choices":[{"message":{"content":"Title: \"Trip to Lisbon.\""},"finish_reason":"stop"}]})"};
  model_.push(reply);
  auto title = ok("chat_session_title",
                  bj::object{{"input", bj::object{{"userText", "Plan my trip to Lisbon"}}}});
  EXPECT_EQ(bj::serialize(title),
            R"({"status":"ready","title":"Trip to Lisbon","reasonCode":null})");
  ASSERT_EQ(model_.requests().size(), 1u);
  // The body is searched as raw JSON, where a line break inside a string is written as a backslash
  // and an n; hence the doubled backslash here.
  EXPECT_NE(model_.requests()[0].body.find("<user>\\nPlan my trip to Lisbon\\n</user>"),
            std::string::npos)
      << model_.requests()[0].body;
  EXPECT_EQ(model_.requests()[0].header("authorization"), "Bearer sk-view-test");
  // The argument holds the two texts only; a third key is refused before the model is asked.
  EXPECT_EQ(refused("chat_session_title",
                    bj::object{{"input", bj::object{{"userText", "Plan"}, {"draft", true}}}}),
            "invalid args `input` for command `chat_session_title`: unknown field `draft`, "
            "expected `userText` or `replyText`");
  // Still the one request from before, so the refusal came before the model was asked.
  EXPECT_EQ(model_.requests().size(), 1u);
}

// Talks to the frame's server over a plain socket because the test needs control over the exact
// bytes of the request, such as the case of the Host value or a second Host line, which an HTTP
// client would normally set itself.
TEST_F(ChatViewIpcTest, ARenderFrameServesItsPageOnceOverRawTcp) {
  auto url = ok("open_artifact_render_frame", bj::object{{"html", "<b>frame</b>"}});
  const std::string text(url.as_string());
  const std::string prefix = "http://localhost:";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const std::size_t slash = text.find('/', prefix.size());
  const int port = std::stoi(text.substr(prefix.size(), slash - prefix.size()));
  const std::string path = text.substr(slash);
  // hosts holds complete header lines, each with its own line end, so none, one or two can be
  // sent; the last line end added below closes the header. A failed connection returns a marker,
  // which keeps it apart from a connection that was accepted and closed without an answer.
  auto request = [&](const std::string& target, const std::string& hosts,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const int fd = nuvra::testing::connect_loopback(port);
    if (fd < 0) return std::string("<refused>");
    nuvra::testing::send_all(fd, "GET " + target + " HTTP/1.1\r\n" + hosts + "\r\n");
    auto got = nuvra::testing::receive_until_closed(fd, limit);
    ::close(fd);
    return got.bytes;
  };
  const std::string host = fmt::format("Host: localhost:{}\r\n", port);
  // The three bad requests come before the good one. Each gets 404 and must not use up the single
  // fetch, which the 200 further down confirms.
  EXPECT_TRUE(request("/wrong", host).starts_with("HTTP/1.1 404")) << "a wrong path";
  EXPECT_TRUE(
      request(path, fmt::format("Host: LOCALHOST:{}\r\n", port)).starts_with("HTTP/1.1 404"))
      << "the Host value is case-exact";
  EXPECT_TRUE(request(path, host + host).starts_with("HTTP/1.1 404")) << "two Host lines";
  const std::string page = request(path, host);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  // The page follows directly after the blank line that ends the header, with nothing added to the
  // HTML.
  EXPECT_TRUE(page.ends_with("\r\n\r\n<b>frame</b>"));
  // The listener may close a little after the page has been sent, so the check is repeated until
  // it holds. Each try waits at most 2 seconds instead of 20, so that one silent connection does
  // not use up the time for the others.
  EXPECT_TRUE(nuvra::testing::eventually([&] {
    // A connection that slips in before the close is answered with nothing.
    const std::string again = request(path, host, std::chrono::seconds(2));
    return again == "<refused>" || again.empty();
  })) << "nothing listens after the one fetch";
}

// Follows one package through its versions: a version's content is fixed at the first install, and
// neither an uninstall nor a restart frees it for other content.
TEST_F(ChatViewIpcTest, WorkPacksAreInstalledListedAndReadAcrossARestart) {
  auto package = [](std::string version, std::string workflow) {
    return bj::object{{"schemaVersion", "nuvra.workpack.package.v1"},
                      {"kind", "workpack_package"},
                      {"id", "pack"},
                      {"version", version},
                      {"workflows", bj::array{bj::object{{"a", workflow}}}}};
  };
  // Uses call and not ok, because some of these installs are expected to fail and the test needs
  // the whole answer, with its ok flag and its error.
  auto install = [&](bj::object p) {
    return call(0, "work_pack_registry_install", bj::object{{"input", bj::object{{"package", p}}}});
  };
  auto first = install(package("1.0", "w"));
  ASSERT_TRUE(first && first->at("ok").as_bool()) << bj::serialize(*first);
  EXPECT_EQ(first->at("value").at("installed"), true);
  // The same version with the same content is accepted again and marked as idempotent. With
  // different content, the next install is refused, with an error saying that a version cannot be
  // overwritten.
  auto repeat = install(package("1.0", "w"));
  EXPECT_EQ(repeat->at("value").at("idempotent"), true);
  auto changed = install(package("1.0", "changed"));
  ASSERT_FALSE(changed->at("ok").as_bool());
  EXPECT_NE(bj::serialize(changed->at("error")).find("版本不可覆盖"), std::string::npos);
  // 1.10 is installed before 1.9, so the order expected after the restart can come neither from
  // the time of the install nor from comparing text, which would also put 1.10 first. The parts
  // are compared as numbers: 9 comes before 10.
  ASSERT_TRUE(install(package("1.10", "w"))->at("ok").as_bool());
  ASSERT_TRUE(install(package("1.9", "w"))->at("ok").as_bool());
  ok("work_pack_registry_uninstall", bj::object{{"packageId", "pack"}, {"version", "1.0"}});
  auto reinstall = install(package("1.0", "changed"));
  EXPECT_FALSE(reinstall->at("ok").as_bool()) << "a version never changes, also uninstalled";

  restart();
  auto listed = ok("work_pack_registry_list", bj::object{});
  std::vector<std::string> versions;
  for (const auto& r : listed.as_array()) versions.emplace_back(r.at("version").as_string());
  // The uninstalled 1.0 is still listed. That remaining entry fits the refusal above: the version
  // stays known after it has been removed.
  EXPECT_EQ(versions, (std::vector<std::string>{"1.0", "1.9", "1.10"}));
  EXPECT_EQ(ok("work_pack_registry_get", bj::object{{"packageId", "pack"}, {"version", "1.9"}}),
            bj::value(package("1.9", "w")));
}

// Takes several media commands in turn, each with one result that works or one refusal that can be
// told by its code. The thread and the run come first because the fetched image is filed under
// them.
TEST_F(ChatViewIpcTest, MediaSideProductsOfAChat) {
  thread("s1", false);
  run("r1", "s1");
  // A web image into the project's Artifacts/web, and a web page refused.
  FakeModelServer images;
  // The signature and a short text, 14 bytes in all and no picture that could be decoded, so the
  // fetch succeeds without a full image. The reply must report the same number of bytes.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  images.push(FakeModelReply{.content_type = "image/png", .pieces = {png}});
  // The host name is the one SetUp lists as public; only the port belongs to the loopback server.
  const std::string site = "http://media.test:" + std::to_string(images.port());
  // The input is again given as an array: session, run and address.
  auto fetched =
      ok("page_fetch_web_image", bj::object{{"input", bj::array{"s1", "r1", site + "/a.png"}}});
  EXPECT_EQ(fetched.at("mimeType"), "image/png");
  EXPECT_EQ(fetched.at("bytes"), png.size());
  EXPECT_EQ(fs::path(std::string(fetched.at("path").as_string())).parent_path().filename(), "web");
  images.push(FakeModelReply{.content_type = "text/html", .pieces = {"<html>"}});
  EXPECT_EQ(
      refused("page_fetch_web_image", bj::object{{"input", bj::array{"s1", "r1", site + "/page"}}}),
      "page_web_image_not_media: the address is a web page; pass the file's own address");
  // Reaches for the same server by its own address instead of the listed name, and is refused for
  // that. No reply is queued for it, since the refusal is expected before any fetch.
  EXPECT_EQ(refused("page_fetch_web_image",
                    bj::object{{"input", bj::array{"s1", "r1", images.base_url() + "/a.png"}}}),
            "page_web_image_private_address");

  // A sound track by the real ffmpeg.
  const fs::path clip = temp_path() / "clip.mp4";
  // Makes a clip of about 0.3 seconds with a tone and a plain 32 by 32 picture, so the test needs
  // no stored video. It requires ffmpeg at this path on the machine that runs the tests.
  const pid_t made = nuvra::testing::spawn_program_logged(
      "/usr/bin/ffmpeg",
      {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.3", "-f",
       "lavfi", "-i", "color=s=32x32:d=0.3", "-shortest", "-pix_fmt", "yuv420p", clip.string()},
      (temp_path() / "ffmpeg.log").string());
  // Stops the test if the clip was not made, as the extraction below would then fail for the wrong
  // reason.
  ASSERT_EQ(nuvra::testing::wait_exit_code(made), 0);
  auto wav = ok("audio_extract_track", bj::object{{"path", clip.string()}});
  EXPECT_TRUE(fs::exists(std::string(wav.as_string())));
  // A relative path is refused for its form alone; a path like this would depend on the folder the
  // desktop happens to run in.
  EXPECT_EQ(refused("audio_extract_track", bj::object{{"path", "clip.mp4"}}),
            "audio_extract_track takes the absolute path of a video file");

  // No cloud account: the image answer is blocked with the visual model's own code.
  std::ofstream(temp_path() / "x.png") << "x";
  // The question holds only blanks. The command still answers normally and puts the cause into
  // reasonCode, so a caller has to read that field instead of waiting for an error.
  auto answer = ok(
      "chat_image_answer",
      bj::object{{"input", bj::object{{"question", "  "}, {"imagePaths", bj::array{"/x.png"}}}}});
  EXPECT_EQ(answer.at("reasonCode"), "chat_image_question_invalid");

  // The read-only migration report.
  auto report = ok("operations_list_workspace_migration_candidates", bj::object{});
  // The size is checked with ASSERT because the next line reads the third entry.
  ASSERT_EQ(report.as_array().size(), 3u);
  EXPECT_EQ(report.as_array()[2].at("recommendedNextOwner"), "compatibility");
}

// Two commands that leave a trace outside the chat tables: one puts a file into the workspace, the
// other adds a row to the audit table.
TEST_F(ChatViewIpcTest, AKeptDesktopFrameAndARestoresAuditRow) {
  const fs::path workspace = temp_path() / "ws";
  fs::create_directories(workspace / ".nuvra" / "vm-desktop" / "desk-0001");
  // The frame lies in the desktop's own data folder, under the same session name as the folder in
  // the workspace. The command is given both the session and the full path of the frame.
  const fs::path frames = data_dir() / "state" / "runtime" / "vm-desktop" / "desk-0001";
  fs::create_directories(frames);
  // The pieces contain zero bytes, and a string made from a plain literal would end at the first
  // one. The lengths given here keep them, so a changed literal needs its length changed as well.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) +
                    std::string("\0\0\0\x10\0\0\0\x10", 8) + std::string(5, '\0');
  std::ofstream(frames / "f1.png", std::ios::binary) << png;
  auto kept = ok("sandbox_desktop_keep_frame",
                 bj::object{{"input", bj::object{{"workspaceRoot", workspace.string()},
                                                 {"session", "desk-0001"},
                                                 {"framePath", (frames / "f1.png").string()}}}});
  EXPECT_EQ(fs::path(std::string(kept.as_string())).parent_path(),
            workspace / "Artifacts" / "vm-screenshots");

  thread("s1", false);
  run("r1", "s1");
  // No file was changed in this run, so the restore has nothing to put back. The audit row is
  // written all the same, with a count of 0.
  ok("chat_file_checkpoint_restore", bj::object{{"sessionId", "s1"}, {"runId", "r1"}});
  EXPECT_EQ(scalar("SELECT event_type || '|' || severity || '|' || message FROM audit_events "
                   "WHERE event_type = 'chat.files.rewound'"),
            "chat.files.rewound|info|Rewound 0 file(s) to before this chat turn.");
}

// Shows that a preview outside the usual folders depends on a drop: the same path is asked for
// before the drop, after it and after a restart, and only the middle one is granted.
TEST_F(ChatViewIpcTest, ADroppedFileMayBeShownFromOutsideTheAttachmentFolders) {
  const fs::path outside = temp_path() / "outside";
  fs::create_directories(outside / "sub");
  std::ofstream(outside / "a.png", std::ios::binary) << "png-bytes";
  std::ofstream(outside / "b.txt") << "text";
  // The link is what gets dropped later, while the preview is asked for the file it points to.
  fs::create_symlink(outside / "a.png", outside / "link.png");
  const std::string real = (outside / "a.png").string();
  // Answers null for a path that has not been granted, and otherwise an object with the asset path
  // and the size.
  auto preview = [&](const fs::path& path) {
    return ok("chat_attachment_allow_preview",
              bj::object{{"input", bj::object{{"path", path.string()}}}});
  };
  // Sends a drop to the desktop over the same channel as the commands. The channel may carry other
  // messages in between, so the answer is picked out by its id, 9001, and the type is checked
  // before the number is read. Without an answer the check fails and null is returned.
  auto drop = [&](std::string label, bj::array paths) {
    bj::object request{{"standin", "drop_files"}, {"label", label}, {"paths", paths}, {"id", 9001}};
    EXPECT_TRUE(channel().send(request));
    auto answer = channel().next([](const bj::object& o) {
      const auto* id = o.if_contains("id");
      return id && id->is_int64() && id->as_int64() == 9001;
    });
    EXPECT_TRUE(answer);
    return answer ? *answer : bj::value(nullptr);
  };

  EXPECT_EQ(preview(outside / "a.png"), bj::value(nullptr));
  EXPECT_EQ(drop("nowhere", bj::array{real}).at("error"), "the shell has no window `nowhere`");
  // Through a link and with dot segments, beside a file that is gone: the real file is granted.
  auto dropped = drop("main", bj::array{(outside / "sub" / ".." / "link.png").string(),
                                        (outside / "gone.png").string()});
  // The missing file beside the link does not make the drop fail, and it is not granted either, as
  // the null for gone.png below shows.
  EXPECT_TRUE(dropped.at("ok").as_bool()) << bj::serialize(dropped);
  // The 9 bytes are those of "png-bytes". The path returned is the real one, with the link and the
  // dot segments resolved.
  EXPECT_EQ(preview(outside / "a.png"), (bj::object{{"assetPath", real}, {"bytes", 9}}));
  // Only what was dropped.
  EXPECT_EQ(preview(outside / "b.txt"), bj::value(nullptr));
  EXPECT_EQ(preview(outside / "gone.png"), bj::value(nullptr));
  EXPECT_TRUE(drop("main", bj::array{(outside / "b.txt").string()}).at("ok").as_bool());
  // The drop of a text file is accepted and its size of 4 is known, but it gets no asset path. A
  // caller has to expect an object in which that field is null.
  EXPECT_EQ(preview(outside / "b.txt"), (bj::object{{"assetPath", nullptr}, {"bytes", 4}}));
  // Never stored: a new start knows none of them.
  restart();
  EXPECT_EQ(preview(outside / "a.png"), bj::value(nullptr));
}

// The first half imports a transcript from a state folder on disk; the second has a model judge a
// decision request. The model server's request count is used in the second half, which works
// because the import does not ask the model.
TEST_F(ChatViewIpcTest, AGatewayTranscriptIsImportedOnceAndADecisionIsJudged) {
  const fs::path state = temp_path() / "openclaw-state";
  // The folder does not exist yet and is filled below; the running desktop only has to know its
  // path. The restart comes before the thread is created, so everything that follows happens in
  // one process.
  restart_with_env("OPENCLAW_STATE_DIR", state.string());
  ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", "t1"},
                                                           {"sourceSessionKey", "agent:main:s1"},
                                                           {"source", "chat_v2"},
                                                           {"title", "Trip"},
                                                           {"pinned", false},
                                                           {"status", "active"}}}});
  // The thread waits for a reply: its last message is the user's.
  auto asked = message("u1", "user", "complete",
                       bj::array{bj::object{{"type", "text"}, {"text", "plan it"}}});
  // The message helper writes to another thread by default. Here the thread id and the session key
  // differ, so the id has to be set by hand, and the time is set to that of the first transcript
  // line.
  asked.as_object()["input"].as_object()["threadId"] = "t1";
  asked.as_object()["input"].as_object()["createdAt"] = "2026-12-01T10:00:00.000Z";
  ok("append_chat_message", asked);
  // The index leads from the session key to the id "abc", which names the transcript file
  // abc.jsonl beside it.
  nuvra::testing::write_file(state / "agents" / "main" / "sessions" / "sessions.json",
                             R"({"agent:main:s1":{"sessionId":"abc"}})");
  // Three lines with one outcome each. The user's line matches the stored question in role, text
  // and time and is skipped. A1 is new and is recovered. A2 contains a tool call and is dropped,
  // although it also carries text.
  nuvra::testing::write_file(
      state / "agents" / "main" / "sessions" / "abc.jsonl",
      R"({"type":"message","id":"U","timestamp":"2026-12-01T10:00:00Z","message":{"role":"user","content":[{"type":"text","text":"plan it"}]}})"
      "\n"
      R"({"type":"message","id":"A1","parentId":"U","timestamp":"2026-12-01T10:00:05Z","message":{"role":"assistant","content":[{"type":"text","text":"Here is the plan"}]}})"
      "\n"
      R"({"type":"message","id":"A2","parentId":"A1","message":{"role":"assistant","content":[{"type":"text","text":"calling"},{"type":"toolCall","name":"x"}]}})"
      "\n");
  auto first =
      ok("recover_openclaw_session_history", bj::object{{"sourceSessionKey", "agent:main:s1"}});
  EXPECT_EQ(first.at("recoveredCount"), 1) << bj::serialize(first) << " (the tool call is dropped)";
  // The recovered reply moves its thread's last message time to its own.
  const bj::value reply =
      ok("list_chat_messages", bj::object{{"sourceSessionKey", "agent:main:s1"}}).as_array().back();
  // Makes sure that the last message is not still the question, as the time comparison in the loop
  // would then prove nothing.
  EXPECT_NE(reply.at("createdAt"), "2026-12-01T10:00:00.000Z");
  // Without this flag the loop would pass silently if t1 were missing from the list.
  bool touched = false;
  const bj::value threads = ok("list_chat_threads", bj::object{});
  for (const auto& thread : threads.as_array()) {
    if (thread.at("threadId") != "t1") continue;
    touched = true;
    EXPECT_EQ(thread.at("lastMessageAt"), reply.at("createdAt")) << bj::serialize(thread);
    EXPECT_EQ(thread.at("updatedAt"), reply.at("createdAt"));
  }
  EXPECT_TRUE(touched);
  // The recovered reply is now in the chat, so the second import recognises it and recovers
  // nothing more.
  auto second =
      ok("recover_openclaw_session_history", bj::object{{"sourceSessionKey", "agent:main:s1"}});
  EXPECT_EQ(second.at("recoveredCount"), 0);
  EXPECT_GE(second.at("skippedCount").to_number<int>(), 1) << "the second import writes nothing";
  EXPECT_EQ(
      ok("list_chat_messages", bj::object{{"sourceSessionKey", "agent:main:s1"}}).as_array().size(),
      2u)
      << "the question and the one recovered reply";
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"sourceSessionKey", "recoveredCount",
                                                      "skippedCount", "recoveredMessageIds"}));
  EXPECT_EQ(first.at("recoveredMessageIds").as_array().size(), 1u);

  // Keys that find nothing, and files the index may not name.
  nuvra::testing::write_file(
      state / "agents" / "other" / "sessions" / "sessions.json",
      R"({"agent:other:x":{"sessionFile":")" + (temp_path() / "outside.jsonl").string() +
          R"("},"agent:other:y":{"sessionFile":"agents/other/sessions/y.txt"}})");
  // The line in this file is a valid reply, so it could be imported if the file were read; only
  // its place outside the state folder speaks against it. y.txt below is also valid and lies in
  // the right folder, but it lacks the .jsonl ending.
  nuvra::testing::write_file(
      temp_path() / "outside.jsonl",
      R"({"type":"message","id":"Z","message":{"role":"assistant","content":[{"type":"text","text":"no"}]}})"
      "\n");
  nuvra::testing::write_file(
      state / "agents" / "other" / "sessions" / "y.txt",
      R"({"type":"message","id":"Y","message":{"role":"assistant","content":[{"type":"text","text":"no"}]}})"
      "\n");
  // An unknown key, a file outside the folder and a file with the wrong ending all give the same
  // empty result, with no error to tell them apart. The key comes back trimmed.
  for (const char* key : {" agent:nobody:none ", "agent:other:x", "agent:other:y"}) {
    const std::string trimmed(trim(key));
    EXPECT_EQ(bj::serialize(
                  ok("recover_openclaw_session_history", bj::object{{"sourceSessionKey", key}})),
              R"({"sourceSessionKey":")" + trimmed +
                  R"(","recoveredCount":0,"skippedCount":0,"recoveredMessageIds":[]})")
        << key;
  }
  EXPECT_EQ(refused("recover_openclaw_session_history", bj::object{{"sourceSessionKey", " \t "}}),
            "chat source_session_key cannot be empty");
  EXPECT_EQ(refused("recover_openclaw_session_history", bj::object{}),
            "invalid args `sourceSessionKey` for command `recover_openclaw_session_history`: "
            "command recover_openclaw_session_history missing required key sourceSessionKey");

  // A decision input the rules refuse never reaches the model; a valid one is judged by it.
  auto decision = [](int deadline) {
    // A complete request with both slices. The codes and ids in it matter later: a reply may
    // choose only from these candidates, evidence codes and skills.
    auto v = bj::parse(
        R"({"schemaVersion":1,"turnId":"t1","effectiveRequest":"fix the build",
"uiLocale":"en-US","requestLanguageBucket":"en","deadlineMs":1500,
"intent":{"schemaVersion":1,"baselineTaskType":"code_edit","candidates":["code_edit","code_diagnostics"],
"localConfidence":"medium","reasonCodes":["r1"],"evidenceCodes":["e1","e2"],"authoritative":false},
"skillSelection":{"schemaVersion":1,"candidates":[{"id":"s1","name":"Builder","tags":["t"],
"capabilities":[],"inputs":[],"outputs":[],"localScore":5,"matchReasonCodes":["m"],
"authority":"catalog_match"}],"baselineSelectedIds":["s1"],"protectedSkillIds":[],
"localConfidence":"low","reasonCodes":["sr1"]}})");
    v.as_object()["deadlineMs"] = deadline;
    return bj::object{{"input", v}};
  };
  // A deadline of 100 is too short to be accepted, whereas 1500 passes in the calls below.
  EXPECT_EQ(refused("chat_decision_adjudicate", decision(100)), "invalid_input");
  // So is the input: a deadline given twice is held to its last value.
  std::string twice = bj::serialize(decision(1500).at("input"));
  // Inserts a second deadline just before the closing brace of the text, so the valid 1500 comes
  // first and 100 last. The refusal shows that the last one counts.
  twice.insert(twice.size() - 1, R"(,"deadlineMs":100)");
  EXPECT_EQ(refused_text("chat_decision_adjudicate", R"({"input":)" + twice + "}"),
            "invalid_input");
  EXPECT_TRUE(model_.requests().empty());
  // The content is valid JSON inside a Markdown code fence. The fence alone makes the reply
  // invalid; it is not stripped.
  FakeModelReply fenced;
  fenced.pieces = {FakeModelServer::sse(R"({"choices":[{"index":0,"delta":{"content":)"
                                        R"("```json\n{\"schemaVersion\":1}\n```"}}]})"),
                   FakeModelServer::chat_finish("stop"), FakeModelServer::sse_done()};
  model_.push(fenced);
  EXPECT_EQ(ok("chat_decision_adjudicate", decision(1500)).at("outcome"), "invalid")
      << "a fenced reply is not exactly one JSON value";
  ASSERT_EQ(model_.requests().size(), 1u);
  // The state is JSON inside a text that is itself part of a JSON body, so its quotes reach the
  // model with a backslash in front, and the search text has to contain them that way.
  EXPECT_NE(model_.requests()[0].body.find("STATE:\\n{\\\"schemaVersion\\\":1"), std::string::npos);

  // Each reply is read as the decision record and held to the request's slices; one that does
  // not read or fails a check is "invalid" and carries no choice.
  auto intent_only = [&](int deadline) {
    bj::object args = decision(deadline);
    args["input"].as_object().erase("skillSelection");
    return args;
  };
  // A fragment with its key but without outer braces, so the cases can join it with others. All
  // values in it are on offer in the request.
  const std::string intent =
      R"("intent":{"choice":"code_edit","alternative":"code_diagnostics","strength":"clear",)"
      R"("evidenceCodes":["e1"]})";
  auto skills = [](std::string ids) {
    return R"("skillSelection":{"orderedIds":)" + ids +
           R"(,"primaryLoadRequiredId":null,"strength":"lean","evidenceCodes":["sr1"]})";
  };
  const std::string thirteen = [] {
    std::string out = "[";
    for (int i = 0; i < 13; ++i) out += i ? ",\"s1\"" : "\"s1\"";
    return out + "]";
  }();
  // The key with its quotes and colon, "intent":, is 9 characters long. What is left is the bare
  // value, which the array form needs; the 17 in the table cuts off "skillSelection": in the same
  // way.
  const std::string intent_value = intent.substr(9);  // without its key
  // A reply may be an object or an array in the order version, intent, skill selection. In the
  // array form every place has to be filled: without a skill slice the third element is null, and
  // leaving it out makes the reply invalid. An empty list of skills is a valid choice, but a slice
  // that was requested may not be null, and one that was not requested may not appear.
  const struct {
    const char* name;
    bool both_slices;
    std::string reply;
    const char* outcome;
  } replies[] = {
      {"both slices", true, R"({"schemaVersion":1,)" + intent + "," + skills(R"(["s1"])") + "}",
       "success"},
      {"no skill", true, R"({"schemaVersion":1,)" + intent + "," + skills("[]") + "}", "success"},
      {"array form", true, "[1," + intent_value + "," + skills(R"(["s1"])").substr(17) + "]",
       "success"},
      {"intent slice only", false, R"({"schemaVersion":1,)" + intent + "}", "success"},
      {"intent slice only, array form", false, "[1," + intent_value + ",null]", "success"},
      {"array form left short", false, "[1," + intent_value + "]", "invalid"},
      {"a skill selection not asked for", false,
       R"({"schemaVersion":1,)" + intent + "," + skills("[]") + "}", "invalid"},
      {"version 2", true, R"({"schemaVersion":2,)" + intent + "," + skills("[]") + "}", "invalid"},
      {"version 256", false, R"({"schemaVersion":256,)" + intent + "}", "invalid"},
      {"version -1", false, R"({"schemaVersion":-1,)" + intent + "}", "invalid"},
      {"a key of its own", false, R"({"schemaVersion":1,"note":1,)" + intent + "}", "invalid"},
      // The reply is parsed before it is read: a key given twice counts with its last value.
      {"a key given twice, the last good", false,
       R"({"schemaVersion":2,"schemaVersion":1,)" + intent + "}", "success"},
      {"a key given twice, the last bad", false,
       R"({"schemaVersion":1,"schemaVersion":2,)" + intent + "}", "invalid"},
      {"intent null with an intent slice", true,
       R"({"schemaVersion":1,"intent":null,)" + skills("[]") + "}", "invalid"},
      {"a choice not offered", true,
       R"({"schemaVersion":1,"intent":{"choice":"chat","strength":"clear","evidenceCodes":[]},)" +
           skills("[]") + "}",
       "invalid"},
      {"an evidence code not supplied", true,
       R"({"schemaVersion":1,"intent":{"choice":"code_edit","strength":"lean",)"
       R"("evidenceCodes":["e9"]},)" +
           skills("[]") + "}",
       "invalid"},
      {"a strength of its own", true,
       R"({"schemaVersion":1,"intent":{"choice":"code_edit","strength":"sure",)"
       R"("evidenceCodes":[]},)" +
           skills("[]") + "}",
       "invalid"},
      {"the same skill twice", true,
       R"({"schemaVersion":1,)" + intent + "," + skills(R"(["s1","s1"])") + "}", "invalid"},
      {"13 skills", true, R"({"schemaVersion":1,)" + intent + "," + skills(thirteen) + "}",
       "invalid"},
      {"a skill not offered", true,
       R"({"schemaVersion":1,)" + intent + "," + skills(R"(["s2"])") + "}", "invalid"},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.name);
    // Streamed as one delta, the text escaped as a JSON string.
    FakeModelReply streamed;
    // Serializing the chunk escapes the quotes of the reply, so even an invalid reply arrives as
    // proper text and is judged by its content, not by a broken stream.
    streamed.pieces = {
        FakeModelServer::sse(bj::serialize(bj::object{
            {"choices",
             bj::array{bj::object{{"index", 0}, {"delta", bj::object{{"content", r.reply}}}}}}})),
        FakeModelServer::chat_finish("stop"), FakeModelServer::sse_done()};
    model_.push(streamed);
    const bj::value out =
        ok("chat_decision_adjudicate", r.both_slices ? decision(1500) : intent_only(1500));
    ASSERT_TRUE(out.is_object()) << bj::serialize(out);
    EXPECT_EQ(out.at("outcome"), r.outcome) << bj::serialize(out);
    // An invalid reply is still a normal answer of the command. Both slices are null, so nothing
    // of a partly good reply gets through.
    if (std::string_view(r.outcome) == "invalid") {
      EXPECT_EQ(out.at("intent"), nullptr);
      EXPECT_EQ(out.at("skillSelection"), nullptr);
    } else {
      ASSERT_TRUE(out.at("intent").is_object()) << bj::serialize(out);
      EXPECT_EQ(out.at("intent").at("choice"), "code_edit");
      // The skill slice is an object exactly when it was requested, even if the list of skills in
      // it is empty.
      EXPECT_EQ(out.at("skillSelection").is_object(), r.both_slices);
    }
  }
}

// The sessions a, b and c are saved through the desktop, while a second snapshot is put straight
// into the database. Session b stands in both, which makes it the one whose removal shows what is
// touched and what is left.
TEST_F(ChatViewIpcTest, SessionsLeaveTwoSavedSnapshotsAndTheDefaultDetails) {
  auto state = [](const char* id) {
    return bj::object{{"session", bj::object{{"id", id}, {"title", id}}},
                      {"messages", bj::array{bj::object{{"id", std::string("m-") + id}}}}};
  };
  ok("chat_v2_save_snapshot",
     bj::object{
         {"input",
          bj::object{{"activeSessionId", "a"},
                     {"nextId", 3},
                     {"snapshotJson",
                      bj::object{{"sessions", bj::array{state("a"), state("b"), state("c")}}}}}}});
  // Confirms that saving made one detail row for each session under the snapshot "default"; the
  // checks after the removal build on this. The inner query sorts first so that the joined text
  // has a fixed order.
  ASSERT_EQ(scalar("SELECT group_concat(session_id, ',') FROM (SELECT session_id FROM "
                   "chat_v2_session_details WHERE snapshot_id = 'default' ORDER BY session_id)"),
            "a,b,c");
  // A second stored snapshot, with a detail row of its own that the removal must leave.
  {
    auto c = storage::Connection::open(data_dir() / "state" / "app.db");
    ASSERT_TRUE(c);
    // The desktop has the same database in use, so a write may find it locked. This waits up to 5
    // seconds instead of failing at once.
    ASSERT_TRUE(c->exec("PRAGMA busy_timeout = 5000"));
    ASSERT_TRUE(c->exec(
        R"(INSERT INTO chat_v2_snapshots (snapshot_id, active_session_id, next_id, snapshot_json,
           created_at, updated_at) VALUES ('window-2', 'b', 2,
           '{"sessions":[{"session":{"id":"b"}},{"session":{"id":"d"}}]}', 't0', 't0'))"));
    ASSERT_TRUE(c->exec(
        "INSERT INTO chat_v2_session_details (snapshot_id, session_id, detail_json_gzip, "
        "uncompressed_bytes, compressed_bytes, created_at, updated_at) VALUES ('window-2', 'b', "
        "x'00', 1, 1, 't0', 't0')"));
  }

  // The answer counts different sessions that were removed, not names given or places found: b is
  // named twice and stands in two snapshots, yet counts once. The order matters, as the last call
  // finds b already gone and answers 0.
  const struct {
    bj::array ids;
    std::int64_t answer;
  } calls[] = {
      {bj::array{}, 0},
      {bj::array{"nobody"}, 0},
      {bj::array{"b", "b", "nobody"}, 1},
      {bj::array{"b"}, 0},
  };
  for (const auto& call : calls) {
    EXPECT_EQ(ok("chat_v2_remove_snapshot_sessions", bj::object{{"sessionIds", call.ids}}),
              bj::value(call.answer))
        << bj::serialize(call.ids);
  }
  // Only the detail row of b under "default" is gone. The one under window-2 remains, although b
  // has been taken out of that snapshot's own list as well.
  EXPECT_EQ(scalar("SELECT group_concat(snapshot_id || '/' || session_id, ',') FROM (SELECT * "
                   "FROM chat_v2_session_details ORDER BY snapshot_id, session_id)"),
            "default/a,default/c,window-2/b");
  // Reads the session ids from the stored snapshot text itself, so the check does not depend on
  // what the desktop would answer.
  auto sessions = [&](const char* snapshot) {
    std::vector<std::string> out;
    const bj::value doc = bj::parse(scalar(fmt::format(
        "SELECT snapshot_json FROM chat_v2_snapshots WHERE snapshot_id = '{}'", snapshot)));
    for (const auto& s : doc.at("sessions").as_array())
      out.emplace_back(s.at("session").at("id").as_string());
    return out;
  };
  EXPECT_EQ(sessions("default"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(sessions("window-2"), (std::vector<std::string>{"d"}));

  EXPECT_EQ(refused("chat_v2_remove_snapshot_sessions", bj::object{{"sessionIds", "b"}}),
            "invalid args `sessionIds` for command `chat_v2_remove_snapshot_sessions`: invalid "
            "type: string \"b\", expected a sequence");
}

// A chat run started through the channel names its own ledger run, and the app.db the desktop
// migrated guards that link from outside: a chat run without a link, with a capability's run or
// with another chat run's run is refused, a link cannot be cleared or moved, and a linked run
// cannot be deleted.
TEST_F(ChatViewIpcTest, AChatRunNamesItsOwnLedgerRunAndTheLinkIsGuarded) {
  thread("s1", false);
  run("r1", "s1");
  run("r2", "s1");
  // Follows the link from the chat run to its ledger run and checks that the ledger names the same
  // chat run as its owner, so the two point at each other.
  EXPECT_EQ(scalar("SELECT e.kind || '|' || e.owner_kind || '|' || e.owner_id FROM chat_runs r "
                   "JOIN execution_runs e ON e.id = r.execution_run_id WHERE r.run_id = 'r1'"),
            "chat|chat_run|r1");
  auto c = storage::Connection::open(data_dir() / "state" / "app.db");
  ASSERT_TRUE(c) << c.error().text();
  // SQLite leaves foreign keys to each connection, so they are switched on here for the writes
  // below. The timeout covers moments when the desktop holds the lock.
  ASSERT_TRUE(c->exec("PRAGMA busy_timeout = 10000; PRAGMA foreign_keys = ON"));
  const std::string r2_run = scalar("SELECT execution_run_id FROM chat_runs WHERE run_id = 'r2'");
  // A ledger run that really exists but belongs to a capability. The insert that uses it can
  // therefore be refused only for the kind of run and not because the row is missing.
  ASSERT_TRUE(
      c->exec("INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, "
              "created_at, updated_at) VALUES ('er-cap', 'capability', 'capability_run', 'cap-1', "
              "'er-cap', 'queued', 't', 't')"));
  // Ends just before the last value, the link, and each case adds its own. The three inserts
  // therefore differ in nothing but the link.
  const std::string insert =
      "INSERT INTO chat_runs (run_id, thread_id, source, runtime_family, runtime_backend, origin, "
      "environment, state, started_at, execution_run_id) VALUES ('r3', 's1', 'chat_v2', 'nuvra', "
      "'local', 'user', 'desktop', 'queued', 't', ";
  const struct {
    std::string sql;
    const char* refusal;
  } cases[] = {
      {insert + "NULL)", "chat execution link is required"},
      {insert + "'er-cap')", "invalid chat execution link"},
      {insert + "'" + r2_run + "')", "invalid chat execution link"},
      {"UPDATE chat_runs SET execution_run_id = NULL WHERE run_id = 'r1'",
       "chat execution link cannot be cleared"},
      {"UPDATE chat_runs SET execution_run_id = '" + r2_run + "' WHERE run_id = 'r1'",
       "invalid chat execution link"},
      {"DELETE FROM execution_runs WHERE id = '" + r2_run + "'",
       "linked execution run cannot be deleted"},
  };
  // Each statement must fail with exactly the text of its guard; a different error, such as a
  // wrong column, would not pass. They all run on one connection and leave the data as it was, so
  // the cases do not affect each other.
  for (const auto& k : cases) {
    Status written = c->exec(k.sql);
    ASSERT_FALSE(written) << k.sql;
    EXPECT_EQ(written.error().text(), k.refusal) << k.sql;
  }
  // Neither r3 nor any other row came through, and the ledger run of r2 is still there.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_runs"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_runs WHERE id = '" + r2_run + "'"), "1");
  for (const char* step :
       {"0073_chat_execution_projection_repair_v1", "0080_execution_ledger_legacy_completion_v1",
        "0081_execution_ledger_invariants_v1"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM schema_migrations WHERE version = '") +
                     step + "'"),
              "1")
        << step;
  }
}

// A data directory whose app.db was migrated before the projection repair: a chat run that
// ended while its ledger run kept running with a lease, and a ledger run whose chat run is gone.
// The next start repairs both and puts the link guards in place.
TEST_F(ChatViewIpcTest, AnAppDbFromBeforeTheProjectionRepairIsRepairedAtStart) {
  thread("s1", false);
  run("r1", "s1");
  // Read while the database is still intact, since the id is needed both to age the rows and to
  // find the repaired ones later.
  const std::string ledger = scalar("SELECT execution_run_id FROM chat_runs WHERE run_id = 'r1'");
  ::kill(pid_, SIGKILL);
  (void)nuvra::testing::wait_exit_code(pid_);
  // The same steps as in restart(), taken apart here because the database has to be changed while
  // no desktop is running.
  pid_ = -1;
  {
    auto c = storage::Connection::open(data_dir() / "state" / "app.db");
    ASSERT_TRUE(c) << c.error().text();
    // The guards are dropped first so that they cannot stand in the way of the changes after them.
    // Removing the recorded steps is what makes the next start take them again. The lease runs
    // until 2999, so it cannot disappear because its time is up; only the repair can remove it.
    // The last row names an owner, r-gone, that has no chat run.
    const std::string aged[] = {
        "DROP TRIGGER execution_link_guard_chat_runs_insert",
        "DROP TRIGGER execution_link_guard_chat_runs_update",
        "DROP TRIGGER execution_link_guard_chat_runs_required",
        "DROP TRIGGER execution_link_guard_chat_runs_clear",
        "DROP TRIGGER execution_run_delete_link_guard",
        "DELETE FROM schema_migrations WHERE version IN "
        "('0073_chat_execution_projection_repair_v1', "
        "'0080_execution_ledger_legacy_completion_v1', '0081_execution_ledger_invariants_v1', "
        "'0081_execution_ledger_invariants_v1_chat_runs', "
        "'0082_execution_ledger_legacy_link_reconciliation_v1_chat_runs')",
        "UPDATE chat_runs SET state = 'complete', finished_at = '2026-05-01T00:00:00+00:00' "
        "WHERE run_id = 'r1'",
        "UPDATE execution_runs SET state = 'running', terminal_verdict = NULL, finished_at = "
        "NULL WHERE id = '" +
            ledger + "'",
        "INSERT OR REPLACE INTO execution_leases (run_id, worker_instance_id, acquired_at, "
        "heartbeat_at, "
        "expires_at) VALUES ('" +
            ledger + "', 'gone-worker', 't', 't', '2999-01-01T00:00:00Z')",
        "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, "
        "created_at, updated_at) VALUES ('er-orphan', 'chat', 'chat_run', 'r-gone', "
        "'er-orphan', 'queued', 't', 't')",
    };
    for (const std::string& sql : aged) ASSERT_TRUE(c->exec(sql)) << sql;
  }
  start_desktop();
  // The first command opens app.db, which takes the steps it has not recorded.
  EXPECT_EQ(ids(ok("list_chat_threads", bj::object{}), "threadId"), std::vector<std::string>{"s1"});
  // The ledger run takes its end from the chat run: the state "complete" there becomes "completed"
  // here, and the finish time is copied and not set to the time of the repair.
  EXPECT_EQ(scalar("SELECT state || '|' || terminal_verdict || '|' || finished_at FROM "
                   "execution_runs WHERE id = '" +
                   ledger + "'"),
            "completed|completed|2026-05-01T00:00:00+00:00");
  // The event's id contains the id of the ledger run, so it can be looked up directly.
  EXPECT_EQ(scalar("SELECT event_type || '|' || state FROM execution_events WHERE id = "
                   "'chat-projection-terminal-repair-" +
                   ledger + "'"),
            "chat.lifecycle_reconciled|completed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_leases"), "0");
  // A ledger run without its chat run has no end to copy. It is closed as expired, with a code
  // that names the cause, and is kept rather than deleted.
  EXPECT_EQ(scalar("SELECT state || '|' || error_code FROM execution_runs WHERE id = 'er-orphan'"),
            "expired|chat_projection_owner_missing");
  // All five triggers dropped above are back under their old names.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                   "('execution_link_guard_chat_runs_insert', "
                   "'execution_link_guard_chat_runs_update', "
                   "'execution_link_guard_chat_runs_required', "
                   "'execution_link_guard_chat_runs_clear', 'execution_run_delete_link_guard')"),
            "5");
}

}  // namespace
}  // namespace nuvra
