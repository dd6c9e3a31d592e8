// The connector invocation ledger in app.db: one row per idempotency key and scope, quota
// policies and their reservations, an append-only usage event per finished call and its
// outbox row. Every operation opens its own connection to the given database path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::connectors::service {

enum class ConnectorUsageUnit { kActionCall, kItem, kByte };
NUVRA_STRING_ENUM(ConnectorUsageUnit, "ConnectorUsageUnit",
                  value(ConnectorUsageUnit::kActionCall, "action_call"),
                  value(ConnectorUsageUnit::kItem, "item"),
                  value(ConnectorUsageUnit::kByte, "byte"))
std::string_view usage_unit_text(ConnectorUsageUnit unit);
Result<ConnectorUsageUnit> parse_connector_usage_unit(std::string_view text);

enum class ConnectorInvocationOutcome { kSucceeded, kFailed, kUnknownOutcome };
std::string_view outcome_text(ConnectorInvocationOutcome outcome);

struct ConnectorActionInvocation {
  std::int64_t schema_version = 1;
  std::string id;
  std::string connector_id;
  std::string action_id;
  std::optional<std::string> connection_instance_id;
  std::string idempotency_key;
  std::optional<std::string> caller_kind;
  std::optional<std::string> caller_id;
  std::optional<std::string> run_id;
  std::string tenant_id;
  std::string account_id;
  boost::json::value bounded_result;
  // The stored result's text, kept only when it names a key twice: the records in it are read
  // from it then, so they refuse the key that the parsed value keeps with its last value.
  std::optional<std::string> bounded_result_text;
  std::string status;
  ConnectorUsageUnit unit_kind = ConnectorUsageUnit::kActionCall;
  std::uint64_t unit_quantity = 1;
  std::optional<std::string> terminal_at;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const ConnectorActionInvocation&,
                         const ConnectorActionInvocation&) = default;
};

struct ConnectorQuotaPolicy {
  std::string id;
  std::string connector_id;
  std::optional<std::string> action_id;  // none: every action of the connector
  ConnectorUsageUnit unit_kind = ConnectorUsageUnit::kActionCall;
  std::uint64_t limit_units = 0;
  std::optional<std::uint64_t> warn_at_units;
  std::string status;
  std::string created_at;
  std::string updated_at;
};

struct ConnectorQuotaReservation {
  std::string id;
  std::string policy_id;
  std::optional<std::string> invocation_id;
  ConnectorUsageUnit unit_kind = ConnectorUsageUnit::kActionCall;
  std::uint64_t unit_quantity = 1;
  std::string status;
  std::optional<std::string> committed_at;
  std::optional<std::string> released_at;
  std::string created_at;
  std::string updated_at;
};

enum class QuotaDecision { kWithinLimit, kWarning, kExceeded };
struct ConnectorQuotaEvaluation {
  QuotaDecision decision = QuotaDecision::kWithinLimit;
  std::string policy_id;
  std::uint64_t remaining_units = 0;
  friend bool operator==(const ConnectorQuotaEvaluation&,
                         const ConnectorQuotaEvaluation&) = default;
};

struct ConnectorUsageEvent {
  std::string id;
  std::string invocation_id;
  std::string outcome;
  ConnectorUsageUnit unit_kind = ConnectorUsageUnit::kActionCall;
  std::uint64_t unit_quantity = 1;
  std::string occurred_at;
  friend bool operator==(const ConnectorUsageEvent&, const ConnectorUsageEvent&) = default;
};

struct ConnectorUsageOutboxRecord {
  std::string id;
  std::string usage_event_id;
  std::string state;
  std::string created_at;
  friend bool operator==(const ConnectorUsageOutboxRecord&,
                         const ConnectorUsageOutboxRecord&) = default;
};

struct BeginConnectorInvocationInput {
  std::string connector_id;
  std::string action_id;
  std::string idempotency_key;
  std::optional<std::string> connection_instance_id;
  std::optional<std::string> caller_kind;
  std::optional<std::string> caller_id;
  std::optional<std::string> run_id;
  std::optional<std::string> tenant_id;
  std::optional<std::string> account_id;
  ConnectorUsageUnit unit_kind = ConnectorUsageUnit::kActionCall;
  std::uint64_t unit_quantity = 1;
};

struct InvocationStarted {
  ConnectorActionInvocation invocation;
};
struct InvocationReplayed {
  ConnectorActionInvocation invocation;
};
using BeginConnectorInvocationResult = std::variant<InvocationStarted, InvocationReplayed>;

struct InvocationCompleted {
  ConnectorActionInvocation invocation;
  ConnectorUsageEvent event;
  ConnectorUsageOutboxRecord outbox;
  friend bool operator==(const InvocationCompleted&, const InvocationCompleted&) = default;
};
struct InvocationAlreadyTerminal {
  ConnectorActionInvocation invocation;
};
using CompleteConnectorInvocationResult =
    std::variant<InvocationCompleted, InvocationAlreadyTerminal>;

struct QuotaReservationOutcome {
  ConnectorQuotaEvaluation evaluation;
  std::optional<ConnectorQuotaReservation> reservation;  // none when blocked
};

// Adds the store's steps to the app.db migration list. Idempotent.
Status register_connector_usage_migrations();

Result<BeginConnectorInvocationResult> begin_connector_invocation(
    const std::filesystem::path& db, const BeginConnectorInvocationInput& input);
// The same through the caller's connection, outside any transaction of it.
Result<BeginConnectorInvocationResult> begin_connector_invocation(
    storage::Connection& connection, const BeginConnectorInvocationInput& input);

// None: no active policy matches. Advisory: the reservation evaluates again.
Result<std::optional<ConnectorQuotaEvaluation>> find_matching_quota_policy(
    const std::filesystem::path& db, std::string_view connector_id, std::string_view action_id,
    std::uint64_t quantity, ConnectorUsageUnit unit);

Result<ConnectorQuotaEvaluation> evaluate_connector_quota(const ConnectorQuotaPolicy& policy,
                                                          std::uint64_t used,
                                                          std::uint64_t requested);
Result<std::uint64_t> sum_connector_quota_reservations(storage::Connection& connection,
                                                       std::string_view policy_id);
Result<std::optional<ConnectorQuotaPolicy>> load_active_quota_policy(
    storage::Connection& connection, std::string_view policy_id);

Result<QuotaReservationOutcome> reserve_connector_quota(const std::filesystem::path& db,
                                                        std::string_view policy_id,
                                                        std::string_view reservation_id,
                                                        std::string_view invocation_id,
                                                        std::uint64_t quantity);
// new_status: "committed" or "released"; a reservation leaves "reserved" once.
Status transition_quota_reservation(const std::filesystem::path& db,
                                    std::string_view reservation_id, std::string_view new_status);

// Inside the caller's transaction: the row becomes terminal, its usage event and outbox row are
// written and its reservation is committed, or nothing when it is terminal already.
Result<CompleteConnectorInvocationResult> complete_connector_invocation(
    storage::Connection& connection, std::string_view invocation_id,
    ConnectorInvocationOutcome outcome, std::string_view at);

// Given the completion, the bounded result to keep with it (none: leave the stored one). It
// runs first before the write lock is taken, on the completion a plain read of the row
// foretells, and again in the transaction only when the completion turns out otherwise; the
// last run's answer is the one kept.
using TerminalResultBuilder =
    std::function<Result<std::optional<boost::json::value>>(const InvocationCompleted&)>;

// One immediate transaction: the completion and, when `build` gives one, the stored bounded
// result, so a terminal row never lacks the result its replay needs. `begun`, the row as the
// caller's begin wrote it, spares the read that foretells the completion.
Result<CompleteConnectorInvocationResult> record_connector_terminal(
    const std::filesystem::path& db, std::string_view invocation_id,
    ConnectorInvocationOutcome outcome, const TerminalResultBuilder& build = nullptr,
    const ConnectorActionInvocation* begun = nullptr);
Result<CompleteConnectorInvocationResult> record_connector_terminal(
    storage::Connection& connection, std::string_view invocation_id,
    ConnectorInvocationOutcome outcome, const TerminalResultBuilder& build = nullptr,
    const ConnectorActionInvocation* begun = nullptr);

Status store_connector_bounded_result(const std::filesystem::path& db,
                                      std::string_view invocation_id,
                                      const boost::json::value& bounded_result);
Status store_provider_acknowledgement(const std::filesystem::path& db,
                                      std::string_view invocation_id,
                                      const boost::json::value& acknowledgement);
Result<std::vector<ConnectorActionInvocation>> list_connector_reconciliation_candidates(
    const std::filesystem::path& db, std::string_view run_id, std::uint32_t limit);
Result<CompleteConnectorInvocationResult> record_connector_reconciled_terminal(
    const std::filesystem::path& db, std::string_view invocation_id,
    ConnectorInvocationOutcome outcome, const boost::json::value& bounded_result);
Result<std::optional<ConnectorActionInvocation>> find_media_connector_invocation(
    const std::filesystem::path& db, std::string_view run_id, std::string_view action_id,
    const std::optional<std::string>& connection_instance_id,
    const std::optional<std::string>& tenant_id, const std::optional<std::string>& account_id);

}  // namespace nuvra::domain::connectors::service
