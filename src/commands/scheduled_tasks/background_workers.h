// The two long-lived workers the scheduled-task daemon starts beside its loop: the Work Pack
// settlement worker (settle_worker.h) and the personal follow-up worker. Each starts at most
// once per process. The follow-up observes each Gmail-backed delegation, reads its watched
// threads' history through the delegation's pinned Gmail grant and keeps its sync checkpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "utils/error.h"

namespace nuvra::commands::scheduled_tasks {

// The settlement worker of settle_worker.h: its first turn 3 s after the call.
void start_settle_worker_once();

// NUVRA_PERSONAL_FOLLOWUP_INTERVAL_SECS as an unsigned decimal ("+" allowed) clamped to
// 60..900, else 900.
std::chrono::seconds personal_followup_interval(std::optional<std::string_view> value);

// First tick 60 s after the start, then one per interval.
void start_personal_followup_worker_once();

// One follow-up tick over at most 20 delegations: the observed ones, or
// "personal_followup_scan_failed".
Result<std::uint32_t> run_personal_followup_tick();

}  // namespace nuvra::commands::scheduled_tasks
