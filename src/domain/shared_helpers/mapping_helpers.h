// Small decisions other areas make inside their list passes: a JSON object of a given "type"
// (run dossier timelines), a positive counter of an object (company stores) and whether a field
// name is one that holds a secret (knowledge memory).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>

namespace nuvra::domain::shared_helpers {

// The value is an object whose "type" is text equal to `type`.
bool json_object_type_is(const boost::json::value& value, std::string_view type);

// The key with its value when that is an unsigned integer above 0; nothing for a missing key,
// 0, a negative or fractional number, or any other value.
std::optional<std::pair<std::string, std::uint64_t>> positive_counter_entry(
    const boost::json::object& object, std::string_view key);

// Without "-" and "_" and in lower case, the name is none of "token", "apikey", "secret",
// "password", "privatekey", "accesstoken", "bearertoken", "clientsecret", "refreshtoken",
// "sessiontoken" and "authorization".
bool is_not_secret_field_name(std::string_view name);

}  // namespace nuvra::domain::shared_helpers
