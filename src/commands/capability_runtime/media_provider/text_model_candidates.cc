/*
 * Turns the configuration into an ordered list of text models, each with its base URL, protocol
 * and any credential found. collect_media_polish_model_candidates first gathers provider and model
 * pairs without duplicates, in order of preference, then looks each pair up under
 * /models/providers and drops those that fail a check. is_config_entry_disabled and
 * is_polish_text_model filter in both stages, and media_provider_api_key supplies the credential
 * last. The lookups return pointers into the configuration, which must stay alive and unchanged
 * meanwhile.
 */
#include "commands/capability_runtime/media_provider/text_model_candidates.h"

#include <algorithm>

#include <boost/json.hpp>

#include "commands/config/media_routes.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "utils/json_helpers.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::media_provider {

namespace bj = boost::json;
namespace rt = runtime::nuvra_runtime;

namespace {

constexpr std::string_view kLogTarget = "nuvra::commands::capability_runtime::media_provider";

// A string member that is not blank, trimmed.
std::optional<std::string> text_member(const bj::value* value, std::string_view key) {
  // Null is accepted, so a model without an entry of its own simply yields nothing and the caller
  // can try the provider next.
  if (!value || !value->is_object()) return std::nullopt;
  const bj::value* member = value->get_object().if_contains(key);
  if (!member || !member->is_string() || is_blank(member->get_string())) return std::nullopt;
  return std::string(trim(member->get_string()));
}

std::optional<std::string> first_text_member(const bj::value* value,
                                             std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto text = text_member(value, key)) return text;
  }
  return std::nullopt;
}

// Elements of array members, trimmed, lower-cased, blank ones dropped.
std::vector<std::string> names_of(const bj::value& entry,
                                  std::initializer_list<std::string_view> keys) {
  // The entry must be an object; is_polish_text_model checks that before its calls.
  std::vector<std::string> names;
  for (std::string_view key : keys) {
    const bj::value* member = entry.get_object().if_contains(key);
    if (!member || !member->is_array()) continue;
    for (const bj::value& item : member->get_array()) {
      if (!item.is_string()) continue;
      std::string name = lowercase_unicode(trim(item.get_string()));
      if (!name.empty()) names.push_back(std::move(name));
    }
  }
  return names;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

bool is_media_word(std::string_view text) {
  return contains_any(lowercase_unicode(text),
                      {"image", "video", "audio", "media", "图片", "视频", "音频"});
}
bool has_text_modality(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return contains_any(n, {"text", "chat", "code", "completion", "message"});
  });
}
bool has_text_capability(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return contains_any(lowercase_unicode(n), {"chat", "text", "code", "agent", "completion"});
  });
}

const bj::value* provider_entry(const bj::value& config, std::string_view provider_id) {
  const bj::value* providers = json_at_pointer(config, "/models/providers");
  if (!providers || !providers->is_object()) return nullptr;
  return providers->get_object().if_contains(provider_id);
}

// The provider must be an object. Only the configured id is trimmed here, so model_id must come in
// trimmed, as split_provider_model_ref and text_member leave it; the first match wins.
const bj::value* model_entry(const bj::value& provider, std::string_view model_id) {
  const bj::value* models = provider.get_object().if_contains("models");
  if (!models || !models->is_array()) return nullptr;
  for (const bj::value& item : models->get_array()) {
    if (!item.is_object()) continue;
    const bj::value* id = item.get_object().if_contains("id");
    if (id && id->is_string() && trim(id->get_string()) == model_id) return &item;
  }
  return nullptr;
}

}  // namespace

std::optional<ProviderModelRef> split_provider_model_ref(std::string_view text) {
  text = trim(text);
  // Only the first slash separates, so a model id may hold more of them: "a/b/c" gives provider
  // "a" and model "b/c".
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view provider = trim(text.substr(0, slash));
  const std::string_view model = trim(text.substr(slash + 1));
  if (provider.empty() || model.empty()) return std::nullopt;
  return ProviderModelRef{std::string(provider), std::string(model)};
}

void push_unique_provider_model(std::vector<ProviderModelRef>& list, std::string_view provider_id,
                                std::string_view model_id) {
  if (is_blank(provider_id) || is_blank(model_id)) return;
  // A linear scan keeps the order of insertion, which is the order of preference; a repeated pair
  // keeps its earlier place.
  for (const auto& [p, m] : list) {
    if (p == provider_id && m == model_id) return;
  }
  list.emplace_back(std::string(provider_id), std::string(model_id));
}

std::vector<ProviderModelRef> read_default_model_refs(const bj::value& config) {
  std::vector<ProviderModelRef> refs;
  // Entries that are not strings, or lack a provider and a model around a slash, are passed over,
  // so one bad fallback does not lose the rest.
  auto push = [&](const bj::value* item) {
    if (!item || !item->is_string() || is_blank(item->get_string())) return;
    if (auto ref = split_provider_model_ref(item->get_string())) {
      push_unique_provider_model(refs, ref->first, ref->second);
    }
  };
  push(json_at_pointer(config, "/agents/defaults/model/primary"));
  if (const bj::value* fallbacks = json_at_pointer(config, "/agents/defaults/model/fallbacks");
      fallbacks && fallbacks->is_array()) {
    for (const bj::value& item : fallbacks->get_array()) push(&item);
  }
  return refs;
}

bool is_config_entry_disabled(const bj::value& entry) {
  if (entry.is_bool()) return !entry.get_bool();
  const bj::object* object = entry.if_object();
  if (!object) return false;
  // Only real booleans count: "disabled": "true" as a string switches nothing off.
  auto flag = [&](std::string_view key, bool value) {
    const bj::value* member = object->if_contains(key);
    return member && member->is_bool() && member->get_bool() == value;
  };
  if (flag("disabled", true) || flag("enabled", false) || flag("available", false)) return true;
  static constexpr std::string_view kFailed[] = {
      "error",          "failed",         "missing",          "revoked",
      "invalid",        "disabled",       "suspended",        "unavailable",
      "disconnected",   "unauthorized",   "rate_limited",     "rate-limited",
      "not_configured", "not-configured", "quota_exceeded",   "quota-exceeded",
      "insufficient_balance", "insufficient-balance"};
  // One failing member is enough, whatever the others say. A state not in the list, such as
  // "ready", leaves the entry on, and so does a missing one.
  for (std::string_view key : {"status", "readiness", "state", "connectionState"}) {
    const bj::value* member = object->if_contains(key);
    if (!member || !member->is_string()) continue;
    const std::string state = lowercase_unicode(trim(member->get_string()));
    if (std::find(std::begin(kFailed), std::end(kFailed), state) != std::end(kFailed)) {
      return true;
    }
  }
  return false;
}

// Refuses on evidence of another purpose rather than asking for proof of text: protocol first,
// then the id, then what the entry declares. A model with no entry, or an entry that declares
// nothing, passes once its protocol and id do.
bool is_polish_text_model(const bj::value* model_entry, std::string_view model_id,
                          std::string_view protocol) {
  const std::string_view p = trim(protocol);
  if (p == "nuvra-mock-seedance" || p == "openai-image-generations" ||
      p == "third-party-image-gateway" || p == "volcengine-content-generation") {
    return false;
  }
  const std::string id = lowercase_unicode(trim(model_id));
  // Matched anywhere in the lower-cased id and before the entry is read, so "Vendor-Video-1" is
  // refused even if its entry declares text output.
  if (contains_any(id, {"image2", "gpt-image", "flash-image", "image-preview", "nano-banana",
                        "seedance", "sora", "veo", "kling", "wan", "video"}) ||
      id.starts_with("eleven_")) {
    return false;
  }
  if (!model_entry || !model_entry->is_object()) return true;
  if (auto kind = first_text_member(model_entry, {"capabilityType", "capability_type"});
      kind && is_media_word(*kind)) {
    return false;
  }
  // Inputs are the strict test: a declared list without a text-like name is refused, so ["image"]
  // fails and ["text", "image"] passes.
  const auto inputs = names_of(*model_entry, {"input", "inputs"});
  if (!inputs.empty() && !has_text_modality(inputs)) return false;
  // Outputs need a media word as well to be refused: ["audio"] fails, while ["json"], which is
  // neither, passes.
  const auto outputs = names_of(*model_entry, {"output", "outputs"});
  if (!outputs.empty() && !has_text_modality(outputs) &&
      std::any_of(outputs.begin(), outputs.end(), [](const auto& n) { return is_media_word(n); })) {
    return false;
  }
  // Here every name must be a media word: ["image"] fails, but ["image", "reasoning"] passes. The
  // check for an empty list matters, since all_of is true of one.
  const auto capabilities = names_of(*model_entry, {"capabilities"});
  if (!capabilities.empty() && !has_text_capability(capabilities) &&
      std::all_of(capabilities.begin(), capabilities.end(),
                  [](const auto& n) { return is_media_word(n); })) {
    return false;
  }
  return true;
}

std::vector<ProviderModelRef> collect_configured_provider_models(const bj::value& config) {
  std::vector<ProviderModelRef> refs;
  const bj::value* providers = json_at_pointer(config, "/models/providers");
  if (!providers || !providers->is_object()) return refs;
  std::vector<std::string_view> ids;
  for (const auto& member : providers->get_object()) ids.push_back(member.key());
  // Sorted by id, so the result does not depend on the order in which the configuration lists its
  // providers.
  std::sort(ids.begin(), ids.end());
  for (std::string_view provider_id : ids) {
    const bj::value& entry = providers->get_object().at(provider_id);
    // Requiring baseUrl also rules out entries that are not objects, such as a bare true; the
    // get_object call below relies on that.
    if (is_config_entry_disabled(entry) || !text_member(&entry, "baseUrl")) continue;
    const auto provider_api = first_text_member(&entry, {"api", "apiType"});
    bool any = false;
    if (const bj::value* models = entry.get_object().if_contains("models");
        models && models->is_array()) {
      for (const bj::value& item : models->get_array()) {
        if (!item.is_object() || is_config_entry_disabled(item)) continue;
        auto id = text_member(&item, "id");
        if (!id) continue;
        const std::string api = first_text_member(&item, {"api", "apiType"})
                                    .value_or(provider_api.value_or("openai-completions"));
        if (!is_polish_text_model(&item, *id, api)) continue;
        push_unique_provider_model(refs, provider_id, *id);
        any = true;
      }
    }
    // Reached also when a models list exists but each of its entries was passed over. These ids
    // are not put through is_polish_text_model here; the candidate loop does that later.
    if (!any) {
      auto model_id = text_member(&entry, "modelId");
      auto model = text_member(&entry, "model");
      if (model_id) push_unique_provider_model(refs, provider_id, *model_id);
      if (model && model != model_id) push_unique_provider_model(refs, provider_id, *model);
    }
  }
  return refs;
}

Result<ProviderCredential> media_provider_api_key(std::string_view provider_id,
                                                  const bj::value& provider_entry) {
  const auto configured = text_member(&provider_entry, "apiKey");
  // A failing read of the stored credential wins even over a configured key.
  NUVRA_TRY_LET(auto stored, rt::read_provider_auth_status(provider_id));
  std::optional<std::string> key = configured ? configured : stored;
  if (!key && provider_id == "openai-codex") {
    // The route resolution's one reader of the OAuth sign-in.
    NUVRA_TRY_LET(auto oauth, config::media_provider_oauth_credential(provider_id));
    // Not being signed in is a success with an empty credential, so the model stays a candidate
    // without a key.
    if (!oauth) return ProviderCredential{};
    return ProviderCredential{std::move(oauth->access_token), std::move(oauth->chatgpt_account_id)};
  }
  return ProviderCredential{std::move(key), std::nullopt};
}

// With allowed b/y, a/x and c/z, primary c/z and fallback d/w, the pairs are c/z, a/x, b/y: the
// default comes first, the rest follow sorted, and d/w is left out because the allow-list does not
// name it.
std::vector<MediaPolishCandidate> collect_media_polish_model_candidates(const bj::value& config) {
  std::vector<std::string> allowed;
  if (const bj::value* models = json_at_pointer(config, "/agents/defaults/models");
      models && models->is_object()) {
    for (const auto& member : models->get_object()) {
      if (is_config_entry_disabled(member.value())) continue;
      const std::string_view key = trim(member.key());
      if (!key.empty()) allowed.emplace_back(key);
    }
  }
  std::sort(allowed.begin(), allowed.end());
  std::vector<ProviderModelRef> refs;
  for (const auto& [provider, model] : read_default_model_refs(config)) {
    if (std::find(allowed.begin(), allowed.end(), provider + "/" + model) != allowed.end()) {
      push_unique_provider_model(refs, provider, model);
    }
  }
  for (const std::string& key : allowed) {
    if (auto ref = split_provider_model_ref(key)) {
      push_unique_provider_model(refs, ref->first, ref->second);
    }
  }
  // Reached when there is no allow-list, and also when its entries are all switched off or hold no
  // valid pair. The defaults then go in without an allow-list check, ahead of the configured
  // models.
  if (refs.empty()) {
    for (const auto& [p, m] : read_default_model_refs(config)) push_unique_provider_model(refs, p, m);
    for (const auto& [p, m] : collect_configured_provider_models(config)) {
      push_unique_provider_model(refs, p, m);
    }
  }

  std::vector<MediaPolishCandidate> candidates;
  for (const auto& [provider_id, model_id] : refs) {
    const bj::value* provider = provider_entry(config, provider_id);
    if (!provider || !provider->is_object() || is_config_entry_disabled(*provider)) continue;
    auto base_url = text_member(provider, "baseUrl");
    if (!base_url) continue;
    // Null when the provider does not list the model; the pair is kept and judged by its id and
    // the provider's protocol.
    const bj::value* model = model_entry(*provider, model_id);
    if (model && is_config_entry_disabled(*model)) continue;
    std::optional<std::string> protocol = first_text_member(model, {"api", "apiType"});
    if (!protocol) protocol = first_text_member(provider, {"api", "apiType"});
    // Without a declared protocol the base URL decides first, then the provider id: "my-claude"
    // gives anthropic-messages unless its URL holds the Gemini host.
    if (!protocol) {
      if (base_url->find(kGoogleGeminiApiHost) != std::string::npos) {
        protocol = "google-generative-ai";
      } else if (lowercase_unicode(provider_id).find("claude") != std::string::npos) {
        protocol = "anthropic-messages";
      } else {
        protocol = "openai-completions";
      }
    }
    // Has to follow the choice of protocol, which can itself refuse a model. Pairs from the
    // allow-list and the defaults meet this check here for the first time.
    if (!is_polish_text_model(model, model_id, *protocol)) continue;
    // Read last, so credentials are looked up only for models that passed the other checks. An
    // error drops this one pair and the loop goes on.
    auto credential = media_provider_api_key(provider_id, *provider);
    if (!credential) {
      NUVRA_LOG_WARN(kLogTarget, "[MediaPromptPolish] skip provider={} model={} credential_error={}",
                     provider_id, model_id, credential.error().text());
      continue;
    }
    candidates.push_back(MediaPolishCandidate{provider_id, model_id, *base_url, *protocol,
                                              std::move(credential->api_key),
                                              std::move(credential->account_id)});
  }
  return candidates;
}

}  // namespace nuvra::commands::capability_runtime::media_provider
