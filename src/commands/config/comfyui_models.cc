// ComfyUI model specifications.
#include "commands/config/comfyui_models.h"

#include <algorithm>
#include <array>

#include "commands/config/comfyui_workflows.h"
#include "commands/config/config_json.h"
#include "commands/config/media_route_kinds.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace {

// The messages here share the code before the colon; only the text after it tells the cases apart.
constexpr std::string_view kRecipesOnlyComfyUi =
    "comfyui_model_invalid: Execution recipes are only supported by ComfyUI.";
constexpr std::string_view kInvalidRecipes =
    "comfyui_model_invalid: Invalid model execution recipes.";
constexpr std::string_view kTooMany = "comfyui_model_invalid: Too many models.";
constexpr std::string_view kRecipeNotSelected =
    "comfyui_model_invalid: Recipe does not match a selected model.";
constexpr std::string_view kRetestToSave =
    "comfyui_model_invalid: Re-test ComfyUI to save this model's execution recipe.";
// Used when a model that needs a recipe has none stored, or when the stored one does not decode. A
// recipe that decodes but breaks a rule reports the recipe check's own message.
constexpr std::string_view kRetestBeforeGenerating =
    "comfyui_model_invalid: Re-test and save the ComfyUI model before generating.";
// Counted after decoding: 200 recipes pass and 201 are refused.
constexpr std::size_t kMaxRecipes = 200;

// The last part of a model file path as the ComfyUI server names it, when the path is sane.
std::optional<std::string_view> safe_file_name(std::string_view path) {
  return safe_relative_path_file_name(path);
}

// What one kind of built-in recipe may name. The lists hold bare file names and are compared with
// the last part of a stored path, so a server may keep the files in sub-folders. `id_prefix`
// includes the colon.
struct KindRule {
  std::string_view kind;
  std::string_view id_prefix;
  std::vector<std::string_view> diffusion, text_encoder, vae;
  std::optional<std::string_view> audio_vae;  // required when set
  std::vector<std::string_view> turbo_lora;   // allowed files; absent is always allowed
};

// Built once, on the first call; the views point at string literals and stay valid for the whole
// run. The id prefixes appear again as literals in the functions below that sort model ids, so a
// new kind has to be added there as well as here.
const std::vector<KindRule>& kind_rules() {
  static const std::vector<KindRule> rules = {
      {"wan22_ti2v_5b_v1",
       "wan2.2-ti2v-5b:",
       {"wan2.2_ti2v_5B_fp16.safetensors"},
       {"umt5_xxl_fp8_e4m3fn_scaled.safetensors", "umt5_xxl_fp16.safetensors"},
       {"wan2.2_vae.safetensors"},
       std::nullopt,
       {}},
      {"qwen_image_edit_2509_v1",
       "qwen-image-edit-2509:",
       {"qwen_image_edit_2509_fp8_e4m3fn.safetensors"},
       {"qwen_2.5_vl_7b_fp8_scaled.safetensors"},
       {"qwen_image_vae.safetensors"},
       std::nullopt,
       {"Qwen-Image-Edit-2509-Lightning-4steps-V1.0-bf16.safetensors"}},
      {"moss_image_sft_v1",
       "moss-image-sft:",
       {"moss_image_sft_bf16.safetensors", "moss_image_sft_int8_convrot.safetensors"},
       {"qwen3.5_9b_int8_convrot.safetensors", "qwen3.5_9b_w4a8_gptq.safetensors",
        "qwen3.5_9b_bf16.safetensors"},
       {"flux2-vae_small.safetensors", "flux2-vae.safetensors"},
       std::nullopt,
       {}},
      {"minimax_h3_t2v_v1",
       "minimax-h3-t2v:",
       {"minimax_h3_fl2va_pruned_int8_convrot.safetensors"},
       {"qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors"},
       {"minimax_h3_video_vae_int8_convrot.safetensors"},
       "minimax_h3_audio_vae_fp32.safetensors",
       {"minimax_h3_fl2v_turbo_8step_v1.0_comfyui_bf16.safetensors"}},
      {"minimax_h3_r2v_v1",
       "minimax-h3-r2v:",
       {"minimax_h3_ref2va_pruned_int8_convrot.safetensors"},
       {"qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors"},
       {"minimax_h3_video_vae_int8_convrot.safetensors"},
       "minimax_h3_audio_vae_fp32.safetensors",
       {"minimax_h3_ref2v_turbo_4step_v0.1_comfyui_bf16.safetensors"}},
  };
  return rules;
}

// False for a path that `safe_file_name` does not accept, and false for an empty list. The second
// case is what forbids a turbo LoRA for kinds that list none.
bool file_in(std::string_view path, const std::vector<std::string_view>& names) {
  auto name = safe_file_name(path);
  return name && std::find(names.begin(), names.end(), *name) != names.end();
}

// Looks under media/{kind}/modelSpecs with the whole model id as one key, even when the id
// contains a slash. Absent and unreadable both give nothing. The recipe is not checked here, so
// the caller has to validate it before use.
std::optional<ComfyUiModelSpec> stored_spec(const bj::value& entry, std::string_view model_id) {
  const bj::value* found =
      find_path(entry, {"media", media_kind_for_model_id(model_id), "modelSpecs", model_id});
  if (found == nullptr) return std::nullopt;
  Result<ComfyUiModelSpec> spec = from_json_value<ComfyUiModelSpec>(*found);
  if (!spec) return std::nullopt;
  return std::move(*spec);
}

}  // namespace

// Both prefixes are 15 characters long with the colon, so a bare prefix with nothing after it
// counts too.
bool is_minimax_hailuo_model(std::string_view model_id) {
  return model_id.size() >= 15 &&
         (model_id.starts_with("minimax-h3-t2v:") || model_id.starts_with("minimax-h3-r2v:"));
}

std::optional<ComfyUiWorkflowModelId> parse_comfyui_workflow_model_id(std::string_view model_id) {
  constexpr std::string_view kPrefix = "workflow-image-";
  if (!model_id.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = model_id.substr(kPrefix.size());
  // The shortest valid rest is a digit, a colon and one slug character, as in "0:a".
  // "workflow-image-2:cat" gives an image count of 2, while "workflow-image-5:cat" is refused.
  if (rest.size() < 3 || rest[0] < '0' || rest[0] > '4' || rest[1] != ':') return std::nullopt;
  const std::string_view slug = rest.substr(2);
  // The slug is 1 to 48 characters of a-z, 0-9 and "-", with no "-" at either end. It is checked
  // but not returned; only the image count is.
  if (slug.empty() || slug.size() > 48 || slug.front() == '-' || slug.back() == '-') {
    return std::nullopt;
  }
  for (char c : slug) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  }
  return ComfyUiWorkflowModelId{static_cast<unsigned>(rest[0] - '0')};
}

// Finishing profiles go first, because the video test further down would claim any of them whose
// media kind is "video". The Wan and MiniMax prefixes are not tested here: those ids need a recipe
// through their media kind.
bool comfyui_model_needs_spec(std::string_view model_id) {
  if (parse_upscale_profile_id(model_id)) return false;
  if (model_id.starts_with("qwen-image-edit-2509:") || model_id.starts_with("moss-image-sft:")) {
    return true;
  }
  if (media_kind_for_model_id(model_id) == "video") return true;
  return parse_comfyui_workflow_model_id(model_id).has_value();
}

// An imported workflow answers with the count in its own id, 0 to 4. The Qwen edit model takes 3,
// MOSS and anything that is not an image model take 0, and every other image model takes 1.
std::uint32_t comfyui_image_reference_limit(std::string_view model_id) {
  if (auto workflow = parse_comfyui_workflow_model_id(model_id)) return workflow->image_count;
  if (model_id.starts_with("qwen-image-edit-2509:")) return 3;
  if (media_kind_for_model_id(model_id) != "image") return 0;
  if (model_id.size() < 15) return 1;
  if (model_id.starts_with("moss-image-sft:")) return 0;
  return 1;
}

// The order matters: finishing profiles and imported workflows are recognised by their own parsers
// before the prefixes are tried. An id that nothing claims is treated as a plain image model with
// both image modes.
std::vector<std::string> comfyui_model_generation_modes(std::string_view model_id) {
  if (auto profile = parse_upscale_profile_id(model_id)) {
    switch (profile->kind) {
      case FinishingProfile::kImageUpscale:
        return {"image_upscale"};
      case FinishingProfile::kVideoUpscale:
        return {"video_upscale"};
      case FinishingProfile::kVideoInterpolation:
        return {"video_interpolation"};
    }
  }
  if (auto workflow = parse_comfyui_workflow_model_id(model_id)) {
    return {workflow->takes_input_image() ? "image_to_image" : "text_to_image"};
  }
  // The prefixes tested below are at least 15 characters long, so a shorter id can match none of
  // them and gets the same answer as the last line.
  if (model_id.size() < 15) return {"text_to_image", "image_to_image"};
  if (model_id.starts_with("minimax-h3-r2v:")) return {"reference_to_video"};
  if (model_id.starts_with("minimax-h3-t2v:") || model_id.starts_with("wan2.2-ti2v-5b:")) {
    return {"text_to_video", "image_to_video"};
  }
  if (model_id.starts_with("qwen-image-edit-2509:")) return {"image_to_image"};
  if (model_id.starts_with("moss-image-sft:")) return {"text_to_image"};
  return {"text_to_image", "image_to_image"};
}

// For an imported workflow the id depends on the number of image slots, so changing the slots
// changes the id. For a file recipe it is the prefix plus the stored path: a Wan recipe with
// "wan/a.safetensors" gives "wan2.2-ti2v-5b:wan/a.safetensors". A kind with no rule keeps the MOSS
// prefix, but the recipe check turns such a kind away before it asks for the id.
std::string comfyui_recipe_model_id(const ComfyUiModelSpec& spec) {
  if (spec.workflow) {
    return comfyui_workflow_model_id(spec.workflow->slots.images.size(), spec.workflow->slug);
  }
  std::string_view prefix = "moss-image-sft:";
  for (const KindRule& rule : kind_rules()) {
    if (rule.kind == spec.kind) prefix = rule.id_prefix;
  }
  return std::string(prefix) + spec.diffusion_model;
}

bj::value comfyui_model_spec_to_json(const ComfyUiModelSpec& spec) { return to_json_value(spec); }

Status validate_comfyui_model_recipe(const ComfyUiModelSpec& spec, std::string_view model_id) {
  if (spec.kind == "user_workflow_v1") {
    // An imported workflow carries its record and nothing else, so every model file member has to
    // be empty or absent. The record itself is checked against the id by
    // `validate_user_workflow_record`.
    const bool shape = spec.diffusion_model.empty() && spec.text_encoder.empty() &&
                       spec.vae.empty() && !spec.audio_vae && !spec.turbo_lora && spec.workflow &&
                       parse_comfyui_workflow_model_id(model_id).has_value();
    if (!shape) return fail(std::string(kComfyUiWorkflowIncomplete));
    return validate_user_workflow_record(*spec.workflow, model_id);
  }
  // The reverse rule: a file recipe must not carry a workflow. `comfyui_recipe_model_id` prefers
  // the workflow when there is one, so the id comparison below relies on this line.
  if (spec.workflow) return fail(std::string(kComfyUiRetestService));
  const auto& rules = kind_rules();
  auto rule = std::find_if(rules.begin(), rules.end(),
                           [&](const KindRule& r) { return r.kind == spec.kind; });
  if (rule == rules.end()) return fail(std::string(kComfyUiRetestService));
  // The audio VAE is required when the rule names one and forbidden when it does not. A MiniMax
  // recipe without it fails, and so does a Wan recipe with one.
  const bool audio_ok = rule->audio_vae
                            ? spec.audio_vae && file_in(*spec.audio_vae, {*rule->audio_vae})
                            : !spec.audio_vae;
  // A missing LoRA passes for every kind; a present one has to be in the rule's list.
  const bool lora_ok = !spec.turbo_lora || file_in(*spec.turbo_lora, rule->turbo_lora);
  const bool files_ok = file_in(spec.diffusion_model, rule->diffusion) &&
                        file_in(spec.text_encoder, rule->text_encoder) &&
                        file_in(spec.vae, rule->vae) && audio_ok && lora_ok;
  // Stricter than the file checks: the id must contain the path exactly as stored. A recipe for
  // "moss/moss_image_sft_bf16.safetensors" is refused under an id that has only the bare file
  // name.
  const bool id_ok = model_id == comfyui_recipe_model_id(spec);
  if (!files_ok || !id_ok) return fail(std::string(kComfyUiRetestService));
  return ok();
}

std::optional<ComfyUiModelSpec> decode_comfyui_model_spec(const bj::value& value,
                                                          std::string_view model_id) {
  Result<ComfyUiModelSpec> spec = from_json_value<ComfyUiModelSpec>(value);
  if (!spec || !validate_comfyui_model_recipe(*spec, model_id)) return std::nullopt;
  return std::move(*spec);
}

std::vector<std::pair<std::string, ComfyUiModelSpec>> read_comfyui_model_specs(
    const bj::value* settings) {
  std::vector<std::pair<std::string, ComfyUiModelSpec>> out;
  const bj::value* specs =
      settings != nullptr ? find_path(*settings, {"media", "image", "modelSpecs"}) : nullptr;
  const bj::object* o = specs != nullptr ? specs->if_object() : nullptr;
  if (o == nullptr) return out;
  std::vector<std::string_view> keys;
  // The views point into the keys of `settings`, so the object must not change until the loop is
  // done. Sorting is needed because a JSON object keeps its own order and not that of the keys.
  for (const auto& kv : *o) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  for (std::string_view key : keys) {
    // Recipes of built-in image models live in the same object; they are passed over here before
    // any decoding.
    if (!parse_comfyui_workflow_model_id(key)) continue;
    std::optional<ComfyUiModelSpec> spec = decode_comfyui_model_spec(o->at(key), key);
    if (!spec) continue;
    out.emplace_back(std::string(key), std::move(*spec));
  }
  return out;
}

Result<std::optional<ComfyUiRecipes>> parse_comfyui_model_recipes(std::string_view provider_id,
                                                                  bj::value& extra_config) {
  bj::object* extra = extra_config.if_object();
  if (extra == nullptr || !extra->contains("comfyuiModels")) {
    return std::optional<ComfyUiRecipes>();
  }
  // A copy, because the erase on the next line destroys the member. The erase comes before every
  // check, so `extra_config` has lost the key even when the call then fails.
  const bj::value raw = extra->at("comfyuiModels");
  extra->erase("comfyuiModels");
  if (provider_id != "comfyui") return fail(std::string(kRecipesOnlyComfyUi));
  Result<ComfyUiRecipes> recipes = from_json_value<ComfyUiRecipes>(raw);
  if (!recipes) return fail(std::string(kInvalidRecipes));
  if (recipes->size() > kMaxRecipes) return fail(std::string(kTooMany));
  // One bad recipe fails the whole set, and its own message is returned.
  for (const auto& [model_id, spec] : *recipes) {
    NUVRA_TRY(validate_comfyui_model_recipe(spec, model_id));
  }
  return std::optional<ComfyUiRecipes>(std::move(*recipes));
}

Status apply_comfyui_model_specs(std::string_view provider_id, bj::object& provider_json,
                                 const bj::value* existing_entry,
                                 const std::vector<ModelConfig>& selected_models,
                                 const std::optional<ComfyUiRecipes>& recipes) {
  if (provider_id != "comfyui") return ok();
  // Recipes that were handed over must all belong to selected models. With no selected model the
  // call fails even when the recipe map is empty, so a caller with nothing to hand over has to
  // leave the recipes out.
  if (recipes) {
    const auto selected = [&](const std::string& id) {
      return std::any_of(selected_models.begin(), selected_models.end(),
                         [&](const ModelConfig& m) { return m.id == id; });
    };
    if (selected_models.empty()) return fail(std::string(kRecipeNotSelected));
    for (const auto& [id, spec] : *recipes) {
      if (!selected(id)) return fail(std::string(kRecipeNotSelected));
    }
  }
  std::map<std::string, bj::object> by_kind;
  for (const ModelConfig& model : selected_models) {
    if (!comfyui_model_needs_spec(model.id)) continue;
    std::optional<ComfyUiModelSpec> spec;
    // The two sources are never mixed. Once recipes are given, a selected model without one fails
    // even if the existing entry has a stored recipe for it, so the caller must pass one for each
    // selected model that needs it.
    if (recipes) {
      if (auto it = recipes->find(model.id); it != recipes->end()) spec = it->second;
    } else if (existing_entry != nullptr) {
      spec = stored_spec(*existing_entry, model.id);
    }
    if (!spec) return fail(std::string(kRetestToSave));
    // Stored recipes are checked again as well, so one that no longer fits the rules stops the
    // save.
    NUVRA_TRY(validate_comfyui_model_recipe(*spec, model.id));
    by_kind[std::string(media_kind_for_model_id(model.id))].insert_or_assign(
        model.id, comfyui_model_spec_to_json(*spec));
  }
  for (auto& [kind, specs] : by_kind) {
    // Replaces all the recipes of a kind at once, which drops those of models no longer selected.
    // A kind with no entry in `by_kind` is not touched.
    child_object(child_object(provider_json, "media"), kind)["modelSpecs"] = std::move(specs);
  }
  return ok();
}

Result<std::optional<ComfyUiModelSpec>> comfyui_model_spec_for_generation(
    const bj::value& provider_entry, std::string_view model_id) {
  const bj::value* found = find_path(
      provider_entry, {"media", media_kind_for_model_id(model_id), "modelSpecs", model_id});
  // No recipe is an error only for models that need one; for the others the result is an empty
  // optional. A recipe that is found gets checked in both cases.
  if (found == nullptr) {
    if (!comfyui_model_needs_spec(model_id)) return std::optional<ComfyUiModelSpec>();
    return fail(std::string(kRetestBeforeGenerating));
  }
  Result<ComfyUiModelSpec> spec = from_json_value<ComfyUiModelSpec>(*found);
  if (!spec) return fail(std::string(kRetestBeforeGenerating));
  NUVRA_TRY(validate_comfyui_model_recipe(*spec, model_id));
  return std::optional<ComfyUiModelSpec>(std::move(*spec));
}

// The provider id is compared without regard to case, the api type exactly, and either one marks a
// ComfyUI route. Imported workflows then decide by their image count; any other image model
// accepts an image unless it is MOSS.
bool comfyui_route_accepts_image_input(const MediaProviderRoute& route, bool is_video) {
  if (is_video) return false;
  const bool comfyui = ascii_lowercase(route.provider_id) == "comfyui" ||
                       (route.api_type && *route.api_type == "comfyui");
  if (!comfyui || media_kind_for_model_id(route.model) != "image") return false;
  if (auto workflow = parse_comfyui_workflow_model_id(route.model)) {
    return workflow->takes_input_image();
  }
  if (route.model.starts_with("qwen-image-edit-2509:")) return true;
  return !route.model.starts_with("moss-image-sft:");
}

}  // namespace nuvra::commands::config
