// The terminal state of an uncertain channel delivery and its reconciliation: a doubtful send
// ends the run blocked, pauses the task and leaves the ledger run waiting for reconciliation;
// the user's confirmation completes them in one transaction without any new send.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"

namespace nuvra::domain::scheduled_tasks {

inline constexpr std::string_view kReconciliationNotEligible =
    "scheduled_delivery_reconciliation_not_eligible";
inline constexpr std::string_view kReconciliationConflict =
    "scheduled_delivery_reconciliation_conflict";
inline constexpr std::string_view kReconciliationMissingLedger =
    "scheduled_delivery_reconciliation_missing_ledger";
inline constexpr std::string_view kConfirmationEffectKind = "scheduled.delivery.user_confirmation";

// In one BEGIN IMMEDIATE transaction: the run ends blocked with the failure code as its error,
// the task is paused with no next run and no scheduler lock, and the ledger run is settled
// (reconcile_required for "delivery_ambiguous").
Result<ScheduledTaskRun> finish_uncertain_delivery_run(std::string_view task_id,
                                                       std::string_view run_id,
                                                       const std::optional<std::string>& ref_kind,
                                                       const std::optional<std::string>& ref_id,
                                                       const boost::json::value& output,
                                                       std::string_view failure_code);

// The run an ambiguous delivery left blocked, confirmed by the user: the delivery recorded as
// sent with a user-confirmation receipt, the run successful, its ledger run completed, the
// task's failure cleared while this is its latest run, and the run's Inbox escalation done. An
// already confirmed run is returned as it is.
Result<ScheduledTaskRun> reconcile_scheduled_delivery(std::string_view run_id);

// The reconcilable state of the table of conditions, and the already-confirmed one.
bool is_reconcilable_ambiguous_run(const ScheduledTaskRun& run);
bool is_user_confirmed_run(const ScheduledTaskRun& run);

// The run output after the confirmation at `now`.
boost::json::value confirmed_delivery_output(const boost::json::value& output,
                                             std::string_view now);

}  // namespace nuvra::domain::scheduled_tasks
