// The ordered fallback over the configuration document's primary and fallback models.
#include "runtime/nuvra_runtime/model_route_fallback.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

const bj::value* at_path(const bj::value& v, std::initializer_list<std::string_view> keys) {
  const bj::value* cur = &v;
  for (std::string_view key : keys) {
    if (!cur->is_object()) return nullptr;
    cur = cur->as_object().if_contains(key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// The primary, then the fallbacks; later copies of a reference are dropped.
std::vector<std::string> model_refs(const bj::value& config, std::optional<std::string>& first) {
  std::vector<std::string> refs;
  auto add = [&](std::string_view text) {
    const std::string ref(trim(text));
    if (ref.empty()) return;
    if (!first) first = ref;
    if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(ref);
  };
  if (const bj::value* p = at_path(config, {"agents", "defaults", "model", "primary"});
      p && p->is_string()) {
    add(p->as_string());
  }
  if (const bj::value* f = at_path(config, {"agents", "defaults", "model", "fallbacks"});
      f && f->is_array()) {
    for (const bj::value& v : f->as_array()) {
      if (v.is_string()) add(v.as_string());
    }
  }
  return refs;
}

bool is_local_base(std::string_view provider_id, std::string_view base_url) {
  if (ascii_lowercase(provider_id) == "ollama") return true;
  const std::string lower = ascii_lowercase(trim(base_url));
  for (std::string_view prefix :
       {"http://127.0.0.1", "http://localhost", "https://127.0.0.1", "https://localhost"}) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

// The access token of the signed-in OpenAI account, for the ChatGPT account route.
std::optional<std::string> openai_signin_secret(const ProviderAuthSnapshotMap* registry) {
  if (registry == nullptr) return std::nullopt;
  auto entry = registry->find("openai");
  if (entry == registry->end() ||
      entry->second.lifecycle_state != ProviderLifecycleState::kConnected || !entry->second.auth ||
      !entry->second.auth->secret_ref) {
    return std::nullopt;
  }
  auto secret = resolve_provider_secret(*entry->second.auth->secret_ref);
  if (!secret || !*secret || !(*secret)->access_token || is_blank(*(*secret)->access_token)) {
    return std::nullopt;
  }
  return std::string(trim(*(*secret)->access_token));
}

void add_env(std::map<std::string, std::string>& env, std::string_view suffix, std::string value) {
  env.insert_or_assign("NUVRA_RUNTIME_TEXT_MODEL_" + std::string(suffix), std::move(value));
}

std::optional<RouteHealthRecord> stored_health(const ModelRouteCandidate& c,
                                               std::string_view fingerprint) {
  auto connection = storage::open_app_database();
  if (!connection) return std::nullopt;
  auto row =
      read_route_health_for_fingerprint(*connection, c.connection_id, c.resource_id, fingerprint);
  return row ? *row : std::nullopt;
}

// The configured key, else the vault's key, else the ChatGPT sign-in for the Codex route, else
// the local marker for a local endpoint; nothing when there is none, an error when the vault
// cannot be read.
Result<std::optional<std::string>> route_credential(const ModelRouteCandidate& c,
                                                    const bj::object& entry,
                                                    std::string_view base_url,
                                                    const ProviderAuthSnapshotMap* registry) {
  NUVRA_TRY_LET(auto stored, read_provider_auth_status(c.provider_id));
  std::optional<std::string> credential;
  if (const bj::value* key = entry.if_contains("apiKey");
      key && key->is_string() && !is_blank(key->as_string())) {
    credential = std::string(trim(key->as_string()));
  } else if (stored) {
    credential = std::move(*stored);
  } else if (c.provider_id == "openai-codex") {
    credential = openai_signin_secret(registry);
  }
  if (!credential && is_local_base(c.provider_id, base_url)) {
    credential = std::string(kLocalProviderCredential);
  }
  return credential;
}

std::optional<ProviderAuthSnapshotMap> provider_auth_snapshot() {
  auto read = read_provider_auth_registry_locked(provider_auth_registry_path());
  if (!read) return std::nullopt;
  return std::move(read->providers);
}

}  // namespace

std::optional<bj::value> jwt_payload_claims(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  std::string part(token.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
  for (char& ch : part) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  while (part.size() % 4 != 0) part.push_back('=');
  auto decoded = base64_decode(part);
  if (!decoded) return std::nullopt;
  auto claims = json::parse(*decoded);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

std::optional<std::string> chatgpt_account_id_from_token(std::string_view token) {
  auto claims = jwt_payload_claims(token);
  if (!claims) return std::nullopt;
  const bj::value* id = at_path(*claims, {kOpenAiAuthClaim, "chatgpt_account_id"});
  if (id == nullptr || !id->is_string() || is_blank(id->as_string())) return std::nullopt;
  return std::string(trim(id->as_string()));
}

std::string ensure_v1_base_url(std::string_view base_url) {
  std::string base(trim(base_url));
  while (base.ends_with('/')) base.pop_back();
  if (!base.ends_with("/v1")) base += "/v1";
  return base;
}

std::string model_route_fingerprint(const ModelRouteCandidate& c, std::string_view credential) {
  std::string input;
  for (std::string_view part : {std::string_view(c.connection_id), std::string_view(c.resource_id),
                                std::string_view(c.provider_id), std::string_view(c.model_id),
                                std::string_view(c.transport), std::string_view(c.protocol),
                                std::string_view(c.endpoint), credential}) {
    input.append(part);
    input.push_back('\0');
  }
  return sha256_hex_of_bytes(input);
}

std::optional<std::string> route_health_reason_code(const std::optional<RouteHealthRecord>& record,
                                                    Timestamp now) {
  if (!record || !record->cooldown_until) return std::nullopt;
  const bool cooling = record->state == RouteHealthState::kCoolingDown;
  const bool parked = record->state == RouteHealthState::kRequiresAction;
  if (!cooling && !parked) return std::nullopt;
  auto until = parse_rfc3339(*record->cooldown_until);
  if (!until || *until <= now) return std::nullopt;
  return std::string(cooling ? "cooldown_active" : "requires_action");
}

Result<std::optional<std::string>> read_provider_auth_status(std::string_view provider_id) {
  auto registry = read_provider_auth_registry_locked(provider_auth_registry_path());
  if (!registry) return fail("读取 Provider Auth 状态失败: {}", registry.error());
  auto entry = registry->providers.find(std::string(provider_id));
  if (entry == registry->providers.end()) return std::optional<std::string>();
  const ProviderCapabilityState& state = entry->second;
  if (state.lifecycle_state != ProviderLifecycleState::kConnected ||
      state.auth_mode != ProviderAuthMode::kApiKey || !state.auth || !state.auth->secret_ref) {
    return std::optional<std::string>();
  }
  // The reference must name this provider and generation before anything is opened with it.
  const ProviderSecretRef& ref = *state.auth->secret_ref;
  if (auto parts = parse_provider_secret_ref_id(ref.id)) {
    if (parts->provider_id != state.provider_id || parts->generation != state.generation) {
      return fail("Provider Auth secret 绑定不匹配，已阻止使用凭证");
    }
  } else if (earlier_provider_secret_owner(ref.id) != state.provider_id) {
    return fail("Provider Auth secret 引用无效，已阻止使用凭证");
  }
  auto secret = resolve_provider_secret(ref);
  if (!secret) return fail("解析 Provider Auth 凭证失败: {}", secret.error());
  // A sign-in without a stored key yields no key; the caller tries its next source.
  if (!*secret || !(*secret)->api_key || is_blank(*(*secret)->api_key)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::string(trim(*(*secret)->api_key)));
}

OrderedFallbackRoutes resolve_model_route_fallback(const bj::value& config, bool consult_health) {
  OrderedFallbackRoutes plan;
  const std::vector<std::string> refs = model_refs(config, plan.primary_model_ref);
  for (std::uint64_t position = 0; position < refs.size(); ++position) {
    const std::string& ref = refs[position];
    auto unavailable = [&](std::string reason, const ModelRouteCandidate* c) {
      UnavailableModelRoute entry{ref, std::move(reason), {}, {}, {}, {}, position};
      if (c != nullptr) {
        entry.connection_id = c->connection_id;
        entry.resource_id = c->resource_id;
        entry.provider_id = c->provider_id;
        entry.model_id = c->model_id;
      }
      plan.unavailable.push_back(std::move(entry));
    };
    const std::optional<ProviderAuthSnapshotMap> snapshot = provider_auth_snapshot();
    const ProviderAuthSnapshotMap* registry = snapshot ? &*snapshot : nullptr;
    std::optional<ModelRouteCandidate> candidate =
        resolve_model_route_candidate(config, ref, registry);
    if (!candidate) {
      unavailable("route_unavailable", nullptr);
      continue;
    }
    const ModelRouteCandidate& c = *candidate;
    if (auto reason = route_candidate_readiness(c)) {
      unavailable(std::move(*reason), &c);
      continue;
    }
    const bj::object* model = find_provider_model_entry(config, c.provider_id, c.model_id);
    std::optional<std::string> reasoning;
    if (deepseek_official_admitted_model(c.provider_id, c.model_id)) {
      reasoning = "true";
    } else if (const bj::value* r = model->if_contains("reasoning"); r && r->is_bool()) {
      reasoning = r->as_bool() ? "true" : "false";
    }
    std::optional<std::uint64_t> context_window;
    if (const bj::value* w = model->if_contains("contextWindow")) {
      if (w->is_uint64() && w->as_uint64() > 0) context_window = w->as_uint64();
      if (w->is_int64() && w->as_int64() > 0) context_window = w->as_int64();
    }
    const bj::value* provider = at_path(config, {"models", "providers", c.provider_id});
    if (provider == nullptr || !provider->is_object()) {
      unavailable("connection_missing", &c);
      continue;
    }
    const bj::object& entry = provider->as_object();
    const bj::value* base = entry.if_contains("baseUrl");
    if (base == nullptr || !base->is_string() || is_blank(base->as_string())) {
      unavailable("endpoint_missing", &c);
      continue;
    }
    const std::string base_url(trim(base->as_string()));
    auto stored = route_credential(c, entry, base_url, registry);
    if (!stored) {
      unavailable("credential_vault_unavailable", &c);
      continue;
    }
    const std::optional<std::string>& credential = *stored;
    if (!credential) {
      unavailable("credential_missing", &c);
      continue;
    }
    const std::string fingerprint = model_route_fingerprint(c, *credential);
    if (consult_health) {
      const std::optional<RouteHealthRecord> health = stored_health(c, fingerprint);
      if (auto reason = route_health_reason_code(health, now())) {
        unavailable(std::move(*reason), &c);
        // A reason means the stored end of the cool-down parses.
        if (auto until = parse_rfc3339(*health->cooldown_until))
          plan.unavailable.back().until = *until;
        continue;
      }
    }
    std::map<std::string, std::string> env;
    add_env(env, "CONNECTION_ID", c.connection_id);
    add_env(env, "RESOURCE_ID", c.resource_id);
    add_env(env, "PROVIDER_ID", c.provider_id);
    add_env(env, "PROTOCOL", c.protocol);
    add_env(env, "API_KEY", *credential);
    if (c.provider_id == "openai-codex") {
      std::string trimmed = base_url;
      while (trimmed.ends_with('/')) trimmed.pop_back();
      add_env(env, "BASE_URL", trimmed);
    } else {
      add_env(env, "BASE_URL", ensure_v1_base_url(base_url));
    }
    add_env(env, "MODEL", c.model_id);
    add_env(env, "REQUESTED_MODEL", c.model_id);
    add_env(env, "ROUTE_FINGERPRINT", fingerprint);
    if (reasoning) add_env(env, "SUPPORTS_REASONING", *reasoning);
    if (context_window) add_env(env, "CONTEXT_WINDOW", std::to_string(*context_window));
    if (c.provider_id == "openai-codex") {
      if (auto account = chatgpt_account_id_from_token(*credential)) {
        add_env(env, "ACCOUNT_ID", *account);
      }
    }
    add_env(env, "ROUTE_ORDER", std::to_string(position));
    plan.routes.push_back(OrderedModelRoute{ref, c, fingerprint, std::move(env), position});
  }
  return plan;
}

bool model_route_health_allows(const bj::value& config, std::string_view provider_id,
                               std::string_view model_id, const bj::object& provider) {
  const std::optional<ProviderAuthSnapshotMap> snapshot = provider_auth_snapshot();
  const ProviderAuthSnapshotMap* registry = snapshot ? &*snapshot : nullptr;
  const std::string ref = std::string(provider_id) + "/" + std::string(model_id);
  const std::optional<ModelRouteCandidate> candidate =
      resolve_model_route_candidate(config, ref, registry);
  if (!candidate) return true;
  const bj::value* base = provider.if_contains("baseUrl");
  const std::string base_url =
      base != nullptr && base->is_string() ? std::string(trim(base->as_string())) : std::string();
  auto credential = route_credential(*candidate, provider, base_url, registry);
  if (!credential || !*credential) return true;
  const std::string fingerprint = model_route_fingerprint(*candidate, **credential);
  return !route_health_reason_code(stored_health(*candidate, fingerprint), now()).has_value();
}

}  // namespace nuvra::runtime::nuvra_runtime
