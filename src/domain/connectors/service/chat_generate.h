// Text generation over the configured model providers: the candidate list, the prompt and
// messages of an action input, and the Codex responses route of ChatGPT sign-in providers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service {

struct ModelProviderCandidate {
  std::string provider_id;
  std::string model;
  std::string base_url;
  std::string api;
  std::optional<std::string> api_key;
};

// One attempt's failure; no status when no HTTP answer came back.
struct ChatAttemptFailure {
  std::string message;
  std::optional<long> http_status;
};

struct ChatAttemptText {
  std::string text;
  boost::json::value raw;
};

// The first non-blank prompt of the input, with the source material appended under the
// current UTC date when the input carries some.
std::optional<std::string> chat_prompt_text(const boost::json::value& input);

// The input's "messages" array, else one user message with the prompt.
Result<boost::json::value> chat_messages(const boost::json::value& input);

inline constexpr std::string_view kOpenAiApiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kGoogleGenerativeApiHost = "generativelanguage.googleapis.com";

// The model object whose "id" is exactly `model_id`.
const boost::json::object* find_model_config(const boost::json::object& provider,
                                             std::string_view model_id);
// The model's or provider's "api"/"apiType", else guessed from the Google host or a Claude
// model id, else "openai-completions".
std::string resolve_model_api_type(const boost::json::object& provider,
                                   const boost::json::object* model, std::string_view model_id);
bool is_text_chat_model(const boost::json::object* model, std::string_view model_id,
                        std::string_view api);
bool supports_text_and_image_input(const boost::json::object* model, std::string_view api);
// NUVRA_ENDPOINT_OPENAI_API, read at each use, else the public API root.
std::string openai_api_base_url();
// "baseUrl" (else "base_url") trimmed, else the OpenAI API root; trailing "/" removed.
std::string route_base_url(const boost::json::object& provider);
// The configuration's key, NUVRA_PROVIDER_{ID}_API_KEY, OPENAI_API_KEY for "openai", then the
// key the provider auth store holds.
std::optional<std::string> route_api_key(std::string_view provider_id,
                                         const boost::json::object& provider);
std::optional<std::string> requested_ai_provider_id(const records::ResolvedConnectionRoute& route);
std::optional<std::string> requested_model_id(const records::ResolvedConnectionRoute& route,
                                              const boost::json::value& input);
std::vector<std::pair<std::string, std::string>> default_model_refs(
    const boost::json::value& config);
// The entry's "id", trimmed, when it is not blank and names a text chat model under the API
// type the entry and the provider give it; else none.
std::optional<std::string> chat_model_entry_id(const boost::json::object& entry,
                                               const boost::json::object& provider);
// Each provider's text models, else its "modelId" and "model".
std::vector<std::pair<std::string, std::string>> configured_provider_models(
    const boost::json::value& config);

// One provider and model as a route, or why it cannot serve text.
Result<ModelProviderCandidate> build_chat_route(const boost::json::value& config,
                                                std::string_view provider_id,
                                                std::string_view model_id);

// Pinned (allowProviderFallback false): the route's own model only. Otherwise the requested
// or routed model, the default references, then every configured text model; each pair once.
Result<std::vector<ModelProviderCandidate>> chat_generate_routes(
    const boost::json::value& config, const records::ResolvedConnectionRoute& route,
    const boost::json::value& input);

// Whether a failure falls over to the next candidate.
bool chat_failure_retryable(const ChatAttemptFailure& failure);

// "{base}/codex/responses" unless the base already names the Codex path.
std::string codex_responses_url(std::string_view base_url);

// The Responses API's output text anywhere in a value.
std::optional<std::string> responses_output_text(const boost::json::value& value);

// The answer of a Codex responses stream.
std::optional<std::string> codex_events_text(const std::vector<boost::json::value>& events);

// Refreshes the expired sign-in kept under `auth_key` and answers the new access token, or the
// refresh's error text. The provider sign-in service above this library installs it through
// the program's wiring; until then an expired sign-in is reported as unusable.
using ProviderAccountRefresher = Result<std::string> (*)(std::string_view auth_key);
void install_provider_account_refresher(ProviderAccountRefresher refresher);

// The SSE events of a body: blank-line blocks whose "data:" lines hold JSON.
std::vector<boost::json::value> sse_json_events(std::string_view body);

// The Codex responses route of one candidate.
std::expected<ChatAttemptText, ChatAttemptFailure> run_codex_responses(
    const ModelProviderCandidate& candidate, const boost::json::value& input,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// One OpenAI-compatible chat completions request: "temperature" copied as given (0.2 when
// absent), "maxTokens" 1..16,384 as "max_tokens" (other integers refused, non-integers left out).
std::expected<ChatAttemptText, ChatAttemptFailure> chat_completions_attempt(
    const ModelProviderCandidate& candidate, const boost::json::value& input,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace nuvra::domain::connectors::service
