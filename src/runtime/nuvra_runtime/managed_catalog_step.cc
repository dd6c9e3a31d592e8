// The managed catalog step and the admission planned from the gateway's model list.
#include "runtime/nuvra_runtime/managed_catalog_step.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/override.h"
#include "runtime/nuvra_runtime/error_taxonomy.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "runtime/nuvra_runtime/managed_credentials.h"
#include "runtime/nuvra_runtime/model_http.h"
#include "runtime/nuvra_runtime/output_lines.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {

namespace bj = boost::json;

// Answers the catalog step for a model route and, separately, turns the configuration's gateway
// model list into a route plan. A step request passes a cancellation and owner check, runs as the
// owning cloud account, and reaches whichever catalog is installed; an admission or a refusal text
// comes back the same way. The base catalog refuses, so it serves as the default while no override
// is present. The planning half consults neither account nor catalog: it edits a copy of the
// configuration and hands it to the route resolver.
Result<OrderedFallbackRoutes> ManagedModelCatalog::provider_entry(const TextModelRoute&) const {
  return fail(std::string(kManagedCredentialUnavailable));
}

Result<OrderedFallbackRoutes> managed_catalog_provider_entry(const TextModelRoute& route) {
  static const ManagedModelCatalog kNoAccount;
  return platform::current_or<const ManagedModelCatalog>(kNoAccount).provider_entry(route);
}

OrderedFallbackRoutes managed_gateway_admission(const bj::value& config) {
  std::vector<std::string> refs;
  std::set<std::string> seen;
  if (const bj::value* models = json_at(config, "/models/providers/velkora/models");
      models != nullptr && models->is_array()) {
    for (const bj::value& model : models->as_array()) {
      const bj::value* id = model.is_object() ? model.as_object().if_contains("id") : nullptr;
      if (id == nullptr || !id->is_string() || is_blank(id->as_string())) continue;
      std::string ref = std::string(kManagedProvider) + "/" + std::string(trim(id->as_string()));
      // The set drops repeats while the vector keeps first-seen order: ids "m2", " m2 " and "m1"
      // give velkora/m2, then velkora/m1.
      if (seen.insert(ref).second) refs.push_back(std::move(ref));
    }
  }
  if (refs.empty() || !config.is_object()) return {};
  // The plan of a copy whose model list is the gateway's, so each route is built exactly as
  // the configuration's own routes are.
  bj::value listed = config;
  bj::object& root = listed.as_object();
  // Indexing inserts a null when the key is missing, and as_object throws on any other kind, so a
  // missing or wrongly typed value is replaced by an empty object first.
  if (!root["agents"].is_object()) root["agents"] = bj::object();
  bj::object& agents = root["agents"].as_object();
  if (!agents["defaults"].is_object()) agents["defaults"] = bj::object();
  bj::array fallbacks;
  // Starts at 1 because the first ref becomes the primary; the emptiness check above keeps front()
  // valid.
  for (std::size_t i = 1; i < refs.size(); ++i) fallbacks.emplace_back(refs[i]);
  agents["defaults"].as_object()["model"] =
      bj::object{{"primary", refs.front()}, {"fallbacks", std::move(fallbacks)}};
  return resolve_model_route_fallback(listed, true);
}

std::string_view route_owner(const TextModelRoute& route) {
  if (!route.managed_credential) return {};
  return route.managed_credential->owner_login_generation;
}

Result<OrderedFallbackRoutes> run_managed_step_as_cloud_owner(std::string_view owner_id,
                                                              const TextModelRoute& route) {
  // The callback can return only a Status, so the catalog's answer leaves through this capture.
  // The callback reports success even when the catalog failed, and a refusal returns early, so the
  // optional is read only after the step has filled it.
  std::optional<Result<OrderedFallbackRoutes>> answer;
  NUVRA_TRY(run_as_cloud_owner(owner_id, route.cancellation, [&]() -> Status {
    answer.emplace(managed_catalog_provider_entry(route));
    return {};
  }));
  return std::move(*answer);
}

Result<OrderedFallbackRoutes> run_managed_step_with_credentials(const TextModelRoute& route) {
  if (is_cancelled(route.cancellation)) return fail(std::string(kModelRequestCancelled));
  if (!is_velkora_provider(route)) return managed_catalog_provider_entry(route);
  const std::string_view owner = route_owner(route);
  if (owner.empty()) return fail(std::string(kManagedCredentialUnavailable));
  Result<OrderedFallbackRoutes> answer = run_managed_step_as_cloud_owner(owner, route);
  // A catalog error such as "cloud_model_catalog_http_500" is replaced here, while a cancellation
  // raised inside the step still reaches the caller unchanged.
  if (!answer && answer.error().text() != kModelRequestCancelled) {
    return fail(std::string(kManagedCredentialUnavailable));
  }
  return answer;
}

}  // namespace nuvra::runtime::nuvra_runtime
