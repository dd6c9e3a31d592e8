// The connection action "image.generate" of the built-in "ai-providers" connector: one image
// made through the ordinary media job pipeline, the job driven and watched until it is ready,
// failed or ten minutes have passed, and the file handed back to the executor.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::capability_runtime {

inline constexpr int kImageGenerateAttempts = 120;
inline constexpr std::chrono::seconds kImageGenerateAttemptPause{5};

struct ImageGenerationContext {
  std::optional<std::string> project_id;
  std::optional<std::string> run_id;
  std::optional<std::string> role_id;
};

struct ImageGenerationOutcome {
  std::string status = "completed";
  std::string summary = "image.generate completed";
  boost::json::object output;
  boost::json::object executor;
};

// `selected_model` must hold the texts "providerId" and "modelId"; `sleep` waits between
// attempts (tests pass their own).
Result<ImageGenerationOutcome> run_image_generate_capability(
    const ImageGenerationContext& context, const std::optional<boost::json::value>& selected_model,
    const boost::json::value& input,
    const std::function<void(std::chrono::milliseconds)>& sleep = {});

// The connection adapters of this program with image generation in place.
void install_media_connection_adapters();

}  // namespace nuvra::commands::capability_runtime
