// What the page stores on a chat run while it works: the latency metrics document, checked
// and reduced to its known keys, and the query engine's checkpoint merged into the run's
// transport meta without moving a finished lifecycle back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/chat_store/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

struct UpdateChatRunMetricsInput {
  std::string run_id;
  boost::json::value metrics_json;
};
NUVRA_RECORD(UpdateChatRunMetricsInput, "UpdateChatRunMetricsInput", field("runId", &T::run_id),
             field("metricsJson", &T::metrics_json))

struct UpdateChatRunQueryEngineCheckpointInput {
  std::string run_id;
  std::string lifecycle_state;
  std::optional<std::string> conversation_id;
  std::optional<boost::json::value> pending_tool_call;
  std::optional<bool> pending_tool_dispatch_started;
};
NUVRA_RECORD(UpdateChatRunQueryEngineCheckpointInput, "UpdateChatRunQueryEngineCheckpointInput",
             field("runId", &T::run_id), field("lifecycleState", &T::lifecycle_state),
             field("conversationId", &T::conversation_id),
             field("pendingToolCall", &T::pending_tool_call),
             field("pendingToolDispatchStarted", &T::pending_tool_dispatch_started))

inline constexpr std::uint64_t kMaxMetricMs = 86'400'000;
inline constexpr std::uint64_t kMaxWriteBehindCount = 1'000'000;

bool is_terminal_query_engine_state(std::string_view state);

// The accepted document reduced to its known keys, or the first rule it breaks.
Result<boost::json::value> reduce_chat_latency_metrics(const boost::json::value& metrics);

// Validates, stores metrics_json and answers the run read back.
Result<ChatRunRecord> update_chat_run_metrics(storage::Connection& c,
                                              const UpdateChatRunMetricsInput& input);

// Refused with "chat_runs 不存在: <id>" for an unknown run and for one an active native owner
// holds, so the two look alike.
Result<ChatRunRecord> update_chat_run_transport_meta(storage::Connection& c,
                                                     std::string_view run_id,
                                                     const boost::json::value& meta);

// The read, merge and write hold one BEGIN IMMEDIATE, so a writer of the same run's meta in
// between cannot lose its keys.
Result<ChatRunRecord> update_chat_run_query_engine_checkpoint(
    storage::Connection& c, const UpdateChatRunQueryEngineCheckpointInput& input);

}  // namespace nuvra::domain::chat_store
