// ComfyUI model recipes: the model-id families and which need a saved recipe, the generation
// modes they offer, the recipe check, the recipes `save_provider` accepts from "comfyuiModels",
// and the recipe a route looks up at generation time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/media_records.h"
#include "commands/config/model_routing.h"
#include "utils/error.h"

namespace nuvra::commands::config {

inline constexpr std::string_view kComfyUiRetestService =
    "comfyui_model_invalid: Re-test the ComfyUI service and save a complete supported model.";
inline constexpr std::string_view kComfyUiWorkflowIncomplete =
    "comfyui_model_invalid: 导入的工作流记录不完整，请重新导入。";

using ComfyUiRecipes = std::map<std::string, ComfyUiModelSpec>;

bool is_minimax_hailuo_model(std::string_view model_id);

// "workflow-image-{0..4}:{slug}": an imported workflow model; it takes an input image when
// its image count is not 0.
struct ComfyUiWorkflowModelId {
  unsigned image_count = 0;
  bool takes_input_image() const { return image_count > 0; }
};
std::optional<ComfyUiWorkflowModelId> parse_comfyui_workflow_model_id(std::string_view model_id);

bool comfyui_model_needs_spec(std::string_view model_id);
// How many reference images a ComfyUI model takes in image-to-image work.
std::uint32_t comfyui_image_reference_limit(std::string_view model_id);
std::vector<std::string> comfyui_model_generation_modes(std::string_view model_id);

// The model id a recipe belongs to: the imported workflow's id, else the kind's prefix and the
// diffusion model as stored.
std::string comfyui_recipe_model_id(const ComfyUiModelSpec& spec);
// The stored form of a recipe: "kind", then the file members that are not empty and the
// optional members that are present, in the record's order.
boost::json::value comfyui_model_spec_to_json(const ComfyUiModelSpec& spec);
// The recipe's files against its kind's supported model files, and the model id it belongs to.
Status validate_comfyui_model_recipe(const ComfyUiModelSpec& spec, std::string_view model_id);
// The recipe a value decodes to, only when it also passes the recipe check for `model_id`.
std::optional<ComfyUiModelSpec> decode_comfyui_model_spec(const boost::json::value& value,
                                                          std::string_view model_id);

// The readable, valid specs of imported workflow models at "/media/image/modelSpecs" of the
// provider settings, in ascending key order; entries that fail are skipped, never an error.
std::vector<std::pair<std::string, ComfyUiModelSpec>> read_comfyui_model_specs(
    const boost::json::value* settings);

// Takes "comfyuiModels" out of `extra_config` (an object); nothing when it is not there.
Result<std::optional<ComfyUiRecipes>> parse_comfyui_model_recipes(std::string_view provider_id,
                                                                  boost::json::value& extra_config);
// Writes "media/{kind}/modelSpecs" of the selected models that need a recipe into the entry
// being saved; the entry is changed only after every selected model passed.
Status apply_comfyui_model_specs(std::string_view provider_id, boost::json::object& provider_json,
                                 const boost::json::value* existing_entry,
                                 const std::vector<ModelConfig>& selected_models,
                                 const std::optional<ComfyUiRecipes>& recipes);
Result<std::optional<ComfyUiModelSpec>> comfyui_model_spec_for_generation(
    const boost::json::value& provider_entry, std::string_view model_id);

// An image ComfyUI route whose model takes an input image.
bool comfyui_route_accepts_image_input(const MediaProviderRoute& route, bool is_video);

}  // namespace nuvra::commands::config
