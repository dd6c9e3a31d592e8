// The scheduler lock on task rows: the due-task claim that the desktop scheduler and the
// scheduled-task daemon share, so that no due task runs twice across processes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"

namespace nuvra::domain::scheduled_tasks {

inline constexpr std::uint32_t kDesktopClaimLimit = 8;
inline constexpr std::int64_t kSchedulerLockSeconds = 7'200;

// "app:<pid>" for the desktop, "os-daemon:<pid>" for the daemon.
std::string desktop_scheduler_owner();

// In one BEGIN IMMEDIATE transaction: frees the locks of exited owners, then claims up to
// `limit` (1..20) active, due, unlocked tasks in next_run_at order for `lock_seconds`
// (30..21,600 s). The claimed tasks as stored after the claim.
Result<std::vector<ScheduledTask>> acquire_scheduler_lock(std::uint32_t limit,
                                                          std::string_view owner,
                                                          std::int64_t lock_seconds);

// True only for an owner of one of the two forms whose process id names no running process.
bool is_scheduler_lock_owner_gone(std::string_view owner);

}  // namespace nuvra::domain::scheduled_tasks
