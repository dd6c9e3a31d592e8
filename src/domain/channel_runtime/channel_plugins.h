// The Channel Runtime plugin table: one row per messaging channel with its identity, its
// webhook secret settings, its verification handshake and its ingest (secret check, the
// channel's parser, the router). The configuration document is the caller's, read afresh for
// each delivery.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::channel_runtime {

struct ChannelRuntimePlugin {
  std::string_view kind;
  std::string_view connector_id;
  std::string_view label;  // as the secret refusals name the channel
  bool handshake = false;
};

// Trimmed, ASCII lower case, "_" read as "-" (also called normalize_channel_kind).
std::string normalize_channel_id(std::string_view id);
// Exact kind, or equal once both are normalised.
const ChannelRuntimePlugin* find_channel_runtime_plugin(std::string_view channel_id);
// The first non-blank string of the channel's setting pointers, trimmed.
std::optional<std::string> lookup_channel_webhook_secret(const ChannelRuntimePlugin& plugin,
                                                         const boost::json::value& config);
// The reply to the channel's own verification request, or none for an ordinary delivery.
std::optional<boost::json::value> channel_webhook_challenge(const ChannelRuntimePlugin& plugin,
                                                            const boost::json::value& body,
                                                            const boost::json::value& config);
// With a secret configured the token (trimmed, not blank) must equal it; then the channel's
// parser and route_channel_message. A channel without a parser is refused.
Result<boost::json::value> ingest_channel_webhook(const ChannelRuntimePlugin& plugin,
                                                  const boost::json::value& body,
                                                  const std::optional<std::string>& token,
                                                  const boost::json::value& config);

}  // namespace nuvra::domain::channel_runtime
