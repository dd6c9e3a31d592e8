// The text model environment of the agent runtime worker: a complete override from the
// process environment, and the route plan of the configuration.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::commands::config {

inline constexpr std::string_view kRuntimeTextModelPrefix = "NUVRA_RUNTIME_TEXT_MODEL_";

// Every NUVRA_RUNTIME_TEXT_MODEL_* variable whose value is not blank, values untrimmed.
std::map<std::string, std::string> runtime_text_model_environment();

// The context window of the first model of that id in the built-in preset catalogue that
// declares one.
std::optional<std::uint32_t> builtin_model_context_window(std::string_view model_id);

// The process environment's own text model when it names both a key and a model.
std::optional<std::map<std::string, std::string>> runtime_model_env();

using ModelRoutePlan = runtime::nuvra_runtime::OrderedFallbackRoutes;

// The configuration loaded for routing and planned with route health consulted, as it stands.
Result<ModelRoutePlan> current_model_route_plan();

// The configuration loaded for routing and planned with route health consulted; when the
// routing uses the OpenAI sign-in model and OpenAI is connected, the sign-in projection is
// refreshed first and the refreshed configuration planned again. Only the load can fail.
Result<ModelRoutePlan> repair_provider_projection();

struct WorkerModelPlan {
  std::vector<std::map<std::string, std::string>> environments;
  // When a route ahead of the first one given is parked by its stored cool-down: the earliest
  // end of such a cool-down, after which the plan comes out otherwise.
  std::optional<Timestamp> replan_at;
};

// What the supervisor hands the worker: the process environment's own complete text model as
// the one route, else the environment of each available route of the repaired plan, in route
// order.
Result<WorkerModelPlan> worker_model_plan();
// The environments of `worker_model_plan` alone.
Result<std::vector<std::map<std::string, std::string>>> worker_model_environments();

// The stored health of the routes the AI configuration still has, each under the fingerprint
// it has now: a changed route's old row is left out (not deleted) until the route is seen
// again. An unreadable configuration lists nothing rather than failing.
Result<std::vector<runtime::nuvra_runtime::RouteHealthRecord>> list_route_health_or_default(
    const std::optional<runtime::nuvra_runtime::RouteHealthListFilter>& query);

// Inside an admitted managed model step, the step's admission for its account (the cloud
// account subsystem answers it; without one no account is signed in, so the admission fails
// with "cloud_model_step_admission_failed"); outside, the repaired plan.
Result<ModelRoutePlan> load_model_env_for_current_step();

}  // namespace nuvra::commands::config
