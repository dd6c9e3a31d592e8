// One prompt to the runtime text model over its ordered routes, and a blocking task with a
// time limit: what the chat side products (titles, decisions) ask of the model.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "runtime/nuvra_runtime/code_mode_stream.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime/nuvra_runtime/text_model_types.h"
#include "runtime/nuvra_runtime/managed_step_scope.h"
#include "utils/blocking.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/runtime.h"

namespace nuvra::commands::chat {

// One answer of the runtime text model; neither the provider's raw payload nor a key is in it.
struct TextModelTurnResult {
  std::string provider_id;
  std::string model;
  std::string text;
  bool raw_provider_payload_included = false;
  bool api_key_included = false;
};
NUVRA_RECORD(TextModelTurnResult, "TextModelTurnResult", field("providerId", &T::provider_id),
             field("model", &T::model), field("text", &T::text),
             field("rawProviderPayloadIncluded", &T::raw_provider_payload_included),
             field("apiKeyIncluded", &T::api_key_included))

// A turn over the runtime text model's routes, or only those of the selection (provider, model)
// when one is given; whole, or streamed to the sink piece by piece.
Result<TextModelTurnResult> run_text_model_turn(
    std::string_view prompt, const std::optional<std::pair<std::string, std::string>>& selection);
Result<TextModelTurnResult> run_text_model_turn_streaming(
    std::string_view prompt, const std::optional<std::pair<std::string, std::string>>& selection,
    const runtime::nuvra_runtime::CodeModeStreamSink& sink);

// The completion text of the runtime text model, with failover across its routes (the
// process's own NUVRA_RUNTIME_TEXT_MODEL_* route, then the routes of the model admission: the
// managed one on a thread with a managed model request context, else the configuration's route
// plan); "Nuvra Runtime text model is not configured" without any route, else the failing
// route's error.
Result<std::string> complete_runtime_text_prompt(std::string_view prompt);

// On a thread with a managed model request context (set while work runs for the cloud
// account): the model admission obtained through the managed gateway, as the account that owns
// the request; none without a context. A context without a cancellation token, no owning
// account, no managed gateway entry in the configuration or a failed gateway step read
// "cloud_managed_credential_unavailable"; a set token, "Nuvra Runtime model request cancelled".
Result<std::optional<runtime::nuvra_runtime::OrderedFallbackRoutes>> load_managed_model_admission();

// The application configuration loaded as the cloud account `owner_id` (its sign-in), under the
// owner lock: "cloud_model_step_admission_failed" when that account is not the signed-in one,
// the cancellation text when the route's token is set.
Result<boost::json::value> load_app_config_as_cloud_owner(
    std::string_view owner_id, const runtime::nuvra_runtime::TextModelRoute& route);

// The "baseUrl" of the configuration's managed gateway entry ("/models/providers/velkora",
// an object with "managedBy" "nuvra-sidecar"); else "cloud_managed_credential_unavailable".
Result<std::string> managed_gateway_entry_base_url(const boost::json::value& config);

// A short JSON answer of the runtime text model within `timeout_ms`, at most `max_tokens`;
// a set `cancellation` ends it early as unavailable.
struct StructuredPromptAnswer {
  std::string text;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::string provider_id;
  std::string model;
};
enum class StructuredPromptFailure { kTimedOut, kOutputTruncated, kUnavailable };
std::expected<StructuredPromptAnswer, StructuredPromptFailure> run_structured_runtime_prompt(
    std::string_view prompt, std::uint64_t timeout_ms, std::uint64_t max_tokens,
    runtime::nuvra_runtime::CancellationHandle cancellation = nullptr);

// One JSON answer over the runtime text model's routes in their order, falling back from route
// to route by the runtime's rules (a provider that refuses the JSON format is asked once more
// without it; the product cloud's managed route is never followed by another). `selection`
// (provider, model) keeps only that route; with `raise_timeouts` every route waits at least
// `min_timeout_ms`. The error is one text that sums up every attempt.
struct StructuredTextAnswer {
  std::string text;
  std::string model;        // the model asked
  std::string route_model;  // the answering route's own model
  std::string provider_id;  // the answering route's provider
};
Result<StructuredTextAnswer> run_structured_text_model_request(
    std::string_view prompt, const std::optional<std::pair<std::string, std::string>>& selection,
    bool raise_timeouts, std::uint64_t min_timeout_ms);

// Runs `fn` as a labelled blocking task and hands `done` its result, or nothing when `limit`
// passes first (the task keeps running; its late result is dropped). `done` runs once.
template <class F, class Done>
void run_blocking_within(std::string_view label, std::chrono::milliseconds limit, F fn, Done done) {
  using R = BlockingResult<F>;
  struct Race {
    std::mutex mutex;
    bool settled = false;
    Done done;
    explicit Race(Done d) : done(std::move(d)) {}
    void settle(std::optional<R> outcome) {
      {
        std::lock_guard lock(mutex);
        if (settled) return;
        settled = true;
      }
      done(std::move(outcome));
    }
  };
  auto race = std::make_shared<Race>(std::move(done));
  runtime::Runtime::shared().run_after(limit, [race] { race->settle(std::nullopt); });
  run_blocking(label, std::move(fn), [race](R result) { race->settle(std::move(result)); });
}

}  // namespace nuvra::commands::chat
