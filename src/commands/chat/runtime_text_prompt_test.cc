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
