// Owner runs: one scheduled run per schedule slot, tied to an execution-ledger run of the same
// id that this process claims and holds by lease, ended with the ledger in one transaction; and
// the attempt record that moves the task on (back-off, disabling, completion, next slot).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/scheduled_tasks/task_records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::scheduled_tasks {

inline constexpr std::string_view kScheduledRunOwnerKind = "scheduled_task_run";
inline constexpr std::int64_t kScheduledRunLeaseSeconds = 3'600;

// "scheduled-task-run:<trimmed run id>:<this process's instance id>".
std::string scheduled_run_worker_identity(std::string_view run_id);

// The leading code of the refusal to start a scheduled slot of a task no longer active.
inline constexpr std::string_view kScheduledTaskNotActive = "scheduled_task_not_active";

// The run that serves the trigger's slot, new (created, claimed and running with its lease) or
// existing (leased again when still running, from an exited or expired holder only). One
// BEGIN IMMEDIATE transaction on a connection of its own. A scheduled trigger with no run yet
// for its slot re-reads the task there: one that is not active starts nothing, its claim is
// released and the answer is kScheduledTaskNotActive.
Result<ScheduledTaskRun> start_scheduled_task_owner_run(
    const ScheduledTask& task, std::string_view trigger_kind,
    const std::optional<std::string>& request_id);

// Inside the caller's transaction.
Status acquire_scheduled_run_lease(storage::Connection& c, std::string_view execution_run_id,
                                   std::string_view run_id);

// What executing a run gives, stored by the terminal write in the columns of the same names.
struct ScheduledTaskExecutionOutcome {
  std::string status;
  std::optional<std::string> execution_ref_kind;
  std::optional<std::string> execution_ref_id;
  std::optional<std::string> error;
  boost::json::value output = boost::json::object();
};

// The run row and its ledger run together, with the dispatch and delivery receipts; the lease
// goes. Any failure leaves the run running, its ledger run and lease as they were.
Result<ScheduledTaskRun> commit_scheduled_run_terminal_state(
    std::string_view run_id, const ScheduledTaskExecutionOutcome& end);
Status settle_scheduled_run_ledger(storage::Connection& c, std::string_view run_id,
                                   const ScheduledTaskExecutionOutcome& end);

// Status "failed", "success" or "skipped". With `reschedule` the task's status and next run
// follow the outcome; the scheduler lock is always released.
Result<ScheduledTask> record_scheduled_task_attempt(std::string_view task_id,
                                                    std::string_view status,
                                                    const std::optional<std::string>& error,
                                                    bool reschedule);

Result<ScheduledTaskRun> checkpoint_scheduled_run_output(std::string_view run_id,
                                                         const boost::json::value& output);

}  // namespace nuvra::domain::scheduled_tasks
