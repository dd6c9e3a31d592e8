// Reading and writing the workflow definition records: defaults, refusals, round trips.
#include "domain/workflow/workflow_records.h"
#include "domain/workflow/run_records.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace nuvra::domain::workflow {
namespace {

// The smallest definition used here: keys with defaults, such as nodes and inputSchema, are left
// out, and trigger and settings are empty. Helpers and cases splice further keys into it, relying
// on its first character being { and its last }.
constexpr std::string_view kDefinition =
    R"({"id":"wf_1","name":"n","version":1,"status":"active","trigger":{},"settings":{},)"
    R"("createdAt":"a","updatedAt":"b"})";

// Wraps the text as it stands, without escaping or checking, so a case may pass a definition that
// must be refused.
std::string file_with(std::string_view definition) {
  return std::string(R"({"version":1,"definitions":[)") + std::string(definition) + "]}";
}

// One file text and how reading it has to end. error_part is searched for anywhere in the error,
// so a case gives only the telling piece, such as the missing key or the offending number.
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
    // The streamed error is evaluated only if the check fails, so a successful result is not asked
    // for its error.
    EXPECT_TRUE(parsed.has_value()) << parsed.error().text();
  } else {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().text().find(c.error_part), std::string::npos) << parsed.error().text();
  }
}

// Inserts the nodes list just before the definition's closing brace: size() - 1 is the position of
// that }. The leading comma is needed because other keys come before it.
std::string with_node(std::string_view node) {
  std::string def(kDefinition);
  def.insert(def.size() - 1, std::string(R"(,"nodes":[)") + std::string(node) + "]");
  return file_with(def);
}

// The version is a 32-bit unsigned number: 4294967295 is the largest that reads and 4294967296 the
// first that does not. insert(1, ...) puts a key right after a definition's opening brace, which
// is why the added text ends in a comma. The names returned at the end become part of the test
// names, so they must be unique and made of letters, digits and underscores.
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
        FileCase{"join_policy_number",
                 with_node(R"({"id":"a","type":"t","name":"n","config":{"joinPolicy":3}})"),
                 "invalid type: integer `3`"},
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

// Reads a node with only its three required keys and writes it back, so the defaults taken on
// reading become explicit in the text. Reading that text again no longer depends on the default
// functions.
TEST(WorkflowRecords, NodeWithoutConfigAndPolicyTakesTheDefaultsAndWritesThem) {
  auto file = parse_workflow_definitions_file(with_node(R"({"id":"a","type":"x","name":"n"})"));
  ASSERT_TRUE(file.has_value()) << file.error().text();
  const WorkflowNode& node = file->definitions.at(0).nodes.at(0);
  EXPECT_EQ(node.config.timeout_ms, 120000u);
  EXPECT_EQ(node.config.recovery_policy, "manual_only");
  EXPECT_EQ(node.config.join_policy, WorkflowJoinPolicy::kAllSuccess);
  EXPECT_EQ(node.policy.risk_level, "low");
  EXPECT_EQ(node.policy.trusted_sources, (std::vector<std::string>{"builtin", "verified"}));
  // Pins the key order and the nulls for empty optionals. eachItem is the one key missing, as it
  // is left out when none.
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

// An empty object is not the same as a missing key: config and policy are present here, so neither
// default function applies and the optionals stay empty. Filling the gaps from the defaults would
// change what such a stored file means.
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
  // retry is present too, so it holds a policy made of the member defaults, where a missing or
  // null retry would hold none.
  ASSERT_TRUE(node.config.retry.has_value());
  EXPECT_EQ(*node.config.retry, (WorkflowRetryPolicy{2, "fixed", 3000, std::nullopt, {}}));
}

// Goes through text and through a generic value and expects the same definition from both. The
// written text fills in what kDefinition left out: the manual trigger, the three settings, null
// schemas and empty lists.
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
  // The explicit defaults and null schemas in the written text must read the same as the missing
  // keys did the first time.
  auto again = parse_workflow_definitions_file(file_with(text));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->definitions.at(0), def);
  // The generic value orders its keys by their bytes and not by declaration, so this also shows
  // that an object is read by key name and not by position.
  auto from_value = from_json_value<WorkflowDefinition>(workflow_definition_to_json(def));
  ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
  EXPECT_EQ(*from_value, def);
}

// A file built in code has version 1 from its member initialiser, and its empty list is written as
// [] on one line even in the pretty form.
TEST(WorkflowRecords, FileTextIsPrettyWithoutFinalLineFeed) {
  WorkflowDefinitionsFile file;
  std::string text = workflow_definitions_file_text(file);
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"definitions\": []\n}");
}

// A draft needs nothing but a name. Its missing settings take 4, false and 1800000 on reading,
// while the status stays empty until the conversion supplies "active".
TEST(WorkflowRecords, DraftTakesDefaultsAndBecomesADefinition) {
  auto draft = from_json_text<WorkflowDefinitionDraft>(R"({"name":"x"})");
  ASSERT_TRUE(draft.has_value()) << draft.error().text();
  EXPECT_EQ(draft->settings, (WorkflowSettings{4, false, 1800000}));
  auto def = workflow_definition_from_draft(*draft, "wf_9", 1, "t0", "t0");
  EXPECT_EQ(def.status, "active");
  EXPECT_EQ(def.id, "wf_9");
  // Once the draft names a status, the same call has to carry it over instead of "active".
  draft->status = "draft";
  EXPECT_EQ(workflow_definition_from_draft(*draft, "wf_9", 1, "t0", "t0").status, "draft");
  // An id alone is not enough, as name has no default.
  EXPECT_FALSE(from_json_text<WorkflowDefinitionDraft>(R"({"id":"x"})").has_value());
}

}  // namespace
}  // namespace nuvra::domain::workflow

namespace nuvra::domain::workflow {
namespace {

// One record read from JSON text and from the parsed value: the compact text written back, or
// the error. The text reader adds the position of the fault; the value reader does not.
struct ShapeCase {
  // Becomes the suffix of the test's name, so it must be unique and free of spaces and dashes.
  std::string name;
  // Picks the record type in read_record; a name unknown there fails the test.
  std::string record;
  // Has to be well-formed JSON even in error cases, because read_both also parses it on its own,
  // and that parse throws on a syntax error.
  std::string json;
  std::string outcome;     // written text, or "error: " and the error's beginning
  bool text_only = false;  // a parsed value cannot hold the case (a repeated key)
};

// Returns the outcome from text first and from the parsed value second, each as the rewritten
// compact text or as "error: " and the message. Turning both into plain strings lets one table of
// cases cover record types that have no common base.
template <class T>
std::pair<std::string, std::string> read_both(std::string_view text) {
  auto write = [](const Result<T>& r) {
    return r ? to_json_text(*r) : "error: " + r.error().text();
  };
  // A parsed object keeps one value per key, so a repeated key is gone before from_json_value sees
  // it; that is what text_only allows for.
  boost::json::value value = boost::json::parse(text);
  return {write(from_json_text<T>(text)), write(from_json_value<T>(value))};
}

// Maps the name in a case to a record type, since the template argument has to be fixed at compile
// time. A new record type needs a line here before a case can use it. The empty pair at the end is
// returned only after a failure has been reported.
std::pair<std::string, std::string> read_record(std::string_view record, std::string_view text) {
  if (record == "trigger") return read_both<WorkflowTrigger>(text);
  if (record == "settings") return read_both<WorkflowSettings>(text);
  if (record == "definition") return read_both<WorkflowDefinition>(text);
  if (record == "draft") return read_both<WorkflowDefinitionDraft>(text);
  if (record == "node") return read_both<WorkflowNode>(text);
  if (record == "edge") return read_both<WorkflowEdge>(text);
  if (record == "config") return read_both<WorkflowNodeConfig>(text);
  if (record == "retry") return read_both<WorkflowRetryPolicy>(text);
  if (record == "policy") return read_both<WorkflowNodePolicy>(text);
  if (record == "file") return read_both<WorkflowDefinitionsFile>(text);
  if (record == "approval") return read_both<WorkflowApprovalRecord>(text);
  ADD_FAILURE() << "no record " << record;
  return {};
}

class DefinitionRecordShapes : public ::testing::TestWithParam<ShapeCase> {};

// Both readers have to reach the same outcome. A success is compared as whole text, an error only
// by its beginning, so the text reader can append its position and the table may cut long messages
// short.
TEST_P(DefinitionRecordShapes, ReadAndWrittenBack) {
  const ShapeCase& c = GetParam();
  auto [from_text, from_value] = read_record(c.record, c.json);
  if (c.outcome.starts_with("error: ")) {
    EXPECT_TRUE(from_text.starts_with(c.outcome)) << from_text;
    // The position is what tells the two readers' errors apart: it must appear when reading text
    // and must not when reading a value, which has no lines.
    EXPECT_NE(from_text.find(" at line "), std::string::npos) << from_text;
    // Stops before the value checks, as the parsed value no longer holds the repeated key that
    // caused the error.
    if (c.text_only) return;
    EXPECT_TRUE(from_value.starts_with(c.outcome)) << from_value;
    EXPECT_EQ(from_value.find(" at line "), std::string::npos) << from_value;
  } else {
    EXPECT_EQ(from_text, c.outcome);
    EXPECT_EQ(from_value, c.outcome);
  }
}

// What a config of {} writes back: no timeout, recovery policy or join policy, and no eachItem
// key. The keys have to stand in the order in which the record declares them, since the cases
// compare whole texts.
constexpr std::string_view kEmptyConfig =
    R"({"timeoutMs":null,"retry":null,"continueOnError":false,"idempotencyKeyTemplate":null,)"
    R"("recoveryPolicy":null,"joinPolicy":null,"approvalRoleId":null,"approvalRoleTitle":null,)"
    R"("transform":null,"codeTransform":null,"resourcePolicy":null,"resourceLimits":null})";
// The same for a policy of {}: a null risk level and no trusted sources.
constexpr std::string_view kEmptyPolicy =
    R"({"riskLevel":null,"requiresApproval":false,"allowedSecrets":[],"capabilities":[],)"
    R"("trustedSources":[]})";

// What a node without a config key writes back. It differs from kEmptyConfig in three values:
// timeoutMs, recoveryPolicy and joinPolicy.
constexpr std::string_view kDefaultConfig =
    R"({"timeoutMs":120000,"retry":null,"continueOnError":false,"idempotencyKeyTemplate":null,)"
    R"("recoveryPolicy":"manual_only","joinPolicy":"all_success","approvalRoleId":null,)"
    R"("approvalRoleTitle":null,"transform":null,"codeTransform":null,"resourcePolicy":null,)"
    R"("resourceLimits":null})";
// Differs from kEmptyPolicy in riskLevel and trustedSources.
constexpr std::string_view kDefaultPolicy =
    R"({"riskLevel":"low","requiresApproval":false,"allowedSecrets":[],"capabilities":[],)"
    R"("trustedSources":["builtin","verified"]})";

// Builds the compact text expected of a node with id a, type t and name n whose optional ids are
// all null. The arguments are JSON text and go in as they stand, so the default metadata is the
// word null and not an empty string.
std::string bare_node(std::string_view config, std::string_view policy,
                      std::string_view input_map = "{}", std::string_view metadata = "null") {
  return std::string(R"({"id":"a","type":"t","name":"n","capabilityId":null,"targetId":null,)"
                     R"("providerId":null,"bindingId":null,"executionTargetId":null,)"
                     R"("routeId":null,"resourceRefs":[],"skillId":null,"config":)") +
         std::string(config) + R"(,"policy":)" + std::string(policy) + R"(,"inputMap":)" +
         std::string(input_map) +
         R"(,"expectedInputSchema":null,"producedOutputSchema":null,"metadata":)" +
         std::string(metadata) + "}";
}

// Swaps one piece of kEmptyConfig for another. The piece has to occur in it, as otherwise find
// gives npos and replace throws. Only the first match is changed, so the piece should name the key
// along with its value: a bare null would hit timeoutMs.
std::string config_with(std::string_view replaced, std::string_view by) {
  std::string out(kEmptyConfig);
  out.replace(out.find(replaced), replaced.size(), by);
  return out;
}

// Expected from both the object without lists and the twelve-element array in the cases below,
// which shows that the two forms read alike.
const std::string kDefinitionText =
    R"({"id":"wf","name":"n","version":1,"status":"active","trigger":{"type":"manual"},)"
    R"("inputSchema":null,"outputSchema":null,"settings":{"concurrency":4,)"
    R"("continueOnError":false,"maxRunTimeMs":1800000},"nodes":[],"edges":[],)"
    R"("createdAt":"a","updatedAt":"b"})";
// A std::string and not a string_view, because cases below join it to literals with +.
const std::string kDefaultSettings =
    R"({"concurrency":4,"continueOnError":false,"maxRunTimeMs":1800000})";

// The array cases show how short an array may be: it may stop only where every remaining field is
// defaulted. A node may end after three of its 17 fields, a config after eight of 13, an edge only
// when complete. The error names the length given and then the full count of fields. Cases
// expecting kDefaultConfig and kDefaultPolicy leave both keys out; those expecting the empty texts
// pass {}.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefinitionRecordShapes,
    ::testing::Values(
        ShapeCase{"trigger_empty", "trigger", "{}", R"({"type":"manual"})"},
        ShapeCase{"trigger_array_empty", "trigger", "[]", R"({"type":"manual"})"},
        ShapeCase{"settings_empty", "settings", "{}", kDefaultSettings},
        ShapeCase{"settings_array_partial", "settings", "[2]",
                  R"({"concurrency":2,"continueOnError":false,"maxRunTimeMs":1800000})"},
        ShapeCase{"concurrency_zero", "settings", R"({"concurrency":0})",
                  R"({"concurrency":0,"continueOnError":false,"maxRunTimeMs":1800000})"},
        ShapeCase{"concurrency_negative", "settings", R"({"concurrency":-1})",
                  "error: invalid value: "},
        ShapeCase{"concurrency_too_large", "settings", R"({"concurrency":4294967296})",
                  "error: invalid value: "},
        ShapeCase{"concurrency_fraction", "settings", R"({"concurrency":1.5})",
                  "error: invalid type: "},
        ShapeCase{"continue_on_error_null", "settings", R"({"continueOnError":null})",
                  "error: invalid type: null"},
        ShapeCase{"definition_without_lists", "definition",
                  R"({"id":"wf","name":"n","version":1,"status":"active","trigger":{},)"
                  R"("settings":{},"createdAt":"a","updatedAt":"b"})",
                  kDefinitionText},
        ShapeCase{"definition_nodes_null", "definition",
                  R"({"id":"wf","name":"n","version":1,"status":"active","trigger":{},)"
                  R"("settings":{},"nodes":null,"createdAt":"a","updatedAt":"b"})",
                  "error: invalid type: null"},
        ShapeCase{"definition_without_name_and_status", "definition",
                  R"({"id":"wf","version":1,"trigger":{},"settings":{},"createdAt":"a",)"
                  R"("updatedAt":"b"})",
                  "error: missing field `name`"},
        ShapeCase{"definition_array_short", "definition", R"(["wf","n",1])",
                  "error: invalid length 3, expected struct WorkflowDefinition with 12 elements"},
        ShapeCase{"definition_array_full", "definition",
                  R"(["wf","n",1,"active",{},null,null,{},[],[],"a","b"])", kDefinitionText},
        ShapeCase{"node_own_key_dropped", "node",
                  R"({"id":"a","type":"t","name":"n","description":"x","config":{},)"
                  R"("policy":{}})",
                  bare_node(kEmptyConfig, kEmptyPolicy)},
        ShapeCase{"node_config_null", "node", R"({"id":"a","type":"t","name":"n","config":null})",
                  "error: invalid type: null"},
        ShapeCase{"node_policy_null", "node", R"({"id":"a","type":"t","name":"n","policy":null})",
                  "error: invalid type: null"},
        ShapeCase{"node_metadata_and_schema_null", "node",
                  R"({"id":"a","type":"t","name":"n","config":{},"policy":{},"metadata":null,)"
                  R"("expectedInputSchema":null})",
                  bare_node(kEmptyConfig, kEmptyPolicy)},
        ShapeCase{"node_input_map_number", "node",
                  R"({"id":"a","type":"t","name":"n","inputMap":{"x":1}})",
                  "error: invalid type: "},
        ShapeCase{"node_input_map_repeated_key_keeps_last", "node",
                  R"({"id":"a","type":"t","name":"n","config":{},"policy":{},)"
                  R"("inputMap":{"x":"a","x":"b"}})",
                  bare_node(kEmptyConfig, kEmptyPolicy, R"({"x":"b"})")},
        ShapeCase{"node_without_type", "node", R"({"id":"a","name":"n"})",
                  "error: missing field `type`"},
        ShapeCase{"node_array_of_three", "node", R"(["a","t","n"])",
                  bare_node(kDefaultConfig, kDefaultPolicy)},
        ShapeCase{"node_array_of_two", "node", R"(["a","t"])",
                  "error: invalid length 2, expected struct WorkflowNode with 17 elements"},
        ShapeCase{"edge_duplicate_id", "edge",
                  R"({"id":"e1","id":"e2","fromNodeId":"a","toNodeId":"b"})",
                  "error: duplicate field `id`", true},
        ShapeCase{"edge_array_short", "edge", R"(["e1","a","b"])",
                  "error: invalid length 3, expected struct WorkflowEdge with 5 elements"},
        ShapeCase{
            "edge_array_full", "edge", R"(["e1","a","b",null,null])",
            R"({"id":"e1","fromNodeId":"a","toNodeId":"b","condition":null,"priority":null})"},
        ShapeCase{"edge_without_to", "edge", R"({"id":"e1","fromNodeId":"a"})",
                  "error: missing field `toNodeId`"},
        ShapeCase{"config_empty", "config", "{}", std::string(kEmptyConfig)},
        ShapeCase{"config_retry_null", "config", R"({"retry":null})", std::string(kEmptyConfig)},
        ShapeCase{"config_transform_null", "config", R"({"transform":null})",
                  std::string(kEmptyConfig)},
        ShapeCase{"config_each_item_null_left_out", "config", R"({"eachItem":null})",
                  std::string(kEmptyConfig)},
        ShapeCase{"config_each_item_written", "config", R"({"eachItem":{"from":"$.x"}})",
                  std::string(kEmptyConfig)
                      .insert(kEmptyConfig.size() - 1, R"(,"eachItem":{"from":"$.x"})")},
        ShapeCase{"config_join_policy_null", "config", R"({"joinPolicy":null})",
                  std::string(kEmptyConfig)},
        ShapeCase{"config_join_policy_object_form", "config",
                  R"({"joinPolicy":{"min_n_success":null}})",
                  config_with(R"("joinPolicy":null)", R"("joinPolicy":"min_n_success")")},
        ShapeCase{"config_join_policy_upper_case", "config", R"({"joinPolicy":"ALL_SUCCESS"})",
                  "error: unknown variant `ALL_SUCCESS`, expected one of `all_success`, "
                  "`all_done`, `any_success`, `min_n_success`"},
        // A number, boolean or list is the wrong type, from text as from a value.
        ShapeCase{"config_join_policy_number", "config", R"({"joinPolicy":3})",
                  "error: invalid type: integer `3`, expected string or map"},
        ShapeCase{"config_join_policy_boolean", "config", R"({"joinPolicy":true})",
                  "error: invalid type: boolean `true`, expected string or map"},
        ShapeCase{"config_join_policy_list", "config", R"({"joinPolicy":["all_success"]})",
                  "error: invalid type: sequence, expected string or map"},
        ShapeCase{"config_array_of_seven", "config", "[null,null,false,null,null,null,null]",
                  "error: invalid length 7, expected struct WorkflowNodeConfig with 13 elements"},
        ShapeCase{"config_array_of_eight", "config",
                  R"([5,null,true,null,"manual_only","all_done","r",null])",
                  R"({"timeoutMs":5,"retry":null,"continueOnError":true,)"
                  R"("idempotencyKeyTemplate":null,"recoveryPolicy":"manual_only",)"
                  R"("joinPolicy":"all_done","approvalRoleId":"r","approvalRoleTitle":null,)"
                  R"("transform":null,"codeTransform":null,"resourcePolicy":null,)"
                  R"("resourceLimits":null})"},
        ShapeCase{"retry_empty", "retry", "{}",
                  R"({"maxAttempts":2,"strategy":"fixed","backoffMs":3000,"maxBackoffMs":null,)"
                  R"("retryOn":[]})"},
        ShapeCase{"retry_zero_attempts", "retry", R"({"maxAttempts":0})",
                  R"({"maxAttempts":0,"strategy":"fixed","backoffMs":3000,"maxBackoffMs":null,)"
                  R"("retryOn":[]})"},
        ShapeCase{"retry_negative_attempts", "retry", R"({"maxAttempts":-1})",
                  "error: invalid value: "},
        ShapeCase{"retry_attempts_too_large", "retry", R"({"maxAttempts":4294967296})",
                  "error: invalid value: "},
        ShapeCase{"retry_array_short", "retry", "[1,\"fixed\",10]",
                  "error: invalid length 3, expected struct WorkflowRetryPolicy with 5 elements"},
        ShapeCase{"policy_empty", "policy", "{}", std::string(kEmptyPolicy)},
        ShapeCase{"policy_requires_approval_text", "policy", R"({"requiresApproval":"true"})",
                  "error: invalid type: string \"true\", expected a boolean"},
        ShapeCase{"policy_array_empty", "policy", "[]",
                  "error: invalid length 0, expected struct WorkflowNodePolicy with 5 elements"},
        ShapeCase{"policy_array_risk_only", "policy", R"(["high"])",
                  R"({"riskLevel":"high","requiresApproval":false,"allowedSecrets":[],)"
                  R"("capabilities":[],"trustedSources":[]})"},
        ShapeCase{"draft_name_only", "draft", R"({"name":"x"})",
                  R"({"id":null,"name":"x","status":null,"trigger":{"type":"manual"},)"
                  R"("inputSchema":null,"outputSchema":null,"settings":)" +
                      kDefaultSettings + R"(,"nodes":[],"edges":[]})"},
        ShapeCase{"draft_without_name", "draft", R"({"status":"draft"})",
                  "error: missing field `name`"},
        ShapeCase{"draft_array_of_two", "draft", R"(["d","x"])",
                  "error: invalid length 2, expected struct WorkflowDefinitionDraft with 9 "
                  "elements"},
        ShapeCase{"draft_array_of_three", "draft", R"([null,"x",null])",
                  R"({"id":null,"name":"x","status":null,"trigger":{"type":"manual"},)"
                  R"("inputSchema":null,"outputSchema":null,"settings":)" +
                      kDefaultSettings + R"(,"nodes":[],"edges":[]})"},
        ShapeCase{"approval_array_of_seven", "approval",
                  R"(["r","n","approved",null,"me","t",null])",
                  "error: invalid length 7, expected struct WorkflowApprovalRecord with 8 "
                  "elements"},
        ShapeCase{"approval_array_full", "approval",
                  R"(["r","n","approved",null,"me","t",null,"Lead"])",
                  R"({"runId":"r","nodeId":"n","decision":"approved","comment":null,)"
                  R"("operator":"me","createdAt":"t","approvalRoleId":null,)"
                  R"("approvalRoleTitle":"Lead"})"},
        ShapeCase{"approval_without_operator", "approval",
                  R"({"runId":"r","nodeId":"n","decision":"approved","createdAt":"t"})",
                  "error: missing field `operator`"},
        ShapeCase{"file_without_version", "file", R"({"definitions":[]})",
                  "error: missing field `version`"},
        ShapeCase{"file_with_bad_definition", "file",
                  R"({"version":1,"definitions":[{"id":"wf","name":"n","version":1,)"
                  R"("status":"s","trigger":{},"settings":{},"createdAt":"a","updatedAt":"b",)"
                  R"("edges":[{"id":"e","fromNodeId":"a"}]}]})",
                  "error: missing field `toNodeId`"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nuvra::domain::workflow
