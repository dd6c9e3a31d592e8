// Company governance at run time: a workflow run started for an agent assignment, and the audit
// event of a governance gate the user passed or blocked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/workflow/run_start.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

// The assignment must be an active workflow assignment of an active role (and policy, when it
// names one); the run is started and audited as "agent_assignment.run_started".
Result<WorkflowRunRef> start_agent_assignment_run(std::string_view assignment_id,
                                                  std::string_view task);

// "governance_gate.<stage>" on the role, with the stage exactly as given.
Status record_governance_gate_event(std::string_view company_role_id,
                                    const std::optional<std::string>& role_template_id,
                                    std::string_view action, std::string_view stage,
                                    std::uint32_t warning_count,
                                    const std::vector<std::string>& warning_labels);

}  // namespace nuvra::domain::workflow
