#include "domain/command_runs/vm_git_credential.h"

#include <algorithm>
#include <vector>

#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/connectors/store/route_resolution.h"
#include "utils/text.h"

namespace nuvra::domain::command_runs {

namespace auth = connectors::auth;
namespace store = connectors::store;

namespace {

constexpr std::string_view kUnavailable = "sandbox_git_credential_unavailable";
constexpr std::string_view kAppGithub = "app:github";

// Past the exchange: a connection that exists, whether or not its token still works.
bool past_exchange(auth::ConnectionLifecycleState state) {
  using S = auth::ConnectionLifecycleState;
  return state == S::kConnected || state == S::kRefreshing || state == S::kTokenExpired ||
         state == S::kError;
}

}  // namespace

Result<VmGitCredential> resolve_vm_git_credential(const std::optional<std::string>& project_id,
                                                  bool allow_push) {
  const auto unavailable = [] { return fail(std::string(kUnavailable)); };
  const auto location = auth::resolve_connection_auth_registry_path();
  auto registry = auth::load_connection_auth_registry(location);
  if (!registry) return unavailable();
  std::vector<const auth::ConnectionAuthState*> candidates;
  for (const auto& [id, state] : registry->connections)
    if (state.connector_id == "github" && past_exchange(state.lifecycle_state))
      candidates.push_back(&state);
  if (candidates.empty()) return VmGitCredential{};
  std::sort(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) {
    const bool a_app = a->instance_id == kAppGithub;
    const bool b_app = b->instance_id == kAppGithub;
    if (a_app != b_app) return a_app;
    return a->instance_id < b->instance_id;
  });
  const auth::ConnectionAuthState& chosen = *candidates.front();
  if (chosen.lifecycle_state != auth::ConnectionLifecycleState::kConnected) return unavailable();
  const std::string instance = chosen.instance_id;

  store::ResolveConnectionRouteInput route;
  route.capability_id = "repo.read";
  route.project_id = project_id;
  route.target_instance_id = instance;
  if (!store::resolve_connection_route(route)) {
    store::ConnectionGrantListQuery query;
    query.instance_id = instance;
    query.status = "disabled";
    auto disabled = store::list_connection_grants(query);
    // The user switched the read grant off: no run goes ahead as if it had never existed.
    if (disabled && std::any_of(disabled->begin(), disabled->end(), [](const auto& grant) {
          return grant.capability_id == "repo.read";
        }))
      return unavailable();
    return VmGitCredential{VmGitCredential::Kind::kNoReadGrant, {}, false};
  }

  auto loaded = auth::load_connection_auth_state(location, instance);
  if (!loaded || !*loaded) return unavailable();
  const auth::LoadedConnectionAuth& auth_state = **loaded;
  if (auth_state.state.lifecycle_state != auth::ConnectionLifecycleState::kConnected ||
      auth_state.state.connector_id != "github" || !auth_state.secret)
    return unavailable();
  const auto& secret = *auth_state.secret;
  std::string_view token;
  if (const auto key = secret.credential_values.find("apiKey");
      key != secret.credential_values.end())
    token = key->second;
  else if (secret.access_token)
    token = *secret.access_token;
  token = trim(token);
  if (token.empty()) return unavailable();
  return VmGitCredential{VmGitCredential::Kind::kToken, std::string(token), allow_push};
}

}  // namespace nuvra::domain::command_runs
