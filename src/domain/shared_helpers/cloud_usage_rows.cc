// Cloud usage report rows.
#include "domain/shared_helpers/cloud_usage_rows.h"

#include <cmath>

#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

namespace {

// Text that is not blank comes back untrimmed.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

// Missing, zero and negative counts all become 0, so the cast never sees a negative number: -5
// gives 0, not a huge unsigned value.
std::uint64_t positive(const std::optional<std::int64_t>& n) {
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// Log items and summary records share these members and their rules.
template <class Item>
CloudUsageRecord shared_row(const Item& item) {
  CloudUsageRecord row;
  // The numeric id wins, so 42 gives "velkora-log-42"; the request id is used unprefixed, and the
  // bare constant is left for an item with neither.
  if (item.id) {
    row.id = "velkora-log-" + std::to_string(*item.id);
  } else if (item.request_id) {
    row.id = *item.request_id;
  } else {
    row.id = "velkora-log";
  }
  row.model = non_blank(item.model_name);
  row.token_name = non_blank(item.token_name);
  row.request_id = non_blank(item.request_id);
  row.occurred_at = item.created_at.value_or(0);
  row.prompt_tokens = positive(item.prompt_tokens);
  row.completion_tokens = positive(item.completion_tokens);
  row.used_quota = item.quota && *item.quota >= 1 ? static_cast<double>(*item.quota) : 0.0;
  return row;
}

}  // namespace

std::tuple<std::optional<double>, std::optional<std::string>, std::string> settled_usage_cost(
    std::optional<double> used_cost, const std::optional<std::string>& currency,
    const std::optional<std::string>& cost_source) {
  // The presence tests come before the dereferences and rely on short-circuiting. The finite test
  // is needed since infinity would pass the sign test.
  const bool settled = used_cost && std::isfinite(*used_cost) && *used_cost >= 0 && currency &&
                       !is_blank(*currency) && cost_source && trim(*cost_source) == "settled_quota";
  // All three values switch together: a cost of 1.5 without a currency loses the cost too. With "
  // USD " and "settled_quota" it gives (1.5, "USD", "settled_quota").
  if (!settled) return {std::nullopt, std::nullopt, "velkora_quota"};
  return {used_cost, std::string(trim(*currency)), "settled_quota"};
}

// A log item has no cost members, so the cost and currency stay empty and the source is fixed.
CloudUsageRecord usage_row_from_gateway_log(const VelkoraLogItem& item) {
  CloudUsageRecord row = shared_row(item);
  row.total_tokens = row.prompt_tokens + row.completion_tokens;
  row.cost_source = "velkora_quota";
  return row;
}

CloudUsageRecord usage_row_from_gateway_summary(const VelkoraUsageSummaryRecord& record) {
  CloudUsageRecord row = shared_row(record);
  // A reported total wins over the sum even when they differ: a total of 0 with 10 and 5 tokens
  // gives 0, not 15. The sum is cast to signed so that both branches share one type.
  const std::int64_t total =
      record.total_tokens ? *record.total_tokens
                          : static_cast<std::int64_t>(row.prompt_tokens + row.completion_tokens);
  row.total_tokens = total < 1 ? 0 : static_cast<std::uint64_t>(total);
  std::tie(row.used_cost, row.currency, row.cost_source) =
      settled_usage_cost(record.used_cost, record.currency, record.cost_source);
  return row;
}

}  // namespace nuvra::domain::shared_helpers
