// Assistant memory reviews: a daily review job after 05:00 local time when the user wrote since
// the last one, and one for every conversation that ends; the per-assistant switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::domain::personal_agents {

// Refused in read-only mode ("personal_agent.memory_review"); the stored value.
Result<bool> set_assistant_memory_review(const std::optional<std::string>& role_id, bool enabled);

// One pass of the daily review task at `now`: the number of reviews queued.
Result<std::uint64_t> run_memory_review_tick(Timestamp now);
// The conversation `thread_id` of the assistant has just been replaced. Logs its failures.
void queue_closed_conversation_review(std::string_view role_id, std::string_view thread_id);
// Once per process: first pass after 180 s, then 3,600 s after each.
void start_memory_review_task();

}  // namespace nuvra::domain::personal_agents
