// The process's registry of running previs scene proposals: a run is registered under its id
// with its model request token when it starts and leaves when it ends, whatever the outcome.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/nuvra_runtime/model_request_cancellation.h"
#include "utils/error.h"

namespace nuvra::domain::design_boards {

using ProposalToken = std::shared_ptr<runtime::ModelRequestCancellation>;

// A run id registered twice keeps the newer token; "Proposal cancellation unavailable" when an
// earlier holder failed while holding the lock.
Status register_scene_proposal_run(std::string run_id, ProposalToken token);
// Removes the entry and answers whether its token had been cancelled (false without one).
bool unregister_scene_proposal_run(std::string_view run_id);

// False for an id not registered (never started here, or ended); else the token's cancel.
// "Proposal cancellation unavailable" when an earlier holder failed while holding the lock.
Result<bool> cancel_scene_proposal_run(std::string_view run_id);

}  // namespace nuvra::domain::design_boards
