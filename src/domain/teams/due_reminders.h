// Due reminders: the owner of a record whose next action has come is reminded by a queued
// job; two reminders within one stage stay without a move escalate to the user's inbox.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::domain::teams {

inline constexpr std::size_t kDuePassMaxRecords = 200;
inline constexpr std::string_view kDueLogTarget =
    "nuvra::commands::opc_templates::personal_agent::ledgers::due";

// "ledger-due:<record>:<next action>", with ":d<days>" from one whole day overdue on.
std::string due_key(std::string_view record_id, std::string_view next_action_at, Timestamp at);

// The number of reminder jobs queued.
Result<std::int64_t> queue_team_due_reminders(Timestamp at);

}  // namespace nuvra::domain::teams
