// A whole chat turn recorded in head-less nuvra_desktop through its outside test channel, on
// two connections at once; the program is killed in the middle of the turn and started again:
// the run ends "chat_run_owner_exited" with the reply rebuilt from what had streamed, and a
// new turn works.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

class ChatTurnIpcTest : public nuvra::testing::DesktopChannelTest {
 protected:
  ChatTurnIpcTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // The first column of the first row, "<null>" or "<no row>", or what went wrong.
  std::string scalar(std::string_view sql) { return storage::first_column_text(sql); }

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

TEST_F(ChatTurnIpcTest, AKilledTurnEndsWithItsReasonAndTheStreamedReplyAfterARestart) {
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
  ok(0, "append_chat_message", message("a-r1", "assistant", "streaming", bj::array{}, "r1"));

  // The stream and the ledger arrive on the other connection at the same time.
  std::thread ledger([&] {
    for (int i = 0; i < 5; ++i) {
      ok(1, "chat_v2_append_ledger_event",
         bj::object{{"input", bj::object{{"sessionId", "s1"},
                                         {"runId", "r1"},
                                         {"sourceId", "nuvra_runtime"},
                                         {"eventType", i == 0 ? "run.started" : "message.delta"},
                                         {"payloadJson", bj::object{{"n", i}}}}}});
    }
  });
  for (std::string delta : {"Hel", "lo"}) {
    ok(0, "chat_v2_append_stream_event",
       bj::object{{"input", bj::object{{"sessionId", "s1"},
                                       {"turnId", "r1"},
                                       {"messageId", "a-r1"},
                                       {"eventType", "message_delta"},
                                       {"payloadJson", bj::object{{"delta", delta}}}}}});
  }
  ledger.join();
  const fs::path ledger_file =
      storage_plane::observability_dir() / "chat-ledgers" / "sessions" / "s1.jsonl";
  ASSERT_EQ(nuvra::testing::read_file(ledger_file).size() > 0, true);

  // Killed in the middle of the turn: nothing ended it.
  ::kill(pid_, SIGKILL);
  ASSERT_EQ(nuvra::testing::wait_exit_code(pid_), 128 + SIGKILL);
  pid_ = -1;
  ASSERT_EQ(scalar("SELECT state FROM chat_runs WHERE run_id = 'r1'"), "in_progress");

  start_desktop(1);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (scalar("SELECT state FROM chat_runs WHERE run_id = 'r1'") == "in_progress") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << nuvra::testing::read_file(log_);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(scalar("SELECT state || '|' || error_code || '|' || error_message FROM chat_runs "
                   "WHERE run_id = 'r1'"),
            "error|chat_run_owner_exited|Nuvra closed while this run was in progress, so it "
            "stopped before finishing. Send the request again to start a new turn.");
  EXPECT_EQ(scalar("SELECT state FROM execution_runs WHERE owner_id = 'r1'"), "failed");
  EXPECT_EQ(scalar("SELECT parts_json FROM chat_messages WHERE message_id = 'a-r1'"),
            R"([{"text":"Hello","type":"text"}])");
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
  EXPECT_EQ(sequences, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(scalar("SELECT last_sequence || '|' || event_count FROM chat_v2_session_ledgers"),
            "5|5");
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
  EXPECT_EQ(nuvra::testing::wait_exit_code(pid_), 0) << nuvra::testing::read_file(log_);
  pid_ = -1;
}

}  // namespace
}  // namespace nuvra
