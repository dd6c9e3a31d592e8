// Model route candidates and the route states of the sign-in providers.
#include "runtime/nuvra_runtime/model_route_candidates.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

constexpr std::string_view kDeepseekAliases[] = {
    "deepseek-flash", "deepseek-v4-flash", "deepseek-v4-pro", "deepseek-chat", "deepseek-reasoner"};

const bj::object* object_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

std::optional<std::string_view> string_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}

std::optional<std::string_view> first_string(const bj::object& o,
                                             std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto s = string_member(o, key)) return s;
  }
  return std::nullopt;
}

bool lists(const std::vector<std::string>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

bool equals_ci(std::optional<std::string_view> text, std::string_view wanted) {
  return text && ascii_lowercase(*text) == wanted;
}

bool visual_review_of(std::string_view provider_id, const bj::object& provider,
                      const bj::object& model) {
  const auto kinds = model_input_modalities(model);
  if (!lists(kinds, "text") || !lists(kinds, "image") || is_blank(provider_id)) return false;
  auto raw = first_string(model, {"api", "apiType"});
  if (!raw) raw = first_string(provider, {"api", "apiType"});
  if (!raw) return false;
  const std::string_view protocol = trim(*raw);
  for (std::string_view p :
       {"openai-responses", "google-generative-ai", "anthropic-messages", "openai-completions"}) {
    if (protocol == p) return true;
  }
  return false;
}

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string slugify_identifier(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

bool is_deepseek_provider(std::string_view provider_id) {
  const std::string lower = ascii_lowercase(provider_id);
  return lower == "deepseek" || lower == "deepseek-official";
}

bool deepseek_model_alias(std::string_view model_id) {
  return std::find(std::begin(kDeepseekAliases), std::end(kDeepseekAliases), model_id) !=
         std::end(kDeepseekAliases);
}

std::optional<std::string> deepseek_official_admitted_model(std::string_view provider_id,
                                                            std::string_view model_id) {
  if (is_deepseek_provider(provider_id) && deepseek_model_alias(model_id)) {
    return std::string("deepseek-official");
  }
  return std::nullopt;
}

const bj::object* find_provider_model_entry(const bj::value& config, std::string_view provider_id,
                                            std::string_view model_id) {
  if (!config.is_object()) return nullptr;
  const bj::object* models_section = object_member(config.as_object(), "models");
  const bj::object* providers =
      models_section ? object_member(*models_section, "providers") : nullptr;
  const bj::object* provider = providers ? object_member(*providers, provider_id) : nullptr;
  if (provider == nullptr) return nullptr;
  const bj::value* models = provider->if_contains("models");
  if (models == nullptr || !models->is_array()) return nullptr;
  for (const bj::value& m : models->as_array()) {
    if (!m.is_object()) continue;
    if (auto id = string_member(m.as_object(), "id"); id && *id == model_id) return &m.as_object();
  }
  return nullptr;
}

std::vector<std::string> model_input_modalities(const bj::object& model) {
  std::vector<std::string> out;
  const bj::value* input = model.if_contains("input");
  if (input == nullptr || !input->is_array()) return out;
  for (const bj::value& v : input->as_array()) {
    if (v.is_string()) out.push_back(ascii_lowercase(v.as_string()));
  }
  return out;
}

std::string model_search_text(std::string_view provider_id, const bj::object& model) {
  std::string text(provider_id);
  for (std::string_view key : {"id", "name", "api"}) {
    text += ' ';
    text += string_member(model, key).value_or("");
  }
  return ascii_lowercase(text);
}

bool model_supports_visual_review(std::string_view provider_id, const bj::object& provider,
                                  const bj::object& model) {
  return visual_review_of(provider_id, provider, model);
}

std::vector<std::string> route_candidate_capabilities(std::string_view provider_id,
                                                      const bj::object& provider,
                                                      const bj::object& model) {
  const auto capability_type = string_member(model, "capabilityType");
  const std::string id = ascii_lowercase(string_member(model, "id").value_or(""));
  if (equals_ci(capability_type, "audio") || ascii_lowercase(provider_id) == "elevenlabs" ||
      id.starts_with("eleven_")) {
    return {};
  }
  const bj::object* media = object_member(provider, "media");
  const bj::object* image = media ? object_member(*media, "image") : nullptr;
  const auto image_api = image ? string_member(*image, "api") : std::nullopt;
  if (ascii_lowercase(provider_id) == "comfyui" || (image_api && *image_api == "comfyui")) {
    return {"image.generate"};
  }
  std::vector<std::string> out{"chat.generate"};
  if (visual_review_of(provider_id, provider, model)) {
    out.emplace_back("video.visual_critic.review");
    out.emplace_back("video.visual_director.plan");
  }
  const auto kinds = model_input_modalities(model);
  const std::string search = model_search_text(provider_id, model);
  if (lists(kinds, "image") || contains(search, "image")) out.emplace_back("image.generate");
  if (lists(kinds, "video") || contains(search, "seedance") || contains(search, "video") ||
      contains(search, "sora")) {
    out.emplace_back("video.generate");
  }
  if (contains(search, "embedding") || equals_ci(capability_type, "embedding")) {
    out.emplace_back("embedding.generate");
  }
  return out;
}

RouteStateResult codex_route_state(const ProviderAuthSnapshotMap* registry) {
  using S = RouteCandidateStatus;
  const auto entry =
      registry ? registry->find("openai") : ProviderAuthSnapshotMap::const_iterator{};
  if (registry == nullptr || entry == registry->end()) {
    return {S::kNotVerified, "codex_provider_auth_state_missing"};
  }
  const ProviderCapabilityState& state = entry->second;
  if (state.lifecycle_state == ProviderLifecycleState::kConnected) {
    if (state.model_catalog.sync_state == ProviderCatalogSyncState::kSynced &&
        state.projection.openclaw_projected) {
      return {S::kReady, std::nullopt};
    }
    return {S::kNotVerified, "codex_route_not_verified"};
  }
  if (state.lifecycle_state == ProviderLifecycleState::kTokenExpired)
    return {S::kOAuthExpired, "codex_oauth_expired"};
  if (state.lifecycle_state == ProviderLifecycleState::kError) {
    const std::string error =
        ascii_lowercase(state.auth && state.auth->last_error ? *state.auth->last_error : "");
    if (contains(error, "429") || contains(error, "quota") || contains(error, "usage_limit")) {
      return {S::kQuotaExhausted, "codex_quota_exhausted"};
    }
    if (contains(error, "403") || contains(error, "entitlement")) {
      return {S::kEntitlementUnavailable, "codex_entitlement_unavailable"};
    }
    return {S::kUnavailable, "codex_route_unavailable"};
  }
  return {S::kNotVerified, "codex_route_not_verified"};
}

RouteStateResult deepseek_official_route_state(const bj::object& provider,
                                               std::string_view model_id, std::string_view base_url,
                                               std::optional<std::string_view> raw_protocol,
                                               const ProviderAuthSnapshotMap* registry) {
  auto unavailable = [](std::string_view detail) {
    return RouteStateResult{RouteCandidateStatus::kUnavailable, std::string(detail)};
  };
  if (!deepseek_model_alias(model_id)) return unavailable("deepseek_official_model_not_admitted");
  if (without_trailing_slashes(base_url) != kDeepseekOfficialApiBase) {
    return unavailable("deepseek_official_endpoint_mismatch");
  }
  const std::string_view protocol = raw_protocol ? trim(*raw_protocol) : std::string_view();
  if (!raw_protocol ||
      (protocol != "openai_chat_completions" && protocol != "openai-completions")) {
    return unavailable("deepseek_official_protocol_mismatch");
  }
  if (auto key = string_member(provider, "apiKey"); key && !key->empty()) {
    return unavailable("deepseek_official_raw_config_key_forbidden");
  }
  const auto entry =
      registry ? registry->find("deepseek-official") : ProviderAuthSnapshotMap::const_iterator{};
  if (registry == nullptr || entry == registry->end()) {
    return unavailable("deepseek_official_auth_missing");
  }
  const ProviderCapabilityState& state = entry->second;
  if (state.lifecycle_state != ProviderLifecycleState::kConnected)
    return unavailable("deepseek_official_auth_not_connected");
  if (state.auth_mode != ProviderAuthMode::kApiKey)
    return unavailable("deepseek_official_auth_mode_invalid");
  if (state.provider_id != "deepseek-official" || !state.auth || !state.auth->secret_ref ||
      is_blank(state.auth->secret_ref->id)) {
    return unavailable("deepseek_official_secret_ref_missing");
  }
  return {RouteCandidateStatus::kReady, std::nullopt};
}

std::optional<ModelRouteCandidate> resolve_model_route_candidate(
    const bj::value& config, std::string_view model_ref, const ProviderAuthSnapshotMap* registry) {
  const std::size_t slash = model_ref.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view provider_id = model_ref.substr(0, slash);
  const std::string_view model_id = model_ref.substr(slash + 1);
  const bj::object* model = find_provider_model_entry(config, provider_id, model_id);
  if (model == nullptr) return std::nullopt;
  const bj::object& provider = config.as_object()
                                   .at("models")
                                   .as_object()
                                   .at("providers")
                                   .as_object()
                                   .at(provider_id)
                                   .as_object();

  auto raw = first_string(*model, {"api", "apiType"});
  if (!raw) raw = first_string(provider, {"api", "apiType"});
  const std::string_view trimmed = raw ? trim(*raw) : std::string_view();
  std::string protocol = "openai_chat_completions";
  bool supported = true;
  if (trimmed.empty() || trimmed == "openai-completions" || trimmed == "openai_chat_completions") {
    protocol = "openai_chat_completions";
  } else if (trimmed == "openai-codex-responses") {
    protocol = "codex_responses";
  } else {
    protocol = std::string(trimmed);
    supported = false;
  }
  const bool chatgpt = provider_id == "openai-codex" && protocol == "codex_responses";
  const bool deepseek_official = provider_id == "deepseek-official";

  const auto base_url = string_member(provider, "baseUrl");
  if (!base_url) return std::nullopt;
  const std::string base = without_trailing_slashes(trim(*base_url));

  ModelRouteCandidate c;
  c.provider_id = std::string(provider_id);
  c.model_id = std::string(model_id);
  c.protocol = protocol;
  c.endpoint = base + "/chat/completions";
  if (!supported) {
    c.status = RouteCandidateStatus::kProtocolUnsupported;
    c.state_detail = "unsupported_model_protocol:" + std::string(trimmed);
  } else if (deepseek_official) {
    RouteStateResult state = deepseek_official_route_state(provider, model_id, base, raw, registry);
    c.status = state.status;
    c.state_detail = std::move(state.detail);
  } else if (chatgpt) {
    RouteStateResult state = codex_route_state(registry);
    c.status = state.status;
    c.state_detail = std::move(state.detail);
    if (base.ends_with("/codex/responses")) {
      c.endpoint = base;
    } else if (base.ends_with("/codex")) {
      c.endpoint = base + "/responses";
    } else {
      c.endpoint = base + "/codex/responses";
    }
  }
  const std::string slug = slugify_identifier(provider_id);
  c.connection_id = "ai-provider:" + slug;
  c.resource_id = "ai-provider:" + slug + ":model:" + slugify_identifier(model_id);
  c.route_family = chatgpt ? "chatgpt_codex" : "api_platform";
  if (chatgpt) {
    c.credential_ref = "provider-auth://openai/oauth";
  } else if (deepseek_official) {
    c.credential_ref = "provider-auth://deepseek-official/api-key";
  } else {
    c.credential_ref = "model-config://" + slug + "/api-key";
  }
  c.capabilities = route_candidate_capabilities(provider_id, provider, *model);
  return c;
}

std::optional<std::string> route_candidate_readiness(const ModelRouteCandidate& candidate) {
  if (std::find(candidate.capabilities.begin(), candidate.capabilities.end(), "chat.generate") ==
      candidate.capabilities.end()) {
    return "capability_missing";
  }
  if (candidate.transport != "direct_http" || (candidate.protocol != "codex_responses" &&
                                               candidate.protocol != "openai_chat_completions")) {
    return "protocol_unsupported";
  }
  if (is_blank(candidate.endpoint)) return "endpoint_missing";
  switch (candidate.status) {
    case RouteCandidateStatus::kReady:
      return std::nullopt;
    case RouteCandidateStatus::kProtocolUnsupported:
      return "protocol_unsupported";
    case RouteCandidateStatus::kOAuthExpired:
    case RouteCandidateStatus::kEntitlementUnavailable:
      return "requires_action";
    case RouteCandidateStatus::kQuotaExhausted:
      return "cooldown_active";
    case RouteCandidateStatus::kUnavailable:
    case RouteCandidateStatus::kNotVerified:
      return "route_unavailable";
  }
  return "route_unavailable";
}

}  // namespace nuvra::runtime::nuvra_runtime
