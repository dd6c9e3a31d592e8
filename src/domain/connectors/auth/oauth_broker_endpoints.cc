// OAuth broker endpoint lookup.
#include "domain/connectors/auth/oauth_broker_endpoints.h"

#include <boost/json/value.hpp>

#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::auth {

// Finds one setting as text by trying a direct value, then its field, then a fallback object, and
// joins addresses from a base and a path. Both functions read only their arguments and return new
// strings, so the results outlive the JSON they came from.
std::optional<std::string> json_string_or_lookup(const boost::json::value* value,
                                                 const boost::json::value& fallback,
                                                 std::string_view key,
                                                 std::string_view fallback_key) {
  if (value != nullptr) {
    if (value->is_string()) {
      const std::string_view own = trim(value->get_string());
      if (!own.empty()) return std::string(own);
    }
    // A blank string and a number reach this line too, and both fall through to the fallback.
    if (auto field = json_object_trimmed_string(*value, key)) return field;
  }
  return json_object_trimmed_string(fallback, fallback_key);
}

std::string join_broker_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

}  // namespace nuvra::domain::connectors::auth
