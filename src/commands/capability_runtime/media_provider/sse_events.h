// Server-sent event bodies read after the fact: the JSON values of the data lines, and the
// failure a ChatGPT account (Codex) stream reports inside its events.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::commands::capability_runtime::media_provider {

// Blocks split at blank lines (CR LF treated as LF); a block's data lines joined with LF. A
// block that is empty, "[DONE]" or not JSON gives nothing; no data lines give an empty list,
// which is how a plain JSON body is told from a stream.
std::vector<boost::json::value> parse_sse_json_events(std::string_view body);

// The first "response.failed" or "error" event's text, or nothing.
std::optional<std::string> codex_stream_error_message(
    const std::vector<boost::json::value>& events);

}  // namespace nuvra::commands::capability_runtime::media_provider
