// The finish of a scheduled run: its terminal state, and first, when the task asks for it, one
// bounded summary sent through Slack or WeChat under an exact approval, a daily budget and a
// one-send reservation. A send whose outcome is in doubt is never repeated: the run is blocked
// and escalated for a person, with its loop contract recording every step.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "commands/scheduled_tasks/approval_binding.h"
#include "commands/scheduled_tasks/channel_services.h"
#include "commands/scheduled_tasks/inspection_evidence.h"
#include "domain/scheduled_tasks/channel_dispatch.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"

namespace nuvra::commands::scheduled_tasks {

using domain::scheduled_tasks::ScheduledTask;
using domain::scheduled_tasks::ScheduledTaskExecutionOutcome;
using domain::scheduled_tasks::ScheduledTaskRun;

// Re-reads the run; a run no longer running is returned as it is. Otherwise the admission and
// escalation checks again, then the finish with or without a channel.
Result<ScheduledTaskRun> deliver_scheduled_run_to_channel(
    const ScheduledTask& task, std::string_view run_id,
    const ScheduledTaskExecutionOutcome& outcome, bool reschedule);

// The run output {"loopContractV1": ...} of one step. A re-plan records no delivery status
// (none given): no send was reserved yet, and the next pass must be able to reserve it.
boost::json::value project_scheduled_loop_contract(
    const ScheduledTask& task, const ScheduledTaskRun& run, std::string_view state,
    std::optional<std::string_view> delivery_status,
    const std::optional<LoopExternalWriteApprovalBinding>& binding,
    const ScheduledInspectionEvidence& inspection, bool verified,
    const std::optional<boost::json::value>& receipt, const std::optional<std::string>& reason,
    bool inspection_failure);

// Re-plans an inspection failure with retries and iterations left; otherwise blocks the run
// with a pending escalation and escalates it.
Result<ScheduledTaskRun> record_channel_delivery_failure(
    const ScheduledTask& task, const ScheduledTaskRun& run,
    const ScheduledTaskExecutionOutcome& outcome, bool reschedule, std::string_view code,
    std::string_view delivery_status,
    const std::optional<LoopExternalWriteApprovalBinding>& binding);

// How much of the task's daily channel send budget is left today: its channel delivery must be
// Slack (or, without a filter, WeChat) with a budget of 1 to 100. Writes nothing.
Result<domain::scheduled_tasks::ChannelSendBudgetUsage> read_scheduled_channel_budget(
    std::string_view task_id, std::optional<std::string_view> channel_filter);

bool has_matching_delivery_receipt(const boost::json::value& output,
                                   std::string_view idempotency_key,
                                   std::string_view binding_resource_id,
                                   std::string_view channel_resource_id);

struct ChannelSendReceipt {
  std::string message_id;
  std::string channel_id;
  std::string resource_id;
  std::string sent_at;
  std::string connector_id;
  std::string conversation_ref;
};

// From a sent outcome's result: six non-blank texts, status "sent" and an RFC 3339 send time.
std::optional<ChannelSendReceipt> read_channel_send_receipt(const ChannelSendOutcome& outcome);

// 3 sent, 2 unknown, 1 rejected, 0 not attempted.
enum class ChannelSendOutcomeClass { kNotAttempted = 0, kRejected = 1, kUnknown = 2, kSent = 3 };
ChannelSendOutcomeClass classify_channel_send_outcome(const ChannelSendOutcome& outcome);

// The summary recorded when the failure recorder's own inspection fails.
boost::json::value fallback_inspection_summary();

}  // namespace nuvra::commands::scheduled_tasks
