// The runtime projection of the OpenAI sign-in: file edits decided by deep equality, so a sync
// with nothing new writes nothing.
#include "commands/config/provider_auth_projection.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/config/app_config.h"
#include "storage/atomic_file.h"
#include "tool_launch/openclaw.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kOpenAiProviderId = "openai";
constexpr std::string_view kProfilePrefix = "openai-codex:";
constexpr std::string_view kCodexApi = "openai-codex-responses";
constexpr std::array<std::string_view, 3> kLegacyIds = {"gpt-5.4", "gpt-5.5", "gpt-5.6"};
constexpr std::int64_t kUnknownExpirySeconds = 3300;

CodexCatalogModel chat_model(std::string id, std::string name, std::string key,
                             std::string description) {
  return CodexCatalogModel{1'050'000,
                           128'000,
                           std::string(kCodexGatewayProvider),
                           std::move(id),
                           std::move(name),
                           std::string(kCodexApi),
                           {"text", "image"},
                           "llm",
                           "ai.providerCatalog.modelDescriptions.chatgptCodexOauth." + key,
                           std::move(description),
                           true};
}

std::string ref_of(std::string_view id) { return fmt::format("{}/{}", kCodexGatewayProvider, id); }

// The object under `key`, made an empty object when it is missing or holds anything else.
bj::object& child_object(bj::object& parent, std::string_view key) {
  bj::value& v = parent[key];
  if (!v.is_object()) v = bj::object();
  return v.as_object();
}

bj::object& as_object_or_reset(bj::value& document) {
  if (!document.is_object()) document = bj::object();
  return document.as_object();
}

bj::value* member(bj::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->as_object().if_contains(key);
}

bool string_is(const bj::value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->as_string() == text;
}

bool is_provider_auth_managed(const bj::value& v) {
  return v.is_object() && string_is(v.as_object().if_contains("managedBy"), kProviderAuthManagedBy);
}

bool is_managed_openai_entry(const bj::value& v) {
  return is_provider_auth_managed(v) &&
         string_is(v.as_object().if_contains("nuvraProviderId"), kOpenAiProviderId);
}

void drop_managed_openai_profiles(bj::object& profiles) {
  for (auto it = profiles.begin(); it != profiles.end();) {
    if (is_managed_openai_entry(it->value())) {
      it = profiles.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::string> object_keys(const bj::value* v) {
  std::vector<std::string> keys;
  if (v == nullptr || !v->is_object()) return keys;
  for (const auto& kv : v->as_object()) keys.emplace_back(kv.key());
  return keys;
}

// "order"."openai-codex" keeps only the strings that name one of `remaining`.
void prune_order(bj::value& order_parent, const std::vector<std::string>& remaining) {
  bj::value* order = member(&order_parent, "order");
  bj::value* list = member(order, kCodexGatewayProvider);
  if (list == nullptr || !list->is_array()) return;
  bj::array kept;
  for (const bj::value& e : list->as_array()) {
    if (e.is_string() &&
        std::ranges::find(remaining, std::string_view(e.as_string())) != remaining.end()) {
      kept.push_back(e);
    }
  }
  *list = std::move(kept);
}

// The profile id first, then the old list without it.
bj::array order_with_first(const bj::value* old, std::string_view profile_id) {
  bj::array next;
  next.emplace_back(profile_id);
  if (old != nullptr && old->is_array()) {
    for (const bj::value& e : old->as_array()) {
      if (string_is(&e, profile_id)) continue;
      next.push_back(e);
    }
  }
  return next;
}

bool id_in(const bj::value& e, std::span<const std::string_view> ids) {
  if (!e.is_object()) return false;
  const bj::value* id = e.as_object().if_contains("id");
  return id != nullptr && id->is_string() &&
         std::ranges::find(ids, std::string_view(id->as_string())) != ids.end();
}

void drop_models(bj::value& document, std::span<const std::string_view> ids,
                 std::optional<std::string_view> replacement) {
  bj::value* models =
      member(member(member(&document, "models"), "providers"), kCodexGatewayProvider);
  if (bj::value* list = member(models, "models"); list && list->is_array()) {
    bj::array& a = list->as_array();
    for (auto it = a.begin(); it != a.end();) it = id_in(*it, ids) ? a.erase(it) : it + 1;
  }
  bj::value* defaults = member(member(&document, "agents"), "defaults");
  if (bj::value* refs = member(defaults, "models"); refs && refs->is_object()) {
    for (std::string_view id : ids) refs->as_object().erase(ref_of(id));
  }
  bj::value* model = member(defaults, "model");
  if (bj::value* primary = member(model, "primary"); primary && primary->is_string()) {
    for (std::string_view id : ids) {
      if (primary->as_string() == ref_of(id)) {
        *primary = replacement ? bj::value(*replacement) : bj::value(nullptr);
        break;
      }
    }
  }
}

Status save_if_changed(const bj::value& before, const bj::value& after, bool& changed) {
  changed = !(before == after);
  if (changed) NUVRA_TRY(save_app_config(after));
  return ok();
}

bool is_runtime_codex_provider(const bj::value& v) {
  if (!v.is_object()) return false;
  const bj::object& o = v.as_object();
  if (string_is(o.if_contains("managedBy"), kProviderAuthManagedBy)) return true;
  return string_is(o.if_contains("baseUrl"), kChatGptBackendBaseUrl) &&
         string_is(o.if_contains("api"), kCodexApi) && string_is(o.if_contains("auth"), "oauth");
}

bool is_config_owned_profile(std::string_view id, const bj::value& v) {
  if (is_managed_openai_entry(v)) return true;
  return id.starts_with(kProfilePrefix) && v.is_object() &&
         string_is(v.as_object().if_contains("provider"), kCodexGatewayProvider) &&
         string_is(v.as_object().if_contains("mode"), "oauth");
}

// The document as the edits see it before they change anything: empty containers alone are no
// change worth a save (a start without any sign-in must not rewrite the user's document).
bj::value shaped(bj::value document) {
  ensure_runtime_config_shape(document);
  return document;
}

bj::value default_profile_store() { return bj::object{{"version", 1}, {"profiles", bj::object()}}; }

}  // namespace

std::vector<CodexCatalogModel> codex_oauth_models() {
  return {
      chat_model("gpt-6-astra", "GPT-6 Astra", "gpt6Astra",
                 "Most capable Codex model for complex work; availability depends on account "
                 "rollout."),
      chat_model(
          "gpt-5.6-sol", "GPT-5.6 Sol", "gpt56Sol",
          "Most capable GPT-5.6 Codex model for complex coding, computer use, and research."),
      chat_model("gpt-5.6-terra", "GPT-5.6 Terra", "gpt56Terra",
                 "Balanced GPT-5.6 Codex model for everyday work."),
      chat_model("gpt-5.6-luna", "GPT-5.6 Luna", "gpt56Luna",
                 "Fast, cost-sensitive GPT-5.6 Codex model for clear tasks."),
  };
}

std::vector<CodexCatalogModel> codex_oauth_unsupported_media_models() {
  return {CodexCatalogModel{128'000,
                            8'192,
                            std::string(kCodexGatewayProvider),
                            "gpt-5.5.image2",
                            "GPT-5.5 Image2",
                            std::string(kCodexApi),
                            {"text", "image"},
                            "image",
                            "ai.providerCatalog.modelDescriptions.unsupportedMedia.gpt55Image2",
                            "ChatGPT/Codex OAuth does not support media generation; use an "
                            "API-key image provider instead.",
                            false}};
}

std::vector<std::string> codex_oauth_model_refs() {
  std::vector<std::string> refs;
  for (const auto& m : codex_oauth_models()) refs.push_back(m.provider + "/" + m.id);
  for (const auto& m : codex_oauth_unsupported_media_models())
    refs.push_back(m.provider + "/" + m.id);
  return refs;
}

std::vector<std::string> codex_unsupported_media_model_ids() {
  std::vector<std::string> ids;
  for (const auto& m : codex_oauth_unsupported_media_models()) ids.push_back(m.id);
  return ids;
}

bj::value codex_model_entry(const CodexCatalogModel& model) {
  bj::array input;
  for (const std::string& i : model.input) input.emplace_back(i);
  bj::object entry;
  entry["id"] = model.id;
  entry["name"] = model.name;
  entry["api"] = model.api;
  entry["input"] = std::move(input);
  entry["reasoning"] = model.reasoning;
  entry["contextWindow"] = model.context_window ? bj::value(*model.context_window) : nullptr;
  entry["maxTokens"] = model.max_tokens ? bj::value(*model.max_tokens) : nullptr;
  return entry;
}

namespace {

// The catalog is fixed: its models, their entries and the media ids are built once.
const std::vector<CodexCatalogModel>& oauth_models() {
  static const std::vector<CodexCatalogModel> models = codex_oauth_models();
  return models;
}

const bj::array& oauth_model_entries() {
  static const bj::array entries = [] {
    bj::array built;
    for (const CodexCatalogModel& m : oauth_models()) built.push_back(codex_model_entry(m));
    return built;
  }();
  return entries;
}

const std::vector<std::string>& unsupported_media_ids() {
  static const std::vector<std::string> ids = codex_unsupported_media_model_ids();
  return ids;
}

}  // namespace

fs::path runtime_auth_profiles_path() {
  return tool_launch::openclaw_state_dir() / "agents" / "main" / "agent" / "auth-profiles.json";
}

fs::path runtime_models_path() {
  return tool_launch::openclaw_state_dir() / "agents" / "main" / "agent" / "models.json";
}

std::string runtime_auth_profile_id(const std::optional<std::string>& email,
                                    const std::optional<std::string>& account_id) {
  const std::optional<std::string>& candidate = email ? email : account_id;
  std::string slug;
  if (candidate) {
    for (unsigned char ch : trim(*candidate)) {
      if (ch >= 'A' && ch <= 'Z') {
        slug.push_back(static_cast<char>(ch - 'A' + 'a'));
      } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
                 ch == '@' || ch == '_') {
        slug.push_back(static_cast<char>(ch));
      } else if (ch < 0x80 || ch >= 0xC0) {
        // One "-" per character: continuation bytes of a UTF-8 sequence add nothing.
        slug.push_back('-');
      }
    }
  }
  const auto edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
  while (!slug.empty() && edge(slug.front())) slug.erase(slug.begin());
  while (!slug.empty() && edge(slug.back())) slug.pop_back();
  if (slug.empty()) slug = "nuvra";
  return std::string(kProfilePrefix) + slug;
}

std::int64_t runtime_auth_profile_expiry(std::optional<std::int64_t> expires_ms) {
  if (expires_ms) return *expires_ms;
  const auto later = now() + std::chrono::seconds(kUnknownExpirySeconds);
  return std::chrono::duration_cast<std::chrono::milliseconds>(later.time_since_epoch()).count();
}

namespace {

// Nothing when the file's metadata cannot be read. The read itself tells a missing file; the
// metadata is looked at only when the read fails, so a sync that finds its files costs one
// open per file.
Result<std::optional<bj::value>> read_runtime_json_if_exists(const fs::path& path) {
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::optional<bj::value>();
    return fail("读取 runtime auth profile 失败({}): {}", path.string(), bytes.error());
  }
  if (!*bytes) return std::optional<bj::value>();
  auto parsed = json::parse(**bytes);
  if (!parsed) return fail("解析 runtime auth profile 失败({}): {}", path.string(), parsed.error());
  return std::optional<bj::value>(std::move(*parsed));
}

}  // namespace

Result<bj::value> read_runtime_json(const fs::path& path, const bj::value& fallback) {
  NUVRA_TRY_LET(std::optional<bj::value> document, read_runtime_json_if_exists(path));
  if (!document) return fallback;
  return std::move(*document);
}

Status write_runtime_json(const fs::path& path, const bj::value& document) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return fail("创建 runtime auth profile 目录失败({}): {}", path.parent_path().string(),
                  ec.message());
    }
  }
  const std::string text = json::write(document, json::Style::kPretty);
  if (Status written = storage::write_secret_file_atomic(path, text); !written) {
    return fail("写入 runtime auth profile 失败({}): {}", path.string(), written.error());
  }
  return ok();
}

Result<bool> project_openai_codex_auth_profile(std::string_view profile_id,
                                               const CodexAuthProfile& profile) {
  const fs::path path = runtime_auth_profiles_path();
  NUVRA_TRY_LET(bj::value document, read_runtime_json(path, default_profile_store()));
  const bj::value before = document;
  bj::object& root = as_object_or_reset(document);
  root["version"] = 1;
  bj::object& profiles = child_object(root, "profiles");
  drop_managed_openai_profiles(profiles);
  bj::object entry;
  entry["type"] = "oauth";
  entry["provider"] = kCodexGatewayProvider;
  entry["access"] = profile.access_token;
  entry["refresh"] = profile.refresh_token;
  entry["expires"] = profile.expires_ms;
  entry["managedBy"] = kProviderAuthManagedBy;
  entry["nuvraProviderId"] = kOpenAiProviderId;
  if (profile.email && !is_blank(*profile.email)) entry["email"] = trim(*profile.email);
  if (profile.account_id && !is_blank(*profile.account_id)) {
    entry["accountId"] = trim(*profile.account_id);
  }
  profiles[profile_id] = std::move(entry);
  bj::object& order = child_object(root, "order");
  bj::array next = order_with_first(order.if_contains(kCodexGatewayProvider), profile_id);
  order[kCodexGatewayProvider] = std::move(next);
  child_object(root, "lastGood")[kCodexGatewayProvider] = profile_id;
  if (document == before) return false;
  NUVRA_TRY(write_runtime_json(path, document));
  return true;
}

Result<bool> prune_codex_models_file() {
  const fs::path path = runtime_models_path();
  // The projection never creates this file.
  NUVRA_TRY_LET(std::optional<bj::value> read, read_runtime_json_if_exists(path));
  if (!read) return false;
  bj::value document = std::move(*read);
  const bj::value before = document;
  std::vector<std::string_view> ids(kLegacyIds.begin(), kLegacyIds.end());
  for (const std::string& id : unsupported_media_ids()) ids.push_back(id);
  bj::value* list = member(member(member(&document, "providers"), kCodexGatewayProvider), "models");
  if (list != nullptr && list->is_array()) {
    bj::array& a = list->as_array();
    for (auto it = a.begin(); it != a.end();) it = id_in(*it, ids) ? a.erase(it) : it + 1;
  }
  if (document == before) return false;
  NUVRA_TRY(write_runtime_json(path, document));
  return true;
}

void ensure_runtime_config_shape(bj::value& document) {
  bj::object& root = as_object_or_reset(document);
  bj::object& models = child_object(root, "models");
  child_object(models, "providers");
  bj::object& agents = child_object(root, "agents");
  bj::object& defaults = child_object(agents, "defaults");
  child_object(defaults, "models");
  child_object(defaults, "model");
  bj::object& auth = child_object(root, "auth");
  child_object(auth, "profiles");
  child_object(auth, "order");
}

void drop_unsupported_codex_media_models(bj::value& document,
                                         std::optional<std::string_view> replacement) {
  const std::vector<std::string>& media = unsupported_media_ids();
  std::vector<std::string_view> ids(media.begin(), media.end());
  drop_models(document, ids, replacement);
}

void drop_legacy_codex_models(bj::value& document, std::optional<std::string_view> replacement) {
  drop_models(document, kLegacyIds, replacement);
}

void apply_codex_provider_config(bj::value& document, std::string_view profile_id,
                                 const std::optional<std::string>& email) {
  ensure_runtime_config_shape(document);
  bj::object& root = document.as_object();
  bj::object& providers = root["models"].as_object()["providers"].as_object();
  const bj::array& chat_entries = oauth_model_entries();
  bj::value* existing = providers.if_contains(kCodexGatewayProvider);
  if (existing == nullptr || is_runtime_codex_provider(*existing)) {
    bj::object entry;
    entry["baseUrl"] = kChatGptBackendBaseUrl;
    entry["api"] = kCodexApi;
    entry["auth"] = "oauth";
    entry["models"] = chat_entries;
    providers[kCodexGatewayProvider] = std::move(entry);
  } else if (existing->is_object() || existing->is_null()) {
    // The user's own entry is completed, never replaced.
    bj::object& entry = as_object_or_reset(*existing);
    if (!entry.contains("baseUrl")) entry["baseUrl"] = kChatGptBackendBaseUrl;
    if (!entry.contains("api")) entry["api"] = kCodexApi;
    if (!entry.contains("auth")) entry["auth"] = "oauth";
    if (!entry["models"].is_array()) entry["models"] = bj::array();
    bj::array& list = entry["models"].as_array();
    for (const bj::value& model : chat_entries) {
      const std::string_view id = model.as_object().at("id").as_string();
      const bool present = std::ranges::any_of(list, [&](const bj::value& e) {
        return e.is_object() && string_is(e.as_object().if_contains("id"), id);
      });
      if (!present) list.push_back(model);
    }
  }
  // A provider entry of another kind (a text, a number, a list) is the user's: left alone.
  drop_unsupported_codex_media_models(document, kCodexDefaultModelRef);
  drop_legacy_codex_models(document, kCodexDefaultModelRef);
  bj::object& defaults = root["agents"].as_object()["defaults"].as_object();
  if (bj::value* fallbacks = member(&defaults["model"], "fallbacks");
      fallbacks && fallbacks->is_array()) {
    for (bj::value& e : fallbacks->as_array()) {
      for (std::string_view id : kLegacyIds) {
        if (string_is(&e, ref_of(id))) {
          e = kCodexDefaultModelRef;
          break;
        }
      }
    }
  }
  bj::object& refs = child_object(defaults, "models");
  for (const CodexCatalogModel& m : oauth_models()) refs[ref_of(m.id)] = bj::object();
  bj::object& auth = root["auth"].as_object();
  bj::object profile{{"provider", kCodexGatewayProvider}, {"mode", "oauth"}};
  if (email && !is_blank(*email)) profile["email"] = trim(*email);
  child_object(auth, "profiles")[profile_id] = std::move(profile);
  bj::object& order = child_object(auth, "order");
  bj::array next = order_with_first(order.if_contains(kCodexGatewayProvider), profile_id);
  order[kCodexGatewayProvider] = std::move(next);
}

void remove_codex_provider_config(bj::value& document) {
  ensure_runtime_config_shape(document);
  bj::object& root = document.as_object();
  bj::object& providers = root["models"].as_object()["providers"].as_object();
  if (const bj::value* entry = providers.if_contains(kCodexGatewayProvider);
      entry && is_runtime_codex_provider(*entry)) {
    providers.erase(kCodexGatewayProvider);
  }
  bj::object& defaults = root["agents"].as_object()["defaults"].as_object();
  bj::object& refs = defaults["models"].as_object();
  std::vector<std::string> owned;
  for (const CodexCatalogModel& m : oauth_models()) {
    const std::string ref = ref_of(m.id);
    const bj::value* settings = refs.if_contains(ref);
    if (settings == nullptr || !settings->is_object()) continue;
    if (settings->as_object().empty() || is_provider_auth_managed(*settings)) owned.push_back(ref);
  }
  if (!owned.empty()) {
    for (const std::string& ref : owned) refs.erase(ref);
    bj::object& model = defaults["model"].as_object();
    if (const bj::value* primary = model.if_contains("primary");
        primary && primary->is_string() &&
        std::ranges::find(owned, std::string_view(primary->as_string())) != owned.end()) {
      model.erase("primary");
    }
    if (bj::value* fallbacks = model.if_contains("fallbacks"); fallbacks && fallbacks->is_array()) {
      bj::array& a = fallbacks->as_array();
      for (auto it = a.begin(); it != a.end();) {
        const bool drop =
            it->is_string() &&
            std::ranges::find(owned, std::string_view(it->as_string())) != owned.end();
        it = drop ? a.erase(it) : it + 1;
      }
    }
  }
  drop_unsupported_codex_media_models(document, std::nullopt);
  drop_legacy_codex_models(document, std::nullopt);
  if (bj::value* media = member(member(&document, "capabilities"), "media");
      media && media->is_object()) {
    if (const bj::value* image = media->as_object().if_contains("image");
        image && is_managed_openai_entry(*image)) {
      media->as_object().erase("image");
    }
  }
  bj::object& auth = root["auth"].as_object();
  bj::object& profiles = auth["profiles"].as_object();
  for (auto it = profiles.begin(); it != profiles.end();) {
    it = is_config_owned_profile(it->key(), it->value()) ? profiles.erase(it) : it + 1;
  }
  const std::vector<std::string> remaining = object_keys(&auth["profiles"]);
  prune_order(root["auth"], remaining);
}

Result<bool> project_codex_provider_config(std::string_view profile_id,
                                           const std::optional<std::string>& email) {
  NUVRA_TRY_LET(bj::value document, load_app_config(false));
  ensure_runtime_config_shape(document);
  // The edits reach only these members of the shaped document (the user's other providers,
  // profiles and defaults are never touched): every start and overview read syncs, and
  // comparing them tells what copying and comparing the whole document would.
  const auto edited = [&] {
    bj::object& root = document.as_object();
    bj::object& defaults = root["agents"].as_object()["defaults"].as_object();
    bj::object& auth = root["auth"].as_object();
    return std::array<const bj::value*, 5>{
        root["models"].as_object()["providers"].as_object().if_contains(kCodexGatewayProvider),
        defaults.if_contains("models"), defaults.if_contains("model"),
        auth["profiles"].as_object().if_contains(profile_id),
        auth["order"].as_object().if_contains(kCodexGatewayProvider)};
  };
  std::array<std::optional<bj::value>, 5> before;
  std::ranges::transform(edited(), before.begin(), [](const bj::value* v) {
    return v ? std::optional<bj::value>(*v) : std::nullopt;
  });
  apply_codex_provider_config(document, profile_id, email);
  const std::array<const bj::value*, 5> after = edited();
  bool changed = false;
  for (std::size_t i = 0; i < after.size(); ++i) {
    changed |= before[i].has_value() != (after[i] != nullptr) ||
               (after[i] != nullptr && *before[i] != *after[i]);
  }
  if (changed) NUVRA_TRY(save_app_config(document));
  return changed;
}

Result<bool> remove_openai_codex_runtime_projection() {
  bool any = false;
  const fs::path profiles_path = runtime_auth_profiles_path();
  std::error_code ec;
  if (fs::exists(profiles_path, ec)) {
    NUVRA_TRY_LET(bj::value document, read_runtime_json(profiles_path, default_profile_store()));
    const bj::value before = document;
    bj::object& root = as_object_or_reset(document);
    drop_managed_openai_profiles(child_object(root, "profiles"));
    const std::vector<std::string> remaining = object_keys(root.if_contains("profiles"));
    prune_order(document, remaining);
    if (bj::value* last = member(member(&document, "lastGood"), kCodexGatewayProvider);
        last && last->is_string() &&
        std::ranges::find(remaining, std::string_view(last->as_string())) == remaining.end()) {
      document.as_object()["lastGood"].as_object().erase(kCodexGatewayProvider);
    }
    if (!(document == before)) {
      NUVRA_TRY(write_runtime_json(profiles_path, document));
      any = true;
    }
  }
  NUVRA_TRY_LET(bj::value config, load_app_config(false));
  const bj::value config_before = shaped(config);
  remove_codex_provider_config(config);
  bool config_changed = false;
  NUVRA_TRY(save_if_changed(config_before, config, config_changed));
  NUVRA_TRY_LET(bool models, prune_codex_models_file());
  return any || config_changed || models;
}

}  // namespace nuvra::commands::config
