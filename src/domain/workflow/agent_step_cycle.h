// The cycle by which a dispatcher attempt hands a node to the assistant as an agent step,
// waits for it, cancels it on time-out or run cancellation, and reads its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "domain/workflow/runtime_services.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {

inline constexpr std::chrono::milliseconds kAgentStepPollInterval{1500};

// Time spent waiting (for an answer from the user) does not count against the budget.
bool agent_step_timed_out(const WorkflowAgentStepState& step, std::chrono::milliseconds elapsed,
                          std::uint64_t budget_ms, Timestamp now);

// `cancel_requested` is asked at every poll; its error ends the attempt as unavailable.
NodeOutcome run_agent_step_cycle(const WorkflowRuntimeServices& runtime, const NodeAttempt& attempt,
                                 const std::function<Result<bool>()>& cancel_requested);

}  // namespace nuvra::domain::workflow
