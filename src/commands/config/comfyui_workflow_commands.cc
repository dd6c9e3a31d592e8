#include "commands/config/comfyui_workflow_commands.h"

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/config/comfyui_models.h"
#include "commands/config/config_json.h"
#include "commands/config/media_route_kinds.h"
#include "commands/config/provider_commands.h"
#include "invoke/handler_frame.h"
#include "storage_plane/roots.h"
#include "utils/text.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using invoke::json_arg;

const bj::value* comfyui_settings(const bj::value& document) {
  return find_path(document, {"models", "providers", "comfyui"});
}

ModelConfig model_of(const bj::value& entry) {
  if (auto read = from_json_value<ModelConfig>(entry)) return *read;
  ModelConfig model;
  if (const auto* o = entry.if_object()) {
    if (const auto* id = o->if_contains("id"); id && id->is_string()) model.id = id->get_string();
    model.name = model.id;
  }
  return model;
}

Status remove_body(const std::string& id) {
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  const bj::value* settings = comfyui_settings(document);
  if (!settings || !settings->is_object()) {
    return fail("comfyui_not_saved: 请先在设置 → 本地能力里测试并保存 ComfyUI。");
  }
  const auto& o = settings->get_object();
  std::string base_url;
  if (const auto* url = o.if_contains("baseUrl"); url && url->is_string()) {
    base_url = url->get_string();
  }
  std::vector<ModelConfig> remaining;
  if (const auto* models = o.if_contains("models"); models && models->is_array()) {
    for (const auto& entry : models->get_array()) {
      ModelConfig model = model_of(entry);
      if (model.id != id) remaining.push_back(std::move(model));
    }
  }
  std::map<std::string, bj::value> specs;
  for (const ModelConfig& model : remaining) {
    if (!comfyui_model_needs_spec(model.id)) continue;
    const std::string kind(media_kind_for_model_id(model.id));
    if (const auto* spec = find_path(*settings, {"media", kind, "modelSpecs", model.id})) {
      specs.emplace(model.id, *spec);
    }
  }
  bj::object map;
  std::vector<std::string> keep;
  for (auto& [model_id, spec] : specs) {
    if (const auto* digest = find_path(spec, {"workflow", "digest"});
        digest && digest->is_string()) {
      keep.emplace_back(digest->get_string());
    }
    map[model_id] = std::move(spec);
  }
  SaveProviderInput save;
  save.provider_name = "comfyui";
  save.base_url = base_url;
  save.api_type = "openai-completions";
  save.models = std::move(remaining);
  // An empty map would read as recipes for no selected model, which the save refuses; without
  // it the save keeps the stored specs of the remaining models, which is the same map.
  if (!map.empty()) save.extra_config = bj::object{{"comfyuiModels", std::move(map)}};
  NUVRA_TRY(save_provider(save));
  // Only after the save: a failed save leaves every file a workflow may still name.
  clean_comfyui_workflow_files(keep);
  return ok();
}

}  // namespace

Result<std::vector<ComfyUiWorkflowSummary>> list_comfyui_workflows() {
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  std::vector<ComfyUiWorkflowSummary> out;
  for (const auto& [id, spec] : read_comfyui_model_specs(comfyui_settings(document))) {
    // The recipe check has made sure it is an imported workflow with its record.
    out.push_back({id, spec.workflow->name});
  }
  return out;
}

Status remove_comfyui_workflow(const std::string& id) {
  if (!parse_comfyui_workflow_model_id(id)) {
    return fail("comfyui_workflow_invalid: 这不是导入的工作流。");
  }
  return remove_body(id);
}

void clean_comfyui_workflow_files(const std::vector<std::string>& keep) {
  std::error_code ec;
  const fs::path folder = storage_plane::state_dir() / "comfyui-workflows";
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    const std::string stem = name.substr(0, name.size() - 5);
    if (std::find(keep.begin(), keep.end(), stem) != keep.end()) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

invoke::CommandFamily comfyui_workflow_command_family() {
  return invoke::CommandFamily{
      .name = "comfyui workflows",
      .register_commands = [](invoke::CommandTable& table) -> Status {
        NUVRA_TRY(invoke::add_blocking_command(table, "comfyui_workflow_list",
                                               "comfyui_workflow_list", list_comfyui_workflows));
        return invoke::add_blocking_command(table, "comfyui_workflow_remove",
                                            "comfyui_workflow_service", remove_comfyui_workflow,
                                            json_arg<std::string>("id"));
      },
      .states = {}};
}

}  // namespace nuvra::commands::config
