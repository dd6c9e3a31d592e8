// The supervisor's check of one agent prompt against the model configuration: whether the step
// runs on the managed gateway, and the sign-in the cloud account admitted it for.
#pragma once

#include <boost/json/value.hpp>

#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "utils/error.h"

namespace nuvra::commands::config {

// The step check of a "session/prompt": explicit when the run envelope's route binding (or,
// without one and without a direct environment route, the default model) is the managed
// gateway; the account is asked for an explicit step or whenever a gateway route is
// configured. A configuration that cannot be read counts as no cloud step only with a direct
// environment route; else it is "cloud_model_step_admission_failed".
Result<runtime::supervisor::CloudModelStepCheck> check_cloud_model_step(
    const boost::json::value& params, bool direct_environment_route);

}  // namespace nuvra::commands::config
