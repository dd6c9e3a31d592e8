// The supervisor's route plan loader, from the configuration layer.
#include "wiring/model_route_plan.h"

#include "commands/config/runtime_model_env.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"

namespace nuvra::wiring {

void install_model_route_plan() {
  runtime::supervisor::install_model_route_plan_loader(
      [] { return commands::config::worker_model_environments(); });
}

}  // namespace nuvra::wiring
