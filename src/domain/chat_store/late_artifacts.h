// A live artifact that a tool of an ended turn finished late, brought into the run's journal as
// an "artifact.created" event once, without touching the run's terminal state.
#pragma once

#include <string_view>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

// Inside the caller's open transaction. Takes the newest ready artifact of the thread's turn
// whose id holds the tool call id (letters, digits, "-", "." and "_" of it, lowercased).
Status reconcile_late_tool_artifact(storage::Connection& c, std::string_view run_id,
                                    std::string_view thread_id, std::string_view turn_id,
                                    std::string_view tool_call_id, std::string_view tool_id,
                                    std::string_view occurred_at);

}  // namespace nuvra::domain::chat_store
