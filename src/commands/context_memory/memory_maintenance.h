// The memory maintenance task of the desktop: the memory store upgrade once after start-up,
// then, 120 s after it ended and every hour after each check, the weekly memory check (a fresh
// tidy proposal per namespace when the last is a week old, the assistants' MEMORY.md files).
#pragma once

#include <chrono>
#include <cstdint>

#include "utils/error.h"

namespace nuvra::commands::context_memory {

inline constexpr std::chrono::seconds kFirstCheckDelay{120};
inline constexpr std::chrono::seconds kCheckInterval{3600};

// Starts the task once per process; later calls return at once.
void start_memory_maintenance();
// The clean-up of records that must not be kept as memory, with an audit event when any went.
Status upgrade_memory_store();
// The number of tidy proposals that wait for the user.
Result<std::uint64_t> run_weekly_memory_check();

}  // namespace nuvra::commands::context_memory
