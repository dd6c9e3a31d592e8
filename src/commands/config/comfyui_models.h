// ComfyUI model execution recipes: the imported-workflow model ids, the specs stored under
// "media" → {kind} → "modelSpecs" of the "comfyui" provider, and how a provider save takes
// new specs ("comfyuiModels") or keeps the previous ones of still-selected models.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/model_routing.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::config {

struct ComfyUiModelSpec {
  std::string kind;
  std::string diffusion_model;
  std::string text_encoder;
  std::string vae;
  std::optional<std::string> audio_vae;
  std::optional<std::string> turbo_lora;
  std::optional<boost::json::value> workflow;
};
NUVRA_RECORD(ComfyUiModelSpec, "ComfyUiModelSpec", field("kind", &T::kind),
             field("diffusionModel", &T::diffusion_model).defaulted().omit_if_empty(),
             field("textEncoder", &T::text_encoder).defaulted().omit_if_empty(),
             field("vae", &T::vae).defaulted().omit_if_empty(),
             field("audioVae", &T::audio_vae).omit_if_none(),
             field("turboLora", &T::turbo_lora).omit_if_none(),
             field("workflow", &T::workflow).omit_if_none())

// "workflow-image-{0..4}:{slug}", the slug 1 to 48 of a-z, 0-9 and "-", not at either end.
bool parse_comfyui_workflow_model_id(std::string_view id);
bool is_comfyui_model_id(std::string_view id);
bool comfyui_model_needs_spec(std::string_view id);
// An imported workflow's spec must carry its whole record: number, slug, name and digest.
Status validate_comfyui_model_recipe(const ComfyUiModelSpec& spec, std::string_view model_id);

// The readable, valid specs of imported workflow models at "/media/image/modelSpecs" of the
// provider settings, in key order; never fails.
std::vector<std::pair<std::string, ComfyUiModelSpec>> read_comfyui_model_specs(
    const boost::json::value* settings);

// Takes "comfyuiModels" out of the save's extra settings; none when it is not there.
Result<std::optional<std::vector<std::pair<std::string, ComfyUiModelSpec>>>>
parse_comfyui_model_recipes(std::string_view provider_id, boost::json::value* extra);
// Writes the specs of the selected models into the provider entry being saved, from the
// recipes when given, else from the previous entry.
Status apply_comfyui_model_specs(
    std::string_view provider_id, boost::json::object& entry, const boost::json::value* previous,
    const std::vector<ModelConfig>& models,
    const std::optional<std::vector<std::pair<std::string, ComfyUiModelSpec>>>& recipes);

}  // namespace nuvra::commands::config
