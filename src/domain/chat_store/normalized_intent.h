// The normalized chat intent a run may start with: its contract checks, the canonical copy the
// run keeps, and the routing preflight derived from it (one stage per selected role, with its
// lane, executor contract and approval). Both go into the run's transport metadata.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_store/chat_intent_records.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

// The first failing check of the contract, in its fixed order.
Status validate_normalized_intent(const NuvraNormalizedChatIntentEnvelope& envelope);
// Read, validate and write back: unknown keys go except inside "plan", absent step ids are null.
Result<boost::json::value> canonical_normalized_intent(const boost::json::value& value);
Result<boost::json::value> build_routing_preflight(const boost::json::value& value);

// Appends `text` unless an equal text is already there (first-seen order).
void push_unique_text(std::vector<std::string>& list, std::string_view text);

}  // namespace nuvra::domain::chat_store
