// The provider connection probe: one small real request to a configured AI provider (text,
// image, speech or video service), chosen by the provider id and the model's API type, and the
// judgement of its answer. Other names of the probe: run_provider_model_probe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/ai_connection_test_run.h"
#include "utils/error.h"

namespace nuvra::commands::diagnostics {

// The result record of every connection test ("success", "provider", "model", "response",
// "error", "latency_ms"); the same record the agent-turn check of the settings answers.
using AiConnectionTestResult = config::AiConnectionTestReport;

struct ProviderProbeRequest {
  std::optional<std::string> credential;
  std::optional<std::string> account_id;  // ChatGPT account of a Codex sign-in token
  std::string provider_id;
  std::string model_id;
  std::string base_url;
  std::string api_type;
  boost::json::value provider_config;  // read for "appKey" / "app_key"
  // The whole exchange; tests shorten it.
  std::chrono::milliseconds timeout{45000};
};

// A failure means no judgeable answer (client, missing credential, send, read or parse); a
// provider's refusal is a result with success false. Exactly one request, never retried.
Result<AiConnectionTestResult> probe_provider_connection(const ProviderProbeRequest& request);

using ProbeHeaders = std::vector<std::pair<std::string, std::string>>;

// Header sets of the probe kinds. A key counts when present and not blank.
// Other names: bearer_probe_headers, json_bearer_headers.
Result<ProbeHeaders> openai_compatible_probe_headers(const std::optional<std::string>& key);
Result<ProbeHeaders> anthropic_probe_headers(const std::optional<std::string>& key);
// Other name: gemini_key_headers.
Result<ProbeHeaders> gemini_probe_headers(const std::optional<std::string>& key);
Result<ProbeHeaders> elevenlabs_probe_headers(const std::optional<std::string>& key);
// Other names: codex_oauth_headers, codex_oauth_probe_headers.
Result<ProbeHeaders> codex_probe_headers(const std::optional<std::string>& token,
                                         const std::optional<std::string>& account_id);

bool is_codex_provider(std::string_view provider_id, std::string_view api_type);
// Other name: is_gemini_generate_content_api.
bool is_gemini_api_type(std::string_view api_type);
bool is_third_party_provider(std::string_view provider_id);
// The public Gemini API's host (NUVRA_GEMINI_API_HOST overrides it) in the base URL, unless the
// provider is a third-party gateway. Other names: uses_gemini_key_header,
// is_google_generative_language_endpoint.
bool is_official_gemini_endpoint(std::string_view provider_id, std::string_view base_url);

// Answer readers. Other names: chat_completion_reply_text, chat_completion_answer_text.
std::optional<std::string> chat_completion_text(const boost::json::value& answer);
// Other names: anthropic_reply_text, anthropic_answer_text.
std::optional<std::string> anthropic_message_text(const boost::json::value& answer);
// The first completed response or output item with text (bare strings not counted), else
// the joined deltas. Other names: responses_stream_text, extract_responses_output_text.
std::optional<std::string> codex_stream_text(const std::vector<boost::json::value>& events);
// Other names: classify_alibaba_speech_error, alibaba_tts_http_error_message.
std::string alibaba_speech_error_message(long status, std::string_view body,
                                         std::string_view base_url);
// Other name: gemini_candidates_have_inline_image.
bool has_inline_image_data(const boost::json::value* candidates);

}  // namespace nuvra::commands::diagnostics
