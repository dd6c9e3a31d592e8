// The ComfyUI graphs against fixture graphs, and the tables of sizes, seeds, checks and tokens.
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_graphs.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_client.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_jobs.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/reference_tokens.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::capability_runtime::comfyui {
namespace {

namespace bj = boost::json;
using config::ComfyUiModelSpec;
using config::MediaProviderRoute;

// Compared as written text: 1 and 1.0 differ, member order does not.
std::string canonical(const bj::value& v) { return json::write(v); }
// Runs the literal through the same parser and writer as the graph, so spacing in a fixture does
// not matter but number types do: 3 and 3.0 stay different. Text that does not parse records a
// non-fatal failure and gives an empty string, which no written graph equals, so the comparison
// fails as well.
std::string fixture(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? json::write(*parsed) : std::string();
}

// Turbo adds the LoRA file and changes nothing else, so any difference between the graphs of the
// two variants comes from that one field.
ComfyUiModelSpec qwen(bool turbo) {
  ComfyUiModelSpec r;
  r.kind = "qwen_image_edit_2509_v1";
  r.diffusion_model = "qwen_image_edit_2509_fp8_e4m3fn.safetensors";
  r.text_encoder = "qwen_2.5_vl_7b_fp8_scaled.safetensors";
  r.vae = "qwen_image_vae.safetensors";
  if (turbo) r.turbo_lora = "Qwen-Image-Edit-2509-Lightning-4steps-V1.0-bf16.safetensors";
  return r;
}

ComfyUiModelSpec wan() {
  ComfyUiModelSpec r;
  r.kind = "wan22_ti2v_5b_v1";
  r.diffusion_model = "wan2.2_ti2v_5B_fp16.safetensors";
  r.text_encoder = "umt5_xxl_fp16.safetensors";
  r.vae = "wan2.2_vae.safetensors";
  return r;
}

// The two flags are independent: r2v selects both the kind and the matching diffusion model file,
// while turbo only fills in the LoRA name. The audio VAE is set in each variant, so whether audio
// nodes appear depends on the route and not on this spec.
ComfyUiModelSpec h3(bool r2v, bool turbo) {
  ComfyUiModelSpec r;
  r.kind = r2v ? "minimax_h3_r2v_v1" : "minimax_h3_t2v_v1";
  r.diffusion_model = r2v ? "minimax_h3_ref2va_pruned_int8_convrot.safetensors"
                          : "minimax_h3_fl2va_pruned_int8_convrot.safetensors";
  r.text_encoder = "qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors";
  r.vae = "minimax_h3_video_vae_int8_convrot.safetensors";
  r.audio_vae = "minimax_h3_audio_vae_fp32.safetensors";
  if (turbo) r.turbo_lora = "lora.safetensors";
  return r;
}

// Passing no recipe gives a plain checkpoint route, where the model name itself ends up as the
// checkpoint file. Size, ratio, duration and audio keep their defaults; tests that depend on them
// set them afterwards.
MediaProviderRoute route_with(std::optional<ComfyUiModelSpec> recipe, std::string model = "m") {
  MediaProviderRoute r;
  r.provider_id = "comfyui";
  r.base_url = "http://127.0.0.1:8188";
  r.model = std::move(model);
  r.comfyui_model_spec = std::move(recipe);
  return r;
}

TEST(ComfyUiGraphs, ImageTypesFromBytes) {
  EXPECT_EQ(sniff_image_mime("BM"), "image/bmp");
  // One byte short of the two-byte signature has to give no type rather than a partial match.
  EXPECT_EQ(sniff_image_mime("B"), std::nullopt);
  EXPECT_EQ(sniff_image_mime("\xFF\xD8\xFF"), "image/jpeg");
  EXPECT_EQ(sniff_image_mime("GIF89a"), "image/gif");
  EXPECT_EQ(sniff_image_mime("RIFF1234WEBP"), "image/webp");
  // RIFF is a container prefix shared with audio files, so the four bytes after the length field
  // must also read WEBP.
  EXPECT_EQ(sniff_image_mime("RIFF1234WAVE"), std::nullopt);
  EXPECT_EQ(sniff_image_mime("BMxxxx"), "image/bmp");
  // The explicit length is needed because the signature contains a zero byte; built from a plain
  // literal, the view would stop after the two letters MM.
  EXPECT_EQ(sniff_image_mime(std::string_view("MM\0*", 4)), "image/tiff");
  EXPECT_EQ(sniff_image_mime("\x89PNG\r\n\x1a\n"), "image/png");
}

TEST(ComfyUiGraphs, QwenImageEditGraphMatchesItsFixtureWithThreeNames) {
  // Four names go in but only three may come out: the fixture has no node for d.png. Only the
  // first image passes through the scaler, node 20, and that scaled picture feeds both text
  // encoders as well as the latent in node 32. The second and third are linked straight from their
  // loaders.
  const bj::object g = build_comfyui_image_input_graph(
      qwen(false), "make it blue", {"nuvra/a.png", "nuvra/b.png", "nuvra/c.png", "nuvra/d.png"},
      42);
  // The comparison is on text, so the fixture also fixes number types: shift and strength are
  // integers, while cfg and denoise must be written as 4.0 and 1.0.
  EXPECT_EQ(canonical(g), fixture(R"({
    "1":{"class_type":"UNETLoader","inputs":{"unet_name":"qwen_image_edit_2509_fp8_e4m3fn.safetensors","weight_dtype":"default"}},
    "3":{"class_type":"ModelSamplingAuraFlow","inputs":{"model":["1",0],"shift":3}},
    "4":{"class_type":"CFGNorm","inputs":{"model":["3",0],"strength":1,"pre_cfg":false}},
    "5":{"class_type":"CLIPLoader","inputs":{"clip_name":"qwen_2.5_vl_7b_fp8_scaled.safetensors","type":"qwen_image","device":"default"}},
    "6":{"class_type":"VAELoader","inputs":{"vae_name":"qwen_image_vae.safetensors"}},
    "10":{"class_type":"LoadImage","inputs":{"image":"nuvra/a.png"}},
    "11":{"class_type":"LoadImage","inputs":{"image":"nuvra/b.png"}},
    "12":{"class_type":"LoadImage","inputs":{"image":"nuvra/c.png"}},
    "20":{"class_type":"FluxKontextImageScale","inputs":{"image":["10",0]}},
    "30":{"class_type":"TextEncodeQwenImageEditPlus","inputs":{"clip":["5",0],"vae":["6",0],"prompt":"make it blue","image1":["20",0],"image2":["11",0],"image3":["12",0]}},
    "31":{"class_type":"TextEncodeQwenImageEditPlus","inputs":{"clip":["5",0],"vae":["6",0],"prompt":"","image1":["20",0],"image2":["11",0],"image3":["12",0]}},
    "32":{"class_type":"VAEEncode","inputs":{"pixels":["20",0],"vae":["6",0]}},
    "40":{"class_type":"KSampler","inputs":{"model":["4",0],"positive":["30",0],"negative":["31",0],"latent_image":["32",0],"seed":42,"steps":20,"cfg":4.0,"sampler_name":"euler","scheduler":"simple","denoise":1.0}},
    "41":{"class_type":"VAEDecode","inputs":{"samples":["40",0],"vae":["6",0]}},
    "42":{"class_type":"SaveImage","inputs":{"images":["41",0],"filename_prefix":"Nuvra_Qwen_Edit"}}})"));
}

// The four places are the added LoRA node 2, the model link of node 3, and the steps and cfg of
// the sampler. They are first checked one by one, then undone, and the rest is compared as a
// whole.
TEST(ComfyUiGraphs, TurboQwenDiffersInExactlyFourPlaces) {
  bj::object plain = build_comfyui_image_input_graph(qwen(false), "p", {"nuvra/a.png"}, 7);
  bj::object turbo = build_comfyui_image_input_graph(qwen(true), "p", {"nuvra/a.png"}, 7);
  EXPECT_EQ(
      canonical(turbo["2"]),
      fixture(
          R"({"class_type":"LoraLoaderModelOnly","inputs":{"model":["1",0],"lora_name":"Qwen-Image-Edit-2509-Lightning-4steps-V1.0-bf16.safetensors","strength_model":1.0}})"));
  // The LoRA sits between the loader and the sampling patch: 1 to 2 to 3. If node 3 still read
  // node 1, the LoRA would be loaded without affecting the result.
  EXPECT_EQ(canonical(turbo["3"].at("inputs").at("model")), fixture(R"(["2",0])"));
  EXPECT_EQ(canonical(turbo["40"].at("inputs").at("steps")), "4");
  EXPECT_EQ(canonical(turbo["40"].at("inputs").at("cfg")), "1.0");
  // Reverting the four differences and then comparing whole graphs proves there is no fifth one.
  // This has to come after the checks above, since it overwrites the values they read. Steps goes
  // back as an integer and cfg as a double, to match the written form of the plain graph.
  turbo.erase("2");
  turbo["3"].as_object()["inputs"].as_object()["model"] = graph_link("1", 0);
  turbo["40"].as_object()["inputs"].as_object()["steps"] = 20;
  turbo["40"].as_object()["inputs"].as_object()["cfg"] = 4.0;
  EXPECT_EQ(canonical(turbo), canonical(plain));
  // One name: image2 and image3 absent, node "20" still reads "10".
  EXPECT_FALSE(plain["30"].at("inputs").as_object().contains("image2"));
  // A name that was not given must not leave a loader behind either. The test uses contains
  // because operator[] on a Boost.JSON object would insert the missing key.
  EXPECT_FALSE(plain.contains("11"));
}

TEST(ComfyUiGraphs, ImageToImageEditsTheSdxlGraph) {
  MediaProviderRoute route = route_with(std::nullopt, "sd_xl_base_1.0.safetensors");
  // Sides go to the nearest multiple of 64: 1000 / 64 is 15.6, so 16 * 64 = 1024, and 700 / 64 is
  // 10.9, so 11 * 64 = 704.
  route.size = "1000x700";
  bj::value g = build_comfyui_prompt_graph(route, "a cat", {}, "job-1");
  EXPECT_EQ(canonical(g.at("5").at("inputs")),
            fixture(R"({"width":1024,"height":704,"batch_size":1})"));
  // Edits the text-to-image graph in place. The empty latent, node 5, is gone afterwards; the
  // sampler reads node 12 instead, which encodes the loaded and scaled picture, and its denoise
  // drops to 0.6 so that part of the source survives. The size passed here is the rounded one,
  // equal to what node 5 held.
  add_comfyui_img2img_inputs(g, "nuvra/image-ref-x.png", 1024, 704);
  // The request carries no seed, so the graph uses the one derived from the job id. It is computed
  // here and spliced into the fixture text.
  const std::uint64_t seed = comfyui_default_seed("job-1");
  EXPECT_EQ(
      canonical(g),
      fixture(
          R"({
    "4":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"sd_xl_base_1.0.safetensors"}},
    "6":{"class_type":"CLIPTextEncode","inputs":{"text":"a cat","clip":["4",1]}},
    "7":{"class_type":"CLIPTextEncode","inputs":{"text":"","clip":["4",1]}},
    "3":{"class_type":"KSampler","inputs":{"seed":)" +
          std::to_string(seed) +
          R"(,"steps":25,"cfg":7.0,"sampler_name":"euler","scheduler":"normal","denoise":0.6,"model":["4",0],"positive":["6",0],"negative":["7",0],"latent_image":["12",0]}},
    "8":{"class_type":"VAEDecode","inputs":{"samples":["3",0],"vae":["4",2]}},
    "9":{"class_type":"SaveImage","inputs":{"filename_prefix":"Nuvra_img2img","images":["8",0]}},
    "10":{"class_type":"LoadImage","inputs":{"image":"nuvra/image-ref-x.png"}},
    "11":{"class_type":"ImageScale","inputs":{"image":["10",0],"upscale_method":"lanczos","crop":"center","width":1024,"height":704}},
    "12":{"class_type":"VAEEncode","inputs":{"pixels":["11",0],"vae":["4",2]}}})"));
  // Members of missing nodes are created on the way.
  bj::value empty = bj::object();
  // Starting from an empty object, node 3 ends up with just the two inputs this step sets and no
  // class_type, so the edit does not depend on the sampler already being there.
  add_comfyui_img2img_inputs(empty, "n", 64, 64);
  EXPECT_EQ(canonical(empty.at("3")),
            fixture(R"({"inputs":{"latent_image":["12",0],"denoise":0.6}})"));
}

TEST(ComfyUiGraphs, WanGraphsForTextAndFirstFrame) {
  MediaProviderRoute route = route_with(wan(), "wan2.2-ti2v-5b:wan2.2_ti2v_5B_fp16.safetensors");
  ComfyUiRequest request;
  request.negative_prompt = "blur";
  // With neither ratio nor duration given, the result is landscape 1280 by 704 and 121 frames,
  // which is 5 s at 24 fps plus one starting frame. The negative prompt comes from the request and
  // lands in node 7.
  const bj::object t2v = build_comfyui_wan22_graph(wan(), route, request, "waves", 9, std::nullopt);
  EXPECT_EQ(canonical(t2v), fixture(R"({
    "1":{"class_type":"UNETLoader","inputs":{"unet_name":"wan2.2_ti2v_5B_fp16.safetensors","weight_dtype":"default"}},
    "2":{"class_type":"ModelSamplingSD3","inputs":{"model":["1",0],"shift":8}},
    "3":{"class_type":"CLIPLoader","inputs":{"clip_name":"umt5_xxl_fp16.safetensors","type":"wan","device":"default"}},
    "4":{"class_type":"VAELoader","inputs":{"vae_name":"wan2.2_vae.safetensors"}},
    "5":{"class_type":"Wan22ImageToVideoLatent","inputs":{"vae":["4",0],"width":1280,"height":704,"length":121,"batch_size":1}},
    "6":{"class_type":"CLIPTextEncode","inputs":{"text":"waves","clip":["3",0]}},
    "7":{"class_type":"CLIPTextEncode","inputs":{"text":"blur","clip":["3",0]}},
    "8":{"class_type":"KSampler","inputs":{"model":["2",0],"positive":["6",0],"negative":["7",0],"latent_image":["5",0],"seed":9,"steps":20,"cfg":5.0,"sampler_name":"uni_pc","scheduler":"simple","denoise":1.0}},
    "9":{"class_type":"VAEDecode","inputs":{"samples":["8",0],"vae":["4",0]}},
    "10":{"class_type":"CreateVideo","inputs":{"images":["9",0],"fps":24}},
    "11":{"class_type":"SaveVideo","inputs":{"video":["10",0],"filename_prefix":"video/Nuvra_Wan22_T2V","format":"mp4","format.codec":"h264"}}})"));
  // The request is reused with two changes: 9:16 swaps width and height, and 2 s gives 2 * 24 + 1
  // = 49 frames.
  request.aspect_ratio = "9:16";
  request.duration_seconds = 2;
  // A first-frame name adds loader 12 and scaler 13 and links the scaler into the latent node as
  // start_image. The scaler must use the same 704 by 1280 as the latent, and it crops from the
  // centre to get there.
  bj::object i2v = build_comfyui_wan22_graph(wan(), route, request, "waves", 9, "nuvra/f.png");
  EXPECT_EQ(
      canonical(i2v["5"]),
      fixture(
          R"({"class_type":"Wan22ImageToVideoLatent","inputs":{"vae":["4",0],"width":704,"height":1280,"length":49,"batch_size":1,"start_image":["13",0]}})"));
  EXPECT_EQ(
      canonical(i2v["13"]),
      fixture(
          R"({"class_type":"ImageScale","inputs":{"image":["12",0],"upscale_method":"lanczos","crop":"center","width":704,"height":1280}})"));
  EXPECT_EQ(canonical(i2v["12"]),
            fixture(R"({"class_type":"LoadImage","inputs":{"image":"nuvra/f.png"}})"));
  // The output prefix follows the presence of a first frame, not a mode field: the request sets no
  // mode here.
  EXPECT_EQ(i2v["11"].at("inputs").at("filename_prefix"), "video/Nuvra_Wan22_I2V");
  // A route ratio of 1:1 alone gives the landscape size; 5 s is 121 frames.
  route.aspect_ratio = "1:1";
  ComfyUiRequest five;
  five.duration_seconds = 5;
  bj::object g = build_comfyui_wan22_graph(wan(), route, five, "x", 1, std::nullopt);
  EXPECT_EQ(g["5"].at("inputs").at("width"), 1280);
  EXPECT_EQ(g["5"].at("inputs").at("length"), 121);
}

// The rows of the table fill this struct by position, so the order of the fields matters. Adding
// or moving a field shifts the meaning of each row, and neighbours of the same type, such as ratio
// and size, would swap without a compile error.
struct WanCase {
  std::optional<std::string> mode;
  std::vector<ComfyUiMediaInput> inputs;
  std::optional<std::string> ratio, size;
  std::optional<std::uint32_t> request_duration, route_duration;
  bool watermark = false, last_frame = false;
  std::string code;  // empty: accepted
  std::string message;
};

// Role and source type are what the checks below vary; kind and path stay fixed. The default
// describes a local file, the form accepted as a first frame.
ComfyUiMediaInput image_input(std::string role, std::string source_type = "path") {
  ComfyUiMediaInput in;
  in.kind = "image";
  in.role = std::move(role);
  in.source_type = std::move(source_type);
  in.path = "/tmp/f.png";
  return in;
}

TEST(ComfyUiGraphs, WanRequestCheckTable) {
  // Absent and empty differ: no mode with no inputs passes, an empty mode is refused. Text mode
  // refuses an attached image. The mode may be spelled with hyphens, as image-to-video, but the
  // role may not: first-frame counts as no first frame at all, and so does an image given by url.
  // Of the sizes, 720P passes in capitals while 1280x720 is refused, although it means the same
  // height.
  const std::vector<WanCase> cases = {
      {{}, {}, {}, {}, {}, {}, false, false, "", ""},
      {std::string(""),
       {},
       {},
       {},
       {},
       {},
       false,
       false,
       "comfyui_video_mode_unsupported",
       "Wan 2.2 支持文生视频和单张图片首帧，请选择对应模式。"},
      {std::string("text_to_video"),
       {image_input("first_frame")},
       {},
       {},
       {},
       {},
       false,
       false,
       "comfyui_video_mode_unsupported",
       "Wan 2.2 支持文生视频和单张图片首帧，请选择对应模式。"},
      {std::string("first_frame"),
       {image_input("first-frame")},
       {},
       {},
       {},
       {},
       false,
       false,
       "comfyui_video_first_frame_required",
       "Wan 2.2 图生视频需要一张本地图片作为首帧。"},
      {std::string("first_frame"),
       {image_input("first_frame", "url")},
       {},
       {},
       {},
       {},
       false,
       false,
       "comfyui_video_first_frame_required",
       "Wan 2.2 图生视频需要一张本地图片作为首帧。"},
      {std::string("image-to-video"),
       {image_input("first_frame")},
       {},
       {},
       {},
       {},
       false,
       false,
       "",
       ""},
      {{},
       {},
       {},
       {},
       {},
       {},
       false,
       true,
       "comfyui_video_options_unsupported",
       "Wan 2.2 不能返回最后一帧，请去掉 returnLastFrame。"},
      {{},
       {},
       {},
       {},
       {},
       {},
       true,
       false,
       "comfyui_video_options_unsupported",
       "Wan 2.2 不支持水印，请去掉 watermark。"},
      {{},
       {},
       std::string("1:1"),
       {},
       {},
       {},
       false,
       false,
       "comfyui_video_options_unsupported",
       "Wan 2.2 只支持 16:9 或 9:16。"},
      {{}, {}, {}, std::string("720P"), {}, {}, false, false, "", ""},
      {{},
       {},
       {},
       std::string("1280x720"),
       {},
       {},
       false,
       false,
       "comfyui_video_options_unsupported",
       "Wan 2.2 只支持 720p。"},
      {{},
       {},
       {},
       {},
       {},
       8u,
       false,
       false,
       "comfyui_video_options_unsupported",
       "Wan 2.2 只支持 2–5 秒的视频。"},
      {{}, {}, {}, {}, 4u, 8u, false, false, "", ""},
  };
  for (const WanCase& c : cases) {
    MediaProviderRoute route = route_with(wan());
    // The last two rows show precedence: 8 s on the route alone is refused, but the same 8 s
    // passes once the request asks for 4 s.
    route.duration_seconds = c.route_duration;
    // Each row carries this unsupported ratio on the route, and the accepted rows show it is
    // ignored there. The same 1:1 in the request is an error, because then the caller asked for it
    // explicitly.
    route.aspect_ratio = "1:1";
    ComfyUiRequest request;
    request.mode = c.mode;
    request.aspect_ratio = c.ratio;
    request.size = c.size;
    request.duration_seconds = c.request_duration;
    request.watermark = c.watermark;
    request.return_last_frame = c.last_frame;
    auto checked = check_comfyui_wan22_request(route, request, c.inputs);
    if (c.code.empty()) {
      EXPECT_TRUE(checked) << (checked ? "" : checked.error().message);
    } else {
      // The next line reads the error, which exists only on a refused result, so an unexpected
      // acceptance has to end the test here instead of continuing.
      ASSERT_FALSE(checked) << c.code;
      // Code and message are compared together, because several refusals share one code and differ
      // only in the text that tells the user what to change.
      EXPECT_EQ(checked.error(), comfyui_error(c.code, c.message));
    }
  }
}

TEST(ComfyUiGraphs, MiniMaxH3GraphVariants) {
  MediaProviderRoute route = route_with(h3(false, false));
  // Without a LoRA there is no node 4, and both the guider and the scheduler read the loader
  // directly. Node 5 delivers two things: conditioning on output 0 for the guider and the starting
  // latent on output 1 for the sampler. Plain text-to-video takes 8 steps, and with no duration
  // set the length is 107 frames.
  bj::object t2v = build_minimax_h3_graph(h3(false, false), route, "a car", 5);
  EXPECT_EQ(canonical(t2v), fixture(R"({
    "1":{"class_type":"UNETLoader","inputs":{"unet_name":"minimax_h3_fl2va_pruned_int8_convrot.safetensors","weight_dtype":"default"}},
    "2":{"class_type":"CLIPLoader","inputs":{"clip_name":"qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors","type":"minimax","device":"default"}},
    "3":{"class_type":"VAELoader","inputs":{"vae_name":"minimax_h3_video_vae_int8_convrot.safetensors"}},
    "5":{"class_type":"MiniMaxH3ImageToVideo","inputs":{"clip":["2",0],"vae":["3",0],"prompt":"a car","width":832,"height":480,"length":107}},
    "6":{"class_type":"BasicGuider","inputs":{"model":["1",0],"conditioning":["5",0]}},
    "7":{"class_type":"KSamplerSelect","inputs":{"sampler_name":"res_multistep"}},
    "8":{"class_type":"BasicScheduler","inputs":{"model":["1",0],"scheduler":"simple","steps":8,"denoise":1.0}},
    "9":{"class_type":"RandomNoise","inputs":{"noise_seed":5}},
    "10":{"class_type":"SamplerCustomAdvanced","inputs":{"noise":["9",0],"guider":["6",0],"sampler":["7",0],"sigmas":["8",0],"latent_image":["5",1]}},
    "11":{"class_type":"VAEDecode","inputs":{"samples":["10",0],"vae":["3",0]}},
    "14":{"class_type":"CreateVideo","inputs":{"images":["11",0],"fps":24,"bit_depth":8,"chroma_subsampling":"420"}},
    "15":{"class_type":"SaveVideo","inputs":{"video":["14",0],"filename_prefix":"video/Nuvra_H3_T2V","format":"mp4","format.codec":"h264"}}})"));
  // 768p in capitals: the tiled decoder; 5 s: 124 frames; audio adds nodes 12 and 13.
  route.size = "768P";
  route.duration_seconds = 5;
  route.generate_audio = true;
  // Combines the reference variant with the LoRA, the larger size and audio in one graph, then
  // checks only the nodes those options touch. The frame count is not seconds times 24: 5 s gives
  // 124 and 4 s gives 107, a step of 17.
  bj::object r2v = build_minimax_h3_graph(h3(true, true), route, "a car", 5);
  EXPECT_EQ(
      canonical(r2v["5"]),
      fixture(
          R"({"class_type":"MiniMaxH3ReferenceToVideo","inputs":{"clip":["2",0],"vae":["3",0],"prompt":"a car","width":1344,"height":768,"length":124,"ref_image_size":"match"}})"));
  EXPECT_EQ(
      canonical(r2v["11"]),
      fixture(
          R"({"class_type":"VAEDecodeTiled","inputs":{"samples":["10",0],"vae":["3",0],"tile_size":384,"overlap":64,"temporal_size":64,"temporal_overlap":8}})"));
  // The LoRA brings the steps down to 4. The scheduler's model link must move to node 4 together
  // with the guider's, checked next; otherwise the two would work from different models.
  EXPECT_EQ(canonical(r2v["8"].at("inputs")),
            fixture(R"({"model":["4",0],"scheduler":"simple","steps":4,"denoise":1.0})"));
  EXPECT_EQ(canonical(r2v["6"].at("inputs").at("model")), fixture(R"(["4",0])"));
  EXPECT_EQ(
      canonical(r2v["12"]),
      fixture(
          R"({"class_type":"VAELoader","inputs":{"vae_name":"minimax_h3_audio_vae_fp32.safetensors"}})"));
  EXPECT_EQ(canonical(r2v["14"].at("inputs").at("audio")), fixture(R"(["13",0])"));
  EXPECT_EQ(r2v["15"].at("inputs").at("filename_prefix"), "video/Nuvra_H3_R2V");
  // The route still holds 768P from above; only audio and duration change. An explicit 4 s gives
  // the same 107 frames as leaving the duration out.
  route.generate_audio = false;
  route.duration_seconds = 4;
  bj::object r2v_plain = build_minimax_h3_graph(h3(true, false), route, "p", 1);
  // Without the LoRA the reference variant needs 20 steps, against 8 for plain text-to-video, so
  // the default depends on the kind as well as on the LoRA.
  EXPECT_EQ(r2v_plain["8"].at("inputs").at("steps"), 20);
  EXPECT_EQ(r2v_plain["5"].at("inputs").at("length"), 107);
  EXPECT_FALSE(r2v_plain.contains("4"));
}

TEST(ComfyUiGraphs, MiniMaxH3RequestCheck) {
  ComfyUiMediaInput video;
  video.kind = "video";
  video.role = "reference_video";
  video.source_type = "path";
  video.path = "/tmp/v.mp4";
  MediaProviderRoute r2v = route_with(h3(true, false));
  ComfyUiRequest request;
  // The smallest complete reference request: one local video and one image whose role is
  // reference_image. No mode is set, so the reference mode in the result comes from the check
  // itself.
  auto ok = check_minimax_h3_request(r2v, request, {video, image_input("reference_image")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->mode, H3Mode::kReference);
  EXPECT_EQ(ok->reference_image, 1u);
  const ComfyUiError needs_video =
      comfyui_error("comfyui_reference_video_required",
                    "MiniMax H3 R2V 需要一段本地参考视频，最多可附一张本地参考图。");
  // A second reference image is refused with the same error as a missing video, since the message
  // states the whole rule: one video and at most one image.
  EXPECT_EQ(
      check_minimax_h3_request(
          r2v, request, {video, image_input("reference_image"), image_input("reference_image")})
          .error(),
      needs_video);
  // An image with the wrong role is refused as well, rather than quietly left out.
  EXPECT_EQ(check_minimax_h3_request(r2v, request, {video, image_input("first_frame")}).error(),
            needs_video);
  // A context with a recording member relaxes the role rule: the same video and first_frame image
  // that were refused just above now pass. An empty recording object is enough.
  request.context = json::parse(R"({"recording":{}})").value();
  EXPECT_TRUE(check_minimax_h3_request(r2v, request, {video, image_input("first_frame")}));
  MediaProviderRoute t2v = route_with(h3(false, false));
  ComfyUiRequest options;
  // A negative prompt of spaces only counts as not given, so it does not trip the option check.
  options.negative_prompt = "   ";
  EXPECT_TRUE(check_minimax_h3_request(t2v, options, {}));
  // The ratio is compared as it stands, without trimming: the trailing space alone makes a
  // supported value fail.
  options.aspect_ratio = "16:9 ";
  EXPECT_EQ(check_minimax_h3_request(t2v, options, {}).error().message, "MiniMax H3 只支持 16:9。");
  ComfyUiRequest mixed;
  // Hyphens and underscores mixed in one mode name are not recognised.
  mixed.mode = "image_to-video";
  EXPECT_EQ(check_minimax_h3_request(t2v, mixed, {}).error().code,
            "comfyui_video_mode_unsupported");
  ComfyUiRequest six;
  // The request has no duration, so the route's value is the one checked. The range is narrower
  // than for Wan, which also takes 2 and 3 s.
  t2v.duration_seconds = 6;
  EXPECT_EQ(check_minimax_h3_request(t2v, six, {}).error().message,
            "MiniMax H3 只支持 4–5 秒的视频。");
}

TEST(ComfyUiGraphs, OutputDimensionsAndSizeTexts) {
  struct Case {
    std::optional<std::string> requested;
    std::string size;
    std::optional<std::string> ratio;
    PixelSize want;
  };
  // Explicit sizes are rounded to the nearest 64 and held between 256 and 2048: 300x3000 gives 320
  // and 2048, 0*0 gives 256 twice, and 800 / 64 = 12.5 rounds up to 13 * 64 = 832. The separator
  // may be x, X or *, with spaces around it, and a plus sign is allowed. An unreadable requested
  // size falls back to the route's size, and a ratio without a colon gives the 1024 square.
  const std::vector<Case> cases = {
      {{}, "", "1:1", {1024, 1024}},       {{}, "", "16:9", {1344, 768}},
      {{}, "", "9:16", {768, 1344}},       {{}, "", "4:3", {1152, 896}},
      {{}, "", "21:9", {1536, 640}},       {std::string("300x3000"), "", {}, {320, 2048}},
      {{}, "1000 X 700", {}, {1024, 704}}, {{}, "0*0", {}, {256, 256}},
      {{}, "", "169", {1024, 1024}},       {std::string("bad"), "+800x+600", {}, {832, 576}},
  };
  for (const Case& c : cases) {
    MediaProviderRoute route = route_with(std::nullopt);
    // When the requested size can be read it decides the result; the two rows that set it show one
    // success and one fallback.
    route.requested_size = c.requested;
    route.size = c.size;
    route.aspect_ratio = c.ratio;
    EXPECT_EQ(comfyui_output_dimensions(route), c.want) << c.size << " " << c.ratio.value_or("");
  }
  // A sign needs digits after it, and both sides must be present.
  EXPECT_FALSE(parse_size_text("+x5"));
  EXPECT_FALSE(parse_size_text("5x"));
  // 4294967296 is 2^32, one more than a 32-bit unsigned side can hold, so it must be refused and
  // not wrap round to 0.
  EXPECT_FALSE(parse_size_text("4294967296x1"));
}

TEST(ComfyUiGraphs, SeedsAreStableAndTheRequestsWin) {
  // Pins one derived seed to a literal. The SDXL fixture above calls the same function to build
  // its expectation, so it would not notice a change in how job ids become seeds; this line would.
  EXPECT_EQ(comfyui_default_seed(""), 103934665603u);
  MediaProviderRoute route = route_with(std::nullopt, "sd.safetensors");
  // Building twice from the same job id must give the same text, seed included, so a repeated job
  // asks for the same picture.
  EXPECT_EQ(canonical(build_comfyui_prompt_graph(route, "p", {}, "job-7")),
            canonical(build_comfyui_prompt_graph(route, "p", {}, "job-7")));
  ComfyUiRequest seeded;
  seeded.seed = 12;
  // A seed in the request replaces the derived one: two different job ids both give 12.
  EXPECT_EQ(build_comfyui_prompt_graph(route, "p", seeded, "job-7")["3"].at("inputs").at("seed"),
            12);
  EXPECT_EQ(build_comfyui_prompt_graph(route, "p", seeded, "other")["3"].at("inputs").at("seed"),
            12);
}

TEST(ComfyUiGraphs, ReferenceCountAndDecoding) {
  MediaProviderRoute qwen_route = route_with(qwen(false), "qwen-image-edit-2509:x");
  // This recipe needs a picture to edit, so zero images is an error of its own, with a code
  // different from the one for too many.
  EXPECT_EQ(
      check_comfyui_reference_image_count(qwen_route, 0).error(),
      comfyui_error("comfyui_reference_image_required", "Qwen-Image-Edit 需要至少一张参考图。"));
  EXPECT_TRUE(check_comfyui_reference_image_count(qwen_route, 3));
  EXPECT_EQ(check_comfyui_reference_image_count(qwen_route, 4).error(),
            comfyui_error("reference_image_unsupported", "当前 ComfyUI 模型最多接受 3 张参考图。"));
  // Without a recipe the limit is one image, as image-to-image has a single latent to start from.
  EXPECT_EQ(check_comfyui_reference_image_count(route_with(std::nullopt, "sd"), 2).error().message,
            "当前 ComfyUI 模型的图生图只接受一张参考图。");
  // This model is told apart by the prefix of its name, since the route has no recipe, and it
  // takes no images at all.
  EXPECT_EQ(check_comfyui_reference_image_count(route_with(std::nullopt, "moss-image-sft:a"), 1)
                .error()
                .message,
            "当前 ComfyUI 模型只接受文字提示词。");

  // The signature is followed by arbitrary text: the decoder judges the type by the leading bytes
  // and does not need a picture that would really open.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  const std::string b64 = base64_encode(png);
  // The data URL prefix is optional; with or without it the same bytes come back.
  EXPECT_EQ(decode_comfyui_reference_image("data:image/png;base64," + b64).value(), png);
  EXPECT_EQ(decode_comfyui_reference_image(b64).value(), png);
  const ComfyUiError invalid = decode_comfyui_reference_image("data:image/png;base64,@@@@").error();
  EXPECT_EQ(invalid.code, "comfyui_reference_image_invalid");
  // Valid base64 of something that is not an image gives exactly the same error as broken base64,
  // so callers have one case to handle.
  EXPECT_EQ(decode_comfyui_reference_image(base64_encode("plain text")).error(), invalid);
  // 41,943,040 characters pass the length test (and then decode); one more is refused.
  std::string big = base64_encode(png + std::string(31457280 - png.size(), 'a'));
  ASSERT_EQ(big.size(), 41943040u);
  EXPECT_TRUE(decode_comfyui_reference_image(big));
  EXPECT_FALSE(decode_comfyui_reference_image(big + "A"));
}

TEST(ComfyUiGraphs, FinishingProfilesFactorsAndSizes) {
  using config::FinishingProfile;
  auto parsed = config::parse_upscale_profile_id("upscale:4x-UltraSharp.pth");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, FinishingProfile::kImageUpscale);
  EXPECT_EQ(parsed->model_file, "4x-UltraSharp.pth");
  // The prefix is case-sensitive, and what follows must be a non-empty file name: a leading slash,
  // a parent step or a drive path is refused.
  for (std::string_view bad :
       {"Upscale:x.pth", "upscale:", "upscale:/x.pth", "upscale:../x.pth", "upscale:C:\\x.pth"}) {
    EXPECT_FALSE(config::parse_upscale_profile_id(bad)) << bad;
  }
  // The factor is a single digit next to an x, before or after it, in either case. In
  // a_x16_0x_3x.pth both x16 and 0x are passed over and 3x counts. Directories are ignored, so x8
  // in the path does not beat 1x in the file name, and a name without a factor is taken as 4.
  const std::vector<std::pair<std::string_view, std::uint32_t>> factors = {
      {"4x-UltraSharp.pth", 4}, {"RealESRGAN_x2plus.pth", 2},
      {"2X_Model", 2},          {"a_x16_0x_3x.pth", 3},
      {"plain.pth", 4},         {"dir/x8/model_1x.pth", 1}};
  for (const auto& [file, factor] : factors) {
    EXPECT_EQ(upscale_factor_from_model_file(file), factor) << file;
  }
  // The longer side is brought down to the limit and the other follows: 3000 * 3840 / 4000 = 2880.
  // Sizes within the limit keep their value apart from evenness, so 1 by 1 becomes 2 by 2. For
  // 10000 by 6000 the height is 6000 * 0.8192 = 4915.2, and the nearest even number is 4916.
  EXPECT_EQ(fit_even_dimensions(3840, 2160, 3840), (PixelSize{3840, 2160}));
  EXPECT_EQ(fit_even_dimensions(4000, 3000, 3840), (PixelSize{3840, 2880}));
  EXPECT_EQ(fit_even_dimensions(1, 1, 8192), (PixelSize{2, 2}));
  EXPECT_EQ(fit_even_dimensions(10000, 6000, 8192), (PixelSize{8192, 4916}));
  // Frame rates arrive as fractions: 30000 / 1001 is about 29.97. A plain whole number in text
  // works too.
  EXPECT_NEAR(*parse_frame_rate_text(bj::value("30000/1001")), 29.97, 0.001);
  EXPECT_EQ(*parse_frame_rate_text(bj::value("25")), 25);
  // A zero denominator must give no rate instead of infinity or NaN, and a JSON number is refused
  // even when its value would be fine, since only text is read.
  for (const bj::value& none :
       {bj::value("0/0"), bj::value("30/0"), bj::value("abc"), bj::value(30)}) {
    EXPECT_FALSE(parse_frame_rate_text(none)) << canonical(none);
  }
}

TEST(ComfyUiGraphs, FinishingGraphsMatchTheirFixtures) {
  using config::FinishingProfile;
  // The model enlarges by its own fixed factor, so a scaler after it brings the picture to the
  // wanted size, without cropping. The frame rate argument has no place in an image graph and the
  // 0 appears nowhere.
  EXPECT_EQ(canonical(build_comfyui_finishing_graph(FinishingProfile::kImageUpscale, "4x.pth",
                                                    "nuvra/i.png", PixelSize{2048, 1536}, 0)),
            fixture(R"({
    "1":{"class_type":"LoadImage","inputs":{"image":"nuvra/i.png"}},
    "2":{"class_type":"UpscaleModelLoader","inputs":{"model_name":"4x.pth"}},
    "3":{"class_type":"ImageUpscaleWithModel","inputs":{"upscale_model":["2",0],"image":["1",0]}},
    "4":{"class_type":"ImageScale","inputs":{"image":["3",0],"upscale_method":"lanczos","width":2048,"height":1536,"crop":"disabled"}},
    "5":{"class_type":"SaveImage","inputs":{"images":["4",0],"filename_prefix":"Nuvra_Upscale"}}})"));
  // Without a target size there is no scaler, and number 5 is left out rather than reused, so the
  // later nodes keep their ids. Frame rate and audio are linked from the components of the source
  // video; the 24 passed in is not written into the graph.
  const bj::object plain = build_comfyui_finishing_graph(FinishingProfile::kVideoUpscale, "2x.pth",
                                                         "<input>", std::nullopt, 24);
  EXPECT_EQ(canonical(plain), fixture(R"({
    "1":{"class_type":"LoadVideo","inputs":{"file":"<input>"}},
    "2":{"class_type":"GetVideoComponents","inputs":{"video":["1",0]}},
    "3":{"class_type":"UpscaleModelLoader","inputs":{"model_name":"2x.pth"}},
    "4":{"class_type":"ImageUpscaleWithModel","inputs":{"upscale_model":["3",0],"image":["2",0]}},
    "6":{"class_type":"CreateVideo","inputs":{"images":["4",0],"fps":["2",2],"audio":["2",1]}},
    "7":{"class_type":"SaveVideo","inputs":{"video":["6",0],"filename_prefix":"video/Nuvra_Upscale","format":"mp4","format.codec":"h264"}}})"));
  // With a size, the scaler takes the free number 5 and the video node reads it instead of node 4.
  bj::object sized = build_comfyui_finishing_graph(FinishingProfile::kVideoUpscale, "2x.pth", "v",
                                                   PixelSize{2560, 1440}, 24);
  EXPECT_EQ(canonical(sized["6"].at("inputs").at("images")), fixture(R"(["5",0])"));
  EXPECT_EQ(sized["5"].at("class_type"), "ImageScale");
  // Interpolation ignores the target size: no scaler appears even though one is passed. Unlike
  // upscaling it does need the frame rate, because doubling the frames at an unchanged rate would
  // make the clip play at half speed.
  bj::object interpolated = build_comfyui_finishing_graph(
      FinishingProfile::kVideoInterpolation, "rife.pth", "v", PixelSize{9, 9}, 30000.0 / 1001);
  EXPECT_EQ(
      canonical(interpolated["4"]),
      fixture(
          R"({"class_type":"FrameInterpolate","inputs":{"interp_model":["3",0],"images":["2",0],"multiplier":2}})"));
  // Twice 30000 / 1001 is 59.94005..., so the text 59.94 also shows that the rate is rounded.
  EXPECT_EQ(canonical(interpolated["6"].at("inputs").at("fps")), "59.94");
  EXPECT_FALSE(interpolated.contains("5"));
  EXPECT_EQ(interpolated["7"].at("inputs").at("filename_prefix"), "video/Nuvra_Interpolate");
  // Doubling 1e308 overflows a double to infinity, which JSON cannot express, so the rate is
  // written as null.
  EXPECT_EQ(canonical(build_comfyui_finishing_graph(FinishingProfile::kVideoInterpolation, "r", "v",
                                                    std::nullopt, 1e308)["6"]
                          .at("inputs")
                          .at("fps")),
            "null");
}

TEST(ComfyUiGraphs, UserWorkflowSlots) {
  bj::object graph = json::parse(R"({
    "1":{"class_type":"CLIPTextEncode","inputs":{"text":"old"}},
    "2":{"class_type":"CLIPTextEncode","inputs":{"text":"old negative"}},
    "3":{"class_type":"LoadImage","inputs":{"image":"a"}},
    "4":{"class_type":"LoadImage","inputs":{"image":"b"}},
    "5":{"class_type":"KSampler","inputs":{"seed":1}},
    "6":{"class_type":"KSampler","inputs":{"noise_seed":1}},
    "7":{"class_type":"EmptyLatentImage","inputs":{"width":512,"height":512}},
    "8":{"class_type":"NoInputs"}})")
                         .value()
                         .as_object();
  // Copied before the edits, so that node 8 can be compared with its untouched form.
  const bj::object original = graph;
  config::Slots slots;
  slots.prompt = config::Slot{"1", "text"};
  slots.negative = config::Slot{"2", "text"};
  slots.images = {{"3", "image"}, {"4", "image"}};
  // Two of the four seed slots lead nowhere on purpose: node 8 has no inputs and node 99 does not
  // exist. Both must be skipped without creating anything, unlike the image-to-image edit above,
  // which builds missing members.
  slots.seeds = {{"5", "seed"}, {"6", "noise_seed"}, {"8", "seed"}, {"99", "seed"}};
  slots.size = "7";
  UserWorkflowValues values;
  values.prompt = "new";
  // A blank negative prompt means not given, so the text saved in the workflow stays.
  values.negative_prompt = "   ";
  // One name for two image slots: names fill the slots in order, and the second keeps what the
  // workflow had.
  values.image_names = {"nuvra/x.png"};
  values.seed = 77;
  apply_user_workflow_inputs(graph, slots, values);
  EXPECT_EQ(graph["1"].at("inputs").at("text"), "new");
  EXPECT_EQ(graph["2"].at("inputs").at("text"), "old negative");
  EXPECT_EQ(graph["3"].at("inputs").at("image"), "nuvra/x.png");
  EXPECT_EQ(graph["4"].at("inputs").at("image"), "b");
  EXPECT_EQ(graph["5"].at("inputs").at("seed"), 77);
  EXPECT_EQ(graph["6"].at("inputs").at("noise_seed"), 77);
  EXPECT_EQ(canonical(graph["8"]), canonical(original.at("8")));
  EXPECT_FALSE(graph.contains("99"));
  // No size was given, so the width from the workflow remains.
  EXPECT_EQ(graph["7"].at("inputs").at("width"), 512);
  // The second round runs on the graph already edited. Blankness only decides whether to write; a
  // prompt with content goes in with its outer spaces intact.
  values.negative_prompt = " keep spaces ";
  values.size = PixelSize{1024, 768};
  // More names than slots: the first two are used and the third is ignored.
  values.image_names = {"n1", "n2", "n3"};
  apply_user_workflow_inputs(graph, slots, values);
  EXPECT_EQ(graph["2"].at("inputs").at("text"), " keep spaces ");
  EXPECT_EQ(graph["4"].at("inputs").at("image"), "n2");
  EXPECT_EQ(graph["7"].at("inputs").at("height"), 768);
}

TEST(ComfyUiGraphs, ReferenceTokenRewrites) {
  // Spacing is strict for the marked forms: @image1 takes no space, while the angle form needs
  // one. The worded form accepts any case and repeated spaces. Just number 1 is matched, and as a
  // whole: @image01 and @image10 stay as they are, so a longer number is never cut in half.
  const std::vector<std::pair<std::string, std::string>> images = {
      {"@image1", "<P>"},
      {"@图片1", "<P>"},
      {"<image 1>", "<P>"},
      {"<Picture 1>", "<P>"},
      {"reference image 1", "<P>"},
      {"Reference  Image  1", "<P>"},
      {"参考图片 1", "<P>"},
      {"@image 1", "@image 1"},
      {"<image1>", "<image1>"},
      {"@image2", "@image2"},
      {"<image 2>", "<image 2>"},
      {"@image01", "@image01"},
      {"@image10", "@image10"},
      {"no tokens", "no tokens"},
      {"see @image1 and @image2.", "see <P> and @image2."}};
  for (const auto& [in, out] : images) {
    EXPECT_EQ(rewrite_first_reference_tokens(in, image_reference_token_pattern(), "<P>"), out) << in;
  }
  // The video pattern is not a mirror of the image one: the angle form <video 1> is left alone
  // here, whereas <image 1> is rewritten.
  const std::vector<std::pair<std::string, std::string>> videos = {
      {"@video1", "<V>"},   {"@视频1", "<V>"},          {"reference video 1", "<V>"},
      {"参考视频1", "<V>"}, {"<video 1>", "<video 1>"}, {"@video 1", "@video 1"}};
  for (const auto& [in, out] : videos) {
    EXPECT_EQ(rewrite_first_reference_tokens(in, video_reference_token_pattern(), "<V>"), out) << in;
  }
  // When the prompt already names the video, its token is replaced in place and no leading
  // sentence is added.
  EXPECT_EQ(tag_reference_prompt("follow @video1", false), "follow <Video 1>");
  // Number 2 is not a match, so the text stays as written and the sentence about the video is put
  // in front.
  EXPECT_EQ(tag_reference_prompt("like reference video 2", false),
            "Use <Video 1> as the visual reference. like reference video 2");
  // The flag tells whether a reference image exists. Without one, an image token in the prompt is
  // left untouched; with one, as in the next case, it becomes <Picture 1>.
  EXPECT_EQ(tag_reference_prompt("a <image 1> b", false),
            "Use <Video 1> as the visual reference. a <image 1> b");
  EXPECT_EQ(tag_reference_prompt("a <image 1> b", true),
            "Use <Video 1> as the visual reference. a <Picture 1> b");
  // With an image but no token for it, both sentences are added, picture before video.
  EXPECT_EQ(tag_reference_prompt("plain", true),
            "Use <Picture 1> for the subject's appearance. Use <Video 1> as the visual reference. "
            "plain");
}

TEST(ComfyUiGraphs, QueueHistoryAndOutputMatching) {
  // A queue entry is an array read by position: the prompt id at index 1 and the extra data with
  // client_id at index 3. The client id is what ties an entry to its job, and it is compared
  // exactly, case included.
  const bj::value entry = json::parse(R"([1,"p-1",{},{"client_id":"c"},[]])").value();
  EXPECT_EQ(queue_entry_prompt_id(entry, "c"), "p-1");
  EXPECT_FALSE(queue_entry_prompt_id(entry, "C"));
  EXPECT_FALSE(queue_entry_prompt_id(json::parse(R"([1,"p",{},{}])").value(), "c"));
  // A matching client is not enough: an id containing a slash or two dots is refused.
  EXPECT_FALSE(
      queue_entry_prompt_id(json::parse(R"([1,"a/b",{},{"client_id":"c"}])").value(), "c"));
  EXPECT_FALSE(
      queue_entry_prompt_id(json::parse(R"([1,"a..b",{},{"client_id":"c"}])").value(), "c"));
  EXPECT_FALSE(history_entry_prompt_id(json::parse(R"({"outputs":{}})").value(), "c"));
  // A prompt that is an object and not an array gives no id, even when it has a member named 3.
  EXPECT_FALSE(history_entry_prompt_id(json::parse(R"({"prompt":{"3":1}})").value(), "c"));
  const bj::value history = json::parse(R"({"b":{"prompt":[1,"p-b",{},{"client_id":"c"}]},
      "a":{"prompt":[1,"p-a",{},{"client_id":"c"}]}})")
                                .value();
  // Both entries belong to the client. The answer is p-a although b comes first in the text, so
  // the choice follows the keys and not the order of arrival.
  EXPECT_EQ(find_history_prompt_id(history, "c"), "p-a");

  // Videos are listed under images as well, so the file extension decides what an entry is. The
  // entries also leave out subfolder or type in places, which must not stop a match.
  const bj::value outputs = json::parse(R"({
      "9":{"images":[{"filename":"v9.mp4","subfolder":"","type":"output"}]},
      "12":{"images":[{"filename":"frame_00001.png","type":"temp"},{"filename":"clip_00001.MP4"},
                      {"filename":"frame_00002.png","subfolder":"s","type":"output"}]}})")
                                .value();
  // Node 12 is preferred to node 9 although 9 comes first in the text, and the extension matches
  // in capitals too.
  EXPECT_EQ(find_output_media_file(outputs, std::nullopt, true)->at("filename"), "clip_00001.MP4");
  // The earlier picture is marked temp, and the one marked output is returned instead.
  EXPECT_EQ(find_output_media_file(outputs, std::nullopt, false)->at("filename"),
            "frame_00002.png");
  EXPECT_EQ(find_output_media_file(outputs, std::string("9"), true)->at("filename"), "v9.mp4");
  // Naming a node limits the search to it: node 9 holds only a video, so asking for an image finds
  // nothing rather than falling back to node 12.
  EXPECT_FALSE(find_output_media_file(outputs, std::string("9"), false));
  EXPECT_FALSE(find_output_media_file(outputs, std::string("7"), true));
}

TEST(ComfyUiGraphs, AddressCheckTable) {
  // The pairs sit on either side of each border: second octet 31 passes and 32 fails in the 172
  // block, 64 passes and 128 fails in the 100 block. Host names pass only as localhost, in any
  // case and with a trailing dot, or as one valid label before .local. The path may be empty, a
  // slash or /v1; user info, a query or a fragment is refused.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"http://127.0.0.1:8188", true},
      {"http://127.0.0.1:8188/", true},
      {"http://127.0.0.1:8188/v1", true},
      {"https://localhost.:8188", true},
      {"http://LOCALHOST:8188", true},
      {"http://my-pc.local:8188", true},
      {"http://[fe80::1]:8188", true},
      {"http://[::1]:8188", true},
      {"http://[fd7a:115c:a1e0::5]:8188", true},
      {"http://10.1.2.3", true},
      {"http://172.31.0.1", true},
      {"http://100.64.0.9", true},
      {"http://169.254.1.1", true},
      {"http://192.168.1.20:8188", true},
      {"http://127.0.0.1:8188/api", false},
      {"http://u:p@127.0.0.1:8188", false},
      {"http://127.0.0.1:8188?x=1", false},
      {"http://127.0.0.1:8188#f", false},
      {"http://192.169.1.2:8188", false},
      {"http://172.32.0.1", false},
      {"http://100.128.0.1", false},
      {"http://comfy:8188", false},
      {"http://a.b.local:8188", false},
      {"http://-pc.local:8188", false},
      {"ftp://127.0.0.1:8188", false},
      {"http://8.8.8.8:8188", false},
      {"http://[2001:db8::1]:8188", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(comfyui_address_allowed(url), allowed) << url;
  }
  MediaProviderRoute route = route_with(std::nullopt, "sd");
  route.base_url = "http://comfy.example.com";
  // This route has no other fault, so the error comes from the address alone; the checks below put
  // a local address back before looking at the model.
  EXPECT_EQ(
      check_comfyui_route(route).error(),
      comfyui_error("comfyui_address_not_allowed",
                    "ComfyUI 只能连接这台电脑或私有网络里的地址；请在设置 → 本地能力里改地址。"));
  route.base_url = "http://127.0.0.1:8188";
  // This model cannot run from a checkpoint name alone, so a missing recipe is reported with a
  // request to test and save again.
  route.model = "moss-image-sft:x";
  EXPECT_EQ(check_comfyui_route(route).error().message, "请重新测试并保存 ComfyUI 的模型配方。");
  // A recipe with an unknown kind is a different error from a missing one, and its message starts
  // with the code followed by the detail.
  route.comfyui_model_spec = ComfyUiModelSpec{.kind = "nope"};
  EXPECT_EQ(check_comfyui_route(route).error().code, "comfyui_model_invalid");
  EXPECT_TRUE(check_comfyui_route(route).error().message.starts_with("comfyui_model_invalid: "));
  // All trailing slashes are removed before the path is added, so the joined address has exactly
  // one.
  route.base_url = "http://127.0.0.1:8188///";
  EXPECT_EQ(comfyui_endpoint_url(route, "/prompt"), "http://127.0.0.1:8188/prompt");
}

TEST(ComfyUiGraphs, RejectionDetail) {
  // The detail joins the top message and one node error with a full-width colon. Node 10 is used
  // before node 9, although 9 comes first in the text, and its details take precedence over its
  // message.
  EXPECT_EQ(comfyui_rejection_detail(json::parse(R"({"error":{"message":"M"},
      "node_errors":{"9":{"errors":[{"details":"late","message":"x"}]},
                     "10":{"errors":[{"details":"D","message":"m"}]}}})")
                                         .value()),
            "M：D");
  // Details that are present but empty end the search: the node's own message is not used, and no
  // colon is added.
  EXPECT_EQ(comfyui_rejection_detail(json::parse(R"({"error":{"message":"M"},
      "node_errors":{"3":{"errors":[{"details":"","message":"m"}]}}})")
                                         .value()),
            "M");
  // Only when details is missing altogether does the node's message take its place.
  EXPECT_EQ(comfyui_rejection_detail(json::parse(R"({"error":{"message":"M"},
      "node_errors":{"3":{"errors":[{"message":"m"}]}}})")
                                         .value()),
            "M：m");
  // An error given as plain text instead of an object yields no detail.
  EXPECT_FALSE(comfyui_rejection_detail(json::parse(R"({"error":"x"})").value()));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::comfyui
