// Readers, writers and defaults of the workflow definition records.
#include "domain/workflow/workflow_records.h"

#include <utility>

#include "utils/json_writer.h"

namespace nuvra::domain::workflow {

// Sets only what differs from a plain WorkflowNodeConfig, whose optionals are empty: a two-minute
// timeout (120000 ms), manual recovery and the all-success join.
WorkflowNodeConfig default_workflow_node_config() {
  WorkflowNodeConfig config;
  config.timeout_ms = 120000;
  config.recovery_policy = "manual_only";
  config.join_policy = WorkflowJoinPolicy::kAllSuccess;
  return config;
}

// A plain WorkflowNodePolicy has no risk level and no trusted sources; these values stand in only
// where the whole policy key is missing.
WorkflowNodePolicy default_workflow_node_policy() {
  WorkflowNodePolicy policy;
  policy.risk_level = "low";
  policy.trusted_sources = {"builtin", "verified"};
  return policy;
}

Result<WorkflowDefinitionsFile> parse_workflow_definitions_file(std::string_view text) {
  return from_json_text<WorkflowDefinitionsFile>(text);
}

Result<WorkflowDefinitionHistoryFile> parse_workflow_definition_history_file(
    std::string_view text) {
  return from_json_text<WorkflowDefinitionHistoryFile>(text);
}

boost::json::value workflow_definition_to_json(const WorkflowDefinition& definition) {
  return to_json_value(definition);
}

std::string workflow_definition_compact_text(const WorkflowDefinition& definition) {
  return to_json_text(definition);
}

std::string workflow_definitions_file_text(const WorkflowDefinitionsFile& file) {
  return to_json_text(file, json::Style::kPretty);
}

// Copies the draft field by field, so a field added to both records has to be added here as well
// or it is dropped without notice. The draft's own id is not consulted; the id argument is used
// even when the draft has one.
WorkflowDefinition workflow_definition_from_draft(const WorkflowDefinitionDraft& draft,
                                                  std::string id, std::uint32_t version,
                                                  std::string created_at, std::string updated_at) {
  WorkflowDefinition definition;
  definition.id = std::move(id);
  definition.name = draft.name;
  definition.version = version;
  // value_or replaces only a missing status: "draft" stays "draft", and an empty text stays empty.
  definition.status = draft.status.value_or("active");
  definition.trigger = draft.trigger;
  definition.input_schema = draft.input_schema;
  definition.output_schema = draft.output_schema;
  definition.settings = draft.settings;
  definition.nodes = draft.nodes;
  definition.edges = draft.edges;
  definition.created_at = std::move(created_at);
  definition.updated_at = std::move(updated_at);
  return definition;
}

}  // namespace nuvra::domain::workflow
