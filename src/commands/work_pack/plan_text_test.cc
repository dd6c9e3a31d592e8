// The plan request's checks, in characters, and how a model failure is named.
#include "commands/work_pack/plan_text.h"

#include <gtest/gtest.h>

#include "testing/commands/command_cases.h"

namespace nuvra::commands::work_pack {
namespace {

TEST(WorkPackPlanPrompt, TrimmedAndCountedInCharacters) {
  EXPECT_EQ(*validate_work_pack_plan_prompt("  plan a launch \n"), "plan a launch");
  std::string wide;
  for (std::size_t i = 0; i < kWorkPackPlanPromptMaxChars; ++i) wide += "\xe5\xad\x97";
  EXPECT_TRUE(validate_work_pack_plan_prompt(wide));
  EXPECT_EQ(validate_work_pack_plan_prompt(wide + "x").error().text(),
            "[work_pack_plan_prompt_too_large] The plan request is too long.");
  EXPECT_EQ(validate_work_pack_plan_prompt(" \t\n").error().text(),
            "[work_pack_plan_prompt_missing] The plan request is empty.");
  EXPECT_EQ(work_pack_plan_model_error("text model is not configured"),
            "[work_pack_plan_model_not_configured] text model is not configured");
  EXPECT_EQ(work_pack_plan_model_error("HTTP 500"), "[work_pack_plan_model_failed] HTTP 500");
}

class WorkPackPlanTextTest : public testing::CommandTest {};

TEST_F(WorkPackPlanTextTest, ChecksComeBeforeTheModel) {
  EXPECT_EQ(call("work_pack_builder_plan_text", R"({"prompt":"   "})").error(),
            "[work_pack_plan_prompt_missing] The plan request is empty.");
  EXPECT_EQ(call("work_pack_builder_plan_text", "{}").error(),
            "invalid args `prompt` for command `work_pack_builder_plan_text`: command "
            "work_pack_builder_plan_text missing required key prompt");
  // No model is set up in a fresh data directory: the call names the failure.
  const std::string error = call("work_pack_builder_plan_text", R"({"prompt":"plan"})").error();
  EXPECT_TRUE(error.starts_with("[work_pack_plan_model_")) << error;
}

}  // namespace
}  // namespace nuvra::commands::work_pack
