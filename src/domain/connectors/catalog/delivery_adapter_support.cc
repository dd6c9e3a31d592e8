/*
 * Reads optional texts out of JSON and packs the outcome of a connection test into a record,
 * keeping no state between calls. Both lookups end in the same trimming step, so a missing member,
 * a value of another type and a blank string all come back as an empty optional.
 */
#include "domain/connectors/catalog/delivery_adapter_support.h"

#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::catalog {

namespace bj = boost::json;

std::optional<std::string> delivery_config_text(const bj::value& config, std::string_view first,
                                                std::string_view second) {
  boost::system::error_code ec;
  const bj::value* found = config.find_pointer(first, ec);
  // Tried only when the first pointer finds nothing. If the first finds the number 5, the result
  // is empty even when the second would find a text.
  if (found == nullptr) found = config.find_pointer(second, ec);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(found->get_string()));
}

std::optional<std::string> usable_member_text(const bj::object& item, std::string_view key) {
  const bj::value* v = item.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(v->get_string()));
}

// The time is taken as the result is built, so call this once the check has finished.
records::ConnectionTestResult delivery_test_result(bool success, std::string message,
                                                   bj::object detail) {
  return {success, std::move(message), format_rfc3339(now()), bj::value(std::move(detail))};
}

}  // namespace nuvra::domain::connectors::catalog
