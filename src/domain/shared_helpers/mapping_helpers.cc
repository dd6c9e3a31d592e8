// The mapping helpers of other areas' list passes.
#include "domain/shared_helpers/mapping_helpers.h"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

namespace nuvra::domain::shared_helpers {
namespace bj = boost::json;

bool json_object_type_is(const bj::value& value, std::string_view type) {
  const bj::object* o = value.if_object();
  if (o == nullptr) return false;
  const bj::value* t = o->if_contains("type");
  return t != nullptr && t->is_string() && std::string_view(t->get_string()) == type;
}

std::optional<std::pair<std::string, std::uint64_t>> positive_counter_entry(
    const bj::object& object, std::string_view key) {
  const bj::value* v = object.if_contains(key);
  if (v == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  // Boost.JSON can hold a non-negative integer as either kind, so both are read. The sign check
  // comes before the cast, which would turn -3 into a huge count.
  if (v->is_uint64()) {
    n = v->get_uint64();
  } else if (v->is_int64() && v->get_int64() > 0) {
    n = static_cast<std::uint64_t>(v->get_int64());
  }
  // Zero, negatives, fractions and other types all leave n at 0, so one check covers them.
  if (n == 0) return std::nullopt;
  return std::pair<std::string, std::uint64_t>(std::string(key), n);
}

bool is_not_secret_field_name(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kSecret = {
      "token",       "apikey",       "secret",       "password",     "privatekey",   "accesstoken",
      "bearertoken", "clientsecret", "refreshtoken", "sessiontoken", "authorization"};
  std::string folded;
  folded.reserve(name.size());
  for (char c : name) {
    // Separators are dropped anywhere in the name, so "Api_Key" and "session__token" fold to
    // "apikey" and "sessiontoken".
    if (c == '-' || c == '_') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // The whole folded name must match, so "tokens" and "tokenCount" are not taken for secrets.
  return std::find(kSecret.begin(), kSecret.end(), folded) == kSecret.end();
}

}  // namespace nuvra::domain::shared_helpers
