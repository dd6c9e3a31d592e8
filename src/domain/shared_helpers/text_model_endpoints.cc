// Text-model endpoint resolution.
#include "domain/shared_helpers/text_model_endpoints.h"

#include <boost/json.hpp>

#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

namespace bj = boost::json;

namespace {

// Matches substrings, so "openai-image" contains "image". The text must already be lower case, as
// the needles are.
bool contains_any(std::string_view lower, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (lower.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<GatewayTextModelEndpoint> resolve_gateway_text_model(
    const bj::value& config, GatewayTextModelCandidate candidate) {
  // A provider id may contain "/", as in "org/unit"; unescaped, the pointer would read it as two
  // steps.
  const bj::value* provider =
      json_at_pointer(config, "/models/providers/" + json_pointer_token(candidate.provider_id));
  if (!provider || !provider->is_object()) return std::nullopt;
  auto base_url = json_object_trimmed_string(*provider, "baseUrl");
  auto api_key = json_object_trimmed_string(*provider, "apiKey");
  if (!base_url || !api_key) return std::nullopt;
  while (base_url->ends_with('/')) base_url->pop_back();
  // Stays null when the model is not listed, which is no failure: the provider's settings then
  // decide alone.
  const bj::value* model = nullptr;
  if (const bj::value* models = provider->get_object().if_contains("models");
      models && models->is_array()) {
    const std::string_view wanted = trim(candidate.model_id);
    for (const bj::value& m : models->get_array()) {
      const bj::value* id = m.is_object() ? m.get_object().if_contains("id") : nullptr;
      if (id && id->is_string() && trim(id->get_string()) == wanted) {
        model = &m;
        break;
      }
    }
  }
  std::optional<std::string> api;
  // The first value found wins, in the order model "api", model "apiType", provider "api",
  // provider "apiType". A blank value counts as absent, so the next key is tried.
  for (const bj::value* holder : {model, provider}) {
    for (std::string_view key : {"api", "apiType"}) {
      if (!api && holder) api = json_object_trimmed_string(*holder, key);
    }
  }
  const std::string api_kind = api.value_or("openai-completions");
  if (contains_any(lowercase_unicode(api_kind), {"image", "video", "audio"})) return std::nullopt;
  // The id is checked too, since an unlisted model has no input list to judge by.
  if (contains_any(lowercase_unicode(candidate.model_id), {"image", "video", "audio"})) {
    return std::nullopt;
  }
  if (model) {
    const bj::object& m = model->get_object();
    const bj::value* inputs = m.if_contains("input");
    if (!inputs || !inputs->is_array()) inputs = m.if_contains("inputs");
    // Without a list the model is accepted, but a list with no text-like entry, even an empty one,
    // rules it out.
    if (inputs && inputs->is_array()) {
      bool text = false;
      for (const bj::value& kind : inputs->get_array()) {
        if (kind.is_string() &&
            contains_any(lowercase_unicode(kind.get_string()), {"text", "chat", "message"})) {
          text = true;
        }
      }
      if (!text) return std::nullopt;
    }
  }
  // The model id is returned as given; trimming served only the lookup.
  return GatewayTextModelEndpoint{std::move(candidate.provider_id), std::move(candidate.model_id),
                                  std::move(*base_url), api_kind, std::move(*api_key)};
}

}  // namespace nuvra::domain::shared_helpers
