// The scheduled task commands of the interface: list, create, update, delete, enable or pause,
// the run list, run-now and the chat delivery of one run. Each body runs on the blocking pool
// and opens its own app.db connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/scheduled_tasks/task_records.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::scheduled_tasks {

using domain::scheduled_tasks::ScheduledTask;
using domain::scheduled_tasks::ScheduledTaskRun;

// Unarchived tasks in the store's order whose project admits reading.
Result<std::vector<ScheduledTask>> list_visible_scheduled_tasks(
    const std::optional<std::string>& status);
Result<ScheduledTask> create_scheduled_task_command(
    domain::scheduled_tasks::ScheduledTaskCreateInput input);
Result<ScheduledTask> update_scheduled_task_command(
    domain::scheduled_tasks::ScheduledTaskUpdateInput input);
Result<bool> delete_scheduled_task_command(std::string_view task_id);
Result<ScheduledTask> set_scheduled_task_enabled_command(std::string_view task_id, bool enabled);
// Newest first, at most the limit (40 when none is given, 1..200).
Result<std::vector<ScheduledTaskRun>> list_visible_scheduled_task_runs(
    const std::optional<std::string>& task_id, std::optional<std::uint32_t> limit);
Result<ScheduledTaskRun> run_scheduled_task_now(std::string_view task_id,
                                                const std::optional<std::string>& request_id);

Status register_scheduled_task_commands(invoke::CommandTable& table);
invoke::CommandFamily scheduled_task_command_family();

}  // namespace nuvra::commands::scheduled_tasks
