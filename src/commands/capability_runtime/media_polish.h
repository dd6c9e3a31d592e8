// The instruction a text model gets to polish an image or video prompt: what to keep, what to
// strengthen for the media kind, the structured parameters and the strict JSON answer form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/record.h"

namespace nuvra::commands::capability_runtime {

struct PolishMediaPromptInput {
  std::string capability_id;
  std::string prompt;
  std::optional<std::string> negative_prompt;
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> size;
  std::optional<std::uint32_t> duration_seconds;
  std::optional<std::string> mode;
  std::optional<std::string> node_context;  // a summary of the design-board node
};
NUVRA_RECORD(PolishMediaPromptInput, "PolishMediaPromptInput",
             field("capabilityId", &T::capability_id), field("prompt", &T::prompt),
             field("negativePrompt", &T::negative_prompt), field("aspectRatio", &T::aspect_ratio),
             field("size", &T::size), field("durationSeconds", &T::duration_seconds),
             field("mode", &T::mode), field("nodeContext", &T::node_context))

// The prompt and negative prompt come trimmed; the input gives only the structured
// parameters. Ends with a line feed.
std::string media_polish_instruction(bool is_video, const PolishMediaPromptInput& input,
                                     std::string_view prompt,
                                     const std::optional<std::string>& negative_prompt);

}  // namespace nuvra::commands::capability_runtime
