// Where a scheduled task meets the later life of the Work Pack run it started: a due slot is
// deferred while the previous Work Pack run is still active, and a settled Work Pack run is
// written back into the scheduled run that started it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"

namespace nuvra::domain::scheduled_tasks {

inline constexpr std::string_view kWorkPackPreviousRunActive = "work_pack_previous_run_active";

// True when the slot was recorded as skipped instead of run.
Result<bool> defer_overlapping_work_pack_slot(const ScheduledTask& task, bool reschedule);

// One BEGIN IMMEDIATE transaction: the run's output gets the Work Pack status, Inbox task and
// deliverable; the task's last_status follows while this run is the task's newest.
Result<ScheduledTaskRun> project_work_pack_settlement_onto_scheduled_run(
    std::string_view run_id, std::string_view execution_run_id, std::string_view work_pack_run_id,
    std::string_view work_pack_status, const std::optional<std::string>& inbox_task_id,
    const std::optional<std::string>& deliverable_id);

std::string map_work_pack_status_to_last_status(std::string_view status,
                                                const std::optional<std::string>& deliverable_id);

}  // namespace nuvra::domain::scheduled_tasks
