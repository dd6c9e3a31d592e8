/*
 * Checks the classification in two layers: first bare code texts, then whole answers made of a
 * status and a body. The first table covers listed keys, endings and the cut at the dot. The
 * second covers where the code sits in the JSON, its trimming and the status limit. In both,
 * nullopt means that no class applies, and a failure prints the input that caused it.
 */
#include "domain/diagnostics/provider_error_codes.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace nuvra::domain::diagnostics {
namespace {

TEST(ClassifyProviderErrorCode, TableOfCodes) {
  struct Case {
    std::string code;
    std::optional<std::string_view> want;
  };
  // "AccessDenied.Foo.ServiceOverdue" is cut to "AccessDenied" and stays a token error, because
  // the overdue ending matters only after "OperationDenied".
  const Case cases[] = {
      {"OperationDenied.ServiceOverdue", "provider_quota_exhausted"},
      {"OperationDenied", "provider_token_expired"},
      {"OperationDenied.Other", "provider_token_expired"},
      {"InvalidParameter.Prompt", "media_request_invalid"},
      {"QuotaExceeded", "provider_quota_exhausted"},
      {"quotaexceeded", std::nullopt},
      {"AccessDenied.Foo.ServiceOverdue", "provider_token_expired"},
      {"InvalidEndpointOrModel.NotFound", "provider_model_not_found"},
      {"ModelRateLimitExceeded", "provider_rate_limited"},
      {"TPMLimitExceeded", "provider_rate_limited"},
      {"LimitExceeded", "provider_rate_limited"},
      {"SetLimitExceeded", "provider_quota_exhausted"},  // listed before the endings
      {"InputImageSensitiveContentDetected", "media_request_invalid"},
      {"SensitiveContentDetected", "media_request_invalid"},  // exactly 24 characters
      {"ContentDetected", std::nullopt},
      {"Foo.ModelRateLimitExceeded", std::nullopt},  // only the key before "." counts
      {" QuotaExceeded", std::nullopt},              // nothing trimmed here
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_provider_error_code(c.code), c.want) << c.code;
}

TEST(ClassifyProviderError, ReadsTheBodyAndTrustsOnlyStatusesBelow500) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<std::string_view> want;
  };
  // One body shared by four cases leaves the status as the only difference between them.
  const std::string burst = R"({"error":{"code":"RequestBurstTooFast","message":"slow down"}})";
  // In the raw string, \n is a JSON escape; the parser turns it into a line break, which is then
  // trimmed with the spaces.
  const Case cases[] = {
      {429, burst, "provider_rate_limited"},
      {499, burst, "provider_rate_limited"},
      {503, burst, std::nullopt},
      {500, burst, std::nullopt},
      {400, R"({"error":{"code":"  AuthenticationError \n"}})", "provider_token_expired"},
      {400, R"({"error":{"code":"   "}})", std::nullopt},
      {400, R"({"error":{"code":42}})", std::nullopt},
      {400, R"({"error":"QuotaExceeded"})", std::nullopt},
      {400, R"({"code":"QuotaExceeded"})", std::nullopt},
      {400, "QuotaExceeded", std::nullopt},
      {400, "", std::nullopt},
      {400, R"({"error":{"code":"Unlisted"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_provider_error(c.status, c.body), c.want) << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace nuvra::domain::diagnostics
