// A new run detail for a definition and its input, and the runtime context document that
// templates, conditions and gates are evaluated against.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_records.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

// Who a run was started for, when it runs on behalf of another run.
struct WorkflowOwnerBinding {
  std::string kind;
  std::string owner_id;
  std::string owner_run_id;
};

// The project and role a run works in, and where that choice came from.
struct WorkflowExecutionScope {
  std::string source;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  friend bool operator==(const WorkflowExecutionScope&, const WorkflowExecutionScope&) = default;
};
NUVRA_RECORD(WorkflowExecutionScope, "WorkflowExecutionScope", field("source", &T::source),
             field("projectId", &T::project_id), field("roleId", &T::role_id));

// Status "running", one pending node run per definition node; the scope's project wins over
// the input's "projectId".
WorkflowRunDetail new_workflow_run_detail(const WorkflowDefinition& definition,
                                          const boost::json::value& input, std::string run_id,
                                          const std::optional<WorkflowOwnerBinding>& owner,
                                          const std::optional<WorkflowExecutionScope>& scope);

// Binds a run that has a project to its managed worktree, with the capabilities and command
// policies its definition uses; a failure goes to the manager audit log, never to the caller.
void bind_run_workspace(const WorkflowRunDetail& detail, std::string_view source);

// {"run", "runtimeSnapshot", "nodes"}; never fails.
boost::json::value build_workflow_runtime_context(const WorkflowRunDetail& detail);

}  // namespace nuvra::domain::workflow
