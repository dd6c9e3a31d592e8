// The failed result of a connection's live web search check, kept as the instance's last test
// result: the provider's failure code at the front of its text becomes the result's error code.
#pragma once

#include <string_view>

#include "domain/connectors/records/connection_records.h"

namespace nuvra::commands::connectors {

inline constexpr std::string_view kLiveSearchEmptyResponse =
    "connection_provider_empty_response: web.search returned no results";

domain::connectors::records::ConnectionTestResult live_web_search_failure_result(
    const domain::connectors::records::ConnectionInstance& instance, std::string_view provider_id,
    std::string_view checked_at, std::string_view failure);

}  // namespace nuvra::commands::connectors
