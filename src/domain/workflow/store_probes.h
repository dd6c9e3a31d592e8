// Single-row probes the workflow engine runs on its own connection (its transaction stays open).
#pragma once

#include <string_view>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

// True when the newest connector action invocation the node of this run made failed before it
// was sent ("failed" with dispatch "not_dispatched"), which makes a manual retry safe.
Result<bool> connector_action_was_not_dispatched(storage::Connection& c, std::string_view run_id,
                                                 std::string_view node_id);

}  // namespace nuvra::domain::workflow
