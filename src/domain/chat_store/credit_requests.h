// The provider requests of one chat turn that the product cloud billed in credits, as the run
// journals recorded them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

inline constexpr std::int64_t kTurnCreditRequestLimit = 400;

// The distinct "attemptId" of the thread's "model.input.recorded" events of the turn with
// stage "provider_http" and creditBilled, first seen first; "chat_credit_requests_unavailable"
// when the query fails. Neither id is trimmed.
Result<std::vector<std::string>> list_turn_credit_attempt_ids(storage::Connection& c,
                                                              std::string_view session_id,
                                                              std::string_view turn_id);

}  // namespace nuvra::domain::chat_store
