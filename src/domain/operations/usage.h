// Model usage of the operations views. Nothing records usage as it happens: each collection
// derives it again from the operations audit timeline (local estimates) and the chat session
// ledgers (what the model runtime reported).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/operations/audit_log.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::operations {

struct OperationsUsageRecord {
  std::string id;
  std::string occurred_at;
  std::string source;
  std::string action;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> workflow_id;
  std::string status;  // "success" or "failed"
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::uint64_t> estimated_tokens;
  std::optional<double> estimated_cost;
  bool estimated = true;
  std::string cost_status;
  std::optional<std::string> detail;
  std::optional<std::string> related_resource_id;
};
NUVRA_RECORD(OperationsUsageRecord, "OperationsUsageRecord", field("id", &T::id),
             field("occurredAt", &T::occurred_at), field("source", &T::source),
             field("action", &T::action), field("provider", &T::provider),
             field("model", &T::model), field("workflowId", &T::workflow_id),
             field("status", &T::status), field("latencyMs", &T::latency_ms),
             field("estimatedTokens", &T::estimated_tokens),
             field("estimatedCost", &T::estimated_cost), field("estimated", &T::estimated),
             field("costStatus", &T::cost_status), field("detail", &T::detail),
             field("relatedResourceId", &T::related_resource_id))

enum class OperationsUsageGranularity { kDay, kWeek };
NUVRA_STRING_ENUM(OperationsUsageGranularity, "OperationsUsageGranularity",
                  value(OperationsUsageGranularity::kDay, "day"),
                  value(OperationsUsageGranularity::kWeek, "week"))

// The selection of a usage view; a missing key does not filter.
struct OperationsUsageQuery {
  std::optional<std::string> start_at;
  std::optional<std::string> end_at;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> workflow_id;
  std::optional<std::string> source;
  std::optional<OperationsUsageGranularity> granularity;  // none means "day"
  std::optional<std::uint64_t> page;                      // from 1; none and 0 are the first page
  std::optional<std::uint64_t> page_size;                 // none means 50; kept within 1 to 500
  // An operations event whose stored query (and, with onlyAffected, its affected record ids)
  // further restricts the selection.
  std::optional<std::string> replay_event_id;
  std::optional<bool> only_affected;
  friend bool operator==(const OperationsUsageQuery&, const OperationsUsageQuery&) = default;
};
NUVRA_RECORD(OperationsUsageQuery, "OperationsUsageQuery", field("startAt", &T::start_at),
             field("endAt", &T::end_at), field("provider", &T::provider), field("model", &T::model),
             field("workflowId", &T::workflow_id), field("source", &T::source),
             field("granularity", &T::granularity), field("page", &T::page),
             field("pageSize", &T::page_size), field("replayEventId", &T::replay_event_id),
             field("onlyAffected", &T::only_affected))
// What the query's replay event adds to it: the query stored in its details under
// `usageQuery` and the ids listed under `affectedRecordIds`.
struct UsageReplayRestriction {
  std::optional<OperationsUsageQuery> stored_query;  // none when it does not read
  std::vector<std::string> affected_record_ids;
};

struct OperationsUsageSet {
  std::vector<OperationsUsageRecord> records;  // newest first
  std::uint64_t unknown_cost_count = 0;        // records without a cost
  // Set when the collecting query named a replay event found among the 300 newest events.
  std::optional<UsageReplayRestriction> replay;
};

// Page 1 of 50, granularity "day", onlyAffected false, from the first day of the current UTC month
// at "T00:00:00" to now (UTC,
// "%Y-%m-%dT%H:%M:%S").
OperationsUsageQuery default_usage_query(Timestamp now);

struct OperationsUsageOverview {
  std::uint64_t total_requests = 0;
  std::uint64_t success_count = 0;
  std::uint64_t failed_count = 0;
  double success_rate = 0;
  double failed_rate = 0;
  std::optional<double> avg_latency_ms;
  std::optional<double> estimated_cost;
  std::uint64_t total_estimated_tokens = 0;
  bool estimated = true;
  std::string estimation_basis = "local_heuristic+audit_events";
  std::uint64_t unknown_cost_count = 0;
};
NUVRA_RECORD(OperationsUsageOverview, "OperationsUsageOverview",
             field("totalRequests", &T::total_requests), field("successCount", &T::success_count),
             field("failedCount", &T::failed_count), field("successRate", &T::success_rate),
             field("failedRate", &T::failed_rate), field("avgLatencyMs", &T::avg_latency_ms),
             field("estimatedCost", &T::estimated_cost),
             field("totalEstimatedTokens", &T::total_estimated_tokens),
             field("estimated", &T::estimated), field("estimationBasis", &T::estimation_basis),
             field("unknownCostCount", &T::unknown_cost_count))

// RFC 3339 (converted to UTC), else "%Y-%m-%dT%H:%M:%S" or "%Y-%m-%d %H:%M:%S" taken as UTC
// with nothing after them; none otherwise.
std::optional<Timestamp> parse_usage_time(std::string_view text);

// One record per audit event ("usage:" + id), then one per chat turn the ledgers report,
// sorted newest first by occurredAt text (stable). Only the query's startAt is read here: ledger
// files last written before it are not opened. Fails only with the audit timeline's text.
Result<OperationsUsageSet> collect_usage_records(const OperationsUsageQuery& query);

// The pieces of the collection, for tests and other readers.
struct UsagePriceTable {
  std::vector<std::pair<std::string, double>> prices;  // "provider/model" → price per token
  std::optional<std::string> default_model;
  std::optional<double> price(std::string_view key) const;
};
// From the agent runtime configuration document; anything unreadable gives an empty table.
UsagePriceTable usage_price_table(const boost::json::value& config);
OperationsUsageRecord usage_record_from_audit_event(const OperationsAuditEvent& event,
                                                    const UsagePriceTable& prices);

// The restriction of an event's details (its payload); none for an event without details.
// `details_text`, when given, is the text the details were parsed from: a stored query whose
// own text there names a key twice does not read.
UsageReplayRestriction usage_replay_restriction(
    const boost::json::value& details, std::optional<std::string_view> details_text = std::nullopt);

// The records of the set the query selects, in the set's order. With the set's replay
// restriction a record must also match the stored query and, when `onlyAffected` is true and
// the list is not empty, be listed as affected.
std::vector<OperationsUsageRecord> filter_usage_records(const OperationsUsageSet& set,
                                                        const OperationsUsageQuery& query);
OperationsUsageOverview usage_overview(const OperationsUsageSet& set,
                                       const OperationsUsageQuery& query);
// The overview over records already selected; `unknown_cost_count` is the whole set's.
OperationsUsageOverview usage_overview_of(const std::vector<OperationsUsageRecord>& selected,
                                          std::uint64_t unknown_cost_count);
// The page the query asks for of the selection: (page - 1) * size records skipped, at most
// size kept.
std::vector<OperationsUsageRecord> usage_records_page(const OperationsUsageSet& set,
                                                      const OperationsUsageQuery& query);
// The same page of records already selected.
std::vector<OperationsUsageRecord> usage_records_page(std::vector<OperationsUsageRecord> records,
                                                      const OperationsUsageQuery& query);
std::uint64_t usage_page_size(const OperationsUsageQuery& query);
// `t` in UTC, to the second, as strftime writes `format` (at most 31 characters).
std::string utc_text(Timestamp t, const char* format);

}  // namespace nuvra::domain::operations
