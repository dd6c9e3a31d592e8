// Code mode as the page calls it on head-less nuvra_desktop: a session's ledger kept across a
// killed program, a patch refused whole when one path leaves the folder, a streamed model turn
// against the loopback model; the run-command input's forms and the result records.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "utils/json_writer.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class CodeModeChannelTest : public testing::DesktopChannelTest {
 protected:
  CodeModeChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  static bj::value input(bj::value in) { return bj::object{{"input", std::move(in)}}; }
  void kill_desktop() {
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    (void)testing::wait_exit_code(pid_);
    pid_ = -1;
  }
};

TEST_F(CodeModeChannelTest, ALedgerSurvivesAKilledProgramWithDenseSequences) {
  start_desktop();
  ok("code_mode_upsert_session", input(bj::object{{"sessionId", "cs-1"}, {"projectId", "p"}}));
  auto event = [](int i) {
    return bj::object{{"occurredAt", "2026-01-01T00:00:00Z"},
                      {"eventType", "note"},
                      {"source", "user"},
                      {"bodyJson", i}};
  };
  ok("code_mode_append_session_events",
     input(bj::object{{"sessionId", "cs-1"}, {"projectId", "p"}, {"events", bj::array{event(1), event(2)}}}));
  // A batch with one bad event appends nothing.
  bj::object bad = event(3);
  bad["source"] = "robot";
  EXPECT_NE(refused("code_mode_append_session_events",
                    input(bj::object{{"sessionId", "cs-1"},
                                     {"projectId", "p"},
                                     {"events", bj::array{event(3), bad}}})),
            "<ok>");
  kill_desktop();
  start_desktop();
  ok("code_mode_append_session_events",
     input(bj::object{{"sessionId", "cs-1"}, {"projectId", "p"}, {"events", bj::array{event(4)}}}));
  const bj::value timeline = ok("code_mode_get_session_timeline", bj::object{{"sessionId", "cs-1"}});
  const bj::array& events = timeline.at("events").as_array();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].at("sequence"), static_cast<std::int64_t>(i + 1));
  }
  EXPECT_EQ(events[2].at("bodyJson"), 4);
}

// The open targets are the same two whatever the root; named applications, unknown ids, a
// link out of the folder and a missing path are refused with their texts.
TEST_F(CodeModeChannelTest, OpenTargetsAndTheirRefusals) {
  const fs::path ws = temp_path() / "ws";
  fs::create_directories(ws / "src");
  fs::create_directories(temp_path() / "outside");
  std::ofstream(ws / "src" / "a.txt") << "a";
  fs::create_directory_symlink(temp_path() / "outside", ws / "out");
  start_desktop();
  const bj::value expected = bj::array{
      bj::object{{"id", "default_app"}, {"label", "Default app"}, {"kind", "system"},
                 {"available", true}, {"appName", nullptr}, {"bundleId", nullptr},
                 {"iconSrc", nullptr}, {"iconDataUrl", nullptr}},
      bj::object{{"id", "finder"}, {"label", "Finder"}, {"kind", "file_manager"},
                 {"available", true}, {"appName", "Finder"}, {"bundleId", "com.apple.finder"},
                 {"iconSrc", nullptr}, {"iconDataUrl", nullptr}}};
  for (const bj::value& arg : {bj::value(bj::object{}), bj::value(bj::object{{"workspaceRoot", "/nowhere"}}),
                               bj::value(bj::object{{"workspaceRoot", ws.string()}})}) {
    EXPECT_EQ(ok("code_mode_list_workspace_open_targets", input(arg)), expected);
  }
  const std::string root = fs::canonical(ws).string();
  struct Case {
    bj::value path;
    const char* target;
    std::string refusal;
  };
  const Case cases[] = {
      {nullptr, " vscode ", "code workspace open targets are not available on this platform yet"},
      {"src/a.txt", "warp", "code workspace open targets are not available on this platform yet"},
      {nullptr, "notepad", "unsupported code workspace open target(notepad)"},
      {"out", "finder", "code workspace path escapes workspace"},
      {"out", "notepad", "code workspace path escapes workspace"},
      {"src/none.txt", "default_app",
       "code workspace path is not readable(" + root + "/src/none.txt): No such file or directory"},
  };
  for (const Case& c : cases) {
    bj::object in{{"workspaceRoot", ws.string()}, {"targetId", c.target}};
    if (!c.path.is_null()) in["path"] = c.path;
    EXPECT_EQ(refused("code_mode_open_workspace_path", input(in)), c.refusal)
        << bj::serialize(in);
  }
  EXPECT_EQ(refused("code_mode_open_workspace_path",
                    input(bj::object{{"workspaceRoot", (temp_path() / "none").string()},
                                     {"targetId", "finder"}})),
            "code workspace root is not a directory(" + (temp_path() / "none").string() + ")");
}

TEST_F(CodeModeChannelTest, AConfinedPatchAndAStreamedTurn) {
  testing::FakeModelServer model;
  testing::FakeModelReply reply;
  for (const char* piece : {"Use ", "a loop."}) {
    reply.pieces.push_back(testing::FakeModelServer::sse(
        R"({"choices":[{"index":0,"delta":{"content":)" + json::string_text(piece) + "}}]}"));
  }
  reply.pieces.push_back(testing::FakeModelServer::chat_finish("stop"));
  reply.pieces.push_back(testing::FakeModelServer::sse_done());
  model.push(reply);
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", model.base_url());
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-coder");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-channel");
  start_desktop();

  const fs::path root = fs::canonical(temp_path()) / "ws";
  fs::create_directories(root);
  std::ofstream(root / "main.py") << "print(1)\n";
  const bj::value patched = ok(
      "code_mode_apply_patch",
      input(bj::object{{"patchId", "p1"},
                       {"projectId", "proj"},
                       {"workspaceRoot", root.string()},
                       {"approval", bj::object{{"status", "approved"}, {"approvalId", "a"}}},
                       {"files", bj::array{bj::object{{"path", "main.py"},
                                                      {"changeType", "modified"},
                                                      {"expectedContent", "print(1)\n"},
                                                      {"newContent", "print(2)\n"}},
                                           bj::object{{"path", "../escape.py"},
                                                      {"changeType", "added"},
                                                      {"newContent", "x"}}}}}));
  EXPECT_EQ(patched.at("status"), "blocked");
  EXPECT_EQ(patched.at("validation").at("reasonCode"), "path_outside_workspace");
  EXPECT_EQ(testing::read_file(root / "main.py"), "print(1)\n");

  std::size_t cursor = 0;
  const bj::value turn =
      ok("code_mode_run_nuvra_model_turn_stream",
         input(bj::object{{"sessionId", "cs"}, {"projectId", "proj"}, {"promptText", "how?"}}));
  EXPECT_EQ(turn.at("text"), "Use a loop.");
  std::string streamed;
  while (auto line = channel().next_from(cursor, [](const bj::object& o) {
           const bj::value* e = o.if_contains("event");
           return e && *e == "code-mode://nuvra-model-turn-stream";
         })) {
    const bj::value* raw = line->as_object().if_contains("payload");
    const bj::value p = raw->is_string() ? bj::parse(raw->as_string()) : *raw;
    streamed += std::string(p.at("chunk").as_string());
    if (streamed == "Use a loop.") break;
  }
  EXPECT_EQ(streamed, "Use a loop.");
}

// The run-command input's two forms and the result records as the page receives them: the
// direct form never runs, a value of neither form gets the one generic text.
TEST_F(CodeModeChannelTest, RunCommandFormsAndResultRecords) {
  start_desktop();
  const fs::path marker = temp_path() / "ran";
  const bj::value blocked = ok(
      "code_mode_run_command",
      input(bj::array{"cs", "proj", temp_path().string(), temp_path().string(), "touch",
                      bj::array{marker.string()},
                      bj::object{{"status", "approved"}, {"approvalId", "a1"}}}));
  EXPECT_EQ(bj::serialize(blocked),
            R"({"status":"blocked","exitCode":null,"outputRefs":[],"verification":{"status":)"
            R"("skipped","summary":"command_policy_required","evidenceRefs":[]},"timedOut":false,)"
            R"("cancelSupported":true,"rawOutputIncluded":false})");
  EXPECT_FALSE(fs::exists(marker));
  const std::string generic =
      "invalid args `input` for command `code_mode_run_command`: data did not match any variant "
      "of untagged enum CodeModeRunCommandInput";
  for (const bj::value& bad :
       {bj::value("touch"), bj::value(nullptr),
        bj::value(bj::object{{"runId", "r1"}, {"request", bj::object{{"runId", "r1"}}}})}) {
    EXPECT_EQ(refused("code_mode_run_command", input(bad)), generic) << bj::serialize(bad);
  }
  EXPECT_EQ(bj::serialize(ok("code_mode_stop_dev_service",
                             input(bj::array{"web", bj::array{"approved", "a1"}}))),
            R"({"status":"stopped","serviceId":"web","sessionId":null,"projectId":null,"pid":null,)"
            R"("localUrl":"","reasonCode":null,"summary":"Dev service stopped.",)"
            R"("rawLogsIncluded":false,"ownsDeliveryTruth":false})");
  EXPECT_EQ(refused("code_mode_create_worktree",
                    input(bj::array{"cs", "proj", "/a", "/b", "br", nullptr})),
            "invalid args `input` for command `code_mode_create_worktree`: invalid length 6, "
            "expected struct CodeWorktreeCreateRequest with 7 elements");
}

}  // namespace
}  // namespace nuvra
