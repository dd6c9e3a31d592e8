// Runtime model environment and provider projection repair.
#include "commands/config/runtime_model_env.h"

#include <unistd.h>

#include <limits>

#include <boost/json/value.hpp>

#include "commands/config/model_routing.h"
#include "commands/config/openai_signin_model.h"
#include "commands/config/provider_presets.h"
#include "platform/environment.h"
#include "runtime/nuvra_runtime/managed_step_scope.h"
#include "runtime/nuvra_runtime/model_route_health.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "storage/app_database.h"
#include "utils/logging.h"
#include "utils/text.h"

// Declared at global scope because the same declaration inside the namespace would name a
// different variable from the one the C library provides.
extern char** environ;

namespace nuvra::commands::config {

namespace rt = runtime::nuvra_runtime;

namespace {

constexpr std::string_view kOpenAiSigninModelRef = "openai-codex/gpt-5.6";

// Compares the whole reference, provider and model together, so another model of the same provider
// does not count. A match as primary or as any fallback is enough.
bool routes_through_openai_signin(const boost::json::value& document) {
  if (read_primary_model(document) == kOpenAiSigninModelRef) return true;
  for (const std::string& ref : read_fallback_models(document)) {
    if (ref == kOpenAiSigninModelRef) return true;
  }
  return false;
}

// A registry that cannot be read counts as not connected. The caller then skips the refresh and
// keeps the plan it has, so a registry error does not become a planning error.
bool openai_connected() {
  auto registry = rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path());
  if (!registry) return false;
  auto entry = registry->providers.find("openai");
  return entry != registry->providers.end() &&
         entry->second.lifecycle_state == rt::ProviderLifecycleState::kConnected;
}

}  // namespace

// Returns a copy keyed by full variable name. Blank values and values that are not valid UTF-8 are
// skipped as if unset, so callers can take the presence of a key to mean a usable value.
std::map<std::string, std::string> runtime_text_model_environment() {
  std::map<std::string, std::string> out;
  // The supervisor's spawn thread reads this while other threads may change the environment.
  auto lock = platform::lock_environment();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with(kRuntimeTextModelPrefix)) continue;
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first equals sign, so a value may contain more of them: "NAME=a=b" gives
    // "a=b".
    std::string_view value = text.substr(eq + 1);
    if (!is_valid_utf8(value) || is_blank(value)) continue;
    // The views point into the environment's own storage, so name and value are copied while the
    // lock is still held.
    out.emplace(std::string(text.substr(0, eq)), std::string(value));
  }
  return out;
}

std::optional<std::uint32_t> builtin_model_context_window(std::string_view model_id) {
  for (const ProviderPreset& preset : builtin_model_catalog()) {
    for (const PresetModel& model : preset.suggested_models) {
      // A match without a window does not end the search, since a later preset may list the same
      // id with one.
      if (model.id == model_id && model.context_window) return model.context_window;
    }
  }
  return std::nullopt;
}

std::optional<std::map<std::string, std::string>> runtime_model_env() {
  std::map<std::string, std::string> env = runtime_text_model_environment();
  const std::string key = std::string(kRuntimeTextModelPrefix) + "API_KEY";
  const std::string model = std::string(kRuntimeTextModelPrefix) + "MODEL";
  const std::string window = std::string(kRuntimeTextModelPrefix) + "CONTEXT_WINDOW";
  // Without both a key and a model the override is incomplete, and nullopt sends worker_model_plan
  // to the saved providers.
  if (!env.contains(key) || !env.contains(model)) return std::nullopt;
  // A window set in the environment wins over the catalogue. If neither has one, the variable
  // stays absent and the override is still valid.
  if (!env.contains(window)) {
    if (auto known = builtin_model_context_window(env.at(model))) {
      env.emplace(window, std::to_string(*known));
    }
  }
  return env;
}

// Resolves the document as it stands, without the default model refresh that
// repair_provider_projection may do.
Result<ModelRoutePlan> current_model_route_plan() {
  NUVRA_TRY_LET(boost::json::value document, load_config_for_routing());
  return rt::resolve_model_route_fallback(document, true);
}

Result<ModelRoutePlan> repair_provider_projection() {
  NUVRA_TRY_LET(boost::json::value document, load_config_for_routing());
  ModelRoutePlan plan = rt::resolve_model_route_fallback(document, true);
  // The refresh matters only when there are routes, one of the configured models is the sign-in
  // model and that provider is connected. The registry is read last, after the checks that need
  // just the document.
  if (plan.routes.empty() || !routes_through_openai_signin(document) || !openai_connected()) {
    return plan;
  }
  Result<DefaultModelResolution> refreshed = resolve_default_model();
  // A failed refresh is logged and the first plan is returned, so planning still works with what
  // was already configured.
  if (!refreshed) {
    NUVRA_LOG_WARN(kAiConfigLogTarget,
                   "[Nuvra Runtime] provider projection repair failed before loading model env: {}",
                   refreshed.error());
    return plan;
  }
  if (!refreshed->default_model) return plan;
  // The document is loaded again after the refresh, so the second plan reflects the configuration
  // as it is now and not the copy read at the start.
  NUVRA_TRY_ASSIGN(document, load_config_for_routing());
  return rt::resolve_model_route_fallback(document, true);
}

// Returns stored health for the routes the configuration currently yields. It first maps each
// route's connection and resource ids to its fingerprint, then filters the database rows against
// that map. If the configuration cannot be loaded, the map stays empty and so does the result.
Result<std::vector<rt::RouteHealthRecord>> list_route_health_or_default(
    const std::optional<rt::RouteHealthListFilter>& query) {
  std::map<std::pair<std::string, std::string>, std::string> current;
  if (Result<boost::json::value> document = load_config_for_routing()) {
    for (const rt::OrderedModelRoute& route :
         rt::resolve_model_route_fallback(*document, false).routes) {
      current.emplace(std::pair(route.candidate.connection_id, route.candidate.resource_id),
                      route.fingerprint);
    }
  }
  // With no current routes every row would be dropped, so the database is not opened at all.
  if (current.empty()) return std::vector<rt::RouteHealthRecord>{};
  NUVRA_TRY_LET(storage::Connection connection, storage::open_app_database());
  NUVRA_TRY_LET(
      std::vector<rt::RouteHealthRecord> rows,
      rt::list_route_health_rows(connection, query.value_or(rt::RouteHealthListFilter{})));
  std::erase_if(rows, [&](const rt::RouteHealthRecord& row) {
    auto found = current.find(std::pair(row.instance_id, row.resource_id));
    // A row whose ids match but whose fingerprint differs describes an earlier form of the route,
    // so its health is not reported for the present one.
    return found == current.end() || found->second != row.route_fingerprint;
  });
  return rows;
}

Result<WorkerModelPlan> worker_model_plan() {
  WorkerModelPlan out;
  // A complete override is returned as the single environment before any configuration is read,
  // and replan_at stays unset.
  if (auto own = runtime_model_env()) {
    out.environments.push_back(std::move(*own));
    return out;
  }
  NUVRA_TRY_LET(ModelRoutePlan plan, repair_provider_projection());
  // Only a route that would come before the worker's own changes what the worker is given.
  const std::uint64_t first = plan.routes.empty() ? std::numeric_limits<std::uint64_t>::max()
                                                  : plan.routes.front().position;
  for (const rt::UnavailableModelRoute& left_out : plan.unavailable) {
    // With no routes, first is the largest value, so each parked route with an end time counts.
    // Otherwise position decides: if the route at 0 is parked and the worker starts at 1, 0 < 1
    // counts; if 1 is parked and the worker starts at 0, it is skipped. A route without an end
    // time gives no moment to plan for.
    if (!left_out.until || left_out.position >= first) continue;
    // Keeps the earliest time, when the first of the routes ahead can return.
    if (!out.replan_at || *left_out.until < *out.replan_at) out.replan_at = left_out.until;
  }
  for (rt::OrderedModelRoute& route : plan.routes) {
    out.environments.push_back(std::move(route.environment));
  }
  return out;
}

// Gives the environments in plan order and drops replan_at; callers that need to know when to plan
// again use worker_model_plan.
Result<std::vector<std::map<std::string, std::string>>> worker_model_environments() {
  NUVRA_TRY_LET(WorkerModelPlan plan, worker_model_plan());
  return std::move(plan.environments);
}

Result<ModelRoutePlan> load_model_env_for_current_step() {
  // Checked before any configuration is read, so a step under such an admission gets this error
  // and no locally planned routes.
  if (runtime::nuvra_runtime::has_model_step_admission()) {
    return fail("cloud_model_step_admission_failed");
  }
  return repair_provider_projection();
}

}  // namespace nuvra::commands::config
