// The text model environment of the agent runtime worker: a complete override from the
// process environment, and the route plan of the configuration.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::commands::config {

inline constexpr std::string_view kRuntimeTextModelPrefix = "NUVRA_RUNTIME_TEXT_MODEL_";

// Every NUVRA_RUNTIME_TEXT_MODEL_* variable whose value is not blank, values untrimmed.
std::map<std::string, std::string> runtime_text_model_environment();

// The context window the built-in model catalogue declares for the model. The catalogue
// belongs to the media catalog subsystem, which this build does not have, so nothing is known.
std::optional<std::uint32_t> builtin_model_context_window(std::string_view model_id);

// The process environment's own text model when it names both a key and a model.
std::optional<std::map<std::string, std::string>> runtime_model_env();

// The ordered routes the model access runtime plans for a configuration.
struct ModelRoutePlan {
  std::vector<std::string> ordered_routes;
};

// The configuration loaded for routing and planned. The planner is the model access runtime's
// and is not part of this build: it plans no routes, so the sign-in projection refresh that a
// plan with routes would trigger never runs.
Result<ModelRoutePlan> repair_provider_projection();

// Inside an admitted managed model step, the step's admission for its account (the cloud
// account subsystem answers it; without one no account is signed in, so the admission fails
// with "cloud_model_step_admission_failed"); outside, the repaired plan.
Result<ModelRoutePlan> load_model_env_for_current_step();

}  // namespace nuvra::commands::config
