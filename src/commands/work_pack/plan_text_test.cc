// The plan request's checks, in characters, and how a model failure is named.
#include "commands/work_pack/plan_text.h"

#include <gtest/gtest.h>

#include "runtime/nuvra_runtime/text_model.h"
#include "testing/commands/command_cases.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"

namespace nuvra::commands::work_pack {
namespace {

// Covers the pure functions directly, without a command table or a model.
TEST(WorkPackPlanPrompt, TrimmedAndCountedInCharacters) {
  EXPECT_EQ(*validate_work_pack_plan_prompt("  plan a launch \n"), "plan a launch");
  std::string wide;
  // Each round appends one character that takes three bytes in UTF-8, so the string ends at
  // 200'000 characters but 600'000 bytes. A limit counted in bytes would refuse it.
  for (std::size_t i = 0; i < kWorkPackPlanPromptMaxChars; ++i) wide += "\xe5\xad\x97";
  EXPECT_TRUE(validate_work_pack_plan_prompt(wide));
  // One ASCII character more makes 200'001, the first length that is refused.
  EXPECT_EQ(validate_work_pack_plan_prompt(wide + "x").error().text(),
            "[work_pack_plan_prompt_too_large] The plan request is too long.");
  EXPECT_EQ(validate_work_pack_plan_prompt(" \t\n").error().text(),
            "[work_pack_plan_prompt_missing] The plan request is empty.");
  EXPECT_EQ(work_pack_plan_model_error("text model is not configured"),
            "[work_pack_plan_model_not_configured] text model is not configured");
  EXPECT_EQ(work_pack_plan_model_error("HTTP 500"), "[work_pack_plan_model_failed] HTTP 500");
}

class WorkPackPlanTextTest : public testing::CommandTest {};

// Goes through the command table. A blank prompt reaches the command's own check, while a missing
// key already fails when the argument is read, which is why the two messages differ in form.
TEST_F(WorkPackPlanTextTest, ChecksComeBeforeTheModel) {
  EXPECT_EQ(call("work_pack_builder_plan_text", R"({"prompt":"   "})").error(),
            "[work_pack_plan_prompt_missing] The plan request is empty.");
  EXPECT_EQ(call("work_pack_builder_plan_text", "{}").error(),
            "invalid args `prompt` for command `work_pack_builder_plan_text`: command "
            "work_pack_builder_plan_text missing required key prompt");
  // No model is set up in a fresh data directory: the call names the failure.
  const std::string error = call("work_pack_builder_plan_text", R"({"prompt":"plan"})").error();
  // Only the shared start of the two prefixes is compared, so either kind of model failure is
  // accepted.
  EXPECT_TRUE(error.starts_with("[work_pack_plan_model_")) << error;
}

// The configured route answers: its text, provider and model come back; the request is the
// trimmed prompt.
TEST_F(WorkPackPlanTextTest, TheModelsTextAndRoute) {
  testing::FakeModelServer server;
  runtime::nuvra_runtime::clear_route_cooldowns();
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server.base_url());
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-planner");
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-plan-test");
  testing::FakeModelReply reply;
  // The fake reply is streamed in three pieces: the text, the finish reason and the end marker.
  reply.pieces = {testing::FakeModelServer::chat_delta("1. Research; 2. Draft"),
                  testing::FakeModelServer::chat_finish("stop"),
                  testing::FakeModelServer::sse_done()};
  server.push(reply);
  auto answered = call("work_pack_builder_plan_text", R"({"prompt":"  plan a launch  "})");
  ASSERT_TRUE(answered.ok) << answered.json;
  const auto v = json::parse(answered.json);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("text"), "1. Research; 2. Draft");
  EXPECT_EQ(v->at("model"), "fake-planner");
  // The provider id is only required to be present; its exact value is not fixed here.
  EXPECT_FALSE(v->at("providerId").as_string().empty());
  // One command call must make exactly one model request, with no second attempt after a good
  // answer.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].body.find("plan a launch"), std::string::npos);
  // Together with the check above, this shows that the prompt was sent and that its two spaces on
  // either side were removed first.
  EXPECT_EQ(server.requests()[0].body.find("  plan a launch  "), std::string::npos);
}

}  // namespace
}  // namespace nuvra::commands::work_pack
