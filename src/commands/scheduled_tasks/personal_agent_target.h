// Chat and role targets of scheduled tasks: the run hands a request text to a resident assistant
// as a queued personal-agent job, and reports success once the job is queued.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"

namespace nuvra::commands::scheduled_tasks {

struct PersonalAgentJobRequest {
  std::optional<std::string> role_id;
  std::string source;
  std::string source_ref;
  std::string idempotency_key;
  std::string request;
};

struct PersonalAgentJob {
  std::string id;
  std::string status;
};

// Queues a personal-agent job through the personal agents' one queue; its refusals pass
// through ("personal_agent_scope_unavailable", "assistant_paused", ...).
Result<PersonalAgentJob> enqueue_personal_agent_job(const PersonalAgentJobRequest& request);

// Source "schedule", reference "scheduled-task:<task id>", key "scheduled-run:<run id>".
Result<PersonalAgentJob> submit_scheduled_personal_agent_job(
    const std::optional<std::string>& role_id, const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run, std::string_view request);

using domain::scheduled_tasks::ScheduledTaskExecutionOutcome;

Result<ScheduledTaskExecutionOutcome> execute_chat_target(
    const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run);
Result<ScheduledTaskExecutionOutcome> execute_role_target(
    const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run);

struct RoleHeartbeatPrompt {
  std::string text;
  std::optional<std::string> template_path;
};

// The role's heartbeat template, when its asset configuration names a readable, non-blank one,
// joined with the task prompt; else the prompt unchanged. Never fails.
RoleHeartbeatPrompt compose_role_heartbeat_prompt(std::string_view role_id,
                                                  const std::optional<std::string>& project_id,
                                                  std::string_view prompt);

// The heartbeat template path of the role's asset configuration ("heartbeatMdPath"): the one
// the role sets, else the role folder's default under the project's workspace; none without
// either.
Result<std::optional<std::string>> resolve_role_heartbeat_template(
    std::string_view role_id, const std::optional<std::string>& project_id);

}  // namespace nuvra::commands::scheduled_tasks
