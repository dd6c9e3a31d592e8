// Provider error code classification.
#include "domain/diagnostics/provider_error_codes.h"

#include <utility>

#include <boost/json.hpp>

#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::diagnostics {

namespace {

// These views refer to string literals, so a result handed to a caller stays valid after the call.
constexpr std::string_view kRateLimited = "provider_rate_limited";
constexpr std::string_view kQuotaExhausted = "provider_quota_exhausted";
constexpr std::string_view kTokenExpired = "provider_token_expired";
constexpr std::string_view kModelNotFound = "provider_model_not_found";
constexpr std::string_view kRequestInvalid = "media_request_invalid";

// Keys match whole and case-sensitively. "SetLimitExceeded" has to be listed, since its ending
// alone would class it as rate limited instead of quota exhausted.
constexpr std::pair<std::string_view, std::string_view> kExactKeys[] = {
    {"AccessDenied", kTokenExpired},           {"ModelNotOpen", kModelNotFound},
    {"QuotaExceeded", kQuotaExhausted},        {"InvalidImageURL", kRequestInvalid},
    {"InvalidParameter", kRequestInvalid},     {"MissingParameter", kRequestInvalid},
    {"SetLimitExceeded", kQuotaExhausted},     {"ServerOverloaded", kRateLimited},
    {"AuthenticationError", kTokenExpired},    {"AccountOverdueError", kQuotaExhausted},
    {"RequestBurstTooFast", kRateLimited},     {"InvalidAccountStatus", kTokenExpired},
    {"AccountQuotaExceeded", kQuotaExhausted}, {"InvalidEndpointOrModel", kModelNotFound},
};

}  // namespace

std::optional<std::string> provider_error_code_text(const boost::json::value& body) {
  boost::system::error_code ec;
  // A missing step in the path, as in {"error":"QuotaExceeded"}, gives a null pointer here and not
  // an exception.
  const boost::json::value* code = body.find_pointer("/error/code", ec);
  if (!code || !code->is_string()) return std::nullopt;
  const std::string_view text = trim(std::string_view(code->as_string()));
  if (text.empty()) return std::nullopt;
  // The trimmed view points into the body, so it is copied to outlive it.
  return std::string(text);
}

std::optional<std::string_view> classify_provider_error_code(std::string_view code) {
  // Without a dot, find returns npos and the key is the whole code; "InvalidParameter.Prompt"
  // gives "InvalidParameter".
  const std::string_view key = code.substr(0, code.find('.'));
  if (key == "OperationDenied") {
    // The ending is tested on the full code, because the key has already lost it.
    return code.size() > 14 && code.ends_with(".ServiceOverdue") ? kQuotaExhausted : kTokenExpired;
  }
  for (const auto& [listed, result] : kExactKeys) {
    if (key == listed) return result;
  }
  // 24 is the length of the ending itself, so the bare ending also counts.
  if (key.size() >= 24 && key.ends_with("SensitiveContentDetected")) return kRequestInvalid;
  if (key.ends_with("LimitExceeded")) return kRateLimited;  // "RateLimitExceeded" included
  return std::nullopt;
}

std::optional<std::string_view> classify_provider_error(std::uint16_t status,
                                                        std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::nullopt;
  const std::optional<std::string> code = provider_error_code_text(*parsed);
  if (!code) return std::nullopt;
  // The result refers to a constant, not to the local code string, so it may be returned.
  const std::optional<std::string_view> result = classify_provider_error_code(*code);
  // A known code is dropped too from 500 on: 499 keeps its class, 500 does not.
  if (!result || status >= 500) return std::nullopt;
  return result;
}

}  // namespace nuvra::domain::diagnostics
