// The steps around a scheduled run's finish: the admission gate and its block, the
// pending-escalation check, the re-plan test, the context links of an output, and the finish
// itself, which writes the terminal state and the task's attempt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"

namespace nuvra::commands::scheduled_tasks {

using domain::scheduled_tasks::ScheduledTask;
using domain::scheduled_tasks::ScheduledTaskExecutionOutcome;
using domain::scheduled_tasks::ScheduledTaskRun;

inline constexpr std::string_view kScheduledTasksLog = "nuvra::commands::scheduled_tasks";

// Runs a step inline under its label: a step that throws becomes
// "<label>_worker_failed: <cause>" instead of ending the caller.
template <class F>
auto run_labelled_step(std::string_view label, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    return fail("{}_worker_failed: {}", label, e.what());
  } catch (...) {
    return fail("{}_worker_failed: unknown failure", label);
  }
}

// The work-scope check of the task's project at access level 1, on a connection of its own.
Status admit_scheduled_task_execution(const std::optional<std::string>& project_id);

// The run ends blocked with one of the four work-scope codes (any other refusal reads
// "work_scope_admission_unavailable") and the task records a failed attempt.
Result<ScheduledTaskRun> block_run_on_admission_failure(
    const ScheduledTask& task, const ScheduledTaskRun& run, bool reschedule,
    std::string_view admission_error, const std::optional<ScheduledTaskExecutionOutcome>& outcome);

// A run whose loop contract already waits on an escalation ends there; none means go on.
Result<std::optional<ScheduledTaskRun>> resume_pending_loop_escalation(const ScheduledTask& task,
                                                                       const ScheduledTaskRun& run,
                                                                       bool reschedule);

// Still running, phase "plan", next action "replan": the target runs again for the same run.
bool run_awaits_replan(const ScheduledTaskRun& run);

// The task's context references, from "/nuvra/contextRefs" then "sourceRefs".
boost::json::array scheduled_task_context_refs(const boost::json::value& payload);

// The output object with "contextSourceRefs" and "nuvra" {"contextLinks", ...} for this run.
boost::json::value attach_run_context_links(const ScheduledTask& task, const ScheduledTaskRun& run,
                                            std::string_view status, boost::json::value output);

// Re-reads the run, repeats the admission and escalation checks and finishes it: the terminal
// state with its ledger run, then the task's attempt. A run that asks for channel delivery is
// blocked with "scheduled_channel_unsupported" and nothing is sent: the channel half of the
// finish is not part of this build.
Result<ScheduledTaskRun> deliver_scheduled_run_to_channel(
    const ScheduledTask& task, std::string_view run_id,
    const ScheduledTaskExecutionOutcome& outcome, bool reschedule);

// True only for the JSON boolean true.
bool payload_flag(const boost::json::value& payload, std::string_view key);

// "failed" for a blocked outcome, the status otherwise: what a task's attempt records.
std::string attempt_status_of(std::string_view run_status);

}  // namespace nuvra::commands::scheduled_tasks
