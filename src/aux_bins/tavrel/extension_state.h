// The part of the browser-extension bridge state that tavrel's start-up touches: clearing the
// task-lease epoch and marking every browser task lease inactive, under the state's locks.
#pragma once

#include <filesystem>

#include "utils/error.h"

namespace nuvra::tavrel {

// <data>/state/extension/state.json.
std::filesystem::path extension_state_path();

// Under the process-wide lock and "state.lock": "taskLeaseEpoch" becomes null and every entry
// of "taskLeases" gets "active": false; every other member is kept as it is, in its order. A
// state that is not a JSON object is left alone.
Status reset_browser_task_leases();

}  // namespace nuvra::tavrel
