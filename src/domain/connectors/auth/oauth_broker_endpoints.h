// The OAuth broker's base address and endpoints as connection configuration entries give them:
// the first usable text of a value, one of its fields or a fallback's field, and the base and
// path joined with exactly one slash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace nuvra::domain::connectors::auth {

// The value's own text when it is a non-blank string (trimmed); else, when a value is given,
// its trimmed `key` field; else the fallback's trimmed `fallback_key` field; else none.
std::optional<std::string> json_string_or_lookup(const boost::json::value* value,
                                                 const boost::json::value& fallback,
                                                 std::string_view key,
                                                 std::string_view fallback_key);

// The base without its trailing slashes, "/", the path without its leading slashes.
std::string join_broker_url(std::string_view base, std::string_view path);

}  // namespace nuvra::domain::connectors::auth
