// AI configuration view.
#include "commands/config/ai_config_view.h"

#include "commands/config/media_capability_projection.h"

#include "commands/config/app_config.h"
#include "commands/config/config_json.h"
#include "commands/config/config_paths.h"
#include "commands/config/managed_catalog_cache.h"
#include "commands/config/media_model_defaults.h"
#include "commands/config/media_route_kinds.h"
#include "commands/config/model_routing.h"
#include "platform/override.h"
#include "utils/logging.h"
#include "utils/ordered_json.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace {

// Turns the loaded JSON configuration into what the interface shows about AI providers, and builds
// the projection of the built-in presets. For the overview, get_ai_config loads the document and
// build_ai_config_overview works out the chat routing, then passes every provider entry through
// provider_view, which in turn reads its models and remaining fields. Secrets pass through
// mask_secret before they reach a view. The preset projection takes a separate path: it merges the
// user's ComfyUI models and the managed catalog into the presets, then asks a replaceable builder
// for the media parts. Names are sorted on the overview path, so its output does not depend on the
// order of keys in the document.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Signed and unsigned numbers are separate kinds in Boost.JSON, so both are tried. A negative
// number, a fraction or a non-number counts as absent: -1 and 1.5 both give nullopt.
std::optional<std::uint32_t> u32_member(const bj::value& entry, std::string_view key) {
  const bj::value* v = member(entry, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return static_cast<std::uint32_t>(v->as_uint64());
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint32_t>(v->as_int64());
  return std::nullopt;
}

// Holds references and a view into provider_view's arguments, so it must not outlive that call.
// The two video settings are its own copies.
struct ProviderContext {
  std::string_view name;
  const bj::value& entry;
  const std::optional<std::string>& primary;
  std::optional<std::string> video_model;
  std::optional<std::string> video_api;
};

// Yields nothing for an element that is not an object or has no text "id", and the caller then
// skips it. The object check also makes the later as_object() on the copy valid.
std::optional<ConfiguredModelView> configured_model_view(const ProviderContext& ctx,
                                                         const bj::value& element) {
  auto id = text_member(element, "id");
  if (!element.is_object() || !id) return std::nullopt;
  ConfiguredModelView view;
  view.id = std::string(*id);
  view.name = std::string(text_member(element, "name").value_or(*id));
  view.full_id = std::string(ctx.name) + "/" + view.id;
  // The comparison is on the full "provider/model" text, so the same id under another provider is
  // not marked primary.
  view.is_primary = ctx.primary && *ctx.primary == view.full_id;
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI 配置] 解析模型: {} (is_primary: {})", view.full_id,
                 view.is_primary);
  std::optional<std::string_view> api;
  // The provider's video model takes its protocol from media.video first, then from its own entry,
  // and does not fall back to the provider-wide one. A model "v" with its own api "own" still
  // reports "video-api" when media.video names that.
  if (ctx.video_model && *ctx.video_model == view.id) {
    if (ctx.video_api) api = *ctx.video_api;
    if (!api) api = text_member(element, "api");
    if (!api) api = text_member(element, "apiType");
  } else {
    // The first text found wins, and the model's own keys come before the provider's. A model
    // without either key inherits, say, "openai-completions" from its provider.
    for (const auto& [source, key] : {std::pair{&element, "api"},
                                      {&element, "apiType"},
                                      {&ctx.entry, "api"},
                                      {&ctx.entry, "apiType"}}) {
      if (!api) api = text_member(*source, key);
    }
  }
  if (api) view.api_type = std::string(*api);
  // The capability helpers read the protocol from the entry itself, so they get a copy whose "api"
  // is the resolved one. Passing the original element would hide an inherited or video protocol
  // from them.
  bj::value copy = element;
  copy.as_object()["api"] = api ? bj::value(*api) : bj::value(nullptr);
  // For ComfyUI the kind derived from the model id replaces any capability_type written in the
  // entry.
  if (ctx.name == "comfyui") copy.as_object()["capability_type"] = media_kind_for_model_id(view.id);
  view.capability_type = std::string(media_model_capability_type(copy));
  if (auto capability = media_model_capability_id(copy)) {
    view.default_capability_id = std::string(*capability);
  }
  view.context_window = u32_member(element, "contextWindow");
  view.max_tokens = u32_member(element, "maxTokens");
  // Anything but a boolean leaves reasoning unset, which is distinct from false.
  if (const bj::value* r = member(element, "reasoning"); r != nullptr && r->is_bool()) {
    view.reasoning = r->as_bool();
  }
  return view;
}

ConfiguredProviderView provider_view(std::string_view name, const bj::value& entry,
                                     const std::set<std::string>& profiles,
                                     const std::optional<std::string>& primary) {
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI 配置] 解析 Provider: {}", name);
  ConfiguredProviderView view;
  view.name = std::string(name);
  view.base_url = std::string(text_member(entry, "baseUrl").value_or(""));
  std::optional<std::string_view> key = text_member(entry, "apiKey");
  // An empty key counts as none; otherwise it would take the first branch below and hide an OAuth
  // profile or managed credentials.
  if (key && key->empty()) key.reset();
  const bool has_profile = profiles.contains(view.name);
  const bj::value* credentials = member(entry, "hasCredentials");
  // Only the literal boolean true counts; a text "true" does not.
  const bool managed = name == "velkora" && credentials != nullptr && credentials->is_bool() &&
                       credentials->as_bool();
  // A typed key is shown ahead of managed credentials, and those ahead of a profile. Any of the
  // three sets has_api_key, so the flag and the masked text agree.
  if (key) {
    view.api_key_masked = mask_secret(*key);
  } else if (managed) {
    view.api_key_masked = "****";
  } else if (has_profile) {
    view.api_key_masked = "OAuth";
  }
  view.has_api_key = key.has_value() || has_profile || managed;
  const bj::value* models = member(entry, "models");
  const bool listed = models != nullptr && models->is_array();
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI 配置] Provider {} 的 models 数组: {}", name,
                 listed ? std::to_string(models->as_array().size()) : std::string("None"));
  ProviderContext ctx{name, entry, primary, std::nullopt, std::nullopt};
  // The first key present ends the search even if its value is not text, so "model" is read only
  // when "modelId" is absent.
  for (std::string_view key_name : {"modelId", "model"}) {
    if (const bj::value* v = find_path(entry, {"media", "video", key_name})) {
      if (auto text = text_value(v)) ctx.video_model = std::string(*text);
      break;
    }
  }
  // Same search for the protocol, but a blank text is ignored and leaves the model's own entry to
  // decide.
  for (std::string_view key_name : {"api", "apiType"}) {
    if (const bj::value* v = find_path(entry, {"media", "video", key_name})) {
      if (auto text = text_value(v); text && !is_blank(*text)) ctx.video_api = std::string(*text);
      break;
    }
  }
  if (listed) {
    // Unusable elements are skipped, so the view may hold fewer models than the array size logged
    // above.
    for (const bj::value& element : models->as_array()) {
      if (auto model = configured_model_view(ctx, element))
        view.models.push_back(std::move(*model));
    }
  }
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI 配置] Provider {} 解析完成: {} 个模型", name,
                 view.models.size());
  if (entry.is_object()) {
    // The views point into the entry's own keys, which stay in place while it is not modified.
    // Sorting them gives a stable field order.
    std::vector<std::string_view> keys;
    for (const auto& [k, v] : entry.as_object()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    for (std::string_view k : keys) {
      if (auto state = provider_field_state(k, entry.as_object().at(k))) {
        view.field_states.push_back(std::move(*state));
      }
    }
  }
  return view;
}

}  // namespace

// For nine bytes, "123456789", head is 4 and tail is 5, giving "1234...6789". The cuts then move
// outwards from the hidden middle's edges until neither lands inside a UTF-8 character: head
// forward, tail backward.
std::string mask_secret(std::string_view value) {
  if (value.size() <= 8) return "****";
  std::size_t head = 4;
  while (head < value.size() && is_utf8_continuation(value[head])) ++head;
  std::size_t tail = value.size() - 4;
  while (tail > 0 && is_utf8_continuation(value[tail])) --tail;
  // Widening can make the two ends overlap. Three 3-byte characters make nine bytes: head moves
  // from 4 to 6 and tail from 5 to 3, so nothing would be hidden and the full mask is used.
  if (tail < head) return "****";
  return std::string(value.substr(0, head)) + "..." + std::string(value.substr(tail));
}

// Collects the provider names that have a usable sign-in profile; provider_view looks its own name
// up in this set. A document without auth.profiles gives an empty set.
std::set<std::string> auth_profile_providers(const bj::value& document) {
  std::set<std::string> out;
  const bj::object* profiles = object_at(document, {"auth", "profiles"});
  if (profiles == nullptr) return out;
  for (const auto& [id, profile] : *profiles) {
    auto provider = text_member(profile, "provider");
    auto mode = text_member(profile, "mode");
    if (!provider || is_blank(*provider) || !mode) continue;
    // The mode is compared trimmed and in lower case, so " OAuth " counts while "password" does
    // not. The provider name is trimmed but keeps its case, and must then equal the provider's key
    // exactly.
    const std::string m = ascii_lowercase(trim(*mode));
    if (m == "oauth" || m == "token" || m == "api_key") out.emplace(trim(*provider));
  }
  return out;
}

std::optional<ProviderFieldState> provider_field_state(std::string_view name,
                                                       const bj::value& value) {
  // These keys are already read by provider_view itself, so they are not repeated as extra fields.
  for (std::string_view skipped : {"baseUrl", "apiKey", "models", "media", "api", "apiType"}) {
    if (name == skipped) return std::nullopt;
  }
  auto text = text_value(&value);
  // Numbers, objects and blank text give no state; only fields with real text are reported as
  // configured.
  if (!text || is_blank(*text)) return std::nullopt;
  const std::string lower = ascii_lowercase(name);
  // The match is on any part of the name, ignoring case, so "accessToken" is masked and "region"
  // is not. Exactly one of masked and value gets filled, which keeps a secret's plain text out of
  // the view.
  const bool secret = lower.find("key") != std::string::npos ||
                      lower.find("token") != std::string::npos ||
                      lower.find("secret") != std::string::npos;
  ProviderFieldState state;
  state.key = std::string(name);
  if (secret) {
    state.masked = mask_secret(*text);
  } else {
    state.value = std::string(*text);
  }
  return state;
}

AiConfigOverview build_ai_config_overview(const bj::value& document,
                                          std::map<std::string, std::string> model_defaults) {
  AiConfigOverview overview;
  overview.model_defaults = std::move(model_defaults);
  overview.primary_model = read_primary_model(document);
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI 配置] 主模型: {}",
                 overview.primary_model.value_or("None"));
  const std::set<std::string> registered = registered_model_refs(document);
  // The set is already sorted and free of duplicates, and the list inherits both.
  overview.available_models.assign(registered.begin(), registered.end());
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI 配置] 可用模型数: {}", registered.size());
  for (const std::string& ref : read_fallback_models(document)) {
    // Unregistered fallbacks and the primary itself are left out, while order and repeats are
    // kept. With primary "b/y" and a/x, a/v and b/y registered, the list a/x, a/x, b/y, c/z
    // becomes a/x, a/x.
    if (!registered.contains(ref)) continue;
    if (overview.primary_model && ref == *overview.primary_model) continue;
    overview.fallback_models.push_back(ref);
  }
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI 配置] 备用模型数: {}", overview.fallback_models.size());
  const std::set<std::string> profiles = auth_profile_providers(document);
  const bj::value* providers = find_path(document, {"models", "providers"});
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI 配置] providers 节点存在: {}", providers != nullptr);
  if (providers != nullptr && providers->is_object()) {
    NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI 配置] 找到 {} 个 Provider",
                   providers->as_object().size());
    // These views borrow the document's keys, so the document must stay unchanged during the loop.
    std::vector<std::string_view> names;
    for (const auto& [name, entry] : providers->as_object()) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (std::string_view name : names) {
      overview.configured_providers.push_back(
          provider_view(name, providers->as_object().at(name), profiles, overview.primary_model));
    }
  } else {
    NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI 配置] 未找到 providers 配置或格式不正确");
  }
  NUVRA_LOG_INFO(kAiConfigLogTarget,
                 "[AI 配置] ✓ 最终结果 - 主模型: {}, {} 个备用模型, {} 个 Provider, {} 个可用模型",
                 overview.primary_model.value_or("None"), overview.fallback_models.size(),
                 overview.configured_providers.size(), overview.available_models.size());
  return overview;
}

// A failure to load the document or to read the default media models is returned to the caller in
// place of a partial overview. The defaults start empty and are filled in last, since they do not
// come from this document.
Result<AiConfigOverview> get_ai_config() {
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI 配置] 获取 AI 配置概览...");
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI 配置] 配置文件路径: {}",
                 nuvra_runtime_config_file().string());
  NUVRA_TRY_LET(bj::value document, load_app_config(false));
  NUVRA_LOG_DEBUG(kAiConfigLogTarget, "[AI 配置] 配置元数据已加载");
  AiConfigOverview overview = build_ai_config_overview(document, {});
  NUVRA_TRY_ASSIGN(overview.model_defaults, read_default_media_models());
  return overview;
}

std::optional<PresetModel> comfyui_model_config(const bj::value& element) {
  auto id = text_member(element, "id");
  if (!id || is_blank(*id)) return std::nullopt;
  PresetModel model;
  model.id = std::string(trim(*id));
  auto name = text_member(element, "name");
  // The id is stored trimmed, but a non-blank name is kept exactly as written.
  model.name = name && !is_blank(*name) ? std::string(*name) : model.id;
  model.capability_type = std::string(media_kind_for_model_id(model.id));
  return model;
}

// A missing or non-array model list gives an empty result, which get_ai_provider_projection_v2
// takes as "keep the preset's own suggestions".
std::vector<PresetModel> configured_comfyui_models(const bj::value& document) {
  std::vector<PresetModel> out;
  const bj::value* models = find_path(document, {"models", "providers", "comfyui", "models"});
  if (models == nullptr || !models->is_array()) return out;
  for (const bj::value& element : models->as_array()) {
    if (auto model = comfyui_model_config(element)) out.push_back(std::move(*model));
  }
  return out;
}

namespace {
// Writes null for an absent text so that the key still appears in the output.
bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}
}  // namespace

Result<bj::value> PresetProjectionBuilder::capability_projection(
    const ProviderPreset& preset, const bj::value* managed_catalog) const {
  // The envelope's keys in the order of its record; a catalog that does not read as one is
  // passed on as the free value it is.
  if (preset.id == "velkora") {
    // Without a catalog this preset has no projection at all; it does not fall back to the local
    // one used for the others.
    if (!managed_catalog) return bj::value(nullptr);
    auto read = from_json_value<MediaCapabilityProjectionEnvelope>(*managed_catalog);
    return read ? bj::value(to_ordered_json(*read)) : bj::value(to_ordered_json(*managed_catalog));
  }
  const std::string kind = media_source_kind(preset);
  std::optional<MediaCapabilityProjectionEnvelope> envelope =
      project_media_capabilities(preset, kind, media_source_id(preset, kind));
  return envelope ? bj::value(to_ordered_json(*envelope)) : bj::value(nullptr);
}

Result<bj::value> PresetProjectionBuilder::suggested_models(
    const ProviderPreset& preset, const bj::value* managed_catalog) const {
  const std::string kind = media_source_kind(preset);
  const std::string source = media_source_id(preset, kind);
  std::optional<MediaCapabilityProjectionEnvelope> envelope;
  if (preset.id == "velkora") {
    // Unlike capability_projection, a catalog that does not read as an envelope is not passed on
    // here. The envelope stays empty and the projection below receives a null pointer.
    if (managed_catalog && managed_catalog->is_object()) {
      auto read = from_json_value<MediaCapabilityProjectionEnvelope>(*managed_catalog);
      if (read) envelope = std::move(*read);
    }
  } else {
    envelope = project_media_capabilities(preset, kind, source);
  }
  bj::array out;
  for (const ProjectedModel& model :
       project_suggested_media_models(preset, kind, source, envelope ? &*envelope : nullptr)) {
    out.push_back(to_ordered_json(model));
  }
  return bj::value(std::move(out));
}

const PresetProjectionBuilder& preset_projection_builder() {
  // Built on first use and deliberately not destroyed, so the returned reference stays valid until
  // the process ends.
  static const auto& kUnavailable = *new PresetProjectionBuilder();
  return platform::current_or<const PresetProjectionBuilder>(kUnavailable);
}

Result<OrderedJson> get_ai_provider_projection_v2() {
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[AI Provider] 获取 AI Provider capability projection v2...");
  constexpr std::string_view kCatalogTarget = "nuvra::commands::config::media_catalog";
  NUVRA_LOG_INFO(kCatalogTarget, "[官方 Provider] 获取官方 Provider 预设列表...");
  std::vector<ProviderPreset> presets = builtin_model_catalog();
  NUVRA_LOG_INFO(kCatalogTarget, "[官方 Provider] ✓ 返回 {} 个官方 Provider 预设", presets.size());
  Result<bj::value> document = load_app_config(true);
  // A configuration that fails to load is replaced by an empty object, which means no ComfyUI
  // models, so the presets can still be listed.
  std::vector<PresetModel> comfyui =
      configured_comfyui_models(document ? *document : bj::value(bj::object()));
  // Without this check an empty user list would wipe the suggestions that come with the preset.
  if (!comfyui.empty()) {
    for (ProviderPreset& preset : presets) {
      if (preset.id == "comfyui") {
        preset.suggested_models = std::move(comfyui);
        break;
      }
    }
  }
  std::optional<bj::value> catalog;
  // A failed fetch is logged and does not end the call; the managed preset is then projected
  // without a catalog.
  if (Result<CatalogOutcome> fetched = managed_media_catalog_cached(); !fetched) {
    NUVRA_LOG_WARN(kAiConfigLogTarget,
                   "[AI Provider] managed media catalog 拉取失败，回退本地 provider 投影: {}",
                   fetched.error());
  } else {
    catalog = std::move(*fetched);
  }
  const PresetProjectionBuilder& builder = preset_projection_builder();
  bj::array out;
  for (const ProviderPreset& preset : presets) {
    // Points into the local catalog, which outlives the loop. Other presets get null even when a
    // catalog was fetched.
    const bj::value* managed = preset.id == "velkora" && catalog ? &*catalog : nullptr;
    // An error from either builder call ends the whole function, and the entries gathered so far
    // are discarded.
    NUVRA_TRY_LET(bj::value capabilities, builder.capability_projection(preset, managed));
    NUVRA_TRY_LET(bj::value suggested, builder.suggested_models(preset, managed));
    // Boost.JSON objects keep insertion order, so the order of these assignments is the key order
    // of the result.
    bj::object entry;
    entry["id"] = preset.id;
    entry["name"] = preset.name;
    entry["icon"] = preset.icon;
    entry["defaultBaseUrl"] = optional_text(preset.default_base_url);
    entry["apiType"] = preset.api_type;
    entry["mediaSourceKind"] = media_source_kind(preset);
    entry["commercialChannel"] = optional_text(preset.commercial_channel);
    entry["requiresApiKey"] = preset.requires_api_key;
    entry["docsUrl"] = optional_text(preset.docs_url);
    entry["signupUrl"] = optional_text(preset.signup_url);
    entry["uiMetadata"] =
        preset.ui_metadata ? bj::value(to_ordered_json(*preset.ui_metadata)) : bj::value(nullptr);
    entry["capabilityProjection"] = std::move(capabilities);
    entry["suggestedModels"] = std::move(suggested);
    out.emplace_back(std::move(entry));
  }
  // Each entry in its own key order, the records inside it in theirs.
  return OrderedJson(bj::value(std::move(out)));
}

}  // namespace nuvra::commands::config
