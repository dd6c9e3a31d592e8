/*
 * Tests the two model turn commands against a scripted local model server, and the worker wrapper
 * on its own with plain lambdas. The fixture points the runtime's text model at that server
 * through environment variables; a test queues its replies first, calls a command through the
 * harness, then inspects the answer, the emitted events and the requests the server received.
 */
#include "commands/code_mode/code_model_turns.h"

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "runtime/nuvra_runtime/text_model.h"
#include "testing/commands/command_cases.h"
#include "testing/commands/command_harness.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::code_mode {
namespace {
namespace bj = boost::json;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

// The runtime's route points at the scripted loopback model.
class CodeModelTurnTest : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Cleared first so that no cooldown left by an earlier test can affect the route used here.
    runtime::nuvra_runtime::clear_route_cooldowns();
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server_.base_url());
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-coder");
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-code-test");
  }
  // Builds a streamed reply: one server-sent event per piece, then the "stop" finish and the
  // closing event. string_text supplies the quotes and escaping around each piece, so the
  // surrounding JSON stays valid whatever the piece holds.
  static FakeModelReply says(std::vector<std::string> pieces) {
    FakeModelReply r;
    for (const std::string& p : pieces) {
      r.pieces.push_back(FakeModelServer::sse(R"({"choices":[{"index":0,"delta":{"content":)" +
                                              json::string_text(p) + "}}]}"));
    }
    r.pieces.push_back(FakeModelServer::chat_finish("stop"));
    r.pieces.push_back(FakeModelServer::sse_done());
    r.pace = std::chrono::milliseconds(20);
    return r;
  }
  // Builds the arguments for either command. A selection that is not given is sent as JSON null
  // and not left out. The "extra" key is not a field of the input record, so each successful call
  // also shows that unknown keys are accepted.
  static std::string input(std::string session, std::string project, std::string prompt,
                           bj::value selection = nullptr) {
    return json::write(bj::object{{"input", bj::object{{"sessionId", session},
                                                        {"projectId", project},
                                                        {"promptText", prompt},
                                                        {"providerSelection", selection},
                                                        {"extra", 1}}}});
  }
  FakeModelServer server_;
};

TEST_F(CodeModelTurnTest, BlankIdsAndPromptsAreRefusedBeforeTheModel) {
  nuvra::testing::CommandHarness h;
  struct Case {
    std::string session, project, prompt, error;
  };
  // An error is answered as a JSON string, which is why the expected text includes the quotes.
  const std::string ids = "\"Code Mode Nuvra model turn requires sessionId and projectId.\"";
  // The first case has a blank prompt as well as a blank session, which pins down that the ids are
  // checked first. The tab in the second counts as blank too.
  for (const Case& c : std::vector<Case>{{"   ", "p", " ", ids},
                                         {"s", "\t", "x", ids},
                                         {"s", "p", "  ", "\"Code Mode Nuvra model turn requires promptText.\""}}) {
    for (const char* command :
         {"code_mode_run_nuvra_model_turn", "code_mode_run_nuvra_model_turn_stream"}) {
      auto r = h.call(command, input(c.session, c.project, c.prompt));
      EXPECT_FALSE(r.ok) << command;
      EXPECT_EQ(r.json, c.error) << command;
    }
  }
  // The refusals must come before any model call, so the server has seen no request.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CodeModelTurnTest, AStreamedTurnSendsEachPieceBeforeItAnswers) {
  server_.push(says({"Hello", ", world"}));
  nuvra::testing::CommandHarness h;
  // A half-filled choice is ignored: the default route answers.
  auto r = h.call("code_mode_run_nuvra_model_turn_stream",
                  input(" s1 ", " p1 ", "  fix  the bug  ",
                        bj::object{{"providerId", "fake"}, {"model", " "}}));
  ASSERT_TRUE(r.ok) << r.json;
  const bj::value v = *json::parse(r.json);
  EXPECT_EQ(v.at("text"), "Hello, world");
  EXPECT_EQ(v.at("model"), "fake-coder");
  EXPECT_EQ(v.at("rawProviderPayloadIncluded"), false);
  EXPECT_EQ(v.at("apiKeyIncluded"), false);
  std::vector<std::string> chunks;
  for (const auto& e : r.events) {
    // Other events may be emitted during the call; only those of the turn's stream are collected.
    if (e.event != "code-mode://nuvra-model-turn-stream") continue;
    const bj::value p = *json::parse(e.payload_json);
    EXPECT_EQ(p.at("sessionId"), "s1");
    EXPECT_EQ(p.at("projectId"), "p1");
    chunks.emplace_back(p.at("chunk").as_string());
  }
  // Chunks arrive one per piece and in order, and are not merged into the full text.
  EXPECT_EQ(chunks, (std::vector<std::string>{"Hello", ", world"}));
  // Asserted and not just expected, because the next check indexes the first request.
  ASSERT_EQ(server_.requests().size(), 1u);
  // The prompt reaches the model trimmed, its inner spaces kept.
  EXPECT_NE(server_.requests()[0].body.find("\"fix  the bug\""), std::string::npos)
      << server_.requests()[0].body;
}

TEST_F(CodeModelTurnTest, AWholeTurnAndAnUnknownSelection) {
  // A whole turn reads its text from a single JSON completion, so this reply is one body and not a
  // series of events.
  server_.push(nuvra::testing::json_model_reply(
      200, R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":)"
           R"({"role":"assistant","content":"done"},"finish_reason":"stop"}]})"));
  nuvra::testing::CommandHarness h;
  auto whole = h.call("code_mode_run_nuvra_model_turn", input("s", "p", "go"));
  ASSERT_TRUE(whole.ok) << whole.json;
  EXPECT_EQ(json::parse(whole.json)->at("text"), "done");
  // Both halves are filled in, so this choice is passed on and not dropped. It must end in an
  // error naming x/y and not fall back to the default model.
  auto unknown = h.call("code_mode_run_nuvra_model_turn",
                        input("s", "p", "go", bj::object{{"providerId", "x"}, {"model", "y"}}));
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json, "\"Selected Nuvra Runtime model x/y is not configured for Chat.\"");
}

// A worker that throws is named in the answer with its own words; one that answers is passed on.
TEST(CodeModelWorkerTest, AThrowingWorkerAnswersWithItsPrefix) {
  using Answer = Result<std::string>;
  const Answer thrown = joined_model_worker(kStreamingModelWorkerFailed, []() -> Answer {
    throw std::runtime_error("socket gone");
  });
  ASSERT_FALSE(thrown);
  // The task number comes from runtime::next_task_id(), so the pattern accepts any digits.
  EXPECT_THAT(thrown.error().text(),
              ::testing::MatchesRegex(R"re(Code Mode Nuvra streaming model worker failed: )re"
                                      R"re(task [0-9]+ panicked with message "socket gone")re"));
  // An int is not a std::exception, so it reaches the catch-all branch, which has no message to
  // quote. Only the prefix and the start of the task label are checked.
  const Answer odd = joined_model_worker(kModelWorkerFailed, []() -> Answer { throw 7; });
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().text().starts_with("Code Mode Nuvra model worker failed: task "))
      << odd.error().text();
  const Answer fine = joined_model_worker(kModelWorkerFailed, []() -> Answer { return "text"; });
  EXPECT_EQ(fine.value(), "text");
}

}  // namespace
}  // namespace nuvra::commands::code_mode
