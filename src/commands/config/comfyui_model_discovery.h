// Which built-in ComfyUI models a server can run, from its node catalogue ("/object_info"):
// the available ones with their recipes, ready to be saved, and the unavailable ones with what
// the server lacks; and the finishing profiles (upscale, video upscale, frame interpolation).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/media_records.h"

namespace nuvra::commands::config {

struct DiscoveredComfyUiModel {
  std::string id;
  std::string label;
  std::optional<ComfyUiModelSpec> recipe;  // none for finishing profiles
};
struct UnavailableComfyUiModel {
  std::string label;
  std::vector<std::string> missing;
};
struct ComfyUiDiscovery {
  std::vector<DiscoveredComfyUiModel> available;
  std::vector<UnavailableComfyUiModel> unavailable;
};

// The texts a node catalogue entry offers for one input of a section ("required", "optional"):
// the array first in the input's value when it is one, else the value's "/1/options".
std::vector<std::string> comfyui_input_choices(const boost::json::value& catalog,
                                               std::string_view klass, std::string_view section,
                                               std::string_view input);

// The offered values of a loader input whose file name is one of `wanted` (sorted, unique, at
// most 200), and the first of them in the order of `wanted`.
std::vector<std::string> find_workflow_nodes_by_class(const boost::json::value& catalog,
                                                      std::string_view klass,
                                                      std::string_view input,
                                                      const std::vector<std::string>& wanted);
std::optional<std::string> match_model_files(const std::vector<std::string>& offered,
                                             const std::vector<std::string>& wanted);

ComfyUiDiscovery discover_comfyui_models(const boost::json::value& catalog);

}  // namespace nuvra::commands::config
