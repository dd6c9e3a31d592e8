// What the page reports about a running chat turn: its latency metrics, checked against their
// fixed schema and reduced to the known keys, and its query-engine checkpoint, merged into the
// run's transport metadata without moving a finished lifecycle back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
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
  // Null counts as absent; any other non-object removes the pending call.
  std::optional<boost::json::value> pending_tool_call;
  std::optional<bool> pending_tool_dispatch_started;
};
NUVRA_RECORD(UpdateChatRunQueryEngineCheckpointInput, "UpdateChatRunQueryEngineCheckpointInput",
             field("runId", &T::run_id), field("lifecycleState", &T::lifecycle_state),
             field("conversationId", &T::conversation_id),
             field("pendingToolCall", &T::pending_tool_call).defaulted(),
             field("pendingToolDispatchStarted", &T::pending_tool_dispatch_started).defaulted())

// The members of a send's "preparationStepsMs" that name one of its 18 known steps and hold a
// whole number of milliseconds from 0 to a day, in the steps' byte order; others are dropped.
std::vector<std::pair<std::string_view, std::uint64_t>> keep_known_preparation_steps(
    const boost::json::object& steps);

// The reduced document, or the first rule it breaks.
Result<boost::json::value> reduce_chat_latency_metrics(const boost::json::value& metrics);

Result<ChatRunRecord> update_chat_run_metrics(storage::Connection& c,
                                              const UpdateChatRunMetricsInput& input);

bool is_terminal_query_engine_state(std::string_view state);

// Writes unless the run's native owner is active (then, as for an unknown run,
// "chat_runs 不存在: <run id>").
Result<ChatRunRecord> update_chat_run_transport_meta(storage::Connection& c,
                                                     std::string_view run_id,
                                                     const boost::json::value& meta);

Result<ChatRunRecord> update_chat_run_query_engine_checkpoint(
    storage::Connection& c, const UpdateChatRunQueryEngineCheckpointInput& input);

}  // namespace nuvra::domain::chat_store
