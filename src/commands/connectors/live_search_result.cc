/*
 * Builds a failed test result from a connection instance and the provider's failure text. The full
 * text goes into the message shown under the instance's display name, while the details carry the
 * ids and a short error code.
 */
#include "commands/connectors/live_search_result.h"

#include <fmt/format.h>
#include <boost/json.hpp>

namespace nuvra::commands::connectors {

domain::connectors::records::ConnectionTestResult live_web_search_failure_result(
    const domain::connectors::records::ConnectionInstance& instance, std::string_view provider_id,
    std::string_view checked_at, std::string_view failure) {
  domain::connectors::records::ConnectionTestResult result;
  result.success = false;
  result.message = fmt::format("{} 未通过实际 web.search 检查：{}", instance.display_name, failure);
  result.checked_at = std::string(checked_at);
  // The code is the text before the first colon, so "rate_limited: slow down" gives
  // "rate_limited". Without a colon `find` returns npos and the whole text becomes the code.
  result.detail_json = boost::json::object{{"adapterId", "web_search"},
                                           {"capabilities", boost::json::array{"web.search"}},
                                           {"connectorId", instance.connector_id},
                                           {"errorCode", failure.substr(0, failure.find(':'))},
                                           {"instanceId", instance.id},
                                           {"mode", "live"},
                                           {"providerId", provider_id},
                                           {"testKind", "live_web_search"}};
  return result;
}

}  // namespace nuvra::commands::connectors
