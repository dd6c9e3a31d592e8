// The scheduled task store: tasks and their runs in app.db. It validates and normalises what it
// writes and computes next_run_at; the scheduler, the owner runs and the delivery steps write
// the outcome and lock columns with statements of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/scheduled_tasks/task_records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::scheduled_tasks {

inline constexpr std::string_view kLocalOperator = "local-operator";

// Each opens its own connection; an open failure is returned unchanged.
Result<ScheduledTask> create_scheduled_task(const ScheduledTaskCreateInput& input);
Result<ScheduledTask> update_scheduled_task(const ScheduledTaskUpdateInput& input);
Result<bool> archive_scheduled_task(std::string_view task_id);
Result<std::vector<ScheduledTask>> list_scheduled_tasks(std::optional<std::string_view> status);
Result<ScheduledTask> load_scheduled_task(std::string_view task_id);
Result<ScheduledTask> update_scheduled_task_status_tx(std::string_view task_id, bool enabled);
Result<ScheduledTask> update_scheduled_task_execution_payload(std::string_view task_id,
                                                              const boost::json::value& payload);
// Newest start first; limit 0 reads as 1, at most 200.
Result<std::vector<ScheduledTaskRun>> list_scheduled_task_runs(
    std::optional<std::string_view> task_id, std::uint32_t limit);
Result<ScheduledTaskRun> load_scheduled_task_run(std::string_view run_id);

// On the caller's connection, so that they can join the caller's transaction.
Result<ScheduledTask> update_scheduled_task_execution_payload(storage::Connection& c,
                                                              std::string_view task_id,
                                                              const boost::json::value& payload);
Result<ScheduledTask> insert_scheduled_task(storage::Connection& c,
                                            const ScheduledTaskCreateInput& input,
                                            std::string_view task_id,
                                            std::string_view initial_status);
// Unarchived only: "计划任务不存在: <id as passed>".
Result<ScheduledTask> get_scheduled_task(storage::Connection& c, std::string_view task_id);
// Archived too; the database's own error when there is no row.
Result<ScheduledTask> find_scheduled_task_by_id(storage::Connection& c, std::string_view task_id);
Result<ScheduledTask> set_scheduled_task_status(storage::Connection& c, std::string_view task_id,
                                                bool enabled);
// Projected from its execution-ledger run.
Result<ScheduledTaskRun> get_scheduled_task_run(storage::Connection& c, std::string_view run_id);
Result<ScheduledTaskRun> finish_scheduled_task_run(storage::Connection& c, std::string_view run_id,
                                                   std::string_view outcome,
                                                   const std::optional<std::string>& ref_kind,
                                                   const std::optional<std::string>& ref_id,
                                                   const boost::json::value& output,
                                                   const std::optional<std::string>& error);
// Only while the run is running and this process's worker holds a live lease on it.
Result<ScheduledTaskRun> update_scheduled_run_checkpoint(storage::Connection& c,
                                                         std::string_view run_id,
                                                         const boost::json::value& output);

Result<std::string> normalize_schedule_type(std::string_view text);
Result<std::string> normalize_scheduled_task_backend(std::string_view text);
Result<std::string> normalize_scheduled_task_target_kind(std::string_view text);
Result<std::string> scheduled_task_json_text(const boost::json::value& value);
// The member a scheduled run's output keeps its loop contract under.
inline constexpr std::string_view kLoopContractKey = "loopContractV1";
// A run's output as stored: written as scheduled_task_json_text writes it, except that a loop
// contract keeps its members in the order they were built (the order its readers show).
Result<std::string> scheduled_run_output_text(const boost::json::value& output);

// By column name, whatever the select list's order.
Result<ScheduledTask> map_scheduled_task_row(const storage::Statement& row);
Result<ScheduledTaskRun> map_scheduled_task_run_row(const storage::Statement& row);

}  // namespace nuvra::domain::scheduled_tasks
