#include "commands/config/comfyui_models.h"

#include <algorithm>
#include <map>

#include <boost/json.hpp>

#include "commands/config/ai_config_view.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;

constexpr std::string_view kWorkflowPrefix = "workflow-image-";

const bj::value* at_pointer(const bj::value* v, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const auto* o = v ? v->if_object() : nullptr;
    v = o ? o->if_contains(key) : nullptr;
  }
  return v;
}

bool has_text(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() && !v->get_string().empty();
}

}  // namespace

bool parse_comfyui_workflow_model_id(std::string_view id) {
  if (!id.starts_with(kWorkflowPrefix)) return false;
  id.remove_prefix(kWorkflowPrefix.size());
  if (id.size() < 3 || id[0] < '0' || id[0] > '4' || id[1] != ':') return false;
  const std::string_view slug = id.substr(2);
  if (slug.empty() || slug.size() > 48 || slug.front() == '-' || slug.back() == '-') return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_comfyui_model_id(std::string_view id) {
  return id.starts_with("moss-image-sft:") || id.starts_with("qwen-image-edit-2509:") ||
         media_kind_for_model_id(id) == "video" || parse_comfyui_workflow_model_id(id);
}

bool comfyui_model_needs_spec(std::string_view id) {
  return id.starts_with("qwen-image-edit-2509:") || id.starts_with("moss-image-sft:") ||
         media_kind_for_model_id(id) == "video" || parse_comfyui_workflow_model_id(id);
}

Status validate_comfyui_model_recipe(const ComfyUiModelSpec& spec, std::string_view model_id) {
  if (!parse_comfyui_workflow_model_id(model_id)) return ok();
  const auto* w = spec.workflow ? spec.workflow->if_object() : nullptr;
  const bool complete = spec.kind == "user_workflow_v1" && w && w->if_contains("number") &&
                        (*w).at("number").is_number() && has_text(*w, "slug") &&
                        has_text(*w, "name") && has_text(*w, "digest");
  if (!complete) return fail("comfyui_model_invalid: 导入的工作流记录不完整，请重新导入。");
  return ok();
}

std::vector<std::pair<std::string, ComfyUiModelSpec>> read_comfyui_model_specs(
    const bj::value* settings) {
  std::vector<std::pair<std::string, ComfyUiModelSpec>> out;
  const auto* specs = at_pointer(settings, {"media", "image", "modelSpecs"});
  const auto* o = specs ? specs->if_object() : nullptr;
  if (!o) return out;
  std::vector<std::string> keys;
  for (const auto& kv : *o) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    if (!parse_comfyui_workflow_model_id(key)) continue;
    auto spec = from_json_value<ComfyUiModelSpec>(o->at(key));
    if (!spec || !validate_comfyui_model_recipe(*spec, key)) continue;
    out.emplace_back(key, std::move(*spec));
  }
  return out;
}

Result<std::optional<std::vector<std::pair<std::string, ComfyUiModelSpec>>>>
parse_comfyui_model_recipes(std::string_view provider_id, bj::value* extra) {
  using Recipes = std::vector<std::pair<std::string, ComfyUiModelSpec>>;
  auto* o = extra ? extra->if_object() : nullptr;
  if (!o || !o->contains("comfyuiModels")) return std::optional<Recipes>();
  bj::value given = (*o)["comfyuiModels"];
  o->erase("comfyuiModels");
  if (provider_id != "comfyui") {
    return fail("comfyui_model_invalid: Execution recipes are only supported by ComfyUI.");
  }
  const auto* map = given.if_object();
  if (!map) return fail("comfyui_model_invalid: Invalid model execution recipes.");
  if (map->size() > 200) return fail("comfyui_model_invalid: Too many models.");
  std::map<std::string, ComfyUiModelSpec> sorted;
  for (const auto& kv : *map) {
    auto spec = from_json_value<ComfyUiModelSpec>(kv.value());
    if (!spec) return fail("comfyui_model_invalid: Invalid model execution recipes.");
    sorted.emplace(std::string(kv.key()), std::move(*spec));
  }
  Recipes recipes;
  for (auto& [id, spec] : sorted) {
    NUVRA_TRY(validate_comfyui_model_recipe(spec, id));
    recipes.emplace_back(id, std::move(spec));
  }
  return std::optional<Recipes>(std::move(recipes));
}

Status apply_comfyui_model_specs(
    std::string_view provider_id, bj::object& entry, const bj::value* previous,
    const std::vector<ModelConfig>& models,
    const std::optional<std::vector<std::pair<std::string, ComfyUiModelSpec>>>& recipes) {
  if (provider_id != "comfyui") return ok();
  auto selected = [&](std::string_view id) {
    return std::any_of(models.begin(), models.end(), [&](const auto& m) { return m.id == id; });
  };
  if (recipes) {
    for (const auto& [id, spec] : *recipes) {
      if (!selected(id))
        return fail("comfyui_model_invalid: Recipe does not match a selected model.");
    }
  }
  std::map<std::string, bj::object> by_kind;
  for (const ModelConfig& model : models) {
    if (!comfyui_model_needs_spec(model.id)) continue;
    const std::string kind(media_kind_for_model_id(model.id));
    std::optional<ComfyUiModelSpec> spec;
    if (recipes) {
      for (const auto& [id, s] : *recipes) {
        if (id == model.id) spec = s;
      }
    } else if (const auto* stored = at_pointer(previous, {"media", kind, "modelSpecs", model.id})) {
      if (auto read = from_json_value<ComfyUiModelSpec>(*stored)) spec = std::move(*read);
    }
    if (!spec) {
      return fail("comfyui_model_invalid: Re-test ComfyUI to save this model's execution recipe.");
    }
    NUVRA_TRY(validate_comfyui_model_recipe(*spec, model.id));
    by_kind[kind][model.id] = to_json_value(*spec);
  }
  for (auto& [kind, specs] : by_kind) {
    bj::value& media = entry["media"];
    if (!media.is_object()) media = bj::object();
    bj::value& slot = media.as_object()[kind];
    if (!slot.is_object()) slot = bj::object();
    slot.as_object()["modelSpecs"] = std::move(specs);
  }
  return ok();
}

}  // namespace nuvra::commands::config
