// Drafts validated and conditions and inputs resolved with the expression layer installed in
// the engine's service interfaces.
#include "domain/workflow_expressions/expression_services.h"

#include <gtest/gtest.h>

#include "domain/workflow/fake_runtime_services.h"
#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/workflow_validation.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::workflow_expressions {
namespace {

namespace wf = workflow;

// Runs the expression services inside the engine's real validator and against a small finished
// run, with fakes behind them for the rest. The validation tests turn JSON text into a draft, the
// draft into a definition, and the validator's result into one string that is compared whole. That
// makes issue codes, paths, messages and their order part of what is checked. The runtime test
// builds a run detail by hand and asks for a condition and a node input.
wf::WorkflowDefinition draft_definition(std::string_view text) {
  auto draft = from_json_text<wf::WorkflowDefinitionDraft>(text);
  EXPECT_TRUE(draft.has_value()) << (draft ? std::string() : draft.error().text());
  // EXPECT_TRUE records the failure but carries on, so this return keeps the code from reading a
  // draft that isn't there. ASSERT_TRUE can't be used in a function that returns a value.
  if (!draft) return {};
  return wf::workflow_definition_from_draft(*draft, "wf_test", 1, "t", "t");
}

// The verdict comes first, then a line per issue in the validator's order. A valid draft with a
// stray issue would therefore not equal plain "valid".
std::string issues_of(const wf::WorkflowValidationResult& result) {
  std::string out = result.valid ? "valid" : "invalid";
  for (const auto& issue : result.issues) {
    out += "\n" + issue.code + " " + issue.path + " " + issue.message;
  }
  return out;
}

class ExpressionValidationTest : public ::testing::Test {
 protected:
  ExpressionValidationTest() : services_(base_) {
    // Filled after services_ was built, which works because services_ refers to base_ and copies
    // nothing. The two ids are the capabilities the drafts below use.
    base_.catalog.capabilities = {{"web.read", "ready", {}}, {"data.transform", "ready", {}}};
  }
  std::string validate(std::string_view draft) {
    return issues_of(wf::validate_workflow_definition(services_, draft_definition(draft)));
  }

  // Must stay above services_: members are built in this order and destroyed in reverse, so the
  // wrapped layer outlives its adapter.
  wf::testing::FakeValidationServices base_;
  ExpressionValidationServices services_;
};

// One draft touches each part of the layer: a transform whose source "$.rows" has the root "rows",
// matching its inputMap key; an each-item node with a pair; and edge conditions with a list
// function and a regular expression. The `|` inside the quoted pattern must not be read as an
// operator.
TEST_F(ExpressionValidationTest, ValidDraftUsesConditionsFunctionsAndForEach) {
  EXPECT_EQ(
      validate(
          R"({"name":"w","nodes":[{"id":"a","type":"design","name":"A"},)"
          R"({"id":"t","type":"capability","name":"T","capabilityId":"data.transform",)"
          R"("inputMap":{"rows":"$.nodes.a.output.rows"},)"
          R"("config":{"transform":{"schemaVersion":"nuvra.data_transform.v1","operation":"sort",)"
          R"("key":"n","source":"$.rows"}}},)"
          R"({"id":"b","type":"capability","name":"B","capabilityId":"web.read",)"
          R"("config":{"eachItem":{"items":"$.nodes.t.output.output","pair":{"tag":"$.run.input.tags"}}},)"
          R"("inputMap":{"u":"$.item.url","t":"$.pair.tag"}}],)"
          R"("edges":[{"id":"e1","fromNodeId":"a","toNodeId":"t",)"
          R"("condition":"count($.nodes.a.output.rows, $.each.n > 1) > 0 && $.run.input.go"},)"
          R"({"id":"e2","fromNodeId":"t","toNodeId":"b","condition":"$.run.input.mode matches '^(a|b)$'"}]})"),
      "valid");
}

// Four mistakes give six issues. Each bad edge condition is reported first with the language's own
// message and again, after both of those, with the validator's general one. The each-item max of
// 500 lies outside 1 to 100, and the sort has no key.
TEST_F(ExpressionValidationTest, ReportsTheLanguagesMessages) {
  EXPECT_EQ(
      validate(
          R"({"name":"w","nodes":[{"id":"a","type":"design","name":"A"},)"
          R"({"id":"t","type":"capability","name":"T","capabilityId":"data.transform",)"
          R"("config":{"transform":{"schemaVersion":"nuvra.data_transform.v1","operation":"sort"}}},)"
          R"({"id":"b","type":"capability","name":"B","capabilityId":"web.read",)"
          R"("config":{"eachItem":{"items":"$.nodes.a.output","max":500}}}],)"
          R"("edges":[{"id":"e1","fromNodeId":"a","toNodeId":"t","condition":"$.run.input.x =="},)"
          R"({"id":"e2","fromNodeId":"a","toNodeId":"b","condition":"diff($.run.input.d, $.run.input.e, 'month') > 1"}]})"),
      "invalid\nDATA_TRANSFORM_SPEC_INVALID nodes[1].config.transform sort requires key"
      "\nNODE_EACH_ITEM_INVALID nodes[2].config.eachItem eachItem.max must be between 1 and 100"
      "\nINVALID_EDGE_CONDITION edges[0].condition 表达式操作数不能为空"
      "\nINVALID_EDGE_CONDITION edges[1].condition diff 只能按毫秒到周计算"
      "\nINVALID_EDGE_CONDITION edges[0].condition 条件表达式不合法（应以 $. 开头且括号配对）"
      "\nINVALID_EDGE_CONDITION edges[1].condition 条件表达式不合法（应以 $. 开头且括号配对）");
}

TEST_F(ExpressionValidationTest, TransformSourceMustBeAnInputKeyInEveryForm) {
  struct Case {
    const char* source;
    const char* input_map;
    const char* answer;
  };
  // The roots of "items.list" and "/items/0" are both "items", so an inputMap with just "rows"
  // fails at inputMap.items, while the message quotes the source as written. "$" passes with
  // "rows" alone because it names no particular key.
  const Case cases[] = {
      {"items.list", R"({"items":"$.run.input.items"})", "valid"},
      {"items.list", R"({"rows":"$.run.input.items"})",
       "invalid\nDATA_TRANSFORM_SOURCE_UNMAPPED nodes[0].inputMap.items data.transform source "
       "items.list must match a resolved input key."},
      {"/items/0", R"({"rows":"$.run.input.items"})",
       "invalid\nDATA_TRANSFORM_SOURCE_UNMAPPED nodes[0].inputMap.items data.transform source "
       "/items/0 must match a resolved input key."},
      {"$", R"({"rows":"$.run.input.items"})", "valid"},
  };
  for (const auto& c : cases) {
    // The sources are pasted into the JSON unescaped, so a new case must not contain quotes or
    // backslashes.
    EXPECT_EQ(validate(std::string(R"({"name":"w","nodes":[{"id":"t","type":"capability",)") +
                       R"("name":"T","capabilityId":"data.transform","inputMap":)" + c.input_map +
                       R"(,"config":{"transform":{"schemaVersion":"nuvra.data_transform.v1",)" +
                       R"("operation":"sort","key":"n","source":")" + c.source + R"("}}}]})"),
              c.answer)
        << c.source;
  }
}

// Node "a" has rows with n of 1, 3 and 5, and the run input has a limit of 2. The expected values
// in the test below follow from these numbers.
wf::WorkflowRunDetail detail_with_output() {
  wf::WorkflowRunDetail detail;
  detail.run.id = "r";
  detail.run.input = *json::parse(R"({"limit":2})");
  wf::WorkflowRunNode node_run;
  node_run.node_id = "a";
  node_run.output = *json::parse(R"({"rows":[{"n":1},{"n":3},{"n":5}]})");
  detail.node_runs.push_back(node_run);
  return detail;
}

TEST(ExpressionRuntimeTest, ConditionsAndInputsReadTheRuntimeContext) {
  wf::testing::FakeRuntimeServices base;
  ExpressionRuntimeServices runtime(base);
  auto detail = detail_with_output();
  // The inner condition mixes the list item with run data: of 1, 3 and 5, two are above the limit
  // of 2, so the count equals 2.
  EXPECT_TRUE(runtime
                  .evaluate_workflow_condition(
                      "count($.nodes.a.output.rows, $.each.n > $.run.input.limit) == 2", detail)
                  .value());
  // A missing right operand comes back as an error and is not taken for false.
  EXPECT_EQ(
      runtime.evaluate_workflow_condition("$.nodes.a.output.rows.length >", detail).error().text(),
      "表达式操作数不能为空");
  auto node = from_json_text<wf::WorkflowNode>(
      R"({"id":"b","type":"capability","name":"B","capabilityId":"web.read",)"
      R"("config":{"eachItem":{"items":"$.nodes.a.output.rows"}},"inputMap":{"n":"$.item.n"}})");
  ASSERT_TRUE(node);
  auto input = runtime.resolve_node_input(detail, *node);
  ASSERT_TRUE(input) << input.error().text();
  // The inputMap is rendered once per row with `$.item` set to that row, which gives three inputs
  // in list order and a count of 3.
  EXPECT_EQ(json::write(*input), R"({"eachItem":{"count":3},"items":[{"n":1},{"n":3},{"n":5}]})");
}

}  // namespace
}  // namespace nuvra::domain::workflow_expressions
