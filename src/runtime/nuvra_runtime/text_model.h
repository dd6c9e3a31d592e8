// The text-model client: routes and attempts, request building for chat completions and
// responses, the single non-streamed request with its reply readers, the streamed call over
// the routes and the failover loop with its process-wide cool-down list.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "runtime/nuvra_runtime/error_taxonomy.h"
#include "runtime/nuvra_runtime/managed_step_scope.h"
#include "runtime/nuvra_runtime/model_env.h"
#include "runtime/nuvra_runtime/model_journal.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

// Device credentials of the product cloud begin with these ten characters.
inline constexpr std::string_view kDeviceCredentialPrefix = "nvr_dev_c_";

enum class ModelProtocol { kChatCompletions, kResponses, kUnsupported };
enum class ReasoningMode : std::uint8_t { kAuto = 0, kDisabled = 1, kEnabled = 2, kLight = 3 };
std::string_view reasoning_mode_text(ReasoningMode mode);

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

// The route the worker's NUVRA_RUNTIME_TEXT_MODEL_* environment describes.
TextModelRoute text_model_route_from_lookup(const EnvLookup& env);
std::string route_provider_key(const TextModelRoute& route);
std::string_view protocol_label(const TextModelRoute& route);
// The product cloud's v1 API base URL: "{origin}/api/cloud/v1", the origin a deployment
// setting (NUVRA_CLOUD_ORIGIN, default https://cloud.nuvra.app).
std::string product_cloud_v1_base();
bool is_product_cloud_route(const TextModelRoute& route);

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
// An attempt of the route; the error is cut to 1,024 characters.
TextModelRouteAttempt new_route_attempt(const TextModelRoute& route, std::string status,
                                        std::optional<std::string> error);
struct UnavailableModelRoute;
// Trimmed of white space, control characters removed, at most the first 160 characters.
std::string clean_route_text(std::string_view text);
// The attempt recorded for a route the walk passed over before the admitted one: status
// "skipped_admission", protocol "unavailable", the outcome's reason as the admission reason.
TextModelRouteAttempt new_skipped_route_attempt(const UnavailableModelRoute& outcome);
// When the walk admits `route`: each of its pre-attempts ordered before it whose order has no
// attempt yet is added, in their order.
void add_passed_over_attempts(std::vector<TextModelRouteAttempt>& attempts,
                              const TextModelRoute& route);
// Also named serialize_route_attempt.
boost::json::object route_attempt_json(const TextModelRouteAttempt& attempt);
// The attempts that carry an error or an admission reason, as their JSON summaries, in order.
boost::json::array attempt_diagnostics_list(const std::vector<TextModelRouteAttempt>& attempts);
std::string format_route_failure(const std::vector<TextModelRouteAttempt>& attempts,
                                 std::uint64_t attempted, std::uint64_t skipped_cooldown);
// {schemaVersion 1, attempts, requested (when there is an attempt)}.
boost::json::object provider_failover_value(const std::vector<TextModelRouteAttempt>& attempts);

std::string tool_function_name(std::string_view tool_id);
boost::json::object build_request_body(const TextModelRoute& route, std::string_view prompt,
                                       const std::optional<ModelToolRequest>& tools);
struct BuiltHttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};
Result<BuiltHttpRequest> build_text_model_http_request(const TextModelRoute& route);

Result<boost::json::value> parse_model_response_json(std::string_view body, std::string_view label);
Status check_response_complete(const boost::json::value& response);
Result<TextModelReply> extract_text_model_reply(const boost::json::value& response);

// One request with a given body: build, journal the attempt when the route is journaled (the
// request is not sent when that fails), send (the product cloud's 409 credit settlement is
// retried: 5 sends, pauses of 2, 4, 8, 16 s, each retried attempt's journal finished as
// "failed") and answer the response, which carries the attempt's journal.
class ModelHttpResponse;
Result<std::unique_ptr<ModelHttpResponse>> send_model_request(const TextModelRoute& route,
                                                              const boost::json::object& body);
// Test seam for the 409 pauses.
void set_credit_settlement_pause_unit(std::chrono::milliseconds unit);

Result<TextModelReply> complete_text_model_once(const TextModelRoute& route,
                                                std::string_view prompt,
                                                const std::optional<ModelToolRequest>& tools);

// What a streamed turn reports while it runs.
enum class ModelStreamPhase {
  kHttpClientNew,
  kHttpClientReused,
  kRequestDispatched,
  kResponseHeadersReceived,
  kFirstSseEventReceived,
  kFirstReasoningEventReceived
};
std::string_view model_stream_phase_text(ModelStreamPhase phase);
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

// One streamed call on one route.
Result<TextModelReply> stream_text_model_turn(const TextModelRoute& route,
                                              const boost::json::object& body,
                                              const TextModelStreamSink& sink,
                                              const StreamLineForwarder* forwarder = nullptr);

// The process-wide cool-down list (300 s), and clearing it for tests.
bool route_in_cooldown(const TextModelRoute& route);
// 402, 404, 429 and the billing, suspension, quota and route kinds cool the route down.
void start_route_cooldown(const TextModelRoute& route, std::string_view error);
void clear_route_cooldowns();

// A provider refusal of a required tool choice, after which the route is tried once more
// with the tools offered but not required.
bool is_tool_choice_unsupported_error(std::string_view error);

// The failover loop over attempts of `attempt`; `streamed_output` tells after a failed
// attempt whether the route already showed output (then no other route is tried).
using RouteAttemptFn = std::function<Result<TextModelReply>(
    const TextModelRoute& route, const std::optional<ModelToolRequest>& tools)>;
Result<TextModelResponse> run_text_model_failover(const std::vector<TextModelRoute>& routes,
                                                  const std::optional<ModelToolRequest>& tools,
                                                  const RouteAttemptFn& attempt,
                                                  const std::function<bool()>& streamed_output);

Result<TextModelResponse> call_text_model_with_failover(
    const std::vector<TextModelRoute>& routes, std::string_view prompt,
    const std::optional<ModelToolRequest>& tools);
Result<TextModelResponse> call_text_model_streaming(const std::vector<TextModelRoute>& routes,
                                                    std::string_view prompt,
                                                    const std::optional<ModelToolRequest>& tools,
                                                    const TextModelStreamSink& sink);

// The chat body of a structured (JSON) answer: no tools, not streamed, "response_format"
// {"type": "json_object"}.
boost::json::object structured_chat_body(const TextModelRoute& route, std::string_view prompt);
// The responses protocol's text request on one route: a streamed turn whose events are
// discarded; with `json` the answer is asked for as a JSON object.
Result<TextModelReply> run_route_text_request(const TextModelRoute& route, std::string_view prompt,
                                              const std::optional<ModelToolRequest>& tools,
                                              bool json);
// One route's request as the failover loop makes it: streamed for the responses protocol,
// whole for chat completions (with `json` through the structured chat body). With
// `json_fallback`, a provider that rejects JSON mode (HTTP 400 or "response_format") is asked
// once more without it, unless the route is the product cloud's.
Result<TextModelReply> request_text_model_on_route(const TextModelRoute& route,
                                                   std::string_view prompt,
                                                   const std::optional<ModelToolRequest>& tools,
                                                   bool json, bool json_fallback);
// One JSON-mode request on one route, streamed and read on a thread of its own.
Result<TextModelReply> run_structured_text_model_request(const TextModelRoute& route,
                                                         std::string_view prompt);

// A short auxiliary answer over the routes within a deadline, optionally as JSON.
enum class StructuredCallFailure : std::uint8_t {
  kTimedOut = 0,
  kOutputTruncated = 1,
  kUnavailable = 2
};
struct StructuredModelAnswer {
  std::optional<std::uint64_t> input_tokens, output_tokens;
  std::string text;
  std::string provider_key;
  std::string model;
};
// No tools and no attempt list: details go to the log and to route health. Output is at most
// 4,096 tokens and each attempt gets what is left of the deadline.
std::expected<StructuredModelAnswer, StructuredCallFailure> run_structured_text_model(
    const std::vector<TextModelRoute>& routes, std::string_view prompt, std::uint64_t timeout_ms,
    std::uint64_t max_tokens, const CancellationHandle& cancellation, bool json_mode);

}  // namespace nuvra::runtime::nuvra_runtime
