// The types the text-model client and its streamed call share: routes and their attempts,
// tool requests and calls, replies, and the events of a streamed turn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "runtime/nuvra_runtime/managed_step_scope.h"
#include "runtime/nuvra_runtime/model_journal.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

enum class ModelProtocol { kChatCompletions, kResponses, kUnsupported };
enum class ReasoningMode : std::uint8_t { kAuto = 0, kDisabled = 1, kEnabled = 2, kLight = 3 };

// The cloud account a managed gateway route was admitted for; in a supervised worker also the
// run whose credential the supervisor hands out.
struct ManagedCredentialBinding {
  std::string owner_login_generation;
  std::optional<std::string> session_id;
  std::string run_id;
};

struct TextModelRouteAttempt;

struct TextModelRoute {
  std::optional<std::uint64_t> max_tokens;
  std::string requested_model;
  std::string model;
  std::string base_url;
  std::optional<std::string> route_fingerprint, connection_id, resource_id, provider_id, account_id,
      api_key;
  ModelProtocol protocol = ModelProtocol::kChatCompletions;
  std::string protocol_name;
  CancellationHandle cancellation;
  // Set when the run's model calls are journaled.
  std::optional<ModelJournalBinding> model_journal;
  std::optional<ManagedCredentialBinding> managed_credential;
  std::uint64_t route_order = 0;
  // Attempts the route loader made before this route (listed ahead of it in the summary).
  std::vector<TextModelRouteAttempt> pre_attempts;
  std::uint64_t timeout_ms = 300000;
  ReasoningMode requested_reasoning_mode = ReasoningMode::kAuto;
  ReasoningMode reasoning_mode = ReasoningMode::kAuto;
  bool unusable = false;
  bool permission_always = false;
  bool stream = true;
  // 0 no, 1 yes, 2 unknown.
  std::uint8_t supports_reasoning = 2;
};

struct ModelToolDefinition {
  std::string id, title, description;
  boost::json::value parameters;
};
struct ModelToolRequest {
  std::vector<ModelToolDefinition> tools;
  bool required = false;
};

struct ModelToolCall {
  std::string id;
  std::string name;
  boost::json::value arguments;
};

struct TextModelReply {
  std::optional<std::uint64_t> input_tokens, output_tokens, total_tokens;
  std::string text;
  std::vector<ModelToolCall> tool_calls;
  std::optional<std::string> provider_request_id;
};

struct TextModelRouteAttempt {
  std::string provider_id, requested_model, model, protocol, status;
  std::optional<std::string> connection_id, resource_id, error, admission_reason;
  std::uint64_t route_order = 0;
  ReasoningMode requested_reasoning_mode = ReasoningMode::kAuto;
  ReasoningMode reasoning_mode = ReasoningMode::kAuto;
};

struct BuiltHttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What a streamed turn reports while it runs.
enum class ModelStreamPhase {
  kHttpClientNew,
  kHttpClientReused,
  kRequestDispatched,
  kResponseHeadersReceived,
  kFirstSseEventReceived,
  kFirstReasoningEventReceived
};

struct TextModelStreamEvent {
  enum class Kind { kPhase, kTextDelta, kToolCall } kind;
  ModelStreamPhase phase = ModelStreamPhase::kHttpClientNew;
  std::string text;
  ModelToolCall tool_call;
};
// An error text ends the turn as failed.
using TextModelStreamSink = std::function<Status(const TextModelStreamEvent&)>;
using StreamLineForwarder = std::function<Status(std::string_view line)>;

// The outcome of a call over the routes.
struct TextModelResponse {
  TextModelReply reply;
  ReasoningMode reasoning_mode = ReasoningMode::kAuto;
  std::string provider_id;
  std::string model;
  std::vector<TextModelRouteAttempt> attempts;
};

}  // namespace nuvra::runtime::nuvra_runtime
