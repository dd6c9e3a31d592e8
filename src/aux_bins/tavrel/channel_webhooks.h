// Inbound deliveries of messaging channels: POST /channels/<id>/webhook, refused until the
// channel's webhook secret is configured, answered by the channel's own verification handshake,
// and checked against the secret before anything is taken in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "aux_bins/tavrel/http_request.h"
#include "utils/error.h"

namespace nuvra::tavrel {

struct ChannelRuntimePlugin {
  std::string_view channel_id;
  std::string_view provider_id;
  std::string_view label;  // as the secret refusals name the channel
  bool handshake = false;
};

// Exact id, or equal once both are trimmed, lower-cased and "_" read as "-".
const ChannelRuntimePlugin* find_channel_runtime_plugin(std::string_view channel_id);
// The first non-blank string of the channel's configuration pointers; none when the
// configuration cannot be read.
std::optional<std::string> lookup_channel_webhook_secret(const ChannelRuntimePlugin& plugin);

std::string handle_channel_webhook(std::string_view channel_id, const HttpRequest& request,
                                   const std::optional<std::string>& matched_origin);

}  // namespace nuvra::tavrel
