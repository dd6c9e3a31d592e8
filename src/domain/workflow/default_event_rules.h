// The company's two built-in reactions to a workflow run that finished: a completed run gets a
// pending review approval for the role that ran it and one "run_completed" audit event; a run
// that failed, was cancelled or rejected, or only partly succeeded gets one "task_blocked" event.
// Both are idempotent, so the engine may call them after every tick.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/company/company_audit.h"
#include "domain/workflow/run_records.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

// The input's trimmed "companyRoleId", else the role of its "assignmentId" (a failed read gives
// none).
std::optional<std::string> resolve_run_role_id(company::CompanyRepository& repository,
                                               const WorkflowRun& run);

// A run without a company, or in another state, is left alone.
Status run_default_event_rules(std::string_view run_id);

// The engine's call: never fails, a failure goes to the manager audit log.
void apply_default_event_rules_logged(std::string_view run_id);

}  // namespace nuvra::domain::workflow
