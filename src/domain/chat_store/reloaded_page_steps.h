// Workflow agent steps a page claimed before it was reloaded: their claims expire at once, so
// that the next worker tick claims them again.
#pragma once

#include <cstdint>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

// The number of claimed steps whose claimant is a reloaded page, each given a lease that ends
// now; only rows still "claimed" are touched. Any store failure is
// "workflow_agent_step_unavailable" (updates made before it stay).
Result<std::uint64_t> release_reloaded_page_agent_steps(storage::Connection& c);

}  // namespace nuvra::domain::chat_store
