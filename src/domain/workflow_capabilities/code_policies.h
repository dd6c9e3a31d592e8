// Definition checks of nodes that carry program code: code.run nodes stay blocked and may hold
// only review summaries; controlled JavaScript nodes run only a reviewed, pinned revision.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/workflow_records.h"
#include "domain/workflow/workflow_validation.h"

namespace nuvra::domain::workflow_capabilities {

// "capabilityId", "routeId", "metadata.capabilityId" or "policy.capabilities".
std::string code_capability_field(const workflow::WorkflowNode& node);

// Paths of raw-code keys (source, script, payload, ...) at every depth under `base`.
std::vector<std::string> find_raw_code_keys(const boost::json::value& value, std::string_view base);

using IssueList = std::vector<workflow::WorkflowValidationIssue>;
void check_code_run_config(const workflow::WorkflowNode& node, std::string_view path,
                           IssueList& issues);
void check_code_run_metadata(const workflow::WorkflowNode& node, std::string_view path,
                             IssueList& issues);
void check_controlled_javascript_node(const workflow::WorkflowNode& node, std::string_view path,
                                      IssueList& issues);

}  // namespace nuvra::domain::workflow_capabilities
