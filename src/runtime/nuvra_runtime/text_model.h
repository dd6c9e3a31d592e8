// The text-model client: routes and attempts, request bodies for chat completions and
// responses, the single non-streamed request with its reply readers, the streamed call over
// the routes and the failover loop with its process-wide cool-down list. The types are in
// text_model_types.h, one request's send in text_model_request.h, one streamed call in
// text_model_stream.h.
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
#include "runtime/nuvra_runtime/text_model_types.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

std::string_view reasoning_mode_text(ReasoningMode mode);

// The route the worker's NUVRA_RUNTIME_TEXT_MODEL_* environment describes.
TextModelRoute text_model_route_from_lookup(const EnvLookup& env);
std::string route_provider_key(const TextModelRoute& route);
std::string_view protocol_label(const TextModelRoute& route);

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

Result<boost::json::value> parse_model_response_json(std::string_view body, std::string_view label);
Status check_response_complete(const boost::json::value& response);
Result<TextModelReply> extract_text_model_reply(const boost::json::value& response);

Result<TextModelReply> complete_text_model_once(const TextModelRoute& route,
                                                std::string_view prompt,
                                                const std::optional<ModelToolRequest>& tools);

std::string_view model_stream_phase_text(ModelStreamPhase phase);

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
// One route's streamed text request, its events discarded: refused at once when the run is
// cancelled or the route's protocol is one the runtime does not speak
// ("connected_but_unsupported:<protocol>"), else the protocol's body (the responses format, or
// chat completions) streamed; with `json` the responses answer is asked for as a JSON object.
Result<TextModelReply> stream_text_model_request(const TextModelRoute& route,
                                                 std::string_view prompt,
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
// The same prompt without a response format, not streamed, on a thread of its own.
Result<TextModelReply> run_plain_text_model_request(const TextModelRoute& route,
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
