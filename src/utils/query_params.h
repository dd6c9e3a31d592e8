// The filters of URL query parameters that results, shared records and chat storage apply
// before they keep or show an address, and the step that yields the next kept pair of a query.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nuvra {

// False for "utm_..." and the click and mail tracking ids (the name ASCII lower-cased first).
bool keep_non_tracking_param(std::string_view name);
// False for a name that is exactly, ignoring ASCII case, a credential word such as "token".
bool keep_non_sensitive_param(std::string_view name);
// False for a name that holds a secret-like word anywhere, such as "api_key" or "token".
bool keep_non_secret_param(std::string_view name);

// The form-decoded pairs of a query string ("a=1&&b" gives (a, 1) and (b, "")), in order.
class QueryPairs {
 public:
  explicit QueryPairs(std::string_view query) : rest_(query) {}
  std::optional<std::pair<std::string, std::string>> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The next pair the predicate accepts; none once the query is exhausted.
std::optional<std::pair<std::string, std::string>> next_kept_query_pair(
    QueryPairs& pairs, const std::function<bool(std::string_view)>& keep);

}  // namespace nuvra
