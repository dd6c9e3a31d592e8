// One streamed call on one route.
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/nuvra_runtime/text_model_types.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

// One element of a chat-completions chunk's "/choices/0/delta/tool_calls".
struct ToolCallDelta {
  std::uint64_t index = 0;
  std::optional<std::string> id, name;  // trimmed; none when blank
  std::string arguments;                // as received: a fragment may be blank or partial JSON
};

// The element's delta, or the "incomplete_response" model failure when its index is not a
// non-negative integer or a member has the wrong type.
Result<ToolCallDelta> parse_tool_call_delta(const boost::json::value& element);

// The server-sent events of the route's answer, each delta given to `sink` as it is read;
// `forwarder`, when given, sees every line.
Result<TextModelReply> stream_text_model_turn(const TextModelRoute& route,
                                              const boost::json::object& body,
                                              const TextModelStreamSink& sink,
                                              const StreamLineForwarder* forwarder = nullptr);

}  // namespace nuvra::runtime::nuvra_runtime
