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

std::string handle_channel_webhook(std::string_view channel_id, const HttpRequest& request,
                                   const std::optional<std::string>& matched_origin);

}  // namespace nuvra::tavrel
