// ComfyUI model discovery.
#include "commands/config/comfyui_model_discovery.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "commands/config/comfyui_models.h"
#include "commands/config/comfyui_workflows.h"
#include "commands/config/config_json.h"
#include "commands/config/media_route_kinds.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;
using Names = std::vector<std::string>;

// Works out from a ComfyUI node catalog which model recipes and finishing tools can run.
// discover_comfyui_models passes one result through the checks for each model family and then the
// finishing profiles, and each check appends to it. A check matches the files that loader classes
// offer against the names it knows, then collects the absent files, type values and node classes.
// A model whose diffusion file is not offered is left out of both lists; one that lacks something
// else is listed as unavailable with what it misses.
std::vector<std::string> offered_values(const bj::value& catalog, std::string_view klass,
                                        std::string_view input) {
  return comfyui_input_choices(catalog, klass, "required", input);
}

bool has_class(const bj::value& catalog, std::string_view klass) {
  return catalog.is_object() && catalog.as_object().contains(klass);
}

// Compares the whole text, unlike the file lookups, which match on the file name. It fits fixed
// values such as the CLIPLoader type.
bool offers(const bj::value& catalog, std::string_view klass, std::string_view input,
            std::string_view value) {
  const Names all = offered_values(catalog, klass, input);
  return std::find(all.begin(), all.end(), value) != all.end();
}

// Joins alternatives into one entry, so {"a", "b"} gives "a / b": either file would fill the gap.
std::string joined(const Names& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " / ") + n;
  return out;
}

void missing_classes(const bj::value& catalog, const Names& classes, Names& missing) {
  for (const std::string& c : classes) {
    if (!has_class(catalog, c)) missing.push_back(c);
  }
}

// Collects the offered values that match, then picks by the order of wanted, so the lists passed
// in must start with the preferred file. The result is the value as the catalog offers it, which
// is what the recipe stores.
std::optional<std::string> first_offered(const bj::value& catalog, std::string_view klass,
                                         std::string_view input, const Names& wanted) {
  return match_model_files(find_workflow_nodes_by_class(catalog, klass, input, wanted), wanted);
}

// The file lists hold alternatives in order of preference, whereas every name in classes must be
// present. Instances are filled by position in discover_comfyui_models, so a changed field order
// has to be followed there.
struct Descriptor {
  std::string label, kind;
  Names diffusion, encoders;
  std::string clip_type;
  Names vaes, loras, classes;
};

void inspect_comfyui_workflow_models(const bj::value& catalog, const Descriptor& d,
                                     ComfyUiDiscovery& out) {
  std::optional<std::string> diffusion = first_offered(catalog, "UNETLoader", "unet_name", d.diffusion);
  // Without the diffusion file the model counts as not installed and is reported in neither list.
  if (!diffusion) return;
  std::optional<std::string> encoder = first_offered(catalog, "CLIPLoader", "clip_name", d.encoders);
  std::optional<std::string> vae = first_offered(catalog, "VAELoader", "vae_name", d.vaes);
  Names missing;
  if (!encoder) missing.push_back(joined(d.encoders));
  if (!vae) missing.push_back(joined(d.vaes));
  if (!offers(catalog, "CLIPLoader", "type", d.clip_type)) {
    missing.push_back(fmt::format("CLIPLoader: {}", d.clip_type));
  }
  missing_classes(catalog, d.classes, missing);
  if (!missing.empty()) {
    out.unavailable.push_back({d.label, std::move(missing)});
    return;
  }
  // The LoRA is optional: if its loader class or file is absent the recipe is still offered, with
  // an empty LoRA field, and nothing is added to the missing list.
  std::optional<std::string> lora;
  if (!d.loras.empty() && has_class(catalog, "LoraLoaderModelOnly")) {
    lora = first_offered(catalog, "LoraLoaderModelOnly", "lora_name", d.loras);
  }
  // An empty missing list proves that the encoder and the VAE were found, so both optionals hold a
  // value here. The fields are filled by position; the fifth, empty here, takes the audio VAE in
  // the MiniMax recipes.
  ComfyUiModelSpec spec{d.kind, *diffusion, *encoder, *vae, std::nullopt, lora, std::nullopt};
  const std::string id = comfyui_recipe_model_id(spec);
  // A recipe that fails validation under its own id appears in neither list.
  if (validate_comfyui_model_recipe(spec, id)) out.available.push_back({id, d.label, spec});
}

// Gives one entry for each matching diffusion file, so BF16 and INT8 can be listed side by side,
// while the encoder, the VAE and the type check are worked out once and shared. With no diffusion
// file the loop does not run and nothing is reported.
void moss_models(const bj::value& catalog, ComfyUiDiscovery& out) {
  const Names diffusions = {"moss_image_sft_bf16.safetensors",
                            "moss_image_sft_int8_convrot.safetensors"};
  const Names encoders = {"qwen3.5_9b_int8_convrot.safetensors", "qwen3.5_9b_w4a8_gptq.safetensors",
                          "qwen3.5_9b_bf16.safetensors"};
  // Order is preference: when both files are offered, the small one is taken.
  const Names vaes = {"flux2-vae_small.safetensors", "flux2-vae.safetensors"};
  const std::optional<std::string> encoder = first_offered(catalog, "CLIPLoader", "clip_name", encoders);
  const std::optional<std::string> vae = first_offered(catalog, "VAELoader", "vae_name", vaes);
  const bool type = offers(catalog, "CLIPLoader", "type", "moss_image");
  for (const std::string& diffusion :
       find_workflow_nodes_by_class(catalog, "UNETLoader", "unet_name", diffusions)) {
    // Only the ending decides the label: "moss_image_sft_bf16.safetensors" gives BF16, and
    // "moss_image_sft_int8_convrot.safetensors" falls to INT8.
    const std::string label = fmt::format(
        "MOSS-Image SFT ({})",
        std::string_view(diffusion).ends_with("_bf16.safetensors") ? "BF16" : "INT8");
    // Built afresh for each diffusion file, because the list is moved into the result when it is
    // not empty.
    Names missing;
    if (!encoder) missing.push_back(joined(encoders));
    if (!vae) missing.push_back(joined(vaes));
    if (!type) missing.emplace_back("CLIPLoader: moss_image");
    missing_classes(catalog,
                    {"UNETLoader", "CLIPLoader", "VAELoader", "EmptyFlux2LatentImage",
                     "CLIPTextEncode", "KSampler", "VAEDecode", "SaveImage"},
                    missing);
    if (!missing.empty()) {
      out.unavailable.push_back({label, std::move(missing)});
      continue;
    }
    ComfyUiModelSpec spec{"moss_image_sft_v1", diffusion, *encoder, *vae, std::nullopt,
                          std::nullopt, std::nullopt};
    const std::string id = comfyui_recipe_model_id(spec);
    if (validate_comfyui_model_recipe(spec, id)) out.available.push_back({id, label, spec});
  }
}

// The t2v flag picks the diffusion file, LoRA, extra node classes, label and recipe kind together;
// the encoder and both VAEs are the same for the two variants.
void minimax_model(const bj::value& catalog, bool t2v, ComfyUiDiscovery& out) {
  const std::string file = t2v ? "minimax_h3_fl2va_pruned_int8_convrot.safetensors"
                               : "minimax_h3_ref2va_pruned_int8_convrot.safetensors";
  const std::optional<std::string> diffusion = first_offered(catalog, "UNETLoader", "unet_name", {file});
  if (!diffusion) return;
  const std::string encoder_file = "qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors";
  const std::string video_vae_file = "minimax_h3_video_vae_int8_convrot.safetensors";
  const std::string audio_vae_file = "minimax_h3_audio_vae_fp32.safetensors";
  const std::string lora_file = t2v ? "minimax_h3_fl2v_turbo_8step_v1.0_comfyui_bf16.safetensors"
                                    : "minimax_h3_ref2v_turbo_4step_v0.1_comfyui_bf16.safetensors";
  const auto encoder = first_offered(catalog, "CLIPLoader", "clip_name", {encoder_file});
  const auto video_vae = first_offered(catalog, "VAELoader", "vae_name", {video_vae_file});
  // Both VAEs come from the same loader input and are told apart only by file name.
  const auto audio_vae = first_offered(catalog, "VAELoader", "vae_name", {audio_vae_file});
  const auto lora = first_offered(catalog, "LoraLoaderModelOnly", "lora_name", {lora_file});
  Names missing;
  if (!encoder) missing.push_back(encoder_file);
  if (!video_vae) missing.push_back(video_vae_file);
  if (!audio_vae) missing.push_back(audio_vae_file);
  // Only the T2V variant needs its LoRA. R2V uses one if it is offered and otherwise keeps the
  // field empty, which is also why LoraLoaderModelOnly is required for T2V alone.
  if (t2v && !lora) missing.push_back(lora_file);
  if (!offers(catalog, "CLIPLoader", "type", "minimax")) missing.emplace_back("CLIPLoader: minimax");
  Names classes = {"UNETLoader",    "CLIPLoader",     "VAELoader",   "BasicGuider",
                   "KSamplerSelect", "BasicScheduler", "RandomNoise", "SamplerCustomAdvanced",
                   "VAEDecode",     "VAEDecodeAudio", "CreateVideo", "SaveVideo"};
  if (t2v) {
    classes.insert(classes.end(), {"MiniMaxH3ImageToVideo", "LoraLoaderModelOnly"});
  } else {
    classes.insert(classes.end(), {"MiniMaxH3ReferenceToVideo", "LoadVideo", "GetVideoComponents"});
  }
  missing_classes(catalog, classes, missing);
  const std::string label = t2v ? "MiniMax H3 T2V" : "MiniMax H3 R2V";
  if (!missing.empty()) {
    out.unavailable.push_back({label, std::move(missing)});
    return;
  }
  ComfyUiModelSpec spec{t2v ? "minimax_h3_t2v_v1" : "minimax_h3_r2v_v1",
                        *diffusion, *encoder, *video_vae, *audio_vae, lora, std::nullopt};
  out.available.push_back({comfyui_recipe_model_id(spec), label, spec});
}

// Texts with a file name, sorted, unique, at most 20.
Names finishing_models(const bj::value& catalog, std::string_view klass) {
  // The set sorts and removes duplicates before the cut, so the 20 that stay are the first in byte
  // order, whatever order the catalog has.
  std::set<std::string> unique;
  for (std::string& v : offered_values(catalog, klass, "model_name")) {
    // Values without a usable file name are dropped here, which stem_of relies on.
    if (safe_relative_path_file_name(v)) unique.insert(std::move(v));
  }
  Names out(unique.begin(), unique.end());
  if (out.size() > 20) out.resize(20);
  return out;
}

// The value must have a usable file name, since the result is dereferenced unchecked; callers pass
// only what finishing_models let through. The cut is at the last dot, so "4x.v2.pth" gives
// "4x.v2", and a name without a dot stays whole.
std::string stem_of(std::string_view value) {
  std::string_view name = *safe_relative_path_file_name(value);
  const std::size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// An available entry carries no recipe, only its id and label, because a finishing tool has no
// diffusion, encoder and VAE set to describe.
void finishing_profile(const bj::value& catalog, std::string id, std::string label,
                       const Names& classes, ComfyUiDiscovery& out) {
  Names missing;
  missing_classes(catalog, classes, missing);
  if (!missing.empty()) {
    out.unavailable.push_back({std::move(label), std::move(missing)});
  } else {
    out.available.push_back({std::move(id), std::move(label), std::nullopt});
  }
}

void finishing_profiles(const bj::value& catalog, ComfyUiDiscovery& out) {
  // Each upscaler is judged twice, for images and for video, as the two need different node
  // classes; one can be available while the other is not. For "4x.pth" the image id is
  // "upscale:4x.pth", with the full offered value, and the label ends in the stem "4x".
  for (const std::string& model : finishing_models(catalog, "UpscaleModelLoader")) {
    const std::string stem = stem_of(model);
    finishing_profile(catalog, "upscale:" + model, fmt::format("Upscale · {}", stem),
                      {"LoadImage", "UpscaleModelLoader", "ImageUpscaleWithModel", "ImageScale",
                       "SaveImage"},
                      out);
    finishing_profile(catalog, "video-upscale:" + model, fmt::format("Video upscale · {}", stem),
                      {"LoadVideo", "GetVideoComponents", "CreateVideo", "SaveVideo",
                       "UpscaleModelLoader", "ImageUpscaleWithModel", "ImageScale"},
                      out);
  }
  // An absent loader class means the feature is not installed and nothing is reported. A loader
  // that is present but has no models gets one unavailable entry naming a file to add.
  if (!has_class(catalog, "FrameInterpolationModelLoader")) return;
  const Names models = finishing_models(catalog, "FrameInterpolationModelLoader");
  if (models.empty()) {
    out.unavailable.push_back(
        {"Frame interpolation", {fmt::format("frame_interpolation/{}", "film_net_fp16.safetensors")}});
    return;
  }
  for (const std::string& model : models) {
    finishing_profile(catalog, "interpolate:" + model,
                      fmt::format("Frame interpolation · {}", stem_of(model)),
                      {"LoadVideo", "GetVideoComponents", "CreateVideo", "SaveVideo",
                       "FrameInterpolationModelLoader", "FrameInterpolate"},
                      out);
  }
}

}  // namespace

// Follows class, "input", section and input name through the catalog. An absent class, an unknown
// shape and an empty choice list all give an empty result, so callers that must tell them apart
// use has_class.
std::vector<std::string> comfyui_input_choices(const bj::value& catalog, std::string_view klass,
                                               std::string_view section, std::string_view input) {
  std::vector<std::string> out;
  const bj::value* v = find_path(catalog, {klass, "input", section, input});
  if (v == nullptr || !v->is_array()) return out;
  const bj::array& a = v->as_array();
  const bj::array* choices = nullptr;
  // In the older form the first element is itself the list, as in [["a", "b"], {...}].
  if (!a.empty() && a[0].is_array()) {
    choices = &a[0].as_array();
  } else if (const bj::value* options = json_at_pointer(*v, "/1/options");
             options && options->is_array()) {  // the newer form: ["COMBO", {"options": [...]}]
    choices = &options->as_array();
  }
  if (choices == nullptr) return out;
  for (const bj::value& c : *choices) {
    // Choices that are not strings are skipped, so the result can be shorter than the list in the
    // catalog.
    if (c.is_string()) out.emplace_back(c.as_string());
  }
  return out;
}

// Returns the offered values of one input, not nodes: those that match a wanted file, sorted and
// without duplicates. At most 200 are kept, the first in byte order, so the order says nothing
// about preference; match_model_files adds that.
std::vector<std::string> find_workflow_nodes_by_class(const bj::value& catalog,
                                                      std::string_view klass,
                                                      std::string_view input,
                                                      const std::vector<std::string>& wanted) {
  std::set<std::string> found;
  for (std::string& value : offered_values(catalog, klass, input)) {
    if (model_option_matches_expected_file(wanted, value)) {
      found.insert(std::move(value));
    }
  }
  std::vector<std::string> out(found.begin(), found.end());
  if (out.size() > 200) out.resize(200);
  return out;
}

// The outer loop runs over wanted, so preference beats the offered order: wanted {a, b} with
// offered {b, a} gives a. A value without a usable file name equals no wanted name and is passed
// over.
std::optional<std::string> match_model_files(const std::vector<std::string>& offered,
                                             const std::vector<std::string>& wanted) {
  for (const std::string& name : wanted) {
    for (const std::string& value : offered) {
      if (safe_relative_path_file_name(value) == name) return value;
    }
  }
  return std::nullopt;
}

// The order of the calls is the order of entries in both lists: MOSS, MiniMax T2V and R2V, Qwen,
// Wan, then finishing tools.
ComfyUiDiscovery discover_comfyui_models(const bj::value& catalog) {
  ComfyUiDiscovery out;
  moss_models(catalog, out);
  minimax_model(catalog, true, out);
  minimax_model(catalog, false, out);
  inspect_comfyui_workflow_models(
      catalog,
      {"Qwen-Image-Edit 2509", "qwen_image_edit_2509_v1",
       {"qwen_image_edit_2509_fp8_e4m3fn.safetensors"},
       {"qwen_2.5_vl_7b_fp8_scaled.safetensors"}, "qwen_image",
       {"qwen_image_vae.safetensors"},
       {"Qwen-Image-Edit-2509-Lightning-4steps-V1.0-bf16.safetensors"},
       {"UNETLoader", "CLIPLoader", "VAELoader", "LoadImage", "ModelSamplingAuraFlow", "CFGNorm",
        "FluxKontextImageScale", "TextEncodeQwenImageEditPlus", "VAEEncode", "KSampler",
        "VAEDecode", "SaveImage"}},
      out);
  // The fp8 encoder is preferred to fp16 when both are offered. The empty list after the VAE is
  // the LoRA list, so no LoRA is looked up for this model.
  inspect_comfyui_workflow_models(
      catalog,
      {"Wan 2.2 TI2V 5B", "wan22_ti2v_5b_v1", {"wan2.2_ti2v_5B_fp16.safetensors"},
       {"umt5_xxl_fp8_e4m3fn_scaled.safetensors", "umt5_xxl_fp16.safetensors"}, "wan",
       {"wan2.2_vae.safetensors"}, {},
       {"UNETLoader", "CLIPLoader", "VAELoader", "LoadImage", "ModelSamplingSD3",
        "Wan22ImageToVideoLatent", "CLIPTextEncode", "KSampler", "VAEDecode", "CreateVideo",
        "SaveVideo"}},
      out);
  finishing_profiles(catalog, out);
  return out;
}

}  // namespace nuvra::commands::config
