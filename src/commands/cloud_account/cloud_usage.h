// The usage report of the managed model gateway for the signed-in account: the cloud's own
// report when it offers one of the expected kind, else one built from the gateway's usage
// summary, or from its token usage and request log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "commands/cloud_account/cloud_records.h"
#include "domain/shared_helpers/cloud_usage_rows.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::cloud_account {

using domain::shared_helpers::CloudUsageRecord;

struct CloudUsageSummary {
  std::uint64_t request_count = 0, total_tokens = 0, prompt_tokens = 0, completion_tokens = 0;
  double used_quota = 0;
  std::optional<double> used_cost;
  std::optional<std::string> currency;
  std::string cost_source;
};
NUVRA_RECORD(CloudUsageSummary, "CloudUsageSummary", field("requestCount", &T::request_count),
             field("totalTokens", &T::total_tokens), field("promptTokens", &T::prompt_tokens),
             field("completionTokens", &T::completion_tokens), field("usedQuota", &T::used_quota),
             field("usedCost", &T::used_cost), field("currency", &T::currency),
             field("costSource", &T::cost_source))

struct CloudUsageReport {
  std::optional<std::uint32_t> window_days;
  bool records_limited = false;
  std::uint32_t schema_version = 1;
  std::string source, provider, generated_at;
  std::optional<CloudQuotaInfo> quota;
  CloudUsageSummary summary;
  std::vector<CloudUsageRecord> records;
};
NUVRA_RECORD(CloudUsageReport, "CloudUsageReport", field("windowDays", &T::window_days).defaulted(),
             field("recordsLimited", &T::records_limited).defaulted(),
             field("schemaVersion", &T::schema_version), field("source", &T::source),
             field("provider", &T::provider), field("generatedAt", &T::generated_at),
             field("quota", &T::quota), field("summary", &T::summary),
             field("records", &T::records))

using domain::shared_helpers::VelkoraLogItem;
using domain::shared_helpers::VelkoraUsageSummaryRecord;

// The gateway's answers to the usage questions. Its summary and log name their members in
// snake_case, its token usage data in camelCase.
struct VelkoraTokenUsageData {
  std::optional<double> total_granted, total_used, total_available;
  std::optional<std::int64_t> expires_at;
  std::optional<bool> unlimited_quota;
};
NUVRA_RECORD(VelkoraTokenUsageData, "VelkoraTokenUsageData",
             field("totalGranted", &T::total_granted), field("totalUsed", &T::total_used),
             field("totalAvailable", &T::total_available), field("expiresAt", &T::expires_at),
             field("unlimitedQuota", &T::unlimited_quota))

// `code` is any value, null included; only `is_success_marker` decides what it means.
struct VelkoraTokenUsageResponse {
  boost::json::value code;
  std::optional<VelkoraTokenUsageData> data;
  std::optional<std::string> message;
};
NUVRA_RECORD(VelkoraTokenUsageResponse, "VelkoraTokenUsageResponse",
             field("code", &T::code).required(), field("data", &T::data),
             field("message", &T::message))

struct VelkoraUsageSummaryTotals {
  std::optional<std::uint64_t> request_count;
  std::optional<std::int64_t> prompt_tokens, completion_tokens, total_tokens, quota;
  std::optional<double> used_cost;
  std::optional<std::string> currency, cost_source;
};
NUVRA_RECORD(VelkoraUsageSummaryTotals, "VelkoraUsageSummaryTotals",
             field("request_count", &T::request_count), field("prompt_tokens", &T::prompt_tokens),
             field("completion_tokens", &T::completion_tokens),
             field("total_tokens", &T::total_tokens), field("quota", &T::quota),
             field("used_cost", &T::used_cost), field("currency", &T::currency),
             field("cost_source", &T::cost_source))

struct VelkoraUsageSummaryData {
  std::optional<std::uint32_t> schema_version;
  std::optional<VelkoraTokenUsageData> quota;
  std::optional<VelkoraUsageSummaryTotals> summary;
  std::optional<std::vector<VelkoraUsageSummaryRecord>> records;
};
NUVRA_RECORD(VelkoraUsageSummaryData, "VelkoraUsageSummaryData",
             field("schema_version", &T::schema_version), field("quota", &T::quota),
             field("summary", &T::summary), field("records", &T::records))

struct VelkoraUsageSummaryResponse {
  std::optional<bool> success;
  std::optional<std::string> message;
  std::optional<VelkoraUsageSummaryData> data;
};
NUVRA_RECORD(VelkoraUsageSummaryResponse, "VelkoraUsageSummaryResponse",
             field("success", &T::success), field("message", &T::message), field("data", &T::data))

struct VelkoraLogPage {
  std::optional<std::vector<VelkoraLogItem>> items;
};
NUVRA_RECORD(VelkoraLogPage, "VelkoraLogPage", field("items", &T::items))

struct VelkoraLogResponse {
  std::optional<bool> success;
  std::optional<std::string> message;
  std::optional<VelkoraLogPage> data;
};
NUVRA_RECORD(VelkoraLogResponse, "VelkoraLogResponse", field("success", &T::success),
             field("message", &T::message), field("data", &T::data))

// The report's totals from the summary's own totals; `records` counts calls when the gateway
// gives no count.
CloudUsageSummary velkora_summary_totals(const VelkoraUsageSummaryTotals& totals,
                                         std::size_t records);

// The gateway address normalised: the product cloud's own gateway unchanged, "/v1" dropped, the
// known Velkora aliases as the canonical origin.
std::string normalize_gateway_base_url(std::string_view url);

// The account's gateway address (normalised) and token (trimmed), as every use of the managed
// gateway takes them.
struct VelkoraGatewayCredentials {
  std::string base_url, token;
};
// "cloud_account_usage_unavailable" for the product cloud's own gateway or a device-bound
// token; "Velkora gateway token is not configured" without a token or address.
Result<VelkoraGatewayCredentials> resolve_velkora_gateway_credentials(
    const CloudAccountSettings& account);
std::string velkora_usage_url(std::string_view base_url, std::string_view segment);
// True for true, 0, "0" and "true".
bool is_success_marker(const boost::json::value& value);
// Nothing for an unlimited quota; used and remaining (never below 0) otherwise.
std::optional<CloudQuotaInfo> velkora_usage_totals(const VelkoraTokenUsageData& data);

Result<CloudUsageReport> get_cloud_usage_report();

}  // namespace nuvra::commands::cloud_account
