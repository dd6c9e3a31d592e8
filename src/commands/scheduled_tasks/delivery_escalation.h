// Escalations of scheduled loop runs that failed in delivery: the vocabulary of delivery
// failure codes, the one Inbox review task of a run, the end of such a run (blocked, or paused
// for a person when the send may have happened), and the user's confirmation of an ambiguous
// delivery.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"

namespace nuvra::commands::scheduled_tasks {

inline constexpr std::string_view kReceiptRecoveryLine =
    "Reconcile the existing Channel receipt before any new send.";
inline constexpr std::string_view kReviewRecoveryLine =
    "Review the owner run, approval, grant, and bounded destination before retrying.";

// The text itself when it is one of the 25 codes exactly, else
// "scheduled_loop_delivery_blocked".
std::string classify_scheduled_delivery_failure(std::string_view failure);

// The run's Inbox escalation (created, or found again): its task id.
Result<std::string> create_scheduled_delivery_escalation(
    const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run, std::string_view failure_code);

// Escalates, records the escalation in the run output and ends the run: as an uncertain
// delivery for "delivery_ambiguous" and "delivery_receipt_mismatch", else blocked with a failed
// attempt.
Result<domain::scheduled_tasks::ScheduledTaskRun> escalate_scheduled_loop_failure(
    const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run,
    const std::optional<std::string>& ref_kind, const std::optional<std::string>& ref_id,
    bool reschedule, std::string_view failure_code, boost::json::value output);

// The body of `scheduled_task_confirm_ambiguous_delivery`; nothing is ever sent again.
Result<domain::scheduled_tasks::ScheduledTaskRun> confirm_ambiguous_delivery(
    std::string_view run_id);

}  // namespace nuvra::commands::scheduled_tasks
