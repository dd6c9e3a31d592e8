// Text generation over the configured model providers: the candidate list, the prompt and
// messages of an action input, and the Codex responses route of ChatGPT sign-in providers.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// The candidate from the configured provider and its model entry.
Result<ModelProviderCandidate> resolve_model_provider_spec(const boost::json::value& config,
                                                           std::string_view provider_id,
                                                           std::string_view model_id);

// Bound mode (allowProviderFallback false): the route's own model only. Otherwise the
// requested or routed model, then the default text model, then the fallbacks.
Result<std::vector<ModelProviderCandidate>> chat_generate_candidates(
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
    const ModelProviderCandidate& candidate, const boost::json::value& input);

}  // namespace nuvra::domain::connectors::service
