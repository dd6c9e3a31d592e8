// The worker's model backends: a text-model turn per prompt (the environment's route, then the
// routes of the configuration's plan, narrowed by the run envelope, streamed as session/update)
// and the streaming passthrough of a ready-made request as nuvra/modelStreamChunk.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime/nuvra_runtime/prompt_dispatch.h"
#include "runtime/nuvra_runtime/text_model.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

inline constexpr std::string_view kNoUsableRoute =
    "Nuvra Runtime text model requires NUVRA_RUNTIME_TEXT_MODEL_API_KEY and "
    "NUVRA_RUNTIME_TEXT_MODEL_MODEL.";
inline constexpr std::int64_t kPermissionRequestId = 9201;

// A refusal of the run's model route: a JSON-RPC code and message.
struct RouteRefusal {
  std::int64_t code;
  std::string message;
};
// Journal binding (-32015 when invalid), reasoning mode, credential drop and the binding's routes
// first.
std::expected<std::vector<TextModelRoute>, RouteRefusal> apply_run_model_route(
    std::vector<TextModelRoute> routes, const boost::json::value& envelope);
TextModelRoute apply_reasoning_mode(TextModelRoute route, ReasoningMode mode);

// The session/update line of one streamed text delta, written straight into text (one per
// provider chunk, so the generic message tree is skipped); the same bytes as the generic
// writer's.
std::string text_delta_line(std::string_view session_id, std::string_view text);

// The configuration's route plan as it stands now, route health consulted.
using ModelRoutePlanSource = std::function<Result<OrderedFallbackRoutes>()>;

struct ModelBackendOptions {
  EnvLookup env;
  // How long the passthrough waits for the next event of the provider.
  std::chrono::milliseconds passthrough_stall{180000};
  // Read for each prompt, so the fallbacks the configuration lists are tried in the same turn
  // and a route that rests now is passed over; none leaves the environment's route alone.
  ModelRoutePlanSource route_plan;
};

std::unique_ptr<ModelBackends> text_model_backends(ModelBackendOptions options);

}  // namespace nuvra::runtime::nuvra_runtime
