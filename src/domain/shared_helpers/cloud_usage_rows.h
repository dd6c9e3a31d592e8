// Rows of the cloud usage report: the managed gateway's log items and usage summary records,
// each turned into one CloudUsageRecord with the same rules for ids, tokens, quota and cost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "utils/record.h"

namespace nuvra::domain::shared_helpers {

// One call of the gateway's usage log; every member optional.
struct VelkoraLogItem {
  std::optional<std::int64_t> id, created_at;
  std::optional<std::string> model_name, token_name;
  std::optional<std::int64_t> prompt_tokens, completion_tokens, quota;
  std::optional<std::string> request_id;
};
NUVRA_RECORD(VelkoraLogItem, "VelkoraLogItem", field("id", &T::id),
             field("created_at", &T::created_at), field("model_name", &T::model_name),
             field("token_name", &T::token_name), field("prompt_tokens", &T::prompt_tokens),
             field("completion_tokens", &T::completion_tokens), field("quota", &T::quota),
             field("request_id", &T::request_id))

// One call of the gateway's usage summary: the log item's members with a total and a cost.
struct VelkoraUsageSummaryRecord {
  std::optional<std::int64_t> id, created_at;
  std::optional<std::string> model_name, token_name;
  std::optional<std::int64_t> prompt_tokens, completion_tokens, total_tokens, quota;
  std::optional<std::string> request_id;
  std::optional<double> used_cost;
  std::optional<std::string> currency, cost_source;
};
NUVRA_RECORD(VelkoraUsageSummaryRecord, "VelkoraUsageSummaryRecord", field("id", &T::id),
             field("created_at", &T::created_at), field("model_name", &T::model_name),
             field("token_name", &T::token_name), field("prompt_tokens", &T::prompt_tokens),
             field("completion_tokens", &T::completion_tokens),
             field("total_tokens", &T::total_tokens), field("quota", &T::quota),
             field("request_id", &T::request_id), field("used_cost", &T::used_cost),
             field("currency", &T::currency), field("cost_source", &T::cost_source))

struct CloudUsageRecord {
  std::string id;
  std::int64_t occurred_at = 0;
  std::optional<std::string> model, token_name;
  std::uint64_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
  double used_quota = 0;
  std::optional<double> used_cost;
  std::optional<std::string> currency;
  std::string cost_source;
  std::optional<std::string> request_id;
};
NUVRA_RECORD(CloudUsageRecord, "CloudUsageRecord", field("id", &T::id),
             field("occurredAt", &T::occurred_at), field("model", &T::model),
             field("tokenName", &T::token_name), field("promptTokens", &T::prompt_tokens),
             field("completionTokens", &T::completion_tokens),
             field("totalTokens", &T::total_tokens), field("usedQuota", &T::used_quota),
             field("usedCost", &T::used_cost), field("currency", &T::currency),
             field("costSource", &T::cost_source), field("requestId", &T::request_id))

// (usedCost, currency, costSource): settled only for a finite, non-negative cost with a
// currency and the cost source "settled_quota".
std::tuple<std::optional<double>, std::optional<std::string>, std::string> settled_usage_cost(
    std::optional<double> used_cost, const std::optional<std::string>& currency,
    const std::optional<std::string>& cost_source);

CloudUsageRecord usage_row_from_gateway_log(const VelkoraLogItem& item);
CloudUsageRecord usage_row_from_gateway_summary(const VelkoraUsageSummaryRecord& record);

}  // namespace nuvra::domain::shared_helpers
