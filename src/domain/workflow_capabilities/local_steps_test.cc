// Control and design steps.
#include "domain/workflow_capabilities/local_steps.h"

#include <gtest/gtest.h>

#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "domain/workflow_capabilities/capability_validation_services.h"
#include "domain/workflow_capabilities/local_transforms.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

using testing::capability_node;
using testing::js;

// The tests call in-process steps directly on nodes built in memory and compare the resulting
// JSON, with no server involved. Tables hold the variants, and their metadata and input are JSON
// text parsed for each row. Besides the control, design and stop steps, one table checks which
// artifact contracts a node counts as producing, which depends on both its capability and its
// metadata.
TEST(LocalStepsTest, ControlSteps) {
  auto trigger = capability_node("t", "");
  trigger.type = "trigger";
  // The input has one key that clashes with the output and one that does not, so the comparison
  // shows both sides of the merge: "status" is the step's own and "a" is copied.
  auto passed = complete_control_step(trigger, js(R"({"a":1,"status":"x"})"));
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->output,
            js(R"({"nodeId":"t","status":"triggered","input":{"a":1,"status":"x"},"a":1})"));
  EXPECT_EQ(passed->logs, (std::vector<std::string>{"trigger control step passed"}));
  // A different letter case is enough to make the type unknown.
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
  // The first row has a usable prompt after the numeric goalText and still expects no goal. In the
  // prompt pack row the goal first sets finalPrompt to "g", then the trimmed "bold" replaces it.
  // The last row shows that the input cannot change the step's status.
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
    // if_contains gives a null pointer for an absent key, which keeps "absent" apart from a key
    // that is present and holds a JSON null.
    const auto* value = r->output.as_object().if_contains(c.key);
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr) << c.name;
    } else {
      // This has to be an ASSERT, because the next line dereferences the pointer.
      ASSERT_NE(value, nullptr) << c.name;
      EXPECT_EQ(*value, js(c.expected)) << c.name;
    }
  }
}

TEST(LocalStepsTest, ContractsANodeSatisfies) {
  const CapabilityValidationServices services(workflow::unwired_validation_services());
  // The metadata is replaced whole, so a row's JSON is all the contract check finds there.
  auto with = [](const char* capability, const char* metadata) {
    auto node = capability_node("n1", capability);
    node.metadata = js(metadata);
    return node;
  };
  // This is a complete sort specification. The invalid row below differs from it by lacking "key",
  // which shows that naming the right schema version is not enough.
  constexpr const char* kSpec =
      R"({"transform":{"schemaVersion":"nuvra.data_transform.v1","operation":"sort","key":"n"}})";
  struct Case {
    const char* name;
    workflow::WorkflowNode node;
    const char* contract;
    bool satisfied;
  };
  // The rows come in near pairs that change one thing. Spaces around the contract id are ignored,
  // so " c.v1 " matches "c.v1". The brief's version must be the integer 1: 1.0 is parsed as a
  // floating-point number and does not count. The same metadata on another capability satisfies
  // nothing.
  const Case cases[] = {
      {"agent step contract", with("agent.task.run", R"({"artifactContractId":" c.v1 "})"), "c.v1",
       true},
      {"agent step, another contract", with("agent.task.run", R"({"artifactContractId":"c.v1"})"),
       "c.v2", false},
      {"contract on a plain node", with("data.filter", R"({"artifactContractId":"c.v1"})"), "c.v1",
       false},
      {"brief",
       with("chat.generate",
            R"({"personalBrief":{"goal":"gmail_morning_brief","schemaVersion":1}})"),
       "personal_morning_brief", true},
      {"brief version 1.0",
       with("chat.generate",
            R"({"personalBrief":{"goal":"gmail_morning_brief","schemaVersion":1.0}})"),
       "personal_morning_brief", false},
      {"brief on another capability",
       with("web.read", R"({"personalBrief":{"goal":"gmail_morning_brief","schemaVersion":1}})"),
       "personal_morning_brief", false},
      {"valid transform", with("data.transform", kSpec), "nuvra.data_transform.v1", true},
      {"invalid transform",
       with("data.transform", R"({"transform":{"schemaVersion":"nuvra.data_transform.v1",
                                               "operation":"sort"}})"),
       "nuvra.data_transform.v1", false},
      {"transform of another capability", with("data.filter", kSpec), "nuvra.data_transform.v1",
       false},
      {"unknown contract", with("data.transform", kSpec), "other", false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row name tells which one failed.
  for (const auto& c : cases)
    EXPECT_EQ(node_produces_artifact_contract(services, c.node, c.contract), c.satisfied) << c.name;
}

TEST(LocalStepsTest, StopNodes) {
  auto node = capability_node("s", "");
  node.type = "design";
  node.name = "Gate";
  // Both entries are needed; with either missing the node would be treated as an ordinary design
  // node and succeed.
  node.metadata = js(R"({"controlKind":"stop","stopError":true})");
  // With no message in the input, the error falls back to a sentence with the node's name in
  // quotes.
  auto empty = capture_design_context(node, js("{}"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(),
            (CapabilityStepError{"workflow_stopped", "The flow stopped at \"Gate\"."}));
  // A message that is an object must arrive as compact JSON text, not be dropped for the default.
  auto object = capture_design_context(node, js(R"({"message":{"b":1}})"));
  EXPECT_EQ(object.error().message, R"({"b":1})");
  // Of 5000 characters exactly 2000 remain, with no marker added, unlike the clipped response
  // bodies of http.request.
  auto long_text =
      capture_design_context(node, boost::json::value{{"message", std::string(5000, 'x')}});
  EXPECT_EQ(long_text.error().message, std::string(2000, 'x'));
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
