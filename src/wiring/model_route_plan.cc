// The supervisor's route plan loader, from the configuration layer.
#include "wiring/model_route_plan.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/cloud_model_step.h"
#include "commands/config/provider_model_discovery.h"
#include "commands/config/runtime_model_env.h"
#include "runtime/nuvra_runtime/model_env.h"
#include "runtime/nuvra_runtime/model_http.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "utils/error.h"

namespace nuvra::wiring {

void install_model_route_plan() {
  namespace sup = runtime::supervisor;
  sup::install_model_route_plan_loader([]() -> Result<sup::ProjectedModelRoutes> {
    NUVRA_TRY_LET(commands::config::WorkerModelPlan plan, commands::config::worker_model_plan());
    return sup::ProjectedModelRoutes{std::move(plan.environments), plan.replan_at};
  });
  runtime::supervisor::install_cloud_model_step_check(
      [](const boost::json::value& params, bool direct) {
        return commands::config::check_cloud_model_step(params, direct);
      });
}

void install_ai_config_model_env() {
  runtime::nuvra_runtime::install_ai_config_model_env_loader(
      []() -> Result<std::vector<std::pair<std::string, std::string>>> {
        NUVRA_TRY_LET(commands::config::ModelRoutePlan plan,
                      commands::config::repair_provider_projection());
        std::vector<std::pair<std::string, std::string>> pairs;
        if (plan.routes.empty()) return pairs;
        for (const auto& [name, value] : plan.routes.front().environment) {
          pairs.emplace_back(name, value);
        }
        return pairs;
      });
  // A local provider's endpoint (Ollama, ComfyUI on this computer or the network) is reached
  // straight, past any proxy, and its client is kept apart from the others.
  runtime::nuvra_runtime::install_local_provider_endpoint_lookup(
      &commands::config::lookup_local_endpoint);
}

}  // namespace nuvra::wiring
