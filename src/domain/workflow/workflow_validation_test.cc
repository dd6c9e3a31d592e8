// Definition validation: issue order, codes, paths and messages, and the reference rules.
#include "domain/workflow/workflow_validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/workflow/fake_validation_services.h"
#include "domain/workflow/reference_rules.h"
#include "utils/json_reader.h"

namespace nuvra::domain::workflow {
namespace {

using testing::FakeValidationServices;

// Parse failures are recorded with EXPECT because ASSERT macros need a function that returns void.
// The test then goes on with a JSON null, so the message with the offending text comes first and
// later mismatches may just follow from it.
boost::json::value parse_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : boost::json::value();
}

// Takes the draft route instead of filling a WorkflowDefinition by hand, so the defaults applied
// by the draft parser and by workflow_definition_from_draft are part of what the tests see. Id and
// version are fixed, which leaves the draft text as the only thing that differs between calls.
WorkflowDefinition definition_of(std::string_view draft_text) {
  auto draft = from_json_text<WorkflowDefinitionDraft>(draft_text);
  // The streamed part runs only when the expectation fails, so error() is not called on a draft
  // that holds a value.
  EXPECT_TRUE(draft.has_value()) << draft.error().text();
  // Leaves before the draft is dereferenced. The caller still validates a default definition, but
  // the test is already marked as failed.
  if (!draft) return {};
  return workflow_definition_from_draft(*draft, "wf_test", 1, "t", "t");
}

// Flattens a result into one string: the verdict, then one line per issue with code, path and
// message. A warning from code C at path p with message m becomes "C p m (warning)"; an error gets
// no suffix. Issues keep their order, so one string comparison checks order, count, wording and
// severity together.
std::string summary(const WorkflowValidationResult& result) {
  // The verdict is copied from the result and not worked out from the issues, so the rows also pin
  // the rule that warnings alone leave a definition valid.
  std::string out = result.valid ? "valid" : "invalid";
  for (const auto& issue : result.issues) {
    // The parentheses around the conditional are needed, since + binds tighter than ?: and would
    // otherwise pull the whole concatenation into the condition.
    out += "\n" + issue.code + " " + issue.path + " " + issue.message +
           (issue.severity == IssueSeverity::kWarning ? " (warning)" : "");
  }
  return out;
}

// Shared catalog for the table and the delegation test. The expected texts depend on these exact
// ids and states, so a change here can shift the issues of several rows at once.
FakeValidationServices services_with_catalog() {
  FakeValidationServices services;
  // message.send is the one capability that is not ready and the one with an operation. Its two
  // schemas are input, then output: in readiness_target_and_domain_pack, node a asks for op.send
  // with a matching object input but declares no output schema, and so gets only the output drift
  // issue. Node b asks for op.other, which is not listed here, and is reported as not promoted.
  services.catalog.capabilities = {
      {"web.read", "ready", {}},
      {"message.send",
       "needs_setup",
       {{"op.send", parse_json(R"({"type":"object"})"), parse_json(R"({"type":"string"})")}}},
      {"data.transform", "ready", {}},
  };
  // Naming this target is what separates nodes a and b of the readiness row: b sets targetId to
  // local-box and gets no readiness issue, while a names no target and does. In the same row t9 is
  // refused for web.read, as no entry here links the two.
  services.catalog.execution_targets = {{"local-box", "message.send", "local_static"}};
  // The route is offline on purpose: its id, platform and state reappear in the expected text
  // "Target remote-1 is offline on cloud".
  services.catalog.routes = {{"remote-1", "message.send", "cloud", "offline", std::nullopt}};
  return services;
}

struct ValidationCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  // JSON text of a WorkflowDefinitionDraft. Long drafts are split into adjacent raw strings, which
  // the compiler joins with nothing in between, so each comma between JSON items has to stand
  // inside one of the pieces.
  std::string draft;
  // Exact output of summary(). Paths use zero-based positions in the draft, not ids, and append
  // the input key as it is: an empty key on the sixth node gives "nodes[5].inputMap." with a
  // trailing dot, next to the separate issue that the key is required.
  std::string expected;
};

class ValidationTable : public ::testing::TestWithParam<ValidationCase> {};

// Services are built anew for every row, so no row can affect another. The comparison covers the
// whole text, which means that an extra, missing or reordered issue fails the row even when all
// the other issues match.
TEST_P(ValidationTable, ReportsIssuesInOrder) {
  auto services = services_with_catalog();
  auto result = validate_workflow_definition(services, definition_of(GetParam().draft));
  EXPECT_EQ(summary(result), GetParam().expected);
}

constexpr std::string_view kTwoNodes = R"("nodes":[{"id":"a","type":"design","name":"A"},)";

// Most rows put several faults in one draft to pin the order between checks. In edges_and_graph
// the unpaired bracket of edge 0 is reported first, then duplicate node and edge ids, then the
// same condition again as an invalid expression, then unknown endpoints, and last the cycle a to b
// to a. In each_item_rules a retry of 2 passes for web.read but is refused for message.send,
// because a node that writes once per item must not repeat its writes. A new check therefore has
// to be placed with care, or existing rows change.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidationTable,
    ::testing::Values(
        ValidationCase{"definition_checks_in_order", R"({"name":" ","settings":{"concurrency":0}})",
                       "invalid\nWORKFLOW_NAME_REQUIRED name workflow 名称不能为空"
                       "\nWORKFLOW_NODES_REQUIRED nodes 至少需要 1 个节点"
                       "\nWORKFLOW_CONCURRENCY_INVALID settings.concurrency 并发数至少为 1"},
        ValidationCase{
            "warnings_only_is_valid",
            R"({"name":"w","nodes":[{"id":"a","type":"approval","name":"A",)"
            R"("policy":{"requiresApproval":true}},{"id":"b","type":"design","name":"B",)"
            R"("config":{"joinPolicy":"any_success"}}],)"
            R"("edges":[{"id":"e","fromNodeId":"a","toNodeId":"b"}]})",
            "valid\nAPPROVAL_ROLE_REQUIRED nodes[0].config.approvalRoleId approval "
            "节点应指定审批角色 (warning)"
            "\nNODE_JOIN_POLICY_REDUNDANT nodes[1].config.joinPolicy 多输入 joinPolicy "
            "建议至少用于 2 条以上入边 (warning)"},
        ValidationCase{"empty_type_gets_both_and_other_case_is_unsupported",
                       R"({"name":"w","nodes":[{"id":"","type":"","name":""},)"
                       R"({"id":"b","type":"Capability","name":"B"}]})",
                       "invalid\nNODE_ID_REQUIRED nodes[0].id 节点 ID 不能为空"
                       "\nNODE_NAME_REQUIRED nodes[0].name 节点名称不能为空"
                       "\nNODE_TYPE_REQUIRED nodes[0].type 节点类型不能为空"
                       "\nNODE_TYPE_UNSUPPORTED nodes[0].type 暂不支持的节点类型: "
                       "\nNODE_TYPE_UNSUPPORTED nodes[1].type 暂不支持的节点类型: Capability"},
        ValidationCase{
            "node_rows_in_table_order",
            R"({"name":"w","nodes":[{"id":"a","type":"skill","name":"A",)"
            R"("policy":{"riskLevel":"extreme","capabilities":["disk"]},)"
            R"("config":{"retry":{"maxAttempts":0,"strategy":"linear"},)"
            R"("joinPolicy":"min_n_success"},"metadata":{"minSuccess":2.0}}]})",
            "invalid\nSKILL_ID_REQUIRED nodes[0].skillId skill 节点必须指定 skillId"
            "\nNODE_RISK_LEVEL_INVALID nodes[0].policy.riskLevel 风险级别仅支持 "
            "low/medium/high，当前为 extreme"
            "\nNODE_RETRY_MAX_ATTEMPTS_INVALID nodes[0].config.retry.maxAttempts "
            "启用重试时 maxAttempts 至少为 1"
            "\nNODE_RETRY_STRATEGY_INVALID nodes[0].config.retry.strategy 重试策略仅支持 "
            "fixed/exponential，当前为 linear"
            "\nNODE_JOIN_MIN_SUCCESS_REQUIRED nodes[0].metadata.minSuccess "
            "joinPolicy=min_n_success 时必须在 metadata.minSuccess 中指定大于 0 的阈值"
            "\nNODE_POLICY_INVALID nodes[0].policy node a uses unsupported capability: "
            "disk"},
        ValidationCase{"min_success_integer_passes",
                       R"({"name":"w","nodes":[{"id":"a","type":"design","name":"A",)"
                       R"("config":{"joinPolicy":"min_n_success"},"metadata":{"minSuccess":2}}]})",
                       "valid"},
        ValidationCase{"blocked_trusted_source",
                       R"({"name":"w","nodes":[{"id":"a","type":"design","name":"A",)"
                       R"("policy":{"trustedSources":["untrusted"]}}]})",
                       "invalid\nNODE_POLICY_INVALID nodes[0].policy node a has blocked "
                       "trustedSource: untrusted"},
        ValidationCase{
            "capability_branches",
            R"({"name":"w","nodes":[)"
            R"({"id":"a","type":"capability","name":"A"},)"
            R"({"id":"b","type":"capability","name":"B","capabilityId":"nope"},)"
            R"({"id":"c","type":"capability","name":"C","capabilityId":"code.run"},)"
            R"({"id":"d","type":"capability","name":"D","capabilityId":"debug.echo"},)"
            R"({"id":"e","type":"capability","name":"E","capabilityId":"debug.echo","targetId":"x"},)"
            R"({"id":"f","type":"capability","name":"F","capabilityId":"code.transform.javascript"}]})",
            "invalid\nCAPABILITY_ID_REQUIRED nodes[0].capabilityId capability "
            "节点必须指定 capabilityId"
            "\nCAPABILITY_ID_UNSUPPORTED nodes[1].capabilityId 未知 capability: nope"
            "\nCODE_RUN_BLOCKED nodes[2].capabilityId code.run 是高级受控能力，当前必须保持阻断；"
            "请改用 data.transform，或等待受控代码 runner 审核后启用。"
            "\nCODE_RUN_CONFIG nodes[2] config\nCODE_RUN_METADATA nodes[2] metadata"
            "\nPLUGIN_REFERENCE_TARGET_REQUIRED nodes[3].targetId debug.echo reference "
            "插件节点需要 targetInstanceId=plugin:local-echo；未通过 "
            "readiness、授权和启用检查前不会执行。 (warning)"
            "\nPLUGIN_REFERENCE_TARGET_UNSUPPORTED nodes[4].targetId debug.echo 当前只支持 "
            "local-echo reference target，当前为 x (warning)"
            "\nCODE_TRANSFORM_CHECKED nodes[5] checked (warning)"},
        ValidationCase{
            "readiness_target_and_domain_pack",
            R"({"name":"w","nodes":[)"
            R"({"id":"a","type":"capability","name":"A","capabilityId":"message.send",)"
            R"("metadata":{"domainPackOperationId":" op.send "},)"
            R"("expectedInputSchema":{"type":"object"}},)"
            R"({"id":"b","type":"capability","name":"B","capabilityId":"message.send","targetId":"local-box",)"
            R"("metadata":{"domainPackOperationId":"op.other"}},)"
            R"({"id":"c","type":"capability","name":"C","capabilityId":"web.read","targetId":"t9"}]})",
            "invalid\nWORKFLOW_CAPABILITY_NOT_READY nodes[0].capabilityId capability "
            "message.send 尚未绑定可执行的 Workflow route"
            "\nWORKFLOW_TARGET_UNAVAILABLE nodes[0].targetId Target remote-1 is offline on "
            "cloud (runtime_target_unavailable)."
            "\nDOMAIN_PACK_OPERATION_OUTPUT_SCHEMA_DRIFT nodes[0].producedOutputSchema "
            "Domain Pack operation output schema must match the current executor "
            "registry contract."
            "\nDOMAIN_PACK_OPERATION_NOT_PROMOTED nodes[1].metadata.domainPackOperationId "
            "Domain Pack operation op.other is not promoted by the current Nuvra "
            "executor registry."
            "\nCAPABILITY_TARGET_UNSUPPORTED nodes[2].targetId targetId t9 不支持 "
            "capability web.read"},
        ValidationCase{
            "data_transform_checks",
            R"({"name":"w","nodes":[)"
            R"({"id":"a","type":"capability","name":"A","capabilityId":"data.transform"},)"
            R"({"id":"b","type":"capability","name":"B","capabilityId":"data.transform",)"
            R"("config":{"transform":{"schemaVersion":"v0"}}},)"
            R"({"id":"c","type":"capability","name":"C","capabilityId":"data.transform",)"
            R"("metadata":{"transform":{"schemaVersion":"nuvra.data_transform.v1","source":" $.rows.x "}}}]})",
            "invalid\nDATA_TRANSFORM_SPEC_REQUIRED nodes[0].config.transform "
            "data.transform 节点必须声明受控数据处理规则。"
            "\nDATA_TRANSFORM_SPEC_INVALID nodes[1].config.transform data.transform "
            "schemaVersion must be nuvra.data_transform.v1"
            "\nDATA_TRANSFORM_SOURCE_UNMAPPED nodes[2].inputMap.rows data.transform source "
            "$.rows.x must match a resolved input key."},
        ValidationCase{
            "input_map_references",
            R"({"name":"w","nodes":[{"id":"a","type":"design","name":"A"},)"
            R"({"id":"b","type":"design","name":"B","inputMap":{"x":"$.nodes.a.output.v"}},)"
            R"({"id":"c","type":"design","name":"C","inputMap":{"y":"$.nodes.a.output"}},)"
            R"({"id":"d","type":"design","name":"D","inputMap":{"z":"$.nodes.d.output"}},)"
            R"({"id":"e","type":"design","name":"E","inputMap":{"w":"{\"k\":\"{{ $.nodes.q.output }} {{ plain }}\"}"}},)"
            R"({"id":"f","type":"design","name":"F","inputMap":{"":"$.item"}},)"
            R"({"id":"g","type":"design","name":"G","inputMap":{"v":"$.run.input"}}],)"
            R"("edges":[{"id":"e1","fromNodeId":"a","toNodeId":"b"}]})",
            "invalid\nINPUT_MAP_REFERENCE_INVALID nodes[2].inputMap.y 引用节点 a "
            "不是当前节点的上游依赖"
            "\nINPUT_MAP_REFERENCE_INVALID nodes[3].inputMap.z 节点不能在 inputMap/condition "
            "中引用自身输出"
            "\nINPUT_MAP_REFERENCE_INVALID nodes[4].inputMap.w 引用了不存在的节点: q"
            "\nINPUT_MAP_KEY_REQUIRED nodes[5].inputMap inputMap key 不能为空"
            "\nINPUT_MAP_REFERENCE_INVALID nodes[5].inputMap. 仅支持 $.run 或 $.nodes "
            "引用，当前为: item"},
        ValidationCase{
            "input_map_expression_invalid",
            R"({"name":"w","nodes":[{"id":"a","type":"design","name":"A","inputMap":{"x":"$.a[]"}}]})",
            "invalid\nINPUT_MAP_EXPR_INVALID nodes[0].inputMap.x inputMap 表达式不合法"},
        ValidationCase{
            "structure_compatibility",
            R"({"name":"w","nodes":[{"id":"a","type":"design","name":"A",)"
            R"("producedOutputSchema":{"type":"object","properties":{"n":{"type":"number"},"i":{"type":"integer"}}}},)"
            R"({"id":"b","type":"design","name":"B","inputMap":{"x":"$.nodes.a.output.n","y":"$.nodes.a.output.i"},)"
            R"("expectedInputSchema":{"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"number"}}}}],)"
            R"("edges":[{"id":"e1","fromNodeId":"a","toNodeId":"b"}]})",
            "invalid\nINPUT_MAP_TYPE_INCOMPATIBLE nodes[1].inputMap.x Upstream output "
            "structure number cannot satisfy downstream input structure integer. Insert "
            "an explicit data.transform step before this node."},
        ValidationCase{
            "each_item_rules",
            R"({"name":"w","nodes":[{"id":"a","type":"design","name":"A"},)"
            R"({"id":"b","type":"capability","name":"B","capabilityId":"web.read",)"
            R"("config":{"retry":{"maxAttempts":2},"eachItem":{"items":"$.nodes.a.output.list"}},)"
            R"("inputMap":{"u":"$.item.url"}},)"
            R"({"id":"c","type":"capability","name":"C","capabilityId":"message.send","targetId":"local-box",)"
            R"("config":{"retry":{"maxAttempts":2},"eachItem":{"items":"$.nodes.zz.output"}}},)"
            R"({"id":"d","type":"design","name":"D","config":{"eachItem":{}}}],)"
            R"("edges":[{"id":"e1","fromNodeId":"a","toNodeId":"b"}]})",
            "invalid\nNODE_EACH_ITEM_INVALID nodes[2].config.retry a node that writes "
            "once per item cannot retry"
            "\nNODE_EACH_ITEM_INVALID nodes[2].config.eachItem.items 引用了不存在的节点: zz"
            "\nNODE_EACH_ITEM_INVALID nodes[3].config.eachItem eachItem.items must be a $. "
            "path"},
        ValidationCase{
            "edges_and_graph",
            R"({"name":"w","nodes":[{"id":"a","type":"design","name":"A"},)"
            R"({"id":"b","type":"design","name":"B"},{"id":"b","type":"design","name":"B2"}],)"
            R"("edges":[{"id":"e1","fromNodeId":"a","toNodeId":"b","condition":"($.nodes.b.output"},)"
            R"({"id":"e1","fromNodeId":"x","toNodeId":"y"},)"
            R"({"id":"e3","fromNodeId":"a","toNodeId":"y"},)"
            R"({"id":"e4","fromNodeId":"b","toNodeId":"a","condition":"$.run.flag"}]})",
            "invalid\nINVALID_EDGE_CONDITION edges[0].condition 括号不配对"
            "\nDUPLICATE_NODE_ID nodes 节点 ID 不能重复"
            "\nDUPLICATE_EDGE_ID edges 边 ID 不能重复"
            "\nINVALID_EDGE_CONDITION edges[0].condition 条件表达式不合法（应以 $. 开头且括号配对）"
            "\nEDGE_FROM_NOT_FOUND edges[1].fromNodeId fromNodeId 不存在: x"
            "\nEDGE_TO_NOT_FOUND edges[2].toNodeId toNodeId 不存在: y"
            "\nWORKFLOW_HAS_CYCLE edges 检测到循环依赖（DAG 校验失败）"},
        ValidationCase{
            "condition_reference_checked_for_target_node",
            R"({"name":"w","nodes":[{"id":"a","type":"design","name":"A"},{"id":"b","type":"design","name":"B"}],)"
            R"("edges":[{"id":"e1","fromNodeId":"a","toNodeId":"b","condition":"$.nodes.b.output == 1"}]})",
            "invalid\nEDGE_CONDITION_REFERENCE_INVALID edges[0].condition 节点不能在 "
            "inputMap/condition 中引用自身输出"},
        ValidationCase{"self_loop_is_a_cycle",
                       R"({"name":"w","nodes":[{"id":"a","type":"design","name":"A"}],)"
                       R"("edges":[{"id":"e1","fromNodeId":"a","toNodeId":"a"}]})",
                       "invalid\nWORKFLOW_HAS_CYCLE edges 检测到循环依赖（DAG 校验失败）"}),
    [](const auto& info) { return info.param.name; });

// The draft has an empty name and no nodes, which would bring issues of their own with a working
// catalog. Expecting a single issue shows that validation stops at the catalog failure instead of
// mixing it with findings about the definition.
TEST(Validation, UnavailableCatalogGivesOnlyThatIssue) {
  FakeValidationServices services;
  services.catalog_error = "boom";
  auto result = validate_workflow_definition(services, definition_of(R"({"name":""})"));
  EXPECT_EQ(summary(result),
            "invalid\nCAPABILITY_CATALOG_UNAVAILABLE nodes Capability catalog unavailable: boom");
  // Pins the serialized form as well: fields come out in the order in which NUVRA_RECORD lists
  // them, and severity is written as the text "error", not as its numeric value.
  EXPECT_EQ(to_json_text(result),
            R"({"valid":false,"issues":[{"code":"CAPABILITY_CATALOG_UNAVAILABLE","path":"nodes",)"
            R"("message":"Capability catalog unavailable: boom","severity":"error"}]})");
}

// Uses a plain one-node definition with id, type and name filled in, so the rejection comes from
// the services and not from the draft. Services that were never connected must fail closed: the
// definition is refused, not waved through unchecked.
TEST(Validation, UnwiredServicesNeverPassADefinition) {
  auto result = validate_workflow_definition(
      unwired_validation_services(),
      definition_of(R"({"name":"w","nodes":[{"id":"a","type":"design","name":"A"}]})"));
  EXPECT_FALSE(result.valid);
  // Has to be an ASSERT, since the next line indexes the first element and would read past the end
  // of an empty vector.
  ASSERT_EQ(result.issues.size(), 1u);
  EXPECT_EQ(result.issues[0].code, "CAPABILITY_CATALOG_UNAVAILABLE");
}

// The catalog lists message.send as needs_setup, yet the node must come out with no issue, not
// even a warning. The target has to be local-box, which the catalog registers for message.send; an
// unregistered one would bring in the target check.
TEST(Validation, PreparedDelegationWaivesReadiness) {
  auto services = services_with_catalog();
  services.prepared_delegation = true;
  auto result = validate_workflow_definition(
      services,
      definition_of(R"({"name":"w","nodes":[{"id":"a","type":"capability",)"
                    R"("name":"A","capabilityId":"message.send","targetId":"local-box"}]})"));
  EXPECT_EQ(summary(result), "valid");
}

TEST(ReferenceRules, ExpressionReferences) {
  FakeValidationServices services;
  // Both ids exist, but only b has an upstream node. The graph is given by hand, so the ancestor
  // rule is tested without building edges.
  NodeIdSet ids{"a", "b"};
  AncestorMap ancestors{{"b", {"a"}}};
  // An empty result means that the reference is accepted, because the rule returns nothing in that
  // case and value_or turns it into "". Any complaint comes back as its text.
  auto check = [&](std::string_view expr, std::string_view current) {
    return check_expression_reference(services, expr, current, ids, ancestors).value_or("");
  };
  EXPECT_EQ(check("$.nodes.a.output.k", "b"), "");
  // Node b exists, so this gets past the existence check and fails on ancestry: a has no entry in
  // the map, which counts as having no upstream nodes.
  EXPECT_EQ(check("$.nodes.b.output.k", "a"), "引用节点 b 不是当前节点的上游依赖");
  // The current node is not checked for existence. An unknown id merely has no ancestors, so it
  // gets the same complaint as a known node without upstream.
  EXPECT_EQ(check("$.nodes.a.output", "unknown"), "引用节点 a 不是当前节点的上游依赖");
  EXPECT_EQ(check("$.nodes", "b"), "nodes 引用必须指定节点 ID");
  // An array index after nodes does not count as a node id, so this ends in the same complaint as
  // a bare $.nodes.
  EXPECT_EQ(check("$.nodes[0]", "b"), "nodes 引用必须指定节点 ID");
  EXPECT_EQ(check("$[0]", "b"), "表达式根节点不能是数组索引");
  EXPECT_EQ(check("$.runtimeSnapshot.x", "b"), "");
  // With no segment after the dollar sign there is no root name to refuse, so the bare root is
  // accepted.
  EXPECT_EQ(check("$", "b"), "");
  // The syntax error wins over the root check: a is not a permitted root either, but the missing
  // bracket is what gets reported.
  EXPECT_EQ(check("$.a[", "b"), "表达式缺少 ]");
}

TEST(ReferenceRules, TemplatesOutputsAndSchemas) {
  // Walks nested arrays and objects and trims the blanks inside the braces. "nope" is dropped
  // because it does not start with $., and "{{ $.x" because it is never closed. The order is not
  // that of the text: z is written first, yet its reference comes last.
  auto refs = collect_template_references(
      parse_json(R"({"z":"{{ $.run.z }}","a":["{{$.nodes.a.output}} {{ nope }}","{{ $.x"]})"));
  EXPECT_EQ(refs, (std::vector<std::string>{"$.nodes.a.output", "$.run.z"}));

  // Outer blanks are ignored, and an empty output_path stands for the whole output of the node.
  auto plain = parse_node_output_reference(" $.nodes.a.output ");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->upstream_id, "a");
  EXPECT_EQ(plain->output_path, "");
  auto outputs = parse_node_output_reference("$.nodes.a.outputs.x");
  ASSERT_TRUE(outputs.has_value());
  // The path is whatever follows the word output, with no dot required in between, so "outputs.x"
  // leaves "s.x".
  EXPECT_EQ(outputs->output_path, "s.x");
  EXPECT_FALSE(parse_node_output_reference("$.nodes.a.result").has_value());

  auto j = [](std::string_view t) { return parse_json(t); };
  // The first schema is what upstream produces, the second what downstream expects. The relation
  // is one-way: every integer is a number, but a number such as 1.5 is no integer.
  EXPECT_TRUE(schemas_compatible(j(R"({"type":"integer"})"), j(R"({"type":"number"})")));
  EXPECT_FALSE(schemas_compatible(j(R"({"type":"number"})"), j(R"({"type":"integer"})")));
  // Fails because b is required downstream and upstream declares only a.
  EXPECT_FALSE(
      schemas_compatible(j(R"({"type":"object","properties":{"a":{}}})"),
                         j(R"({"type":"object","properties":{"b":{}},"required":["b"]})")));
  // Without properties or required names on either side there is nothing to contradict, so equal
  // types are enough.
  EXPECT_TRUE(schemas_compatible(j(R"({"type":"object"})"), j(R"({"type":"object"})")));
  // Arrays are compared by their item schemas too; the matching outer type does not settle it.
  EXPECT_FALSE(schemas_compatible(j(R"({"type":"array","items":{"type":"string"}})"),
                                  j(R"({"type":"array","items":{"type":"number"}})")));
  auto schema = j(R"({"properties":{"a":{"properties":{"b":{"type":"string"}}}}})");
  // The path descends through properties one segment at a time, and the empty segment between the
  // two dots does not stop it.
  ASSERT_NE(schema_at_path(schema, "a..b"), nullptr);
  EXPECT_EQ(schema_type_name(*schema_at_path(schema, "a.b")), "string");
  // A schema with properties but no type is reported as unknown; object is not inferred from the
  // properties.
  EXPECT_EQ(schema_type_name(schema), "unknown");
  EXPECT_EQ(schema_at_path(schema, "a.c"), nullptr);
}

// The root name is compared as a whole after trimming, so $.items is refused although it begins
// with $.item, while a longer path below an accepted root, such as $.pair.x, still counts.
TEST(ReferenceRules, EachItemReferencesAndMinSuccess) {
  EXPECT_TRUE(is_each_item_reference(" $.item "));
  EXPECT_TRUE(is_each_item_reference("$.itemIndex"));
  EXPECT_TRUE(is_each_item_reference("$.pair.x"));
  EXPECT_FALSE(is_each_item_reference("$.items"));
  WorkflowNode node;
  // A default node carries no minSuccess, which reads as not an integer rather than as zero.
  EXPECT_FALSE(node_min_success(node).non_negative_integer);
  node.metadata = parse_json(R"({"minSuccess":2})");
  EXPECT_EQ(node_min_success(node).value, 2u);
  node.metadata = parse_json(R"({"minSuccess":-1})");
  EXPECT_FALSE(node_min_success(node).non_negative_integer);
  // JSON 2.0 is parsed as a floating-point number and is not converted, even though its value is
  // whole. The node_rows_in_table_order row relies on this: there 2.0 leads to
  // NODE_JOIN_MIN_SUCCESS_REQUIRED, while min_success_integer_passes accepts 2.
  node.metadata = parse_json(R"({"minSuccess":2.0})");
  EXPECT_FALSE(node_min_success(node).non_negative_integer);
}

}  // namespace
}  // namespace nuvra::domain::workflow
