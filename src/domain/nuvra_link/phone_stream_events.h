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

std::optional<boost::json::object> map_stream_event(const chat_store::ChatV2StreamEventRecord& e);
// message_started and message_delta events of the projection's streaming assistant messages;
// those at or before `after` are left out.
boost::json::array synthesize_stream_events(const boost::json::object& projection,
                                            std::optional<std::uint32_t> after);
// "seq:" and an unsigned 32-bit number (an optional "+"), after trimming.
std::optional<std::uint32_t> parse_sequence_cursor(std::string_view text);
std::string snapshot_version_text(const boost::json::object& projection);

}  // namespace nuvra::domain::nuvra_link
