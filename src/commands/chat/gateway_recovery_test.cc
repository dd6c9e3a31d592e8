// Gateway transcripts: which index and file are read, which entries become replies, and an
// import that fills the waiting reply once and writes nothing the second time.
#include "commands/chat/gateway_recovery.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::chat {
namespace {

namespace fs = std::filesystem;

class GatewayRecoveryTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    env_.set("OPENCLAW_STATE_DIR", state().string());
  }
  fs::path state() const { return data_dir().parent_path() / "openclaw-state"; }
  void index(std::string_view agent, std::string_view json) {
    testing::write_file(state() / "agents" / agent / "sessions" / "sessions.json", json);
  }
  void ok(std::string command, std::string args) {
    auto r = call(command, args);
    ASSERT_TRUE(r.ok) << command << ": " << r.error();
  }
  std::string recover(std::string_view key) {
    auto r = call("recover_openclaw_session_history",
                  fmt::format(R"({{"sourceSessionKey":"{}"}})", key));
    EXPECT_TRUE(r.ok) << r.error();
    return r.json;
  }
  std::string scalar(std::string_view sql) {
    auto c = storage::open_app_database();
    auto s = c->prepare(sql);
    EXPECT_TRUE(s) << sql;
    if (!s || *s->step() != storage::StepResult::kRow) return "<none>";
    return s->column_text(0);
  }
};

std::string line(std::string_view json) { return std::string(json) + "\n"; }

TEST_F(GatewayRecoveryTest, TranscriptEntriesBecomeRepliesWithTheirUserTimes) {
  const fs::path file = state() / "t.jsonl";
  testing::write_file(
      file,
      line(
          R"({"type":"message","id":"u","timestamp":"2026-01-01T10:00:00Z","message":{"role":"user","content":[{"type":"text","text":"q"}]}})") +
          "not json at all\n\n" +
          line(
              R"({"type":"message","id":"a1","parentId":"u","timestamp":"2026-01-01T10:00:05Z","message":{"role":"assistant","content":[{"type":"text","text":" one "},{"type":"image"},"x",{"type":"text","text":"two"}],"usage":{"in":3}}})") +
          line(
              R"({"type":"message","id":"a2","parentId":"a1","message":{"role":"assistant","content":[{"type":"text","text":"calling"},{"type":"toolCall","name":"x"}]}})") +
          line(
              R"({"type":"message","id":"a3","parentId":"gone","timestamp":"t3","message":{"role":"assistant","content":[{"type":"text","text":"  "}]}})") +
          line(R"({"type":"note","id":"n","parentId":"a1"})") +
          R"({"type":"message","id":"a4","parentId":"n","timestamp":"t4","message":{"role":"assistant","content":[{"type":"text","text":"last"}]}})");
  auto entries = read_openclaw_transcript(file);
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].id, "a1");
  EXPECT_EQ((*entries)[0].text, "one \ntwo");
  EXPECT_EQ((*entries)[0].parent_user_created_at, "2026-01-01T10:00:00Z");
  EXPECT_EQ(json::write(*(*entries)[0].usage), R"({"in":3})");
  EXPECT_EQ((*entries)[0].session_file, file.string());
  EXPECT_EQ((*entries)[1].id, "a4");
  EXPECT_EQ((*entries)[1].parent_user_created_at, "2026-01-01T10:00:00Z") << "walked through a1";
  EXPECT_EQ(read_openclaw_transcript(state() / "missing.jsonl").error().text(),
            fmt::format("Failed to open OpenClaw session {}: No such file or directory",
                        (state() / "missing.jsonl").string()));
}

TEST_F(GatewayRecoveryTest, OnlyJsonlFilesInsideTheStateFolderAreOpened) {
  testing::write_file(state() / "agents" / "main" / "sessions" / "s.jsonl", "{}\n");
  testing::write_file(state() / "agents" / "main" / "sessions" / "s.json", "{}\n");
  testing::write_file(data_dir() / "outside.jsonl", "{}\n");
  fs::create_directories(state() / "agents" / "main" / "sessions");
  fs::create_symlink(data_dir() / "outside.jsonl", state() / "link.jsonl");
  struct Case {
    fs::path path;
    bool allowed;
  };
  const Case cases[] = {
      {state() / "agents" / "main" / "sessions" / "s.jsonl", true},
      {state() / "agents" / "main" / "sessions" / "s.json", false},
      {state() / "agents" / "main" / "sessions" / "none.jsonl", false},
      {data_dir() / "outside.jsonl", false},
      {state() / "agents" / ".." / ".." / "data" / "outside.jsonl", false},
      {state() / "link.jsonl", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed_openclaw_session_file(state(), c.path), c.allowed) << c.path;
  }
}

TEST_F(GatewayRecoveryTest, TheAgentIndexComesFirstAndAnUnsafeAgentPartIsSkipped) {
  const fs::path a = state() / "agents" / "alpha" / "sessions" / "a.jsonl";
  const fs::path b = state() / "agents" / "beta" / "sessions" / "b.jsonl";
  testing::write_file(a, "{}\n");
  testing::write_file(b, "{}\n");
  index("alpha", R"({"agent:beta:x":{"sessionFile":")" + a.string() + R"("}})");
  index("beta", R"({"agent:beta:x":{"sessionFile":"/etc/passwd","sessionId":"b"}})");
  EXPECT_EQ(find_openclaw_session_transcript(state(), " agent:beta:x "), b);
  // A key whose agent part climbs out of the agent folders reads no index there.
  testing::write_file(state() / "sessions" / "sessions.json",
                      R"({"agent:..:x":{"sessionFile":")" + a.string() + R"("}})");
  EXPECT_EQ(find_openclaw_session_transcript(state(), "agent:..:x"), fs::path());
  EXPECT_EQ(find_openclaw_session_transcript(state(), "unknown"), fs::path());
  EXPECT_EQ(
      recover("unknown"),
      R"({"sourceSessionKey":"unknown","recoveredCount":0,"skippedCount":0,"recoveredMessageIds":[]})");
  EXPECT_EQ(call("recover_openclaw_session_history", R"({"sourceSessionKey":"  "})").error(),
            "chat source_session_key cannot be empty");
}

TEST_F(GatewayRecoveryTest, AnImportFillsTheWaitingReplyOnceAndAddsANewerOne) {
  const std::string key = "agent:main:s1";
  // Recent times: the history repair ends runs left in progress for longer than 15 minutes.
  const Timestamp t0 = now() - std::chrono::minutes(1);
  auto at = [&](int seconds) { return format_rfc3339_millis(t0 + std::chrono::seconds(seconds)); };
  ok("upsert_chat_thread", R"({"input":{"threadId":"t1","sourceSessionKey":"agent:main:s1",
      "source":"chat_v2","title":"Trip","pinned":false,"status":"active"}})");
  ok("start_chat_run", R"({"input":{"runId":"r1","threadId":"t1","assistantMessageId":"a1",
      "source":"chat_v2","runtimeFamily":"openclaw","runtimeBackend":"gateway",
      "state":"in_progress"}})");
  ok("append_chat_message", R"({"input":{"messageId":"u1","threadId":"t1","role":"user",
      "source":"chat_v2","status":"complete","messageSchemaVersion":1,"protocolVersion":1,
      "partsJson":[{"type":"text","text":"plan it"}],"metadataJson":{},
      "createdAt":")" + at(0) + R"(","updatedAt":")" +
                                at(0) + R"("}})");
  ok("append_chat_message", R"({"input":{"messageId":"a1","threadId":"t1","runId":"r1",
      "role":"assistant","source":"chat_v2","status":"in_progress","messageSchemaVersion":1,
      "protocolVersion":1,"partsJson":[],"metadataJson":{"nuvra":{"turnId":"r1"}},
      "createdAt":")" + at(1) + R"(","updatedAt":")" +
                                at(1) + R"("}})");
  index("main", R"({"agent:main:s1":{"sessionFile":"../outside.jsonl","sessionId":"abc"}})");
  testing::write_file(
      state() / "agents" / "main" / "sessions" / "abc.jsonl",
      line(R"({"type":"message","id":"U","timestamp":")" + at(3) +
           R"(","message":{"role":"user","content":[{"type":"text","text":"plan it"}]}})") +
          line(
              R"({"type":"message","id":"A1","parentId":"U","timestamp":")" + at(6) +
              R"(","message":{"role":"assistant","content":[{"type":"text","text":"[[reply_to_current]] Here is the plan"}]}})") +
          line(
              R"({"type":"message","id":"Msg_01//ABC","parentId":"A1","timestamp":")" + at(9) +
              R"(","message":{"role":"assistant","content":[{"type":"text","text":"And one more"}]}})"));

  EXPECT_EQ(
      recover(key),
      R"({"sourceSessionKey":"agent:main:s1","recoveredCount":2,"skippedCount":0,"recoveredMessageIds":["a1","recovered-openclaw-msg-01-abc"]})");
  EXPECT_EQ(scalar("SELECT status || '|' || source || '|' || source_message_id || '|' || "
                   "json_extract(parts_json, '$[0].text') || '|' || "
                   "json_extract(metadata_json, '$.nuvra.turnId') || '|' || "
                   "json_extract(metadata_json, '$.nuvra.recovery.parentUserCreatedAt') "
                   "FROM chat_messages WHERE message_id = 'a1'"),
            "complete|openclaw_gateway|A1|Here is the plan|r1|" + at(3));
  EXPECT_EQ(
      scalar("SELECT state || '|' || assistant_message_id FROM chat_runs WHERE run_id = 'r1'"),
      "complete|a1");
  EXPECT_EQ(scalar("SELECT json_extract(metadata_json, '$.nuvra.source.runtimeBackend') FROM "
                   "chat_messages WHERE message_id = 'recovered-openclaw-msg-01-abc'"),
            "openclaw_gateway");
  EXPECT_EQ(scalar("SELECT last_message_at FROM chat_threads WHERE thread_id = 't1'"), at(9));
  const std::string count = scalar("SELECT count(*) || '/' || max(updated_at) FROM chat_messages");

  EXPECT_EQ(
      recover(key),
      R"({"sourceSessionKey":"agent:main:s1","recoveredCount":0,"skippedCount":2,"recoveredMessageIds":[]})");
  EXPECT_EQ(scalar("SELECT count(*) || '/' || max(updated_at) FROM chat_messages"), count)
      << "the second import writes nothing";
}

}  // namespace
}  // namespace nuvra::commands::chat
