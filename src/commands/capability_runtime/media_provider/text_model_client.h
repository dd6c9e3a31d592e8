// The one text-model client of media writing: one prompt to one model route over the
// ChatGPT account responses stream, OpenAI Responses, Gemini generate-content, Anthropic
// Messages or chat completions; the answer text, or a one-line error text. No state, no retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace nuvra::commands::capability_runtime::media_provider {

// One text-model route for media writing (the configuration's provider and model, its wire
// protocol name, credential and, for the ChatGPT account route only, the account id).
struct MediaPolishCandidate {
  std::string provider_id;
  std::string model_id;
  std::string base_url;
  std::string protocol;
  std::optional<std::string> api_key;
  std::optional<std::string> account_id;
  friend bool operator==(const MediaPolishCandidate&, const MediaPolishCandidate&) = default;
};

// The answer text, or the error text that goes into a caller's list of failures.
using PolishAnswer = std::expected<std::string, std::string>;

// The host of Google's public Gemini API.
inline constexpr std::string_view kGoogleGeminiApiHost = "generativelanguage.googleapis.com";

// Blocks until the exchange ends; bounded by media_polish_timeout. The shared runtime's stop
// and `cancelled`, when given, end the exchange under way; once either holds nothing is sent.
PolishAnswer call_media_polish_model(const MediaPolishCandidate& candidate, std::string_view prompt,
                                     std::uint32_t max_output_tokens,
                                     std::function<bool()> cancelled = {});

// Larger answers take longer: 45 s up to 4096 output tokens, 600 s above.
std::chrono::seconds media_polish_timeout(std::uint32_t max_output_tokens);

// A path that is already an http(s) URL as it is; otherwise base and path joined by one "/".
std::string join_base_url(std::string_view base_url, std::string_view path);
// From the first "{" to the last "}" when both are there in that order, unchecked: the JSON
// object a model's answer wraps in prose or a code fence.
std::optional<std::string_view> extract_json_object_text(std::string_view text);
// The ChatGPT account route's endpoint below its base URL.
std::string codex_responses_url(std::string_view base_url);

// The first non-blank "text" / "refusal" of an object typed "text", "refusal" or "output_text",
// depth first, members in key order; with `bare_strings` any non-blank string counts too.
std::optional<std::string> find_response_text(const boost::json::value& value, bool bare_strings);
std::optional<std::string> extract_response_text(const boost::json::value& value);
PolishAnswer read_chat_completions_answer(std::string_view body);

}  // namespace nuvra::commands::capability_runtime::media_provider

namespace nuvra::commands::capability_runtime::media_provider {

// The media writing pattern: each candidate in turn until `accept` takes its answer; every
// failed call or refused answer is one line "{provider}/{model}: {error}".
template <class T>
struct AskedModel {
  T value;
  const MediaPolishCandidate* candidate = nullptr;
};
template <class T, class Accept>
std::expected<AskedModel<T>, std::vector<std::string>> ask_media_writing_models(
    const std::vector<MediaPolishCandidate>& candidates, std::string_view prompt,
    std::uint32_t max_output_tokens, Accept&& accept) {
  std::vector<std::string> failures;
  for (const MediaPolishCandidate& candidate : candidates) {
    PolishAnswer answer = call_media_polish_model(candidate, prompt, max_output_tokens);
    std::expected<T, std::string> accepted =
        answer ? accept(*answer) : std::expected<T, std::string>(std::unexpected(answer.error()));
    if (accepted) return AskedModel<T>{std::move(*accepted), &candidate};
    failures.push_back(candidate.provider_id + "/" + candidate.model_id + ": " + accepted.error());
  }
  return std::unexpected(std::move(failures));
}

// Lines joined with "; ".
std::string join_failures(const std::vector<std::string>& failures);

}  // namespace nuvra::commands::capability_runtime::media_provider
