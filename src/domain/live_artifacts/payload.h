// The one validation every JSON value passes before the store keeps it (size, depth, string,
// array and object limits, forbidden member names), the default actions and new artifact ids.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::live_artifacts {

inline constexpr std::size_t kMaxPayloadBytes = 5242880;
inline constexpr std::size_t kMaxPayloadDepth = 16;
inline constexpr std::size_t kMaxPayloadStringBytes = 262144;
inline constexpr std::size_t kMaxPayloadEntries = 5000;

// The first failure, its message naming the value's path under `name`.
Status validate_live_artifact_payload(const boost::json::value& value, std::string_view name);

// Whether a member name names a raw payload or a secret: lower-cased (Unicode), "-" and "_"
// removed, then equal to raw, rawresponse, payload, body or headers, or holding
// authorization, cookie, credential, password, secret or token.
bool is_forbidden_payload_key(std::string_view key);

// {"download": true, "preview": true, "refresh": true, "reuse": true, "reveal": true}.
boost::json::value default_live_artifact_actions();

// "live-" followed by a random version 4 UUID.
std::string new_live_artifact_id();

}  // namespace nuvra::domain::live_artifacts
