// The app capsule control-plane capabilities of workflow nodes ("source.package.create",
// "runtime.*", "delivery.*"): each runs a capsule command body and closes the node's
// capability run itself.
#pragma once

#include <functional>

#include "domain/connectors/service/action_types.h"
#include "domain/workflow_capabilities/capability_dispatcher.h"

namespace nuvra::domain::app_capsule_workflow {

// The pinned connection action runner a provider API publish goes through; without one such
// a publish is refused before anything runs.
struct AppCapsuleCapabilityServices {
  std::function<Result<connectors::service::ConnectorActionResult>(
      connectors::service::ExecuteConnectionCapabilityInput)>
      run_connection_action;
};

// The dispatcher's route for the "source", "runtime" and "delivery" families.
std::expected<workflow_capabilities::CapabilityRouteOutcome,
              workflow_capabilities::CapabilityStepError>
dispatch_app_capsule_capability(const AppCapsuleCapabilityServices& services,
                                const workflow_capabilities::CapabilityCallContext& ctx);

// {"failureStage": "capability.family"}.
boost::json::value app_capsule_failure_context();

}  // namespace nuvra::domain::app_capsule_workflow
