// The runtime text model's routes and a one-prompt completion over them.
#include "commands/chat/runtime_text_prompt.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "commands/config/app_config.h"
#include "commands/config/managed_gateway.h"
#include "commands/config/runtime_model_env.h"
#include "runtime/nuvra_runtime/code_mode_stream.h"
#include "runtime/nuvra_runtime/error_taxonomy.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "runtime/nuvra_runtime/managed_catalog_step.h"
#include "runtime/nuvra_runtime/managed_credentials.h"
#include "runtime/nuvra_runtime/model_env.h"
#include "runtime/nuvra_runtime/model_http.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime/nuvra_runtime/model_route_health_runtime.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "runtime/nuvra_runtime/prompt_dispatch.h"
#include "runtime/nuvra_runtime/text_model.h"
#include "runtime/nuvra_runtime/text_model_request.h"
#include "runtime/nuvra_runtime/text_model_routes.h"

namespace nuvra::commands::chat {

namespace bj = boost::json;
namespace rt = runtime::nuvra_runtime;

namespace {

// Prepares ordered model routes and sends one prompt over them, moving to another route where the
// failure allows it. The turn functions and the structured calls take their routes from the worker
// model environments. complete_runtime_text_prompt instead combines the process environment with a
// model admission, which comes from the managed gateway when the thread has a managed credential
// scope and from the configuration's route plan otherwise. Route health and cooldowns are kept by
// the runtime, so what one call records can make a later call skip a route.
Result<std::vector<rt::TextModelRoute>> runtime_text_model_routes() {
  NUVRA_TRY_LET(auto environments, config::worker_model_environments());
  std::vector<rt::TextModelRoute> routes;
  for (const std::map<std::string, std::string>& env : environments) {
    rt::TextModelRoute route = rt::text_model_route_from_settings(env);
    if (route.unusable) continue;
    // Numbers only the routes that are kept: with environments A, B and C and B unusable, A gets 0
    // and C gets 1, without a gap.
    route.route_order = routes.size();
    routes.push_back(std::move(route));
  }
  return routes;
}

// A gateway route works for the account that owns the request (and, in a runtime worker, asks
// the supervisor for that run's credential); every route stops with the request.
void bind_to_request(rt::TextModelRoute& route, const rt::ManagedCredentialScope& scope) {
  // Set before the early return, so routes of other providers and requests without an account can
  // still be cancelled.
  route.cancellation = scope.cancellation;
  if (!rt::is_velkora_provider(route) || !scope.account_id || scope.account_id->empty()) return;
  // An empty session key is passed on as no key at all.
  route.managed_credential = rt::ManagedCredentialBinding{
      *scope.account_id,
      scope.session_key.empty() ? std::nullopt : std::optional<std::string>(scope.session_key),
      scope.run_id};
}

Result<std::vector<rt::TextModelRoute>> resolve_text_model_routes() {
  // A failed managed admission returns here. The configuration's plan is used only when the thread
  // has no managed scope, never as a fallback for a failed one.
  NUVRA_TRY_LET(std::optional<config::ModelRoutePlan> admission, load_managed_model_admission());
  const bool managed = admission.has_value();
  if (!managed) {
    NUVRA_TRY_LET(config::ModelRoutePlan plan, config::repair_provider_projection());
    // A plan that names no route at all admits nothing.
    if (!plan.routes.empty() || !plan.unavailable.empty()) admission = std::move(plan);
  }
  NUVRA_TRY_LET(auto routes, rt::build_text_model_routes(rt::process_env_lookup(), admission));
  // With an admission, an empty list is passed on and the caller has to handle it; without one it
  // is an error here.
  if (!admission && routes.empty()) return fail(std::string(rt::kRouteUnavailable));
  if (managed) {
    if (const auto scope = rt::managed_credential_scope_snapshot()) {
      for (rt::TextModelRoute& route : routes) bind_to_request(route, *scope);
    }
  }
  return routes;
}

// The routes of the selection, or all of them; never empty.
Result<std::vector<rt::TextModelRoute>> selected_text_model_routes(
    const std::optional<std::pair<std::string, std::string>>& selection) {
  NUVRA_TRY_LET(auto routes, runtime_text_model_routes());
  // A selection that matches no route is an error of its own. The prompt does not fall back to a
  // model the caller did not choose.
  if (selection) {
    routes = rt::select_routes_for_requested_model(std::move(routes), selection->first,
                                                   selection->second);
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
  // The routes go in as an unopened Result, unlike in run_text_model_turn, so a failure to find
  // them is left to the streaming call to handle.
  NUVRA_TRY_LET(rt::CodeModeTurn turn, rt::stream_code_mode_model_turn(
                                           selected_text_model_routes(selection), prompt, sink));
  return TextModelTurnResult{.provider_id = std::move(turn.provider_key),
                             .model = std::move(turn.model),
                             .text = std::move(turn.text)};
}

Result<std::optional<rt::OrderedFallbackRoutes>> load_managed_model_admission() {
  const std::optional<rt::ManagedCredentialScope> scope = rt::managed_credential_scope_snapshot();
  // An empty optional means that no managed scope applies, and resolve_text_model_routes then
  // turns to the configuration's plan. Failures after this point are errors, so they cannot be
  // mistaken for that case.
  if (!scope) return std::nullopt;
  const auto unavailable = [] { return fail(std::string(rt::kManagedCredentialUnavailable)); };
  if (!scope->cancellation) return unavailable();
  // Starts with nothing but the provider id. The binding, base URL and credentials are added in
  // the steps below, each of which works on the result of the one before.
  rt::TextModelRoute route = rt::text_model_route_from_settings(
      {{std::string(config::kRuntimeTextModelPrefix) + "PROVIDER_ID",
        std::string(rt::kManagedProvider)}});
  // Checked before the configuration is loaded, so a request that is already stopped does no
  // further work.
  if (rt::is_cancelled(scope->cancellation)) return fail(std::string(rt::kModelRequestCancelled));
  bind_to_request(route, *scope);
  // Only a starting value; both branches below replace it or return.
  Result<bj::value> loaded = fail(std::string(rt::kManagedCredentialUnavailable));
  if (rt::is_velkora_provider(route)) {
    // bind_to_request adds no credential binding when the scope has no account id, and the
    // configuration cannot be loaded as an unnamed owner.
    if (rt::route_owner(route).empty()) return unavailable();
    loaded = load_app_config_as_cloud_owner(rt::route_owner(route), route);
    // Cancellation keeps its own text and is returned by the unwrapping below. Other load errors
    // are reduced to the one unavailable text.
    if (!loaded && loaded.error().text() != rt::kModelRequestCancelled) return unavailable();
  } else {
    loaded = config::load_app_config(true);
  }
  NUVRA_TRY_LET(bj::value app_config, std::move(loaded));
  NUVRA_TRY_ASSIGN(route.base_url, managed_gateway_entry_base_url(app_config));
  // Needs the owner binding and the base URL already on the route. The gateway step then uses the
  // returned route, not the original.
  NUVRA_TRY_LET(rt::TextModelRoute credentialed, rt::resolve_managed_route_credentials(route));
  NUVRA_TRY_LET(rt::OrderedFallbackRoutes admission,
                rt::run_managed_step_with_credentials(credentialed));
  return std::optional<rt::OrderedFallbackRoutes>(std::move(admission));
}

Result<bj::value> load_app_config_as_cloud_owner(std::string_view owner_id,
                                                 const rt::TextModelRoute& route) {
  // The callback can return only a Status, so the configuration travels out through this variable.
  // A load error is stored in it as well, which keeps it apart from an error of run_as_cloud_owner
  // itself, returned by the macro.
  std::optional<Result<bj::value>> loaded;
  NUVRA_TRY(rt::run_as_cloud_owner(owner_id, route.cancellation, [&]() -> Status {
    loaded.emplace(config::load_app_config(true));
    return {};
  }));
  return std::move(*loaded);
}

Result<std::string> managed_gateway_entry_base_url(const bj::value& config) {
  const auto unavailable = [] { return fail(std::string(rt::kManagedCredentialUnavailable)); };
  const bj::value* entry = rt::json_at(config, "/models/providers/velkora");
  if (entry == nullptr || !entry->is_object()) return unavailable();
  const bj::value* by = entry->as_object().if_contains("managedBy");
  // An entry under the same key without the projection marker is not accepted, even if it has a
  // base URL.
  if (by == nullptr || !by->is_string() || by->as_string() != config::kProjectionMarker) {
    return unavailable();
  }
  const bj::value* base = entry->as_object().if_contains("baseUrl");
  if (base == nullptr || !base->is_string() || base->as_string().empty()) return unavailable();
  return std::string(base->as_string());
}

Result<std::string> complete_runtime_text_prompt(std::string_view prompt) {
  // Resolved on the calling thread, because the managed scope is looked up for the current thread
  // and the worker below is a different one.
  NUVRA_TRY_LET(auto routes, resolve_text_model_routes());
  if (routes.empty()) return fail("Nuvra Runtime text model is not configured");
  // The failover runs on a thread of its own; a worker that dies is reported, not thrown on.
  Result<rt::TextModelResponse> response =
      fail("Nuvra Runtime text model failover worker panicked");
  // Capturing by reference works because the join comes before any captured variable goes out of
  // scope, and it also lets the response be read without a lock.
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
  // A failure to read the environments and an empty route list look the same to the caller; the
  // error text is dropped.
  if (!routes || routes->empty()) return std::unexpected(StructuredPromptFailure::kUnavailable);
  // Without a caller's handle, a fresh one that nothing signals: the deadline alone bounds it.
  if (!cancellation) cancellation = std::make_shared<std::atomic<bool>>(false);
  auto answer =
      rt::run_structured_text_model(*routes, prompt, timeout_ms, max_tokens, cancellation, true);
  if (!answer) {
    // Timeouts and truncated output keep their own codes so that the caller can tell them apart.
    // The remaining case breaks out to the shared return below.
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
  // Only ever lengthens a wait: with a minimum of 60000, a route at 20000 goes to 60000 and one at
  // 90000 stays.
  if (raise_timeouts)
    for (auto& r : routes) r.timeout_ms = std::max(r.timeout_ms, min_timeout_ms);

  // The list holds passed-over, skipped and failed routes alike, so the two counters keep track of
  // which were really asked and which were cooling down.
  std::vector<rt::TextModelRouteAttempt> attempts;
  std::uint64_t tried = 0;
  std::uint64_t skipped = 0;
  for (const rt::TextModelRoute& route : routes) {
    // Looked at before each route, so a cancelled request does not go on to the next one.
    if (route.cancellation && route.cancellation->load())
      return fail("Nuvra Runtime model request cancelled");
    rt::add_passed_over_attempts(attempts, route);
    // A cooling route is not asked but still leaves an attempt, so if all routes are cooling down
    // the final error can say so.
    if (rt::route_in_cooldown(route)) {
      attempts.push_back(rt::skipped_route_attempt(route));
      ++skipped;
      continue;
    }
    const auto answer = [&](rt::TextModelReply& reply) {
      rt::record_route_success(route);
      // Reports the name the request was made under, which can differ from the route's own model;
      // that one is returned beside it.
      const std::string& asked =
          route.requested_model.empty() ? route.model : route.requested_model;
      return StructuredTextAnswer{std::move(reply.text), asked, route.model,
                                  rt::route_provider_key(route)};
    };
    auto reply = rt::run_structured_text_model_request(route, prompt);
    const bool cloud = rt::is_product_cloud_route(route);
    // Asks the same route again without the JSON format. The second reply replaces the first, so
    // the error handled below is the one from the last request made.
    if (!reply && !cloud && rt::is_response_format_rejection(reply.error().text()))
      reply = rt::run_plain_text_model_request(route, prompt);
    if (reply) return answer(*reply);
    const std::string error = reply.error().text();
    attempts.push_back(rt::new_route_attempt(route, "failed", error));
    ++tried;
    // A product cloud route ends the call whatever the error was, even if it is one that would let
    // another route continue.
    if (cloud) {
      rt::record_route_failure(route, error);
      return fail(rt::format_route_failure(attempts, tried, skipped));
    }
    // Refusing the format says nothing about the route's health, so the next route is tried with
    // neither a failure nor a cooldown recorded.
    if (rt::is_response_format_rejection(error)) continue;
    rt::record_route_failure(route, error);
    // An error that is not retryable stops here, and later routes are not asked. Only a retryable
    // one starts a cooldown and lets the loop go on.
    if (!rt::is_retryable_model_failure(error, rt::parse_http_status(error)))
      return fail(rt::format_route_failure(attempts, tried, skipped));
    rt::start_route_cooldown(route, error);
  }
  if (attempts.empty()) return fail("Nuvra Runtime structured text model failed");
  // Reached when no route answered. With three routes, the first cooling down and the others
  // failing with retryable errors, tried is 2 and skipped is 1.
  return fail(rt::format_route_failure(attempts, tried, skipped));
}

}  // namespace nuvra::commands::chat
