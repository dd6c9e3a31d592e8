// The delivery node: which finished artifact of the run is meant, whether it may be delivered,
// and the project deliverable that holds it (one per file, one per node attempt key).
#pragma once

#include <expected>

#include <boost/json/value.hpp>

#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_records.h"
#include "domain/workflow_capabilities/capability_dispatcher.h"
#include "utils/error.h"

namespace nuvra::commands::workflow {

// The node output, or the first refusal's text. Nothing is written on a refusal; an existing
// deliverable holding the same file is reused and nothing is written either.
Result<boost::json::value> run_delivery_node(const domain::workflow::WorkflowRunDetail& run,
                                             const domain::workflow::WorkflowNode& node,
                                             const boost::json::value& input);

// The dispatcher's "project.delivery.create" route over run_delivery_node.
std::expected<domain::workflow_capabilities::CapabilityRouteOutcome,
              domain::workflow_capabilities::CapabilityStepError>
run_project_delivery_capability(const domain::workflow_capabilities::CapabilityCallContext& ctx);

}  // namespace nuvra::commands::workflow
