// The phone's stream events: stored chat v2 stream events mapped to the phone's kinds, the
// deltas made up from streaming replies when none are stored, the sequence cursor and the
// snapshot version text of a projection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/chat_store/records.h"

namespace nuvra::domain::nuvra_link {

// The timeline events of the projection state a stored assistant message carries: the six
// newest activities, then the six newest artifacts, numbered from `first_sequence`.
boost::json::array build_projection_state_events(std::string_view thread_id,
                                                 const chat_store::ChatMessageRecord& message,
                                                 const boost::json::value& state,
                                                 std::uint32_t first_sequence);

std::optional<boost::json::object> map_stream_event(const chat_store::ChatV2StreamEventRecord& e);
// message_started and message_delta events of the projection's streaming assistant messages;
// those at or before `after` are left out.
boost::json::array synthesize_stream_events(const boost::json::object& projection,
                                            std::optional<std::uint32_t> after);
// "seq:" and an unsigned 32-bit number (an optional "+"), after trimming.
std::optional<std::uint32_t> parse_sequence_cursor(std::string_view text);
std::string snapshot_version_text(const boost::json::object& projection);

}  // namespace nuvra::domain::nuvra_link
