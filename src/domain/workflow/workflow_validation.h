// Validation of a workflow definition: every check in a fixed order, all issues collected,
// never a failure of its own.
#pragma once

#include <string>
#include <vector>

#include "domain/workflow/workflow_records.h"
#include "domain/workflow/workflow_services.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

enum class IssueSeverity : std::uint8_t { kError = 0, kWarning = 1 };
NUVRA_STRING_ENUM(IssueSeverity, "IssueSeverity", value(IssueSeverity::kError, "error"),
                  value(IssueSeverity::kWarning, "warning"));

struct WorkflowValidationIssue {
  std::string code;
  std::string path;
  std::string message;
  IssueSeverity severity = IssueSeverity::kError;
  friend bool operator==(const WorkflowValidationIssue&, const WorkflowValidationIssue&) = default;
};
NUVRA_RECORD(WorkflowValidationIssue, "WorkflowValidationIssue", field("code", &T::code),
             field("path", &T::path), field("message", &T::message),
             field("severity", &T::severity));

struct WorkflowValidationResult {
  bool valid = true;
  std::vector<WorkflowValidationIssue> issues;
};
NUVRA_RECORD(WorkflowValidationResult, "WorkflowValidationResult", field("valid", &T::valid),
             field("issues", &T::issues));

WorkflowValidationResult validate_workflow_definition(const WorkflowValidationServices& services,
                                                      const WorkflowDefinition& definition);

// Part of the engine core that the validator also uses: nothing, or the first complaint.
std::optional<std::string> validate_node_policy(const WorkflowNode& node);

// Small readers of a node that the capability checks share.
std::optional<std::string> node_domain_pack_operation_id(const WorkflowNode& node);
bool is_local_echo_reference_plugin(std::string_view text);
const boost::json::object* mcp_workflow_projection_of_node(const WorkflowNode& node);
const boost::json::object* connection_workflow_projection_of_node(const WorkflowNode& node);
bool route_serves_node(const WorkflowNode& node, std::string_view capability_id,
                       const WorkflowRouteEntry& route);

}  // namespace nuvra::domain::workflow
