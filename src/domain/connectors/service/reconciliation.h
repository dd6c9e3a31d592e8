// Settling a chat run's connection actions that reached their provider but were never recorded
// as done: each in-progress invocation with a provider acknowledgement is verified with its
// provider, one after another, all of them within one time budget.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/service/usage_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::service {

inline constexpr std::chrono::milliseconds kReconciliationBudget{15000};
inline constexpr std::uint32_t kReconciliationCandidateLimit = 20;

struct ChatReconciliationOutcome {
  std::string invocation_id;
  std::string status;  // "reconciled" or "blocked"
  std::string reason_code;
};
NUVRA_RECORD(ChatReconciliationOutcome, "ChatReconciliationOutcome",
             field("invocationId", &T::invocation_id), field("status", &T::status),
             field("reasonCode", &T::reason_code))

struct ChatReconciliationReport {
  std::uint32_t schema_version = 1;
  std::string run_id;
  std::uint32_t inspected = 0;
  std::uint32_t reconciled = 0;
  std::uint32_t blocked = 0;
  std::vector<ChatReconciliationOutcome> outcomes;
};
NUVRA_RECORD(ChatReconciliationReport, "ChatReconciliationReport",
             field("schemaVersion", &T::schema_version), field("runId", &T::run_id),
             field("inspected", &T::inspected), field("reconciled", &T::reconciled),
             field("blocked", &T::blocked), field("outcomes", &T::outcomes))

// The run id trimmed when it is 1 to 160 bytes of ASCII letters, digits, ".", "_", ":", "-".
std::optional<std::string> valid_chat_run_id(std::string_view text);

// Verifies one candidate with its provider and records it done; none on success, else the
// reason code of the first step that did not succeed. `abandoned` turns true once the budget
// ran out while it worked: it should stop as soon as it can.
using ChatInvocationVerifier = std::function<std::optional<std::string>(
    const boost::json::value& config, const std::filesystem::path& app_db,
    const ConnectorActionInvocation& candidate, const std::atomic<bool>& abandoned)>;

// The check used when the caller gives none: it cannot reach a provider, so every candidate
// stays blocked with "remote_effect_verification_unavailable". The command passes the Notion
// append's reconciliation (only Notion appends write acknowledgements).
std::optional<std::string> reconcile_chat_invocation(const boost::json::value& config,
                                                     const std::filesystem::path& app_db,
                                                     const ConnectorActionInvocation& candidate,
                                                     const std::atomic<bool>& abandoned);

struct ChatReconciliationServices {
  std::filesystem::path app_db;
  std::function<Result<boost::json::value>()> load_projection_config;
  ChatInvocationVerifier verify = reconcile_chat_invocation;
  std::chrono::milliseconds budget = kReconciliationBudget;
};

// Writes nothing itself: a reconciled candidate was made terminal by its verification.
Result<ChatReconciliationReport> reconcile_chat_connection_actions(
    const ChatReconciliationServices& services, std::string_view run_id);

}  // namespace nuvra::domain::connectors::service
