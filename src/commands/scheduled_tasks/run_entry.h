// One scheduled run from start to end, the one routine that the desktop's scheduler, the
// run-now command and the scheduled-task daemon share (`execute_scheduled_task_run` in the
// daemon's terms): prepare the owner run, pass the admission, escalation and Loop Layer gates,
// execute the target, finish the run, then the audit line, the chat and Inbox deliveries and
// triage.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"

namespace nuvra::commands::scheduled_tasks {

struct ScheduledRunRequest {
  domain::scheduled_tasks::ScheduledTask task;
  // "scheduled" from the scheduler and the daemon, "manual" from run-now.
  std::string trigger_kind;
  // The category of the run's audit line: "scheduled_task.run" or "scheduled_task.daemon_run".
  std::string audit_category;
  std::optional<std::string> request_id;
  // Whether the task's attempts move its schedule (off for run-now).
  bool reschedule = true;
};

// What a scheduled start of a Work Pack instance left: its run and that run's state.
struct StartedWorkPackRun {
  std::string run_id;
  std::string workflow_run_id;
  std::string status;
  std::optional<std::string> inbox_task_id;
  std::optional<std::string> deliverable_id;
};
// (instance id, run title "Scheduled <task title>", body, the scheduled run's execution run id),
// the body being the task payload's "body" when it is not blank, else the prompt. The Work Pack
// commands install it; until then a Work Pack target fails rather than pretend it ran.
using WorkPackInstanceStarter = std::function<Result<StartedWorkPackRun>(
    const std::string&, const std::string&, const std::string&, const std::string&)>;
void install_work_pack_instance_starter(WorkPackInstanceStarter starter);

// The finished run, or the run its slot already had. An error means no run could be opened or
// a store step failed.
Result<domain::scheduled_tasks::ScheduledTaskRun> run_scheduled_task(
    const ScheduledRunRequest& request);

// Execution by target: a skipped outcome for the OpenClaw cron backend, else the chat, role,
// capability, workflow or Work Pack target.
Result<domain::scheduled_tasks::ScheduledTaskExecutionOutcome> execute_scheduled_task_run(
    const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run);

}  // namespace nuvra::commands::scheduled_tasks
