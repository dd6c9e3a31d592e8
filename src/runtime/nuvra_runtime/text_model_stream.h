// One streamed call on one route.
#pragma once

#include <boost/json/object.hpp>

#include "runtime/nuvra_runtime/text_model_types.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

// The server-sent events of the route's answer, each delta given to `sink` as it is read;
// `forwarder`, when given, sees every line.
Result<TextModelReply> stream_text_model_turn(const TextModelRoute& route,
                                              const boost::json::object& body,
                                              const TextModelStreamSink& sink,
                                              const StreamLineForwarder* forwarder = nullptr);

}  // namespace nuvra::runtime::nuvra_runtime
