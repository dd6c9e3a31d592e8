// What the Vercel and Railway adapters share: the configuration lookup of their legacy key and
// address, the usable texts of a provider's JSON items, and a connection test result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"

namespace nuvra::domain::connectors::catalog {

// The first pointer decides when it exists, even when its value does not count; a value counts
// when it is a string that is not blank, and is trimmed.
std::optional<std::string> delivery_config_text(const boost::json::value& config,
                                                std::string_view first, std::string_view second);
// A member that is a string, not blank after trimming; trimmed.
std::optional<std::string> usable_member_text(const boost::json::object& item,
                                              std::string_view key);
// Checked now, in the "+00:00" form with the fraction digits the time needs.
records::ConnectionTestResult delivery_test_result(bool success, std::string message,
                                                   boost::json::object detail);

}  // namespace nuvra::domain::connectors::catalog
