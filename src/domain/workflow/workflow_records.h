// Workflow definition records: the definitions and history documents, definitions, drafts,
// nodes, policies, retry policies and edges, read and written through the record codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

// Stored under the texts in the table below, matched with their case, so "ALL_SUCCESS" is refused.
// A new enumerator needs an entry there too. min_n_success carries no count of its own.
enum class WorkflowJoinPolicy { kAllSuccess, kAllDone, kAnySuccess, kMinNSuccess };
NUVRA_STRING_ENUM(WorkflowJoinPolicy, "WorkflowJoinPolicy",
                  value(WorkflowJoinPolicy::kAllSuccess, "all_success"),
                  value(WorkflowJoinPolicy::kAllDone, "all_done"),
                  value(WorkflowJoinPolicy::kAnySuccess, "any_success"),
                  value(WorkflowJoinPolicy::kMinNSuccess, "min_n_success"));

}  // namespace nuvra::domain::workflow

namespace nuvra::record {

// A join policy is a text or a one-key object; from JSON text any other value is the wrong
// type, as it is from a parsed value, not a syntax error.
template <>
struct Codec<domain::workflow::WorkflowJoinPolicy> {
  using Policy = domain::workflow::WorkflowJoinPolicy;
  // Turns away early a value that starts neither a text nor an object. read_string is then called
  // only for its type error, so that 3 reports "invalid type: integer `3`, expected string or
  // map". A negative result from peek is left to read_enum_text.
  static bool read(json::TextReader& r, Policy& out) {
    if (const int c = r.peek(); c >= 0 && c != '"' && c != '{') {
      std::string unused;
      return r.read_string(unused, "string or map");
    }
    return read_enum_text(r, enum_table_of<Policy>(), &out);
  }
  static bool read(ValueReader& r, const boost::json::value& v, Policy& out) {
    return read_enum_value(r, v, enum_table_of<Policy>(), &out);
  }
  // Writes the plain text form whichever form was read: {"min_n_success":null} comes back as
  // "min_n_success".
  static void write(json::Writer& w, const Policy& v) {
    write_enum(w, enum_table_of<Policy>(), &v);
  }
  static void to_value(boost::json::value& out, const Policy& v) {
    enum_to_value(out, enum_table_of<Policy>(), &v);
  }
};

}  // namespace nuvra::record

namespace nuvra::domain::workflow {

// The initialisers double as the defaults of missing keys, so "retry":{} reads as two attempts,
// "fixed" and 3000 ms. The reader checks only the range of the integer type: 0 attempts reads, -1
// and 4294967296 do not.
struct WorkflowRetryPolicy {
  std::uint32_t max_attempts = 2;
  std::string strategy = "fixed";
  std::uint64_t backoff_ms = 3000;
  std::optional<std::uint64_t> max_backoff_ms;
  std::vector<std::string> retry_on;
  friend bool operator==(const WorkflowRetryPolicy&, const WorkflowRetryPolicy&) = default;
};
// The order of the fields is the order of the written keys and the position in the array form.
// maxBackoffMs is optional but not defaulted: an object may leave it out, an array may not, so
// [1,"fixed",10] fails with length 3.
NUVRA_RECORD(WorkflowRetryPolicy, "WorkflowRetryPolicy",
             field("maxAttempts", &T::max_attempts).defaulted(),
             field("strategy", &T::strategy).defaulted(),
             field("backoffMs", &T::backoff_ms).defaulted(),
             field("maxBackoffMs", &T::max_backoff_ms), field("retryOn", &T::retry_on).defaulted());

// These plain initialisers apply to a node built in code and to a "config" that is present but
// lacks a key. A config of {} therefore has no timeout, while a node read with no config key at
// all gets 120000 ms.
struct WorkflowNodeConfig {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<WorkflowRetryPolicy> retry;
  bool continue_on_error = false;
  std::optional<std::string> idempotency_key_template;
  std::optional<std::string> recovery_policy;
  std::optional<WorkflowJoinPolicy> join_policy;
  std::optional<std::string> approval_role_id;
  std::optional<std::string> approval_role_title;
  std::optional<boost::json::value> transform;
  std::optional<boost::json::value> code_transform;
  std::optional<boost::json::value> resource_policy;
  std::optional<boost::json::value> resource_limits;
  // Left out of the text when none, unlike its neighbours, which write null. Writing null here
  // would change the compact text of definitions that do not use it, and with it the bytes behind
  // a run's idempotency key.
  std::optional<boost::json::value> each_item;
  friend bool operator==(const WorkflowNodeConfig&, const WorkflowNodeConfig&) = default;
};
// The five free-form keys at the end may be left out of the array form too.
NUVRA_RECORD(WorkflowNodeConfig, "WorkflowNodeConfig", field("timeoutMs", &T::timeout_ms),
             field("retry", &T::retry), field("continueOnError", &T::continue_on_error).defaulted(),
             field("idempotencyKeyTemplate", &T::idempotency_key_template),
             field("recoveryPolicy", &T::recovery_policy), field("joinPolicy", &T::join_policy),
             field("approvalRoleId", &T::approval_role_id),
             field("approvalRoleTitle", &T::approval_role_title),
             field("transform", &T::transform).defaulted(),
             field("codeTransform", &T::code_transform).defaulted(),
             field("resourcePolicy", &T::resource_policy).defaulted(),
             field("resourceLimits", &T::resource_limits).defaulted(),
             field("eachItem", &T::each_item).defaulted().omit_if_none());

struct WorkflowNodePolicy {
  std::optional<std::string> risk_level;
  bool requires_approval = false;
  std::vector<std::string> allowed_secrets;
  std::vector<std::string> capabilities;
  std::vector<std::string> trusted_sources;
  friend bool operator==(const WorkflowNodePolicy&, const WorkflowNodePolicy&) = default;
};
// riskLevel may be missing from an object but not from an array: [] fails with length 0, while
// ["high"] reads and the other four fields take false or empty lists.
NUVRA_RECORD(WorkflowNodePolicy, "WorkflowNodePolicy", field("riskLevel", &T::risk_level),
             field("requiresApproval", &T::requires_approval).defaulted(),
             field("allowedSecrets", &T::allowed_secrets).defaulted(),
             field("capabilities", &T::capabilities).defaulted(),
             field("trustedSources", &T::trusted_sources).defaulted());

// Taken only when a node has no "config" / "policy" key at all; a present but partial object
// takes none or false for its missing keys instead.
WorkflowNodeConfig default_workflow_node_config();
WorkflowNodePolicy default_workflow_node_policy();

// Only id, type and name are required. Unknown keys are skipped on reading and so are lost when
// the node is written back. Empty optionals are written as null, not left out.
struct WorkflowNode {
  std::string id;
  std::string type;
  std::string name;
  std::optional<std::string> capability_id;
  std::optional<std::string> target_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> binding_id;
  std::optional<std::string> execution_target_id;
  std::optional<std::string> route_id;
  std::vector<std::string> resource_refs;
  std::optional<std::string> skill_id;
  // A node built in code holds the empty forms of config and policy; the fuller defaults come in
  // only through the reader. A null for either key is an error and does not count as a missing
  // key.
  WorkflowNodeConfig config;
  WorkflowNodePolicy policy;
  // Values must be texts. A key repeated in this map keeps its last value, {"x":"a","x":"b"}
  // giving {"x":"b"}, whereas a repeated key of a record fails the read.
  OrderedMap<std::string> input_map;
  boost::json::value expected_input_schema;
  boost::json::value produced_output_schema;
  boost::json::value metadata;  // null: none
  friend bool operator==(const WorkflowNode&, const WorkflowNode&) = default;
};
// Past the first three, every key may be left out of the array form as well.
NUVRA_RECORD(WorkflowNode, "WorkflowNode", field("id", &T::id), field("type", &T::type),
             field("name", &T::name), field("capabilityId", &T::capability_id).defaulted(),
             field("targetId", &T::target_id).defaulted(),
             field("providerId", &T::provider_id).defaulted(),
             field("bindingId", &T::binding_id).defaulted(),
             field("executionTargetId", &T::execution_target_id).defaulted(),
             field("routeId", &T::route_id).defaulted(),
             field("resourceRefs", &T::resource_refs).defaulted(),
             field("skillId", &T::skill_id).defaulted(),
             field("config", &T::config).defaulted(default_workflow_node_config()),
             field("policy", &T::policy).defaulted(default_workflow_node_policy()),
             field("inputMap", &T::input_map).defaulted(),
             field("expectedInputSchema", &T::expected_input_schema).defaulted(),
             field("producedOutputSchema", &T::produced_output_schema).defaulted(),
             field("metadata", &T::metadata).defaulted());

struct WorkflowEdge {
  std::string id;
  std::string from_node_id;
  std::string to_node_id;
  std::optional<std::string> condition;
  std::optional<std::uint32_t> priority;
  friend bool operator==(const WorkflowEdge&, const WorkflowEdge&) = default;
};
// condition and priority may be missing from an object, yet no field is defaulted, so the array
// form needs all five elements, nulls included.
NUVRA_RECORD(WorkflowEdge, "WorkflowEdge", field("id", &T::id),
             field("fromNodeId", &T::from_node_id), field("toNodeId", &T::to_node_id),
             field("condition", &T::condition), field("priority", &T::priority));

struct WorkflowTrigger {
  std::string type = "manual";
  friend bool operator==(const WorkflowTrigger&, const WorkflowTrigger&) = default;
};
// With its one key defaulted, both {} and [] read as a manual trigger.
NUVRA_RECORD(WorkflowTrigger, "WorkflowTrigger", field("type", &T::type).defaulted());

// The run time default is thirty minutes (1800000 ms). The reader takes a concurrency of 0 as it
// stands and refuses -1 and 1.5. In the array form [2] sets the concurrency and leaves the rest at
// their defaults.
struct WorkflowSettings {
  std::uint32_t concurrency = 4;
  bool continue_on_error = false;
  std::uint64_t max_run_time_ms = 1800000;
  friend bool operator==(const WorkflowSettings&, const WorkflowSettings&) = default;
};
NUVRA_RECORD(WorkflowSettings, "WorkflowSettings",
             field("concurrency", &T::concurrency).defaulted(),
             field("continueOnError", &T::continue_on_error).defaulted(),
             field("maxRunTimeMs", &T::max_run_time_ms).defaulted());

// trigger and settings have to be present, if only as {}, although their own keys all have
// defaults; a draft may leave both out. The two lists may be missing but not null.
struct WorkflowDefinition {
  std::string id;
  std::string name;
  std::uint32_t version = 0;
  std::string status;
  WorkflowTrigger trigger;
  boost::json::value input_schema;
  boost::json::value output_schema;
  WorkflowSettings settings;
  std::vector<WorkflowNode> nodes;
  std::vector<WorkflowEdge> edges;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const WorkflowDefinition&, const WorkflowDefinition&) = default;
};
// Twelve keys in the order the compact text is written. Moving a field would change that text and
// the meaning of positions in the array form.
NUVRA_RECORD(WorkflowDefinition, "WorkflowDefinition", field("id", &T::id), field("name", &T::name),
             field("version", &T::version), field("status", &T::status),
             field("trigger", &T::trigger), field("inputSchema", &T::input_schema).defaulted(),
             field("outputSchema", &T::output_schema).defaulted(), field("settings", &T::settings),
             field("nodes", &T::nodes).defaulted(), field("edges", &T::edges).defaulted(),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at));

// The editable form handed in by the interface, work packs and delegation.
struct WorkflowDefinitionDraft {
  // Not read by workflow_definition_from_draft, which takes the id from its caller.
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> status;
  WorkflowTrigger trigger;
  boost::json::value input_schema;
  boost::json::value output_schema;
  WorkflowSettings settings;
  std::vector<WorkflowNode> nodes;
  std::vector<WorkflowEdge> edges;
  friend bool operator==(const WorkflowDefinitionDraft&, const WorkflowDefinitionDraft&) = default;
};
// The shortest array has three elements, as in [null,"x",null]: name is second and required, and
// status, though optional, is not defaulted.
NUVRA_RECORD(WorkflowDefinitionDraft, "WorkflowDefinitionDraft", field("id", &T::id),
             field("name", &T::name), field("status", &T::status),
             field("trigger", &T::trigger).defaulted(),
             field("inputSchema", &T::input_schema).defaulted(),
             field("outputSchema", &T::output_schema).defaulted(),
             field("settings", &T::settings).defaulted(), field("nodes", &T::nodes).defaulted(),
             field("edges", &T::edges).defaulted());

// "definitions.json" and "definitions.history.json" share this shape.
struct WorkflowDefinitionsFile {
  // The 1 serves only files built in code. The key itself is required on reading, so {} is
  // refused.
  std::uint32_t version = 1;
  std::vector<WorkflowDefinition> definitions;
  friend bool operator==(const WorkflowDefinitionsFile&, const WorkflowDefinitionsFile&) = default;
};
NUVRA_RECORD(WorkflowDefinitionsFile, "WorkflowDefinitionsFile", field("version", &T::version),
             field("definitions", &T::definitions).defaulted());
using WorkflowDefinitionHistoryFile = WorkflowDefinitionsFile;

// Refuses a repeated record key and a second document after the first, and fails as a whole if one
// definition in the list cannot be read.
Result<WorkflowDefinitionsFile> parse_workflow_definitions_file(std::string_view text);
Result<WorkflowDefinitionHistoryFile> parse_workflow_definition_history_file(std::string_view text);
// A generic value: its objects hold their keys in ascending byte order.
boost::json::value workflow_definition_to_json(const WorkflowDefinition& definition);
// Compact text in declaration order: the bytes a run's idempotency key covers.
std::string workflow_definition_compact_text(const WorkflowDefinition& definition);
// Two-space pretty text without a final line feed, as the files are written.
std::string workflow_definitions_file_text(const WorkflowDefinitionsFile& file);

// Status "active" unless the draft names one; id, version and times come from the caller.
WorkflowDefinition workflow_definition_from_draft(const WorkflowDefinitionDraft& draft,
                                                  std::string id, std::uint32_t version,
                                                  std::string created_at, std::string updated_at);

}  // namespace nuvra::domain::workflow
