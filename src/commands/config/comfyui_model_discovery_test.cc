// Which built-in ComfyUI models a server's node catalogue can run.
#include "commands/config/comfyui_model_discovery.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/config/comfyui_models.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;

// Wraps `files` in one more array, so the file list is the first item of the input's value; this
// is the older choice form. With input "vae_name" the list ends up at input/required/vae_name/0.
bj::object loader(std::string_view input, bj::array files) {
  return bj::object{{"input", bj::object{{"required", bj::object{{input, bj::array{files}}}}}}};
}

// Makes catalogue entries that exist but have no inputs. That is enough where a model only needs
// the class to be there; a loader that must offer files is overwritten by the test afterwards.
bj::object classes(std::initializer_list<std::string_view> names) {
  bj::object out;
  for (std::string_view n : names) out[n] = bj::object();
  return out;
}

// Points into `d`, so the result must not outlive it. Null means no entry has that label, which is
// why the tests assert the pointer before they read through it.
const DiscoveredComfyUiModel* available(const ComfyUiDiscovery& d, std::string_view label) {
  for (const auto& m : d.available) {
    if (m.label == label) return &m;
  }
  return nullptr;
}
const UnavailableComfyUiModel* unavailable(const ComfyUiDiscovery& d, std::string_view label) {
  for (const auto& m : d.unavailable) {
    if (m.label == label) return &m;
  }
  return nullptr;
}

// Two diffusion files must give two separate models that share one encoder and one VAE. One file
// sits in a sub-folder and the other does not, so both path forms go through the match by file
// name.
TEST(ComfyUiModelDiscoveryTest, MossOffersBothPrecisionsWithOneEncoderAndVae) {
  bj::object catalog =
      classes({"EmptyFlux2LatentImage", "CLIPTextEncode", "KSampler", "VAEDecode", "SaveImage"});
  catalog["UNETLoader"] = loader("unet_name", {"moss/moss_image_sft_int8_convrot.safetensors",
                                               "moss_image_sft_bf16.safetensors"});
  // The bf16 encoder is listed first on purpose: a pick by the server's order would choose it, and
  // the check for the int8 encoder below would fail.
  bj::object clip =
      loader("clip_name", {"qwen3.5_9b_bf16.safetensors", "qwen3.5_9b_int8_convrot.safetensors"});
  // Adds the encoder types the loader accepts beside its file names. The WAN test leaves this
  // input out and gets the type reported as missing.
  clip["input"].as_object()["required"].as_object()["type"] = bj::array{bj::array{"moss_image"}};
  catalog["CLIPLoader"] = clip;
  catalog["VAELoader"] = loader("vae_name", {"flux2-vae.safetensors"});
  const ComfyUiDiscovery d = discover_comfyui_models(bj::value(catalog));
  const auto* bf16 = available(d, "MOSS-Image SFT (BF16)");
  const auto* int8 = available(d, "MOSS-Image SFT (INT8)");
  ASSERT_TRUE(bf16 && int8);
  EXPECT_EQ(bf16->recipe->text_encoder, "qwen3.5_9b_int8_convrot.safetensors");  // preference order
  EXPECT_EQ(int8->recipe->vae, "flux2-vae.safetensors");
  // The id is the prefix plus the path as the server lists it, sub-folder included. The recipe
  // check compares the id with the stored path in full, while it matches the files by their last
  // part only.
  EXPECT_EQ(int8->id, "moss-image-sft:moss/moss_image_sft_int8_convrot.safetensors");
  EXPECT_TRUE(validate_comfyui_model_recipe(*int8->recipe, int8->id));
}

// Neither turbo LoRA is offered, yet only T2V suffers: R2V stays available and its recipe just has
// no LoRA.
TEST(ComfyUiModelDiscoveryTest, MiniMaxTurboLoraIsMissingOnlyForT2v) {
  bj::object catalog;
  catalog["UNETLoader"] =
      loader("unet_name", {"h3/minimax_h3_fl2va_pruned_int8_convrot.safetensors",
                           "minimax_h3_ref2va_pruned_int8_convrot.safetensors"});
  bj::object clip = loader("clip_name", {"qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors"});
  clip["input"].as_object()["required"].as_object()["type"] = bj::array{bj::array{"minimax"}};
  catalog["CLIPLoader"] = clip;
  catalog["VAELoader"] = loader("vae_name", {"minimax_h3_video_vae_int8_convrot.safetensors",
                                             "minimax_h3_audio_vae_fp32.safetensors"});
  // These classes only have to be present. `LoraLoaderModelOnly` is among them as an empty entry,
  // so the class exists but offers no file; the gap is the LoRA file and not the node.
  for (std::string_view c :
       {"BasicGuider", "KSamplerSelect", "BasicScheduler", "RandomNoise", "SamplerCustomAdvanced",
        "VAEDecode", "VAEDecodeAudio", "CreateVideo", "SaveVideo", "MiniMaxH3ImageToVideo",
        "LoraLoaderModelOnly", "MiniMaxH3ReferenceToVideo", "LoadVideo", "GetVideoComponents"}) {
    if (!catalog.contains(c)) catalog[c] = bj::object();
  }
  const ComfyUiDiscovery d = discover_comfyui_models(bj::value(catalog));
  const auto* t2v = unavailable(d, "MiniMax H3 T2V");
  ASSERT_TRUE(t2v);
  // Compares the whole list, so it also proves that the T2V diffusion model, encoder, both VAEs
  // and the node classes were found.
  EXPECT_EQ(
      t2v->missing,
      (std::vector<std::string>{"minimax_h3_fl2v_turbo_8step_v1.0_comfyui_bf16.safetensors"}));
  const auto* r2v = available(d, "MiniMax H3 R2V");
  ASSERT_TRUE(r2v);
  EXPECT_EQ(r2v->recipe->turbo_lora, std::nullopt);
  EXPECT_EQ(r2v->recipe->audio_vae, "minimax_h3_audio_vae_fp32.safetensors");
}

// Goes through three states of a finishing loader: present with files, absent, and present without
// files. Absent gives no entry, while present without files gives an unavailable entry that names
// the file it wants.
TEST(ComfyUiModelDiscoveryTest, FinishingProfilesAndNothingOffered) {
  bj::object catalog = classes(
      {"LoadImage", "UpscaleModelLoader", "ImageUpscaleWithModel", "ImageScale", "SaveImage"});
  bj::array models;
  // Numbers from 10 to 34 all have two digits, so text order and number order agree and "x10"
  // comes first either way. With the entry added below, 26 names are offered and 20 profiles come
  // out.
  for (int i = 0; i < 25; ++i) models.emplace_back("up/x" + std::to_string(10 + i) + ".pth");
  models.emplace_back("C:\\bad.pth");
  catalog["UpscaleModelLoader"] = loader("model_name", models);
  const ComfyUiDiscovery d = discover_comfyui_models(bj::value(catalog));
  // Takes either list, since both element types have a `label`.
  const auto count = [&](std::string_view prefix, const auto& list) {
    return std::count_if(list.begin(), list.end(), [&](const auto& m) {
      return std::string_view(m.label).starts_with(prefix);
    });
  };
  EXPECT_EQ(count("Upscale · ", d.available), 20);
  EXPECT_EQ(count("Video upscale · ", d.unavailable), 20);  // no video classes
  ASSERT_TRUE(available(d, "Upscale · x10"));
  // The label drops the folder and the extension, but the id keeps the whole path.
  EXPECT_EQ(available(d, "Upscale · x10")->id, "upscale:up/x10.pth");
  EXPECT_FALSE(unavailable(d, "Frame interpolation"));  // no loader class, no entry at all

  catalog["FrameInterpolationModelLoader"] = bj::object();
  const ComfyUiDiscovery none = discover_comfyui_models(bj::value(catalog));
  ASSERT_TRUE(unavailable(none, "Frame interpolation"));
  EXPECT_EQ(unavailable(none, "Frame interpolation")->missing,
            (std::vector<std::string>{"frame_interpolation/film_net_fp16.safetensors"}));

  // A catalogue that is not an object yields two empty lists instead of an exception or a list of
  // missing parts.
  const ComfyUiDiscovery empty = discover_comfyui_models(bj::value("not a catalogue"));
  EXPECT_TRUE(empty.available.empty());
  EXPECT_TRUE(empty.unavailable.empty());
}

TEST(ComfyUiModelDiscoveryTest, WanNeedsItsClipTypeAndClasses) {
  bj::object catalog;
  catalog["UNETLoader"] = loader("unet_name", {"wan2.2_ti2v_5B_fp16.safetensors"});
  catalog["CLIPLoader"] = loader("clip_name", {"umt5_xxl_fp16.safetensors"});
  const ComfyUiDiscovery d = discover_comfyui_models(bj::value(catalog));
  const auto* wan = unavailable(d, "Wan 2.2 TI2V 5B");
  ASSERT_TRUE(wan);
  // Only the first two gaps are pinned: the VAE file, then the encoder type, absent because this
  // `CLIPLoader` has no "type" input. The list may go on after them.
  ASSERT_GE(wan->missing.size(), 2u);
  EXPECT_EQ(wan->missing[0], "wan2.2_vae.safetensors");
  EXPECT_EQ(wan->missing[1], "CLIPLoader: wan");
}

}  // namespace
}  // namespace nuvra::commands::config

namespace nuvra::commands::config {
namespace {

// Newer servers list a loader's choices as ["COMBO", {"options": [...]}]; both forms read alike,
// and a sub-folder name matches by its file name.
TEST(ComfyUiModelDiscoveryTest, TheNewerChoiceFormReadsLikeTheOlder) {
  const std::string file = "wan/wan2.2_ti2v_5B_fp16.safetensors";
  const bj::value older = bj::object{{"UNETLoader", loader("unet_name", bj::array{file})}};
  // The first item here is the text "COMBO" and not an array, which sends the reader on to the
  // options in the second item.
  bj::array newer_input{"COMBO", bj::object{{"options", bj::array{file}}}};
  const bj::value newer = bj::object{
      {"UNETLoader",
       bj::object{{"input", bj::object{{"required", bj::object{{"unet_name", newer_input}}}}}}}};
  for (const bj::value* catalog : {&older, &newer}) {
    EXPECT_EQ(comfyui_input_choices(*catalog, "UNETLoader", "required", "unet_name"),
              (std::vector<std::string>{file}));
  }
  // The same input exists under "required", so an empty answer shows that the section is
  // respected.
  EXPECT_TRUE(comfyui_input_choices(newer, "UNETLoader", "optional", "unet_name").empty());
}

}  // namespace
}  // namespace nuvra::commands::config
