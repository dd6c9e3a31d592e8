// The quick-entry bar's one-line image request: a text-to-image media request submitted
// through the media pipeline, answered in the quick-entry result shape. The desktop command and
// the work bar's route share it.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "commands/quick_entry/quick_entry_response.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::quick_entry {

struct QuickEntryGenerateImageInput {
  std::string prompt;
  std::optional<std::string> project_id, provider_id, binding_id, execution_target_id, route_id,
      model_id, aspect_ratio, size, style_preset, quality;
  friend bool operator==(const QuickEntryGenerateImageInput&,
                         const QuickEntryGenerateImageInput&) = default;
};
NUVRA_RECORD(QuickEntryGenerateImageInput, "QuickEntryGenerateImageInput",
             field("prompt", &T::prompt), field("projectId", &T::project_id),
             field("providerId", &T::provider_id), field("bindingId", &T::binding_id),
             field("executionTargetId", &T::execution_target_id), field("routeId", &T::route_id),
             field("modelId", &T::model_id), field("aspectRatio", &T::aspect_ratio),
             field("size", &T::size), field("stylePreset", &T::style_preset),
             field("quality", &T::quality))

// The newest active project that is not archived, or none; a failing listing is none too.
std::optional<std::string> default_capture_project();

// The read-only guard first, then "prompt is required" for a blank prompt; the service's own
// error otherwise.
Result<QuickEntryActionResponse> quick_entry_generate_image(const QuickEntryGenerateImageInput& input);

}  // namespace nuvra::commands::quick_entry
