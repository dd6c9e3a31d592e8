// Control and design steps.
#include "domain/workflow_capabilities/local_steps.h"

#include <gtest/gtest.h>

#include "domain/workflow_capabilities/capability_test_fixture.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

using testing::capability_node;
using testing::js;

TEST(LocalStepsTest, ControlSteps) {
  auto trigger = capability_node("t", "");
  trigger.type = "trigger";
  auto passed = complete_control_step(trigger, js(R"({"a":1,"status":"x"})"));
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->output,
            js(R"({"nodeId":"t","status":"triggered","input":{"a":1,"status":"x"},"a":1})"));
  EXPECT_EQ(passed->logs, (std::vector<std::string>{"trigger control step passed"}));
  trigger.type = "Trigger";
  auto refused = complete_control_step(trigger, js("{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "workflow_executor_unavailable");
}

TEST(LocalStepsTest, DesignContext) {
  struct Case {
    const char* name;
    const char* metadata;
    const char* input;
    const char* key;
    const char* expected;  // JSON of output[key]; null text: absent
  };
  const Case cases[] = {
      {"non-text goal ends the search", R"({"goalText":5,"prompt":"p"})", "{}", "goal", nullptr},
      {"goal", R"({"prompt":"  draw  "})", "{}", "finalPrompt", R"("draw")"},
      {"prompt pack", R"({"designNodeType":"prompt_pack","goalText":"g"})",
       R"({"styleDirection":"  bold  "})", "finalPrompt", R"("bold")"},
      {"image input", R"({"designNodeType":"image_input","imagePath":" /a/b.png "})", "{}",
       "references",
       R"([{"kind":"image","role":"reference_image","path":"/a/b.png","absolutePath":"/a/b.png","title":"b.png"}])"},
      {"output keys win", "{}", R"({"status":"mine","other":1})", "status", R"("context")"},
  };
  for (const auto& c : cases) {
    auto node = capability_node("d", "");
    node.type = "design";
    node.metadata = js(c.metadata);
    auto r = capture_design_context(node, js(c.input));
    ASSERT_TRUE(r) << c.name;
    const auto* value = r->output.as_object().if_contains(c.key);
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr) << c.name;
    } else {
      ASSERT_NE(value, nullptr) << c.name;
      EXPECT_EQ(*value, js(c.expected)) << c.name;
    }
  }
}

TEST(LocalStepsTest, StopNodes) {
  auto node = capability_node("s", "");
  node.type = "design";
  node.name = "Gate";
  node.metadata = js(R"({"controlKind":"stop","stopError":true})");
  auto empty = capture_design_context(node, js("{}"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(),
            (CapabilityStepError{"workflow_stopped", "The flow stopped at \"Gate\"."}));
  auto object = capture_design_context(node, js(R"({"message":{"b":1}})"));
  EXPECT_EQ(object.error().message, R"({"b":1})");
  auto long_text =
      capture_design_context(node, boost::json::value{{"message", std::string(5000, 'x')}});
  EXPECT_EQ(long_text.error().message, std::string(2000, 'x'));
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
