// One channel send per run and a daily send budget per task: the reservation a run makes in
// one BEGIN IMMEDIATE transaction under its live lease before it sends, and the count of the
// day's reserved or sent messages that both the reservation and the budget view use.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::scheduled_tasks {

enum class ChannelDispatchReservation {
  // The run now holds the reservation: send.
  kReserved,
  // The run has a delivery status already, or the guarded write changed nothing.
  kConflict,
  // The task's counted sends of the day are not below its budget.
  kBudgetExhausted,
};

struct ChannelSendBudgetUsage {
  std::uint32_t daily_send_budget = 0;
  std::uint32_t reserved_or_dispatched = 0;
  std::uint32_t remaining_send_budget = 0;
};
NUVRA_RECORD(ChannelSendBudgetUsage, "ChannelSendBudgetUsage",
             field("dailySendBudget", &T::daily_send_budget),
             field("reservedOrDispatched", &T::reserved_or_dispatched),
             field("remainingSendBudget", &T::remaining_send_budget))

// Writes `contract` (its delivery object gets "reservedAt") as the run's output, only while the
// run is running, its ledger run running and this process's worker holds a live lease on it,
// and only when the run has no delivery status yet.
Result<ChannelDispatchReservation> reserve_channel_dispatch(std::string_view task_id,
                                                            std::string_view run_id,
                                                            std::uint32_t daily_send_budget,
                                                            const boost::json::value& contract);

// Every run of the task, whatever its age, counts once when its output's delivery status is
// "dispatching", "delivery_ambiguous" or "delivery_receipt_mismatch", or "sent" unless its
// receipt carries an idempotency key and a send time before `day_start`. Saturates.
Result<std::uint32_t> count_reserved_or_dispatched_sends(storage::Connection& c,
                                                         std::string_view task_id,
                                                         Timestamp day_start);

// 00:00:00 UTC of `now`'s date.
Timestamp utc_day_start(Timestamp now);

// The budget view of the channel commands; writes nothing.
Result<ChannelSendBudgetUsage> read_channel_daily_send_budget(std::string_view task_id,
                                                              std::uint32_t daily_send_budget);

}  // namespace nuvra::domain::scheduled_tasks
