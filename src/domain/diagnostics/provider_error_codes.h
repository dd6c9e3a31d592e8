// Provider failure codes ("QuotaExceeded", "OperationDenied.ServiceOverdue", ...) from their
// JSON answers, turned into the five error codes every probe and adapter shows one message for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace nuvra::domain::diagnostics {

// The trimmed string at "/error/code"; nothing when it is missing, not a string or blank.
std::optional<std::string> provider_error_code_text(const boost::json::value& body);

// "provider_rate_limited", "provider_quota_exhausted", "provider_token_expired",
// "provider_model_not_found" or "media_request_invalid"; nothing for an unlisted code.
std::optional<std::string_view> classify_provider_error_code(std::string_view code);

// The code of a JSON error answer below status 500; from 500 on the body is not trusted.
std::optional<std::string_view> classify_provider_error(std::uint16_t status,
                                                        std::string_view body);

}  // namespace nuvra::domain::diagnostics
