// One JSON answer over the text model routes against a fake model on loopback: a provider that
// refuses the JSON format is asked again without it, and such a refusal never cools the route.
#include "commands/chat/runtime_text_prompt.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/commands/command_cases.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::chat {
namespace {

using testing::FakeModelReply;
using testing::FakeModelServer;

class StructuredTextRequestTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server_.base_url());
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-json");
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-json-test");
  }

  static FakeModelReply says(std::string_view text) {
    FakeModelReply r;
    r.content_type = "application/json";
    r.pieces = {R"({"choices":[{"message":{"content":)" + json::string_text(text) +
                R"(},"finish_reason":"stop"}]})"};
    return r;
  }
  static FakeModelReply refuses(std::string_view message) {
    FakeModelReply r;
    r.status = 400;
    r.content_type = "application/json";
    r.pieces = {R"({"error":{"message":)" + json::string_text(message) + "}}"};
    return r;
  }
  // The structured call is streamed: its answer comes as chat-completion chunks.
  static FakeModelReply streams(std::string_view text) {
    FakeModelReply r;
    r.pieces = {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" +
                    json::string_text(text) + "}}]}\n\n",
                "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}"
                "\n\n",
                "data: [DONE]\n\n"};
    return r;
  }
  // Whether the request body asked for a JSON answer.
  static bool asks_for_json(const std::string& body) {
    auto parsed = json::parse(body);
    return parsed && parsed->is_object() && parsed->as_object().contains("response_format");
  }

  FakeModelServer server_;
};

TEST_F(StructuredTextRequestTest, ARefusedJsonFormatIsAskedAgainPlainOnTheSameRoute) {
  server_.push(refuses("response_format json_object is not supported"));
  server_.push(says(R"({"name":"Q3 hiring plan"})"));
  auto answer = run_structured_text_model_request("name it", std::nullopt, true, 12000);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->text, R"({"name":"Q3 hiring plan"})");
  EXPECT_EQ(answer->model, "fake-json");
  EXPECT_EQ(answer->route_model, "fake-json");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(asks_for_json(requests[0].body)) << requests[0].body;
  EXPECT_FALSE(asks_for_json(requests[1].body)) << requests[1].body;
  EXPECT_NE(requests[1].body.find("name it"), std::string::npos);
}

TEST_F(StructuredTextRequestTest, AFormatRefusalOnBothCallsFailsWithoutCoolingTheRouteDown) {
  server_.push(refuses("bad request"));
  server_.push(refuses("still a bad request"));
  auto failed = run_structured_text_model_request("first", std::nullopt, false, 0);
  ASSERT_FALSE(failed);
  // One route tried, none skipped; the summary names the status of the plain call.
  EXPECT_NE(failed.error().text().find("attempted=1, skippedCooldown=0"), std::string::npos)
      << failed.error().text();
  EXPECT_NE(failed.error().text().find(R"("httpStatus":400)"), std::string::npos);
  EXPECT_EQ(server_.requests().size(), 2u);

  // The same route is asked again at once: nothing put it into a cool-down.
  server_.push(streams(R"({"ok":true})"));
  auto next = run_structured_text_model_request("second", std::nullopt, false, 0);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->text, R"({"ok":true})");
  EXPECT_EQ(server_.requests().size(), 3u);
}

}  // namespace
}  // namespace nuvra::commands::chat

namespace nuvra::commands::chat {
namespace {

// The one-prompt completion's routes: the process's own route answers first; the managed
// gateway is never taken from the environment; with nothing configured at all the admission
// cannot be loaded.
class CompletionRoutesTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    for (const char* name :
         {"OPENAI_API_KEY", "NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "NUVRA_RUNTIME_TEXT_MODEL_MODEL",
          "NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", "NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID",
          "NUVRA_RUNTIME_TEXT_MODEL_CONNECTION_ID"}) {
      env_.unset(name);
    }
  }
  testing::FakeModelServer server_;
};

TEST_F(CompletionRoutesTest, TheEnvironmentRouteAnswersUnlessItIsTheManagedGateway) {
  struct Case {
    const char* name;
    const char* provider;     // NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID, empty for none
    const char* connection;   // NUVRA_RUNTIME_TEXT_MODEL_CONNECTION_ID, empty for none
    bool configured;          // a saved provider on the same fake server
    std::string answer;       // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"own route", "", "", false, "from the environment", ""},
      {"gateway by provider, nothing else", "velkora", "", false, "",
       "Nuvra Runtime model admission could not be loaded. errorKinds=route_unavailable"},
      {"gateway by connection, nothing else", "", "ai-provider:velkora", false, "",
       "Nuvra Runtime model admission could not be loaded. errorKinds=route_unavailable"},
      {"gateway left out, the configuration answers", "velkora", "", true, "from the plan", ""},
  };
  bool saved = false;
  for (const Case& c : cases) {
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server_.base_url());
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "env-model");
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-env");
    if (*c.provider) {
      env_.set("NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID", c.provider);
    } else {
      env_.unset("NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID");
    }
    if (*c.connection) {
      env_.set("NUVRA_RUNTIME_TEXT_MODEL_CONNECTION_ID", c.connection);
    } else {
      env_.unset("NUVRA_RUNTIME_TEXT_MODEL_CONNECTION_ID");
    }
    if (c.configured && !saved) {
      saved = true;
      auto stored = call("save_provider",
                         R"({"providerName":"plan","baseUrl":")" + server_.base_url() +
                             R"(","apiKey":"sk-plan","apiType":"openai-completions",)"
                             R"("models":[{"id":"plan-model","name":"P"}],"clearApiKey":false})");
      ASSERT_TRUE(stored.ok) << stored.json;
      ASSERT_TRUE(call("set_primary_model", R"({"modelId":"plan/plan-model"})").ok);
    }
    const std::size_t before = server_.requests().size();
    if (!c.answer.empty()) server_.push(testing::FakeModelServer::chat_json(c.answer));
    auto completed = complete_runtime_text_prompt("hello");
    if (c.answer.empty()) {
      ASSERT_FALSE(completed) << c.name;
      EXPECT_EQ(completed.error().text(), c.error) << c.name;
      EXPECT_EQ(server_.requests().size(), before) << c.name;
      continue;
    }
    ASSERT_TRUE(completed) << c.name << ": " << completed.error().text();
    EXPECT_EQ(*completed, c.answer) << c.name;
    ASSERT_EQ(server_.requests().size(), before + 1) << c.name;
    const std::string key = c.configured ? "Bearer sk-plan" : "Bearer sk-env";
    EXPECT_EQ(server_.requests().back().header("authorization"), key) << c.name;
  }
  // The chat title command asks the same completion: the configuration's route answers it.
  server_.push(testing::FakeModelServer::chat_json("Plan title"));
  auto titled = call("chat_session_title", R"({"input":{"userText":"plan the week"}})");
  ASSERT_TRUE(titled.ok) << titled.json;
  EXPECT_EQ(titled.json, R"({"status":"ready","title":"Plan title","reasonCode":null})");
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer sk-plan");
}

}  // namespace
}  // namespace nuvra::commands::chat
