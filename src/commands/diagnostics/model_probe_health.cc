// Model probe health.
#include "commands/diagnostics/model_probe_health.h"

#include <algorithm>

#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/diagnostics/ai_connection_tests.h"
#include "commands/diagnostics/probe_credentials.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime/nuvra_runtime/model_route_health.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::diagnostics {
namespace {

namespace bj = boost::json;
namespace rt = runtime::nuvra_runtime;

constexpr std::string_view kLogTarget = "nuvra::commands::diagnostics::model_probe_health";

// A model without this capability gets no health mark, because the probe exercises text
// generation.
bool has_chat_capability(const rt::ModelRouteCandidate& route) {
  return std::find(route.capabilities.begin(), route.capabilities.end(), "chat.generate") !=
         route.capabilities.end();
}

// Gives "provider/model", such as "openai/gpt-x", the form both lookups below take.
std::string model_ref(std::string_view provider_id, std::string_view model_id) {
  return std::string(provider_id) + "/" + std::string(model_id);
}

// The fingerprint the configuration on disk yields for the route now, with the credential it
// would present now; nothing when the route or its credential is gone.
Result<std::optional<std::pair<std::pair<std::string, std::string>, std::string>>>
current_route_fingerprint(std::string_view provider_id, std::string_view model_id) {
  using Found = std::optional<std::pair<std::pair<std::string, std::string>, std::string>>;
  // A load error goes back to record_probe_route_health, which logs it; a vanished route is an
  // empty value and passes silently.
  NUVRA_TRY_LET(bj::value config, config::load_app_config(true));
  std::optional<rt::ModelRouteCandidate> route =
      rt::resolve_model_route_candidate(config, model_ref(provider_id, model_id), nullptr);
  if (!route) return Found();
  // A missing provider entry falls back to an empty one, so the key stays unset and the stored
  // sign-in can still supply a credential.
  const ProviderModelConfig provider =
      resolve_model_provider(config, model_ref(provider_id, model_id))
          .value_or(ProviderModelConfig{});
  std::optional<std::string> key;
  if (const bj::object* entry = provider.provider.if_object()) {
    if (const bj::value* k = entry->if_contains("apiKey"); k && k->is_string()) {
      key = std::string(k->get_string());
    }
  }
  // The API type matters to the credential, since it can select the Codex sign-in.
  const std::string api =
      configured_model_api(config, provider_id, model_id).value_or("openai-completions");
  NUVRA_TRY_LET(std::optional<ProbeCredential> credential,
                resolve_probe_credential(provider_id, key, api));
  // Mirrors the blank check in prepare_probe_route, so both sides refuse the same credentials.
  if (!credential || is_blank(credential->token)) return Found();
  // The inner pair identifies the connection and resource. The token is trimmed as in
  // prepare_probe_route; otherwise " k " and "k" would yield different fingerprints for one key.
  return Found(std::in_place, std::pair(route->connection_id, route->resource_id),
               rt::model_route_fingerprint(*route, trim(credential->token)));
}

}  // namespace

std::optional<PreparedProbeRoute> prepare_probe_route(
    const bj::value& config, std::string_view provider_id, std::string_view model_id,
    std::string_view base_url, std::string_view api_type,
    const std::optional<std::string>& credential) {
  // The tested values go into a copy, so the caller's configuration stays as it was.
  bj::value copy = config;
  bj::object* root = copy.if_object();
  bj::value* models = root ? root->if_contains("models") : nullptr;
  bj::value* providers =
      models && models->is_object() ? models->get_object().if_contains("providers") : nullptr;
  bj::value* provider = providers && providers->is_object()
                            ? providers->get_object().if_contains(provider_id)
                            : nullptr;
  if (provider == nullptr || !provider->is_object()) return std::nullopt;
  // The form may hold values not yet saved. Fingerprinting them means an unsaved URL will not
  // match what is later read from disk.
  provider->get_object()["baseUrl"] = base_url;
  bj::value* list = provider->get_object().if_contains("models");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  bj::object* model = nullptr;
  // The first entry with the id wins; entries that are not objects or have no string id are passed
  // over.
  for (bj::value& item : list->get_array()) {
    bj::object* o = item.if_object();
    const bj::value* id = o ? o->if_contains("id") : nullptr;
    if (id && id->is_string() && id->get_string() == model_id) {
      model = o;
      break;
    }
  }
  // A model that is not configured has no route to mark, so the probe result stands alone.
  if (model == nullptr) return std::nullopt;
  (*model)["api"] = api_type;
  std::optional<rt::ModelRouteCandidate> route =
      rt::resolve_model_route_candidate(copy, model_ref(provider_id, model_id), nullptr);
  // Each of these stops the health mark, not the probe.
  if (!route || !has_chat_capability(*route) || !credential || is_blank(*credential)) {
    return std::nullopt;
  }
  // Must come before the route is moved into the result below.
  std::string fingerprint = rt::model_route_fingerprint(*route, trim(*credential));
  return PreparedProbeRoute{std::move(*route), std::move(fingerprint)};
}

// Takes the route prepared before the probe and reads the configuration again, so an edit made
// meanwhile shows up as a different fingerprint.
void record_probe_route_health(std::optional<PreparedProbeRoute> prepared,
                               const AiConnectionTestResult& result) {
  // A failed probe writes nothing here; it does not mark the route unhealthy.
  if (!prepared || !result.success) return;
  const rt::ModelRouteCandidate& route = prepared->route;
  auto current = current_route_fingerprint(route.provider_id, route.model_id);
  if (!current) {
    NUVRA_LOG_WARN(kLogTarget,
                   "[AI测试] Could not verify current model route for successful probe");
    return;
  }
  // Guards against pairing a result with the route of another model.
  if (result.provider != route.provider_id || result.model != route.model_id) return;
  // A route changed while the probe ran is not the route that was tested.
  if (!*current ||
      !string_pair_equals((*current)->first, {route.connection_id, route.resource_id}) ||
      (*current)->second != prepared->fingerprint) {
    return;
  }
  // Stored with the prepared fingerprint, which the check above has just shown to equal the
  // current one.
  if (auto written = rt::record_route_health_success(
          route.connection_id, route.resource_id, rt::kAiProvidersConnector, prepared->fingerprint);
      !written) {
    NUVRA_LOG_WARN(kLogTarget, "[AI测试] Successful probe could not update model route health");
  }
}

bool string_pair_equals(const std::pair<std::string, std::string>& a,
                        const std::pair<std::string, std::string>& b) {
  return a.first == b.first && a.second == b.second;
}

}  // namespace nuvra::commands::diagnostics
