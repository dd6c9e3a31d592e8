// Reading and writing the workflow definition records: defaults, refusals, round trips.
#include "domain/workflow/workflow_records.h"

#include <gtest/gtest.h>

namespace nuvra::domain::workflow {
namespace {

constexpr std::string_view kDefinition =
    R"({"id":"wf_1","name":"n","version":1,"status":"active","trigger":{},"settings":{},)"
    R"("createdAt":"a","updatedAt":"b"})";

std::string file_with(std::string_view definition) {
  return std::string(R"({"version":1,"definitions":[)") + std::string(definition) + "]}";
}

struct FileCase {
  std::string name;
  std::string text;
  std::string error_part;  // empty: reads
};

class DefinitionsFileReads : public ::testing::TestWithParam<FileCase> {};

TEST_P(DefinitionsFileReads, AcceptsOrRefuses) {
  const auto& c = GetParam();
  auto parsed = parse_workflow_definitions_file(c.text);
  if (c.error_part.empty()) {
    EXPECT_TRUE(parsed.has_value()) << parsed.error().text();
  } else {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().text().find(c.error_part), std::string::npos) << parsed.error().text();
  }
}

std::string with_node(std::string_view node) {
  std::string def(kDefinition);
  def.insert(def.size() - 1, std::string(R"(,"nodes":[)") + std::string(node) + "]");
  return file_with(def);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefinitionsFileReads,
    ::testing::Values(
        FileCase{"empty_object_names_version", "{}", "version"},
        FileCase{"version_only", R"({"version":1})", ""},
        FileCase{"max_version", R"({"version":4294967295})", ""},
        FileCase{"negative_version", R"({"version":-1})", "-1"},
        FileCase{"too_large_version", R"({"version":4294967296})", "4294967296"},
        FileCase{"fraction_version", R"({"version":1.5})", "1.5"},
        FileCase{"two_documents", R"({"version":1} {"version":1})", "trailing"},
        FileCase{"duplicate_key", R"({"version":1,"version":2})", "version"},
        FileCase{"definition_without_settings",
                 file_with(R"({"id":"a","name":"n","version":1,"status":"s","trigger":{},)"
                           R"("createdAt":"a","updatedAt":"b"})"),
                 "settings"},
        FileCase{"definition_without_trigger",
                 file_with(R"({"id":"a","name":"n","version":1,"status":"s","settings":{},)"
                           R"("createdAt":"a","updatedAt":"b"})"),
                 "trigger"},
        FileCase{"unknown_key_skipped",
                 file_with(std::string(kDefinition).insert(1, R"("schemaVersion":3,)")), ""},
        FileCase{"nodes_null", file_with(std::string(kDefinition).insert(1, R"("nodes":null,)")),
                 "null"},
        FileCase{"input_map_number",
                 with_node(R"({"id":"a","type":"t","name":"n","inputMap":{"a":1}})"), "1"},
        FileCase{"resource_refs_mixed",
                 with_node(R"({"id":"a","type":"t","name":"n","resourceRefs":["x",2]})"), "2"},
        FileCase{"config_null", with_node(R"({"id":"a","type":"t","name":"n","config":null})"),
                 "null"},
        FileCase{"policy_null", with_node(R"({"id":"a","type":"t","name":"n","policy":null})"),
                 "null"},
        FileCase{"join_policy_other",
                 with_node(R"({"id":"a","type":"t","name":"n","config":{"joinPolicy":"some"}})"),
                 "some"},
        FileCase{"edge_without_from",
                 file_with(
                     std::string(kDefinition).insert(1, R"("edges":[{"id":"e","toNodeId":"b"}],)")),
                 "fromNodeId"},
        FileCase{
            "edge_priority_negative",
            file_with(
                std::string(kDefinition)
                    .insert(
                        1,
                        R"("edges":[{"id":"e","fromNodeId":"a","toNodeId":"b","priority":-1}],)")),
            "-1"}),
    [](const auto& info) { return info.param.name; });

TEST(WorkflowRecords, NodeWithoutConfigAndPolicyTakesTheDefaultsAndWritesThem) {
  auto file = parse_workflow_definitions_file(with_node(R"({"id":"a","type":"x","name":"n"})"));
  ASSERT_TRUE(file.has_value()) << file.error().text();
  const WorkflowNode& node = file->definitions.at(0).nodes.at(0);
  EXPECT_EQ(node.config.timeout_ms, 120000u);
  EXPECT_EQ(node.config.recovery_policy, "manual_only");
  EXPECT_EQ(node.config.join_policy, WorkflowJoinPolicy::kAllSuccess);
  EXPECT_EQ(node.policy.risk_level, "low");
  EXPECT_EQ(node.policy.trusted_sources, (std::vector<std::string>{"builtin", "verified"}));
  EXPECT_EQ(to_json_text(node),
            R"({"id":"a","type":"x","name":"n","capabilityId":null,"targetId":null,)"
            R"("providerId":null,"bindingId":null,"executionTargetId":null,"routeId":null,)"
            R"("resourceRefs":[],"skillId":null,"config":{"timeoutMs":120000,"retry":null,)"
            R"("continueOnError":false,"idempotencyKeyTemplate":null,)"
            R"("recoveryPolicy":"manual_only","joinPolicy":"all_success","approvalRoleId":null,)"
            R"("approvalRoleTitle":null,"transform":null,"codeTransform":null,)"
            R"("resourcePolicy":null,"resourceLimits":null},"policy":{"riskLevel":"low",)"
            R"("requiresApproval":false,"allowedSecrets":[],"capabilities":[],)"
            R"("trustedSources":["builtin","verified"]},"inputMap":{},)"
            R"("expectedInputSchema":null,"producedOutputSchema":null,"metadata":null})");
}

TEST(WorkflowRecords, PresentButEmptyObjectsTakeNoneRatherThanTheDefaults) {
  auto file = parse_workflow_definitions_file(
      with_node(R"({"id":"a","type":"x","name":"n","config":{"retry":{}},"policy":{}})"));
  ASSERT_TRUE(file.has_value()) << file.error().text();
  const WorkflowNode& node = file->definitions.at(0).nodes.at(0);
  EXPECT_FALSE(node.config.timeout_ms.has_value());
  EXPECT_FALSE(node.config.recovery_policy.has_value());
  EXPECT_FALSE(node.config.join_policy.has_value());
  EXPECT_FALSE(node.policy.risk_level.has_value());
  EXPECT_TRUE(node.policy.trusted_sources.empty());
  ASSERT_TRUE(node.config.retry.has_value());
  EXPECT_EQ(*node.config.retry, (WorkflowRetryPolicy{2, "fixed", 3000, std::nullopt, {}}));
}

TEST(WorkflowRecords, DefinitionRoundTripsWithAllTwelveKeysInOrder) {
  auto file = parse_workflow_definitions_file(file_with(kDefinition));
  ASSERT_TRUE(file.has_value()) << file.error().text();
  const auto& def = file->definitions.at(0);
  EXPECT_EQ(def.settings, (WorkflowSettings{4, false, 1800000}));
  EXPECT_EQ(def.trigger.type, "manual");
  std::string text = workflow_definition_compact_text(def);
  EXPECT_EQ(text,
            R"({"id":"wf_1","name":"n","version":1,"status":"active","trigger":{"type":"manual"},)"
            R"("inputSchema":null,"outputSchema":null,"settings":{"concurrency":4,)"
            R"("continueOnError":false,"maxRunTimeMs":1800000},"nodes":[],"edges":[],)"
            R"("createdAt":"a","updatedAt":"b"})");
  auto again = parse_workflow_definitions_file(file_with(text));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->definitions.at(0), def);
  auto from_value = workflow_definition_from_value(workflow_definition_to_json(def));
  ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
  EXPECT_EQ(*from_value, def);
}

TEST(WorkflowRecords, FileTextIsPrettyWithoutFinalLineFeed) {
  WorkflowDefinitionsFile file;
  std::string text = workflow_definitions_file_text(file);
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"definitions\": []\n}");
}

TEST(WorkflowRecords, DraftTakesDefaultsAndBecomesADefinition) {
  auto draft = from_json_text<WorkflowDefinitionDraft>(R"({"name":"x"})");
  ASSERT_TRUE(draft.has_value()) << draft.error().text();
  EXPECT_EQ(draft->settings, (WorkflowSettings{4, false, 1800000}));
  auto def = workflow_definition_from_draft(*draft, "wf_9", 1, "t0", "t0");
  EXPECT_EQ(def.status, "active");
  EXPECT_EQ(def.id, "wf_9");
  draft->status = "draft";
  EXPECT_EQ(workflow_definition_from_draft(*draft, "wf_9", 1, "t0", "t0").status, "draft");
  EXPECT_FALSE(from_json_text<WorkflowDefinitionDraft>(R"({"id":"x"})").has_value());
}

}  // namespace
}  // namespace nuvra::domain::workflow
