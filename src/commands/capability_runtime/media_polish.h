// The instruction a text model gets to polish an image or video prompt: what to keep, what to
// strengthen for the media kind, the structured parameters and the strict JSON answer form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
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

struct PolishedMediaPrompt {
  std::string prompt;
  std::optional<std::string> negative_prompt;
  std::string provider_id;
  std::string model;
  std::string original_prompt;
  std::optional<std::string> original_negative_prompt;
};
NUVRA_RECORD(PolishedMediaPrompt, "PolishedMediaPrompt", field("prompt", &T::prompt),
             field("negativePrompt", &T::negative_prompt), field("providerId", &T::provider_id),
             field("model", &T::model), field("originalPrompt", &T::original_prompt),
             field("originalNegativePrompt", &T::original_negative_prompt))

// The polished prompt and negative prompt of a model's answer, or why it is unusable.
struct PolishAnswerParts {
  std::string prompt;
  std::optional<std::string> negative_prompt;
};
std::expected<PolishAnswerParts, std::string> parse_media_polish_answer(std::string_view answer);

// The text models that polish prompts, and one call to one of them: by default the media
// text-model client's candidates and call; tests install their own.
struct MediaPolishModel {
  std::string provider_id;
  std::string model_id;
  // The client's own description of the route, handed back to `call`.
  boost::json::value route;
};
class MediaPolishModels {
 public:
  virtual ~MediaPolishModels() = default;
  virtual std::vector<MediaPolishModel> candidates(const boost::json::value& config) const;
  virtual Result<std::string> call(const MediaPolishModel& model, const std::string& request,
                                   std::uint32_t max_output_tokens) const;
};
const MediaPolishModels& media_polish_models();
// Null restores the client; the replacement must outlive its use.
void install_media_polish_models(const MediaPolishModels* models);

inline constexpr std::uint32_t kMediaPolishOutputTokens = 900;

// The models in order until one answers with a usable object; nothing is stored.
Result<PolishedMediaPrompt> polish_media_prompt(const PolishMediaPromptInput& input,
                                                const MediaPolishModels& models);

}  // namespace nuvra::commands::capability_runtime
