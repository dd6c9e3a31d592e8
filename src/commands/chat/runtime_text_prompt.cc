// The runtime text model's routes and a one-prompt completion over them.
#include "commands/chat/runtime_text_prompt.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "commands/config/runtime_model_env.h"
#include "runtime/nuvra_runtime/code_mode_stream.h"
#include "runtime/nuvra_runtime/error_taxonomy.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "runtime/nuvra_runtime/model_env.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime/nuvra_runtime/prompt_dispatch.h"
#include "runtime/nuvra_runtime/text_model_routes.h"
#include "runtime/nuvra_runtime/model_route_health_runtime.h"
#include "runtime/nuvra_runtime/text_model.h"
#include "runtime/nuvra_runtime/text_model_request.h"

namespace nuvra::commands::chat {

namespace rt = runtime::nuvra_runtime;

namespace {

Result<std::vector<rt::TextModelRoute>> runtime_text_model_routes() {
  NUVRA_TRY_LET(auto environments, config::worker_model_environments());
  std::vector<rt::TextModelRoute> routes;
  for (const std::map<std::string, std::string>& env : environments) {
    rt::TextModelRoute route =
        rt::text_model_route_from_lookup([&](std::string_view name) -> std::optional<std::string> {
          auto it = env.find(std::string(name));
          if (it == env.end()) return std::nullopt;
          return it->second;
        });
    if (route.unusable) continue;
    route.route_order = routes.size();
    routes.push_back(std::move(route));
  }
  return routes;
}

rt::TextModelRoute route_from_settings(const std::map<std::string, std::string>& env) {
  return rt::text_model_route_from_lookup([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

bool same_route(const rt::TextModelRoute& a, const rt::TextModelRoute& b) {
  return rt::route_provider_key(a) == rt::route_provider_key(b) && a.model == b.model &&
         a.base_url == b.base_url;
}

// The one-prompt completion's routes: the process environment's own route first (never the
// managed gateway's, which only a signed-in account's admission may give), then the
// configuration's usable routes, ordered by their route order.
Result<std::vector<rt::TextModelRoute>> completion_text_model_routes() {
  NUVRA_TRY_LET(config::ModelRoutePlan plan, config::repair_provider_projection());
  const bool admission = !plan.routes.empty() || !plan.unavailable.empty();
  std::vector<rt::TextModelRoute> admitted;
  for (const rt::OrderedModelRoute& planned : plan.routes) {
    rt::TextModelRoute route = route_from_settings(planned.environment);
    if (route.unusable) continue;
    route.route_order = planned.position;
    admitted.push_back(std::move(route));
  }
  std::vector<rt::TextModelRoute> routes;
  rt::TextModelRoute own = rt::text_model_route_from_lookup(rt::process_env_lookup());
  if (!own.unusable && !rt::is_velkora_provider(own)) {
    own.route_order = 0;
    for (const rt::TextModelRoute& route : admitted) {
      if (same_route(own, route)) {
        own.route_order = route.route_order;
        break;
      }
    }
    routes.push_back(std::move(own));
  }
  for (rt::TextModelRoute& route : admitted) routes.push_back(std::move(route));
  routes = rt::dedupe_text_model_routes(std::move(routes));
  std::stable_sort(routes.begin(), routes.end(),
                   [](const rt::TextModelRoute& a, const rt::TextModelRoute& b) {
                     return a.route_order < b.route_order;
                   });
  if (routes.empty() && !plan.unavailable.empty()) {
    std::vector<rt::TextModelRouteAttempt> attempts;
    for (const rt::UnavailableModelRoute& unavailable : plan.unavailable) {
      attempts.push_back(rt::new_skipped_route_attempt(unavailable));
    }
    return fail(rt::format_route_failure(attempts, 0, 0));
  }
  if (!admission && routes.empty()) return fail(std::string(rt::kRouteUnavailable));
  return routes;
}

// The routes of the selection, or all of them; never empty.
Result<std::vector<rt::TextModelRoute>> selected_text_model_routes(
    const std::optional<std::pair<std::string, std::string>>& selection) {
  NUVRA_TRY_LET(auto routes, runtime_text_model_routes());
  if (selection) {
    std::erase_if(routes, [&](const rt::TextModelRoute& r) {
      return rt::route_provider_key(r) != selection->first || r.model != selection->second;
    });
    if (routes.empty())
      return fail("Selected Nuvra Runtime model {}/{} is not configured for Chat.",
                  selection->first, selection->second);
  }
  if (routes.empty()) return fail("Nuvra Runtime text model is not configured");
  return routes;
}

}  // namespace

Result<TextModelTurnResult> run_text_model_turn(
    std::string_view prompt, const std::optional<std::pair<std::string, std::string>>& selection) {
  NUVRA_TRY_LET(auto routes, selected_text_model_routes(selection));
  NUVRA_TRY_LET(rt::TextModelResponse response,
                rt::call_text_model_with_failover(routes, prompt, std::nullopt));
  return TextModelTurnResult{.provider_id = std::move(response.provider_id),
                             .model = std::move(response.model),
                             .text = std::move(response.reply.text)};
}

Result<TextModelTurnResult> run_text_model_turn_streaming(
    std::string_view prompt, const std::optional<std::pair<std::string, std::string>>& selection,
    const rt::CodeModeStreamSink& sink) {
  NUVRA_TRY_LET(rt::CodeModeTurn turn,
                rt::stream_code_mode_model_turn(selected_text_model_routes(selection), prompt, sink));
  return TextModelTurnResult{.provider_id = std::move(turn.provider_key),
                             .model = std::move(turn.model),
                             .text = std::move(turn.text)};
}

Result<std::string> complete_runtime_text_prompt(std::string_view prompt) {
  NUVRA_TRY_LET(auto routes, completion_text_model_routes());
  if (routes.empty()) return fail("Nuvra Runtime text model is not configured");
  // The failover runs on a thread of its own; a worker that dies is reported, not thrown on.
  Result<rt::TextModelResponse> response = fail("Nuvra Runtime text model failover worker panicked");
  std::thread worker([&] {
    try {
      response = rt::call_text_model_with_failover(routes, prompt, std::nullopt);
    } catch (...) {
      response = fail("Nuvra Runtime text model failover worker panicked");
    }
  });
  worker.join();
  NUVRA_TRY_LET(rt::TextModelResponse answered, std::move(response));
  return std::move(answered.reply.text);
}

std::expected<StructuredPromptAnswer, StructuredPromptFailure> run_structured_runtime_prompt(
    std::string_view prompt, std::uint64_t timeout_ms, std::uint64_t max_tokens,
    rt::CancellationHandle cancellation) {
  auto routes = runtime_text_model_routes();
  if (!routes || routes->empty()) return std::unexpected(StructuredPromptFailure::kUnavailable);
  // Without a caller's handle, a fresh one that nothing signals: the deadline alone bounds it.
  if (!cancellation) cancellation = std::make_shared<std::atomic<bool>>(false);
  auto answer =
      rt::run_structured_text_model(*routes, prompt, timeout_ms, max_tokens, cancellation, true);
  if (!answer) {
    switch (answer.error()) {
      case rt::StructuredCallFailure::kTimedOut:
        return std::unexpected(StructuredPromptFailure::kTimedOut);
      case rt::StructuredCallFailure::kOutputTruncated:
        return std::unexpected(StructuredPromptFailure::kOutputTruncated);
      case rt::StructuredCallFailure::kUnavailable:
        break;
    }
    return std::unexpected(StructuredPromptFailure::kUnavailable);
  }
  return StructuredPromptAnswer{std::move(answer->text), answer->input_tokens,
                                answer->output_tokens, std::move(answer->provider_key),
                                std::move(answer->model)};
}


Result<StructuredTextAnswer> run_structured_text_model_request(
    std::string_view prompt, const std::optional<std::pair<std::string, std::string>>& selection,
    bool raise_timeouts, std::uint64_t min_timeout_ms) {
  NUVRA_TRY_LET(auto routes, selected_text_model_routes(selection));
  if (raise_timeouts)
    for (auto& r : routes) r.timeout_ms = std::max(r.timeout_ms, min_timeout_ms);

  std::vector<rt::TextModelRouteAttempt> attempts;
  std::uint64_t tried = 0;
  std::uint64_t skipped = 0;
  for (const rt::TextModelRoute& route : routes) {
    if (route.cancellation && route.cancellation->load())
      return fail("Nuvra Runtime model request cancelled");
    rt::add_passed_over_attempts(attempts, route);
    if (rt::route_in_cooldown(route)) {
      attempts.push_back(rt::skipped_route_attempt(route));
      ++skipped;
      continue;
    }
    const auto answer = [&](rt::TextModelReply& reply) {
      rt::record_route_success(route);
      const std::string& asked = route.requested_model.empty() ? route.model : route.requested_model;
      return StructuredTextAnswer{std::move(reply.text), asked, route.model,
                                  rt::route_provider_key(route)};
    };
    auto reply = rt::run_structured_text_model_request(route, prompt);
    const bool cloud = rt::is_product_cloud_route(route);
    if (!reply && !cloud && rt::is_response_format_rejection(reply.error().text()))
      reply = rt::run_plain_text_model_request(route, prompt);
    if (reply) return answer(*reply);
    const std::string error = reply.error().text();
    attempts.push_back(rt::new_route_attempt(route, "failed", error));
    ++tried;
    if (cloud) {
      rt::record_route_failure(route, error);
      return fail(rt::format_route_failure(attempts, tried, skipped));
    }
    if (rt::is_response_format_rejection(error)) continue;
    rt::record_route_failure(route, error);
    if (!rt::is_retryable_model_failure(error, rt::parse_http_status(error)))
      return fail(rt::format_route_failure(attempts, tried, skipped));
    rt::start_route_cooldown(route, error);
  }
  if (attempts.empty()) return fail("Nuvra Runtime structured text model failed");
  return fail(rt::format_route_failure(attempts, tried, skipped));
}

}  // namespace nuvra::commands::chat
