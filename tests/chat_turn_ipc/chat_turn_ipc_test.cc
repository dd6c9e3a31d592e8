// A whole chat turn recorded in head-less nuvra_desktop through its outside test channel, on
// two connections at once; the program is killed in the middle of the turn and started again:
// the run ends "chat_run_owner_exited" with the reply rebuilt from what had streamed, and a
// new turn works. The desktop composer's turn mailbox through the same channel.
#include <signal.h>
#include <sys/wait.h>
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

#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/processes.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the desktop program, sends it commands over its test channel and checks the outcome from
// two sides: the command's own answer, and the app database, which scalar reads directly while the
// program runs or after it has died. Each test begins with the program's start and an upsert of
// thread s1, because the runs that run_start builds belong to that thread. The test that ends the
// program itself also waits for its exit and resets pid_ before going on.
class ChatTurnIpcTest : public nuvra::testing::DesktopChannelTest {
 protected:
  ChatTurnIpcTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // The first column of the first row, "<null>" or "<no row>", or what went wrong.
  std::string scalar(std::string_view sql) { return storage::first_column_text(sql); }

  // Ids are derived from the run: "r1" gives the assistant message "a-r1", and a test that stores
  // the reply must use that same id. No start time is sent, which the finish-time test depends on
  // when it compares the start times the program chose.
  static bj::value run_start(std::string run) {
    return bj::object{{"input", bj::object{{"runId", run},
                                           {"threadId", "s1"},
                                           {"assistantMessageId", "a-" + run},
                                           {"source", "chat_v2"},
                                           {"runtimeFamily", "nuvra"},
                                           {"runtimeBackend", "local"},
                                           {"state", "in_progress"}}}};
  }
};

// The turn is opened and streamed, the program is killed, and a second start works on the same
// database. The checks made between the two starts see only what was already stored, so a later
// difference must come from the restarted program.
TEST_F(ChatTurnIpcTest, AKilledTurnEndsWithItsReasonAndTheStreamedReplyAfterARestart) {
  // Connection 0 carries the page's commands and the stream, connection 1 belongs to the ledger
  // thread, so neither thread reads the other's answers.
  start_desktop(2);
  const bj::value thread = ok(0, "upsert_chat_thread",
                              bj::object{{"input", bj::object{{"threadId", "s1"},
                                                              {"sourceSessionKey", "s1"},
                                                              {"source", "chat_v2"},
                                                              {"title", "Plan"},
                                                              {"pinned", false},
                                                              {"status", "active"}}}});
  ASSERT_TRUE(thread.is_object());
  ASSERT_EQ(ok(0, "start_chat_run", run_start("r1")).at("state"), "in_progress");
  ok(0, "append_chat_message",
     message("u1", "user", "complete", bj::array{bj::object{{"type", "text"}, {"text", "hi"}}}));
  // The reply is stored with no parts at all. The text found in it after the restart therefore
  // cannot be left over from this call.
  ok(0, "append_chat_message", message("a-r1", "assistant", "streaming", bj::array{}, "r1"));

  // The stream and the ledger arrive on the other connection at the same time.
  std::thread ledger([&] {
    // The first event is "run.started", the other four are "message.delta". Their payloads hold
    // only the counter n and no text, so they add nothing to the rebuilt reply. No sequence is
    // sent either: the numbers 1 to 5 checked further down are given by the program.
    for (int i = 0; i < 5; ++i) {
      ok(1, "chat_v2_append_ledger_event",
         bj::object{{"input", bj::object{{"sessionId", "s1"},
                                         {"runId", "r1"},
                                         {"sourceId", "nuvra_runtime"},
                                         {"eventType", i == 0 ? "run.started" : "message.delta"},
                                         {"payloadJson", bj::object{{"n", i}}}}}});
    }
  });
  // Both deltas go over one connection and each call returns its answer before the next is sent,
  // so "Hel" is stored before "lo" and the joined text can only be "Hello".
  for (std::string delta : {"Hel", "lo"}) {
    ok(0, "chat_v2_append_stream_event",
       bj::object{{"input", bj::object{{"sessionId", "s1"},
                                       {"turnId", "r1"},
                                       {"messageId", "a-r1"},
                                       {"eventType", "message_delta"},
                                       {"payloadJson", bj::object{{"delta", delta}}}}}});
  }
  // All five appends are answered before the file is read and the program killed. Keep ASSERT
  // macros out of the stretch between the thread's start and this join: they return from the test,
  // and destroying a thread that is still joinable terminates the process.
  ledger.join();
  const fs::path ledger_file =
      storage_plane::observability_dir() / "chat-ledgers" / "sessions" / "s1.jsonl";
  ASSERT_EQ(nuvra::testing::read_file(ledger_file).size() > 0, true);

  // Killed in the middle of the turn: nothing ended it.
  ::kill(pid_, SIGKILL);
  // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137. An ordinary exit
  // code would mean the program ended by itself before the signal took effect.
  ASSERT_EQ(nuvra::testing::wait_exit_code(pid_), 128 + SIGKILL);
  // The process has been waited for, so the system may give its id to another one; it must not be
  // signalled again.
  pid_ = -1;
  // Read while no program is running: the run is still open in the database, so its later end is
  // the work of the next start.
  ASSERT_EQ(scalar("SELECT state FROM chat_runs WHERE run_id = 'r1'"), "in_progress");

  start_desktop(1);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The run may be closed some time after start_desktop returns, hence the polling. Whatever else
  // scalar yields, "<no row>" or an error text included, also leaves the loop and shows up in the
  // comparison below. The steady clock keeps the limit independent of changes to the system time.
  while (scalar("SELECT state FROM chat_runs WHERE run_id = 'r1'") == "in_progress") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << nuvra::testing::read_file(log_);
    std::this_thread::sleep_for(50ms);
  }
  // In SQL, joining with a NULL gives NULL, so this one comparison also proves that the state, the
  // code and the message are all set.
  EXPECT_EQ(scalar("SELECT state || '|' || error_code || '|' || error_message FROM chat_runs "
                   "WHERE run_id = 'r1'"),
            "error|chat_run_owner_exited|Nuvra closed while this run was in progress, so it "
            "stopped before finishing. Send the request again to start a new turn.");
  // The execution ledger has its own word for the same end: "failed" here, "error" in chat_runs.
  EXPECT_EQ(scalar("SELECT state FROM execution_runs WHERE owner_id = 'r1'"), "failed");
  // The two deltas become one text part, not two.
  EXPECT_EQ(scalar("SELECT parts_json FROM chat_messages WHERE message_id = 'a-r1'"),
            R"([{"text":"Hello","type":"text"}])");
  // The count must be 1, so the restart recorded its decision once. MAX only serves to bring the
  // reason code out beside the aggregate.
  EXPECT_EQ(scalar("SELECT COUNT(*) || '|' || MAX(json_extract(payload_json, '$.reasonCode')) "
                   "FROM chat_run_events WHERE run_id = 'r1' AND event_type = 'run.reconciled'"),
            "1|chat_run_owner_exited");

  // The ledger file holds every sequence once, as does the project's copy.
  std::vector<std::int64_t> sequences;
  {
    std::ifstream in(ledger_file);
    for (std::string line; std::getline(in, line);) {
      sequences.push_back(bj::parse(line).at("sequence").to_number<std::int64_t>());
    }
  }
  // The comparison covers order as well as content: a repeated, missing or swapped line fails it.
  // The database row below must agree, with last sequence 5 and 5 events counted.
  EXPECT_EQ(sequences, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  // No WHERE is needed because this test has a single session, and scalar reads just the first
  // row.
  EXPECT_EQ(scalar("SELECT last_sequence || '|' || event_count FROM chat_v2_session_ledgers"),
            "5|5");
  // The ledger copy lies under the bare thread id, while the session file and the transcript lie
  // in a folder named from title and id, "Plan--s1". Another title in the upsert above changes
  // these expected paths.
  const fs::path chat = work_root() / "Projects" / "default-workspace" / "Chat";
  EXPECT_TRUE(fs::exists(chat / "s1" / "ledgers" / "session.jsonl"));
  EXPECT_TRUE(fs::exists(chat / "Plan--s1" / "session.nuvra.json"));
  EXPECT_NE(nuvra::testing::read_file(chat / "Plan--s1" / "transcript.md").find("hi"),
            std::string::npos);

  // The restarted program takes a new turn of the same thread to its end.
  EXPECT_EQ(ok(0, "start_chat_run", run_start("r2")).at("state"), "in_progress");
  // The checkpoint's array form may leave off only the two pending-call members.
  EXPECT_EQ(refused("update_chat_run_query_engine_checkpoint",
                    bj::object{{"input", bj::array{"r2", "running"}}}),
            "invalid args `input` for command `update_chat_run_query_engine_checkpoint`: "
            "invalid length 2, expected struct UpdateChatRunQueryEngineCheckpointInput with 5 "
            "elements");
  // The array is read by position, and three elements are enough. The third, "conv-1", is the
  // conversation id, as the query on the run's transport metadata confirms.
  EXPECT_EQ(ok(0, "update_chat_run_query_engine_checkpoint",
               bj::object{{"input", bj::array{"r2", "running", "conv-1"}}})
                .at("runId"),
            "r2");
  EXPECT_EQ(scalar("SELECT json_extract(transport_meta_json, '$.nuvra.queryEngine.conversationId') "
                   "FROM chat_runs WHERE run_id = 'r2'"),
            "conv-1");
  const bj::value done =
      ok(0, "finish_chat_run",
         bj::object{{"input", bj::object{{"runId", "r2"}, {"state", "complete"}}}});
  EXPECT_EQ(done.at("state"), "complete");
  ::kill(pid_, SIGTERM);
  // Unlike the kill above, SIGTERM must lead to an orderly exit with code 0, not 128 + 15.
  EXPECT_EQ(nuvra::testing::wait_exit_code(pid_), 0) << nuvra::testing::read_file(log_);
  pid_ = -1;
}

// The desktop composer's mailbox as the page works it: turns queue in time order, the head is
// guided only once the current run has ended, a waiting turn is withdrawn once, and a bad
// argument or a blank id is refused before anything is written.
TEST_F(ChatTurnIpcTest, TheTurnMailboxQueuesGuidesAndWithdraws) {
  start_desktop();
  ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", "s1"},
                                                           {"sourceSessionKey", "s1"},
                                                           {"source", "chat_v2"},
                                                           {"title", "Plan"},
                                                           {"pinned", false},
                                                           {"status", "active"}}}});
  // This run stays open until finish_chat_run further down, which is what blocks the first attempt
  // to guide. It takes no place in the queue: the first turn queued behind it gets position 1.
  ASSERT_EQ(ok("start_chat_run", run_start("r1")).at("state"), "in_progress");
  // Builds a valid turn from one number: "1" gives run "q1", messages "u-q1" and "a-q1", text
  // "turn 1" and model "m1". The intent id is padded with blanks to show that it is trimmed, and
  // unknownKey rides along in each input, so an accepted turn also shows that unknown members are
  // tolerated.
  auto turn = [](std::string n, bj::value created_at) {
    bj::object in{{"intentId", " i" + n + " "},
                  {"threadId", "s1"},
                  {"userMessageId", "u-q" + n},
                  {"assistantMessageId", "a-q" + n},
                  {"runId", "q" + n},
                  {"text", "turn " + n},
                  {"source", "chat_v2"},
                  {"runtimeFamily", "nuvra"},
                  {"runtimeBackend", "local"},
                  {"sendOptionsJson", bj::object{{"model", "m" + n}}},
                  {"attachmentsJson", bj::array{}},
                  {"unknownKey", true}};
    // Null leaves the member out altogether, which is a different input from the blank string used
    // for the third turn.
    if (!created_at.is_null()) in["createdAt"] = created_at;
    return in;
  };
  auto enqueue = [](bj::object in) { return bj::object{{"input", std::move(in)}}; };

  // Comparing the serialized text fixes the order of the members too. The intent id " i1 " and the
  // padded time come back without their blanks, and the time is otherwise unchanged.
  EXPECT_EQ(bj::serialize(ok("enqueue_desktop_chat_turn",
                             enqueue(turn("1", " 2026-01-01T00:00:01+00:00 ")))),
            R"({"intentId":"i1","threadId":"s1","userMessageId":"u-q1","assistantMessageId":"a-q1",)"
            R"("runId":"q1","state":"queued","queuePosition":1,)"
            R"("createdAt":"2026-01-01T00:00:01+00:00"})");
  EXPECT_EQ(ok("enqueue_desktop_chat_turn", enqueue(turn("2", "2026-01-01T00:00:02+00:00")))
                .at("queuePosition"),
            2);
  // A blank time is the time of the call, later than both.
  const bj::value third = ok("enqueue_desktop_chat_turn", enqueue(turn("3", "  ")));
  EXPECT_EQ(third.at("queuePosition"), 3);
  // A text comparison is enough, since this date form has fixed-width fields from the largest unit
  // down. It assumes that the machine's clock is past the start of 2026.
  EXPECT_GT(std::string(third.at("createdAt").as_string()), "2026-01-01T00:00:02");

  struct Refusal {
    std::string what;
    bj::object input;
    std::string error;
  };
  // Starts from a valid turn and replaces one member, so the refusal can only be due to that
  // member. Except where the run id itself is blanked, the run stays "q9", the id counted after
  // the loop.
  auto changed = [&](std::string key, bj::value value) {
    bj::object in = turn("9", nullptr);
    in[key] = std::move(value);
    return in;
  };
  // The helper above can replace a member but not remove one, so the input with a missing field is
  // built by hand.
  bj::object without_attachments = turn("9", nullptr);
  without_attachments.erase("attachmentsJson");
  const std::string args = "invalid args `input` for command `enqueue_desktop_chat_turn`: ";
  // Two kinds of refusal are told apart. A missing field or a wrong JSON type in a text member
  // gets the "invalid args" prefix, while values that can be read but are not acceptable get a
  // plain sentence. Null send options belong to the second kind, null text to the first.
  const std::vector<Refusal> refusals = {
      {"blank text", changed("text", "   "), "desktop Chat turn requires message text"},
      {"blank run id", changed("runId", " "), "desktop Chat turn requires run id"},
      {"options array", changed("sendOptionsJson", bj::array{}),
       "desktop Chat turn send options must be an object"},
      {"options null", changed("sendOptionsJson", nullptr),
       "desktop Chat turn send options must be an object"},
      {"attachments object", changed("attachmentsJson", bj::object{}),
       "desktop Chat turn attachments must be an array"},
      {"unknown thread", changed("threadId", "nope"), "desktop Chat 会话不存在: nope"},
      {"no attachments", without_attachments, args + "missing field `attachmentsJson`"},
      {"text null", changed("text", nullptr), args + "invalid type: null, expected a string"},
      {"source number", changed("source", 3), args + "invalid type: integer `3`, expected a string"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(refused("enqueue_desktop_chat_turn", enqueue(r.input)), r.error) << r.what;
  }
  EXPECT_EQ(refused("enqueue_desktop_chat_turn", bj::object{}),
            args + "command enqueue_desktop_chat_turn missing required key input");
  // None of the refused inputs left a run behind, including those whose run id was valid.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_runs WHERE run_id = 'q9'"), "0");

  const bj::value listed = ok("list_desktop_chat_turn_mailbox", bj::object{{"threadId", "s1"}});
  ASSERT_EQ(listed.as_array().size(), 3u);
  EXPECT_EQ(bj::serialize(listed.at(0)),
            R"({"intentId":"i1","threadId":"s1","userMessageId":"u-q1","assistantMessageId":"a-q1",)"
            R"("runId":"q1","text":"turn 1","source":"chat_v2","state":"queued","queuePosition":1,)"
            R"("createdAt":"2026-01-01T00:00:01+00:00"})");
  EXPECT_EQ(listed.at(2).at("runId"), "q3");
  EXPECT_EQ(listed.at(2).at("queuePosition"), 3);
  // A blank thread id does not filter everything out, and a limit of 0 still yields one turn, the
  // head of the queue.
  const bj::value head_only =
      ok("list_desktop_chat_turn_mailbox", bj::object{{"threadId", "  "}, {"limit", 0}});
  ASSERT_EQ(head_only.as_array().size(), 1u);
  EXPECT_EQ(head_only.at(0).at("runId"), "q1");
  // A null limit does not cut the list, so all three turns come back. A negative one is refused
  // below, as it does not fit an unsigned number.
  EXPECT_EQ(ok("list_desktop_chat_turn_mailbox", bj::object{{"limit", nullptr}}).as_array().size(),
            3u);
  EXPECT_EQ(refused("list_desktop_chat_turn_mailbox", bj::object{{"limit", -1}}),
            "invalid args `limit` for command `list_desktop_chat_turn_mailbox`: invalid value: "
            "integer `-1`, expected u32");

  auto guide = [](std::string queued) {
    return bj::object{{"input", bj::object{{"threadId", "s1"},
                                           {"currentRunId", "r1"},
                                           {"queuedRunId", std::move(queued)}}}};
  };
  // The message calls the open run "running", although start_chat_run answered "in_progress" for
  // it; the two words are not interchangeable in these expectations.
  EXPECT_EQ(refused("claim_desktop_chat_turn_for_guide", guide("q1")),
            "当前 Chat run 尚未终结，不能引导排队消息: running");
  // With r1 ended, the next refusal can only concern the order of the queue: q2 is asked for while
  // q1 is still the head.
  ok("finish_chat_run", bj::object{{"input", bj::object{{"runId", "r1"}, {"state", "complete"}}}});
  EXPECT_EQ(refused("claim_desktop_chat_turn_for_guide", guide("q2")),
            "只能引导 desktop Chat 队首消息: expected q1, received q2");
  EXPECT_EQ(refused("claim_desktop_chat_turn_for_guide",
                    bj::object{{"input", bj::array{"s1", "r1"}}}),
            "invalid args `input` for command `claim_desktop_chat_turn_for_guide`: invalid length "
            "2, expected struct ClaimDesktopChatTurnForGuideInput with 3 elements");
  // The array form is read in the order thread, current run, queued run, and here all three are
  // required, as the refusal of two elements shows.
  const bj::value claimed =
      ok("claim_desktop_chat_turn_for_guide", bj::object{{"input", bj::array{"s1", "r1", "q1"}}});
  // The keys are collected in the order the answer carries them, so both the set of members and
  // their order are checked. Members without a value are still present: roleId was never sent and
  // comes back as null.
  std::vector<std::string> keys;
  for (const auto& kv : claimed.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"intentId", "threadId", "sourceSessionKey",
                                            "userMessageId", "assistantMessageId", "runId", "text",
                                            "source", "runtimeFamily", "runtimeBackend", "roleId",
                                            "projectId", "transportMetaJson", "claimedAt"}));
  EXPECT_EQ(claimed.at("intentId"), "i1");
  EXPECT_EQ(claimed.at("text"), "turn 1");
  EXPECT_EQ(claimed.at("roleId"), nullptr);
  // The claim records where the turn came from: the run it followed, and the send options kept
  // since it was queued, so turn 1 brings "m1". The claim time here must equal the one at the top
  // level. The reference points into claimed and lives only as long as it does.
  const bj::object& meta = claimed.at("transportMetaJson").at("nuvra").as_object();
  EXPECT_EQ(meta.at("handoff"), "claimedDesktopRuntime");
  EXPECT_EQ(meta.at("guidedFromRunId"), "r1");
  EXPECT_EQ(meta.at("queuedSendOptions").at("model"), "m1");
  EXPECT_EQ(meta.at("claimedAt"), claimed.at("claimedAt"));
  // The claim itself moves the run out of the queue and into progress; no start_chat_run is sent
  // for q1.
  EXPECT_EQ(scalar("SELECT state FROM chat_runs WHERE run_id = 'q1'"), "in_progress");
  // The same head again: it is no longer waiting.
  EXPECT_EQ(refused("claim_desktop_chat_turn_for_guide", guide("q1")),
            "只能引导 desktop Chat 队首消息: expected q2, received q1");

  // Takes JSON values rather than strings, so that a number can be passed as the run id in the
  // last refusal.
  auto withdraw = [](bj::value thread_id, bj::value run_id) {
    return bj::object{
        {"input", bj::object{{"threadId", std::move(thread_id)}, {"runId", std::move(run_id)}}}};
  };
  // Both ids are trimmed before the lookup, and the answer returns the text of the withdrawn turn.
  EXPECT_EQ(bj::serialize(ok("withdraw_desktop_chat_turn", withdraw(" s1 ", " q2 "))),
            R"({"withdrawn":true,"runId":"q2","userMessageId":"u-q2","text":"turn 2"})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_messages WHERE message_id IN ('u-q2', 'a-q2')"),
            "0");
  // Withdrawing again is a normal answer, not a refusal: withdrawn is false, the run id is echoed
  // and the message id and text are null. The claimed q1 below gets false as well, because it is
  // no longer waiting.
  EXPECT_EQ(bj::serialize(ok("withdraw_desktop_chat_turn", withdraw("s1", "q2"))),
            R"({"withdrawn":false,"runId":"q2","userMessageId":null,"text":null})");
  EXPECT_EQ(ok("withdraw_desktop_chat_turn", withdraw("s1", "q1")).at("withdrawn"), false);
  EXPECT_EQ(refused("withdraw_desktop_chat_turn", withdraw("s1", "   ")),
            "desktop Chat turn requires run id");
  EXPECT_EQ(refused("withdraw_desktop_chat_turn", withdraw("s1", 7)),
            "invalid args `input` for command `withdraw_desktop_chat_turn`: invalid type: integer "
            "`7`, expected a string");

  // Positions follow the present queue and are not fixed at enqueue time: q3 was third, and is
  // first now that q1 is claimed and q2 withdrawn.
  const bj::value left = ok("list_desktop_chat_turn_mailbox", bj::object{});
  ASSERT_EQ(left.as_array().size(), 1u);
  EXPECT_EQ(left.at(0).at("runId"), "q3");
  EXPECT_EQ(left.at(0).at("queuePosition"), 1);
}

// A run started without a time starts at one reading of the clock, as does its ledger run. It
// ends at one instant, its ledger run too: the time it was given, or one reading of the clock;
// its assistant messages take that finish time as the run holds it. The message the run
// names and the one that belongs to it both take it; only the one that records the run in its
// metadata has that record brought up to date.
TEST_F(ChatTurnIpcTest, AFinishedRunGivesItsMessagesItsOwnFinishTime) {
  start_desktop();
  ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", "s1"},
                                                           {"sourceSessionKey", "s1"},
                                                           {"source", "chat_v2"},
                                                           {"title", "Plan"},
                                                           {"pinned", false},
                                                           {"status", "active"}}}});
  struct Case {
    const char* run;
    bj::object finish;  // beside runId and assistantMessageId
    const char* given;  // the finish time sent, or null
    const char* ledger;  // the ledger run's end, the same instant in its own form; null: given
  };
  // f1 sends its own finish time and an error message, f2 sends neither. The ledger form of f1's
  // time lacks the ".000" fraction, so the two strings differ although they name the same instant.
  const Case cases[] = {
      {"f1",
       {{"state", "error"},
        {"finishedAt", "2026-02-03T04:05:06.000+00:00"},
        {"errorMessage", "boom happened"}},
       "2026-02-03T04:05:06.000+00:00",
       "2026-02-03T04:05:06+00:00"},
      {"f2", {{"state", "complete"}}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const std::string run = c.run;
    // Started without a time, the run and its ledger run start at one reading of the clock.
    const bj::value admitted = ok("start_chat_run", run_start(run));
    ASSERT_EQ(admitted.at("state"), "in_progress") << run;
    const std::string start(admitted.at("startedAt").as_string());
    // The same text must appear in the answer to start_chat_run and in three stored columns.
    // Separate clock readings for the run and its ledger run would be likely to differ here.
    EXPECT_EQ(scalar("SELECT r.started_at || '|' || e.created_at || '|' || e.started_at FROM "
                     "chat_runs r JOIN execution_runs e ON e.id = r.execution_run_id WHERE "
                     "r.run_id = '" +
                     run + "'"),
              fmt::format("{0}|{0}|{0}", start))
        << run;
    // The run's own reply records the run; a second assistant message, named by the finish,
    // does not.
    bj::value reply = message("a-" + run, "assistant", "streaming", bj::array{}, run);
    // The metadata starts with the run's state as "in_progress", so finding the final state there
    // later proves that the finish rewrote it.
    reply.at("input").as_object()["metadataJson"] =
        bj::object{{"nuvra", bj::object{{"run", bj::object{{"state", "in_progress"}}}}}};
    // Old times are set on purpose for the check: updated_at can only match the finish time
    // afterwards if finishing the run wrote it.
    reply.at("input").as_object()["createdAt"] = "2026-01-01T00:00:00+00:00";
    reply.at("input").as_object()["updatedAt"] = "2026-01-01T00:00:00+00:00";
    ok("append_chat_message", reply);
    // No run id is passed for this message, so only the assistantMessageId of the finish call ties
    // it to the run.
    bj::value other = message("b-" + run, "assistant", "streaming", bj::array{});
    other.at("input").as_object()["createdAt"] = "2026-01-01T00:00:00+00:00";
    other.at("input").as_object()["updatedAt"] = "2026-01-01T00:00:00+00:00";
    ok("append_chat_message", other);

    bj::object finish = c.finish;
    finish["runId"] = run;
    finish["assistantMessageId"] = "b-" + run;
    const bj::value done = ok("finish_chat_run", bj::object{{"input", finish}});
    ASSERT_TRUE(done.is_object()) << run;
    const std::string stored =
        scalar("SELECT finished_at FROM chat_runs WHERE run_id = '" + run + "'");
    // For f1 the stored time must be the one sent, character for character. For f2 the stored time
    // becomes the reference for the ledger run and both messages.
    const std::string finished = c.given ? c.given : stored;
    EXPECT_EQ(stored, finished) << run;
    // The run reads its end from its ledger run, which ended at the same instant.
    const std::string ledger = c.ledger ? c.ledger : finished;
    EXPECT_EQ(scalar("SELECT finished_at || '|' || updated_at FROM execution_runs WHERE "
                     "owner_id = '" +
                     run + "'"),
              ledger + "|" + ledger)
        << run;
    // The answer carries the ledger's form of the time: for f1 it ends in "06+00:00", while the
    // chat_runs row keeps "06.000+00:00".
    EXPECT_EQ(done.at("finishedAt"), bj::value(ledger)) << run;
    const std::string state(done.at("state").as_string());
    const std::string error = c.given ? "boom happened" : "<null>";
    // Only the error message may be absent, as in f2, so only it is wrapped in COALESCE; without
    // that, one NULL would turn the whole joined text into NULL. A NULL in another field still
    // fails the comparison.
    EXPECT_EQ(scalar("SELECT status || '|' || updated_at || '|' || json_extract(metadata_json, "
                     "'$.nuvra.run.state') || '|' || json_extract(metadata_json, "
                     "'$.nuvra.run.finishedAt') || '|' || COALESCE(json_extract(metadata_json, "
                     "'$.nuvra.run.errorMessage'), '<null>') || '|' || "
                     "json_extract(metadata_json, '$.nuvra.supportTrace.finalRunState') FROM "
                     "chat_messages WHERE message_id = 'a-" +
                     run + "'"),
              fmt::format("{}|{}|{}|{}|{}|{}", state, finished, state, finished, error, state))
        << run;
    // The doubled braces are fmt's escape for a literal "{}": this message takes the run's state
    // and finish time, but its metadata stays empty.
    EXPECT_EQ(scalar("SELECT status || '|' || updated_at || '|' || metadata_json FROM "
                     "chat_messages WHERE message_id = 'b-" +
                     run + "'"),
              fmt::format("{}|{}|{{}}", state, finished))
        << run;
  }
}

// A plan dispatch reads its run as the restart paths do, through the run's execution owner: a
// run whose ledger link was lost is refused before any stage runs, and nothing is stored.
TEST_F(ChatTurnIpcTest, APlanDispatchRefusesARunWithoutItsExecutionOwner) {
  start_desktop();
  ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", "s1"},
                                                           {"sourceSessionKey", "s1"},
                                                           {"source", "chat_v2"},
                                                           {"title", "Plan"},
                                                           {"pinned", false},
                                                           {"status", "active"}}}});
  // Steps and stages are both empty, so dispatching a healthy run executes nothing and answers
  // "skipped" with all counts at 0. Both runs get this same plan, which leaves the lost link as
  // the difference between them.
  const bj::object plan{
      {"nuvra",
       bj::object{{"normalizedIntent", bj::object{{"plan", bj::object{{"steps", bj::array{}}}}}},
                  {"routingPreflight", bj::object{{"stages", bj::array{}}}}}}};
  for (const char* run : {"r1", "r2"}) {
    bj::value start = run_start(run);
    start.at("input").as_object()["transportMetaJson"] = plan;
    ASSERT_EQ(ok("start_chat_run", start).at("state"), "in_progress");
  }
  // The padded run id is trimmed, as the answer's "r1" shows.
  const bj::value dispatched =
      ok("runtime_layer_dispatch_chat_run", bj::object{{"input", bj::object{{"runId", " r1 "}}}});
  EXPECT_EQ(bj::serialize(dispatched),
            R"({"schemaVersion":1,"runId":"r1","status":"skipped","executedCount":0,)"
            R"("blockedCount":0,"skippedCount":0,"stages":[]})");

  {
    // The link is removed behind the running program's back, through a connection of the test's
    // own whose handle ends with this block, before the next command is sent.
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    // Past the guard that keeps a link once set.
    ASSERT_TRUE(
        db->exec("DROP TRIGGER execution_link_guard_chat_runs_clear; "
                 "UPDATE chat_runs SET execution_run_id = NULL WHERE run_id = 'r2'"));
  }
  EXPECT_EQ(refused("runtime_layer_dispatch_chat_run",
                    bj::object{{"input", bj::object{{"runId", "r2"}}}}),
            "Chat run 缺少 execution ledger link: r2");
  // For a path that does not exist json_type gives SQL NULL, but for a stored JSON null it gives
  // the text "null". The expected "<null>" therefore means that no dispatch result was written at
  // all.
  EXPECT_EQ(scalar("SELECT json_type(transport_meta_json, '$.nuvra.runtimeLayerDispatch') FROM "
                   "chat_runs WHERE run_id = 'r2'"),
            "<null>");
  // An unknown run is refused with its own message, distinct from that of a run that exists
  // without its execution link.
  EXPECT_EQ(refused("runtime_layer_dispatch_chat_run",
                    bj::object{{"input", bj::object{{"runId", "nope"}}}}),
            "chat_runs 不存在: nope");
}

}  // namespace
}  // namespace nuvra
