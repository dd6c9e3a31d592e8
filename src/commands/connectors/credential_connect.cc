// Credential connects over the registry, the vault and the provider policy.
#include "commands/connectors/credential_connect.h"

#include <boost/json/object.hpp>

#include "commands/config/provider_policy.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::connectors {
namespace {

namespace auth = domain::connectors::auth;
namespace bj = boost::json;

// Config keys that live through a reconnect of the same connector; an earlier value under another
// key goes unless the caller sends it again.
constexpr std::string_view kCarriedOver[] = {"tableScope", "notes", "sshHostKeyPinned"};

}  // namespace

// When two keys trim to the same name the later one in map order wins. With " apiKey" and "apiKey"
// both present, the space sorts first, so the value under the plain "apiKey" is kept.
std::map<std::string, std::string> normalize_connection_credentials(
    const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : values) {
    const std::string_view k = trim(key);
    const std::string_view v = trim(value);
    if (!k.empty() && !v.empty()) out.insert_or_assign(std::string(k), std::string(v));
  }
  return out;
}

// A connector without a policy entry passes with no check of its config or address. The caller
// supplies the stored address as `existing_base_url`, which is the one exemption from the endpoint
// rule.
Status check_provider_connection_policy(std::string_view connector_id,
                                        const std::optional<std::string>& base_url,
                                        const std::optional<std::string>& existing_base_url,
                                        const bj::value& connection_config) {
  // Comes before the lookup, so this id is refused whether or not it has a policy entry.
  if (connector_id == "ai-providers") {
    return fail(
        "provider_config_requires_dedicated_entry: Manage model credentials in AI Provider "
        "settings.");
  }
  const config::ProviderPolicyEntry* entry = config::provider_policy_entry(connector_id);
  if (entry == nullptr) return ok();
  NUVRA_TRY(config::check_provider_extra_fields(&connection_config));
  if (entry->kind == config::ProviderPolicyKind::kOauth ||
      entry->kind == config::ProviderPolicyKind::kManaged) {
    return fail("provider_managed_connection: Use the Nuvra account or official sign-in entry.");
  }
  // An absent or blank address passes. An unclassified one passes only when it equals the stored
  // address character for character; with no stored address the optionals differ, so it is
  // refused.
  if (base_url && !is_blank(*base_url) &&
      !config::classify_provider_endpoint_url(connector_id, *base_url) &&
      base_url != existing_base_url) {
    return fail(
        "provider_endpoint_not_supported: Use the official service endpoint. Existing "
        "connections must keep their original address.");
  }
  return ok();
}

Result<std::uint64_t> connect_connection_with_credentials(
    const auth::ConnectionAuthRegistryLocation& location, const CredentialConnect& input) {
  const std::map<std::string, std::string> credentials =
      normalize_connection_credentials(input.credential_values);
  // Also guarantees that `credentials.begin()` below points at a pair.
  if (credentials.empty()) return fail("Connection credentials cannot be empty.");
  // The API key when there is one, else the value whose key sorts first.
  auto api_key = credentials.find("apiKey");
  const std::string primary =
      api_key != credentials.end() ? api_key->second : credentials.begin()->second;
  std::map<std::string, std::string> config = input.connection_config;
  std::uint64_t generation = 0;
  {
    // The guard covers load, change and save as one step, so two connects taking this lock cannot
    // raise the same generation.
    NUVRA_TRY_LET(auth::ConnectionAuthRegistryGuard guard, auth::lock_connection_auth_registry());
    NUVRA_TRY_LET(auth::ConnectionAuthRegistry registry,
                  auth::load_connection_auth_registry(location));
    auto entry = registry.connections.find(input.instance_id);
    // Auth left by a different connector under this instance id does not count: it gives neither
    // an address exemption nor carried keys. The pointer looks into `registry`, so it is read
    // before the entry is changed below.
    const auth::ConnectionAuthSnapshot* previous =
        entry != registry.connections.end() && entry->second.connector_id == input.connector_id &&
                entry->second.auth
            ? &*entry->second.auth
            : nullptr;
    const std::optional<std::string> existing_base = previous ? previous->base_url : std::nullopt;
    // Built before the old keys are carried over, so the policy judges just the config the caller
    // sent.
    bj::object config_object;
    for (const auto& [key, value] : config) config_object[key] = value;
    NUVRA_TRY(check_provider_connection_policy(input.connector_id, input.base_url, existing_base,
                                               bj::value(std::move(config_object))));
    if (previous) {
      for (std::string_view key : kCarriedOver) {
        auto old = previous->connection_config.find(std::string(key));
        // The caller's value wins: an old "notes" is copied only when the new config has no
        // "notes" key, and a new empty string still counts as present.
        if (old != previous->connection_config.end() && !config.contains(std::string(key))) {
          config.emplace(old->first, old->second);
        }
      }
    }
    auth::ConnectionAuthState& state = auth::ensure_connection_auth_state(
        registry.connections, input.instance_id, input.connector_id, "api-key");
    state.generation += 1;
    state.connector_id = input.connector_id;
    state.auth_kind = "api-key";
    state.lifecycle_state = auth::ConnectionLifecycleState::kExchanging;
    state.updated_at = now_rfc3339();
    generation = state.generation;
    // The generation and the exchanging state must be on file before the commit below, which names
    // that generation.
    NUVRA_TRY(auth::save_connection_auth_registry(location.path, registry));
  }
  // Not under the registry lock: the raised generation ties the commit to this call.
  auth::ConnectionSecretValue secret;
  secret.access_token = primary;
  secret.credential_values = credentials;
  NUVRA_TRY_LET(auth::ConnectionSecretRef ref,
                auth::store_connection_secret(input.instance_id, generation, secret));
  auth::ConnectResult result;
  result.scopes = input.scopes;
  result.account_label = input.label;
  result.token_type = input.token_type && !is_blank(*input.token_type)
                          ? std::string(trim(*input.token_type))
                          : std::string("api-key");
  result.base_url = input.base_url;
  result.secret_ref = ref;
  result.connection_config = std::move(config);
  // Passes the same generation the secret was stored under, so registry and vault refer to one
  // connect.
  auto committed = auth::commit_connection_connect_result(
      location, input.instance_id, input.connector_id, "api-key", generation, result);
  // The secret was stored for this commit alone, so it is removed again. A failed removal is
  // ignored to let the caller see the commit's own error.
  if (!committed) {
    (void)auth::delete_connection_secret(ref);
    return std::unexpected(committed.error());
  }
  return generation;
}

}  // namespace nuvra::commands::connectors
