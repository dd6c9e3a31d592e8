// Agent client protocol messages turned into canonical chat events. Tolerant by design: both
// key spellings, several places for one datum, fixed defaults, and never a failure.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/json/fwd.hpp>

#include "runtime/canonical/canonical_event.h"

namespace nuvra::runtime::canonical {

// At most one event per message; what is not understood becomes "diagnostic.unknown".
std::vector<CanonicalChatEvent> map_acp_message_to_canonical_events(
    const boost::json::value& message, std::int64_t now_ms);

}  // namespace nuvra::runtime::canonical
