// The approval that lets a scheduled task's loop send one bounded summary into a Slack or
// WeChat conversation, with the daily send budget stored beside it in the channel delivery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/scheduled_tasks/task_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::scheduled_tasks {

struct ScheduledTaskPrepareSlackApprovalInput {
  std::string task_id;
  std::string resource_id;
  std::string grant_id;
  std::uint32_t daily_send_budget = 0;
  std::string expires_at;
};
NUVRA_RECORD(ScheduledTaskPrepareSlackApprovalInput, "ScheduledTaskPrepareSlackApprovalInput",
             field("taskId", &T::task_id), field("resourceId", &T::resource_id),
             field("grantId", &T::grant_id), field("dailySendBudget", &T::daily_send_budget),
             field("expiresAt", &T::expires_at))

// Also named ScheduledChannelApprovalPrepared.
struct ScheduledLoopApprovalResult {
  domain::scheduled_tasks::ScheduledTask task;
  std::string approval_record_id;
  std::string approval_status;
  std::string expires_at;
};
NUVRA_RECORD(ScheduledLoopApprovalResult, "ScheduledLoopApprovalResult",
             field("task", &T::task), field("approvalRecordId", &T::approval_record_id),
             field("approvalStatus", &T::approval_status), field("expiresAt", &T::expires_at))

// The checks run before anything is written: the inputs, the budget (1 to 100), an expiry in
// the future, the task's channel delivery, its conversation resource and the grant that covers
// it for the task's project. Then a pending approval record (one send, summary operation) and
// the task's payload naming it. A channel filter admits only that channel ("slack"); without
// one Slack and WeChat are both accepted. Also named prepare_scheduled_channel_approval.
Result<ScheduledLoopApprovalResult> prepare_loop_channel_approval(
    const ScheduledTaskPrepareSlackApprovalInput& input,
    std::optional<std::string_view> channel_filter);

Status register_channel_approval_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::scheduled_tasks
