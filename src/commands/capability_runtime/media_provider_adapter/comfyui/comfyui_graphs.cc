// ComfyUI prompt graphs and the checks before them.
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_graphs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/config/comfyui_models.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::comfyui {

namespace bj = boost::json;
using config::ComfyUiModelSpec;
using config::MediaProviderRoute;

namespace {

constexpr std::string_view kReferenceImageInvalid =
    "无法读取参考图片。请选择 PNG、JPEG、WebP、GIF、BMP 或 TIFF 格式的本地图片。";
// Counts base64 characters, not decoded bytes: 41943040 characters decode to at most 31457280
// bytes.
constexpr std::size_t kMaxInlineImageText = 41943040;

bj::value i64(std::int64_t v) { return bj::value(v); }

// Returns the object under the key, creating it when absent and replacing any value of another
// type. The reference points into the parent, so adding another key to the parent can invalidate
// it.
bj::object& child_object(bj::object& parent, std::string_view key) {
  bj::value& v = parent[key];
  if (!v.is_object()) v = bj::object();
  return v.as_object();
}

bool is_exactly(const std::optional<std::string>& text, std::string_view value) {
  return text && *text == value;
}

std::optional<std::uint32_t> parse_plus_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal_u32(text);
}

// The whole text has to be a number: "1.5x", " 1.5" and "+1.5" all give nothing. from_chars does
// accept "inf" and "nan", so a result is not necessarily finite.
std::optional<double> parse_decimal_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Nearest multiple of 64, a tie going up.
std::uint32_t latent_side(std::uint64_t v) {
  // Clamping first gives tiny and zero sides a usable minimum. 100 becomes 256, 1000 becomes (1000
  // + 32) / 64 = 16 whole steps, that is 1024, and 5000 becomes 2048.
  v = std::clamp<std::uint64_t>(v, 256, 2048);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>((v + 32) / 64 * 64, 2048));
}

bool is_local_path_input(const ComfyUiMediaInput& input) { return input.source_type == "path"; }

}  // namespace

// ComfyUI's notation for a connection: the id of the source node as a string, then the index of
// its output. The id may name a node that is added to the graph later, because links are resolved
// by id and not by position.
bj::array graph_link(std::string_view node, std::int64_t output) {
  return bj::array{bj::value(node), bj::value(output)};
}

bj::object graph_node(std::string_view class_type, bj::object inputs) {
  bj::object node;
  node["class_type"] = class_type;
  node["inputs"] = std::move(inputs);
  return node;
}

// Overwrites the input or adds it, but does not create a node: when the node or its "inputs"
// object is absent, the call does nothing and reports nothing. Callers therefore have to add the
// node before they set its inputs.
void set_graph_node_input(bj::object& graph, std::string_view node, std::string_view input,
                          bj::value value) {
  bj::value* n = graph.if_contains(node);
  if (n == nullptr || !n->is_object()) return;
  bj::value* inputs = n->as_object().if_contains("inputs");
  if (inputs == nullptr || !inputs->is_object()) return;
  inputs->as_object()[input] = std::move(value);
}

bool is_minimax_h3_recipe(const std::optional<ComfyUiModelSpec>& recipe) {
  return recipe && (recipe->kind == kMiniMaxH3T2vRecipe || recipe->kind == kMiniMaxH3R2vRecipe);
}

// An empty recipe counts as no video recipe, so a plain checkpoint route gives false here.
bool is_comfyui_video_recipe(const std::optional<ComfyUiModelSpec>& recipe) {
  return is_minimax_h3_recipe(recipe) || (recipe && recipe->kind == kWan22Recipe);
}

std::uint32_t comfyui_model_max_reference_images(std::string_view model_id) {
  return config::comfyui_image_reference_limit(model_id);
}

// Derives a repeatable seed from a text, so the same key gives the same seed on each run. Each
// byte is XORed in and the hash multiplied, wrapping at 64 bits, as FNV-1a does. The starting
// value is not the usual FNV one, so a stock FNV-1a function would give other seeds.
std::uint64_t comfyui_default_seed(std::string_view key) {
  std::uint64_t h = 0x14650fb0739d0383ull;
  // The bytes have to be unsigned: a signed char of 0x80 or more would be sign-extended and flip
  // the upper bits of the hash as well, giving non-ASCII keys different seeds depending on the
  // platform.
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // Keeps the seed below 10^12, a range that JSON readers holding numbers as doubles still
  // represent exactly.
  return h % 1000000000000ull;
}

// An explicit seed wins even when it is 0, since only its presence is tested.
std::uint64_t comfyui_seed(const ComfyUiRequest& request, std::string_view key) {
  return request.seed ? *request.seed : comfyui_default_seed(key);
}

// Splits at the first "x", "X" or "*" and trims both halves, so "1024 x 768" gives 1024 by 768. A
// named size such as "720p" has no separator and gives nothing, which lets the caller move on to
// its next source.
std::optional<PixelSize> parse_size_text(std::string_view text) {
  text = trim(text);
  const std::size_t at = text.find_first_of("xX*");
  if (at == std::string_view::npos) return std::nullopt;
  auto w = parse_plus_u32(trim(text.substr(0, at)));
  auto h = parse_plus_u32(trim(text.substr(at + 1)));
  if (!w || !h) return std::nullopt;
  return PixelSize{*w, *h};
}

// Takes the first size text that parses, the requested one before the route's own, and otherwise
// derives a size from the aspect ratio. Either way both sides pass through latent_side separately,
// so a large size can change its ratio: 4096x1024 becomes 2048 by 1024.
PixelSize comfyui_output_dimensions(const MediaProviderRoute& route) {
  std::optional<PixelSize> size;
  if (route.requested_size) size = parse_size_text(*route.requested_size);
  if (!size) size = parse_size_text(route.size);
  std::uint64_t w = 0, h = 0;
  if (size) {
    w = size->width;
    h = size->height;
  } else {
    // A missing or unusable ratio leaves 1, which gives 1024 by 1024.
    double r = 1;
    if (route.aspect_ratio) {
      const std::string_view ratio = *route.aspect_ratio;
      if (const std::size_t colon = ratio.find(':'); colon != std::string_view::npos) {
        auto a = parse_decimal_double(trim(ratio.substr(0, colon)));
        auto b = parse_decimal_double(trim(ratio.substr(colon + 1)));
        if (a && b && *a > 0 && *b > 0) r = *a / *b;
      }
    }
    // The limits keep the derived sides inside the range of latent_side: at 4 the height is 512
    // and the width 2048.
    r = std::clamp(r, 0.25, 4.0);
    // Solves width * height = 1048576 for the given ratio. For 16:9 the height is about 768 and
    // the width about 1365, which latent_side turns into 1344 by 768.
    const double height = std::sqrt(1048576.0 / r);
    h = static_cast<std::uint64_t>(height);
    w = static_cast<std::uint64_t>(r * height);
  }
  return PixelSize{latent_side(w), latent_side(h)};
}

// Knows two frame sizes, and every text other than "768p" in any letter case selects the smaller
// one. A requested size hides the route's size even when it is not recognised, unlike in
// comfyui_output_dimensions, where an unreadable text falls through.
PixelSize minimax_h3_frame_size(const MediaProviderRoute& route) {
  const std::string& text = route.requested_size ? *route.requested_size : route.size;
  if (ascii_lowercase(text) == "768p") return PixelSize{1344, 768};
  return PixelSize{832, 480};
}

// Judges by the leading signature alone and does not decode the picture, so a truncated file with
// an intact start still gets its type.
std::optional<std::string> sniff_image_mime(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // A RIFF file holds its length in bytes 4 to 7 and its format name after that. The size test
  // comes first because substr throws when its start lies beyond the end.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.starts_with("BM")) return "image/bmp";
  // The TIFF signatures contain a zero byte, so their length is given explicitly; built from a
  // plain literal, the view would end at that zero, and "MM" alone would match.
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) {
    return "image/tiff";
  }
  return std::nullopt;
}

std::expected<void, ComfyUiError> check_comfyui_reference_image_count(
    const MediaProviderRoute& route, std::size_t count) {
  const std::uint32_t max = comfyui_model_max_reference_images(route.model);
  // This test has to precede the comparison with the maximum, which a count of zero passes. The
  // edit graph reads its size and its conditioning from the first picture and cannot work without
  // one.
  if (route.comfyui_model_spec && route.comfyui_model_spec->kind == kQwenImageEditRecipe &&
      count == 0) {
    return std::unexpected(
        comfyui_error("comfyui_reference_image_required", "Qwen-Image-Edit 需要至少一张参考图。"));
  }
  if (count <= max) return {};
  const std::string message = max == 0 ? std::string("当前 ComfyUI 模型只接受文字提示词。")
                              : max == 1
                                  ? std::string("当前 ComfyUI 模型的图生图只接受一张参考图。")
                                  : fmt::format("当前 ComfyUI 模型最多接受 {} 张参考图。", max);
  return std::unexpected(comfyui_error("reference_image_unsupported", message));
}

// Accepts a data URL or bare base64 text. The type declared in the URL is ignored and the decoded
// bytes decide, so a PNG labelled as JPEG passes. Every failure gives the same error.
std::expected<std::string, ComfyUiError> decode_comfyui_reference_image(std::string_view data) {
  const auto invalid = [] {
    return std::unexpected(
        comfyui_error("comfyui_reference_image_invalid", kReferenceImageInvalid));
  };
  if (const std::size_t at = data.find(";base64,"); at != std::string_view::npos) {
    // Skips the 8 characters of the marker as well, so only the payload remains:
    // "data:image/png;base64,iVBO" becomes "iVBO".
    data.remove_prefix(at + 8);
  }
  // Tested before decoding, so oversized text does not cost a second large allocation.
  if (data.size() > kMaxInlineImageText) return invalid();
  Result<std::string> bytes = base64_decode(data);
  if (!bytes || !sniff_image_mime(*bytes)) return invalid();
  return std::move(*bytes);
}

// Builds the edit graph around node 20, the scaled first picture, which feeds both text encoders
// and the starting latent. At least one name is needed for a graph that can run, because node 20
// links to node 10 and that node exists only when there is a first name.
bj::object build_comfyui_image_input_graph(const ComfyUiModelSpec& recipe, std::string_view prompt,
                                           const std::vector<std::string>& names,
                                           std::uint64_t seed) {
  const bool turbo = recipe.turbo_lora.has_value();
  bj::object g;
  g["1"] = graph_node("UNETLoader",
                      {{"unet_name", recipe.diffusion_model}, {"weight_dtype", "default"}});
  if (turbo) {
    g["2"] = graph_node("LoraLoaderModelOnly", {{"model", graph_link("1", 0)},
                                                {"lora_name", *recipe.turbo_lora},
                                                {"strength_model", 1.0}});
  }
  // Node 2 exists only with the turbo LoRA, so the model chain has to skip it otherwise; a link to
  // an absent node would make the prompt invalid.
  g["3"] = graph_node("ModelSamplingAuraFlow",
                      {{"model", graph_link(turbo ? "2" : "1", 0)}, {"shift", i64(3)}});
  g["4"] = graph_node("CFGNorm",
                      {{"model", graph_link("3", 0)}, {"strength", i64(1)}, {"pre_cfg", false}});
  g["5"] = graph_node(
      "CLIPLoader",
      {{"clip_name", recipe.text_encoder}, {"type", "qwen_image"}, {"device", "default"}});
  g["6"] = graph_node("VAELoader", {{"vae_name", recipe.vae}});
  g["20"] = graph_node("FluxKontextImageScale", {{"image", graph_link("10", 0)}});
  const auto encoder = [&](std::string_view text) {
    return graph_node("TextEncodeQwenImageEditPlus", {{"clip", graph_link("5", 0)},
                                                      {"vae", graph_link("6", 0)},
                                                      {"prompt", text},
                                                      {"image1", graph_link("20", 0)}});
  };
  g["30"] = encoder(prompt);
  // The negative side is an empty prompt with the same pictures, so the two conditionings differ
  // in the text alone.
  g["31"] = encoder("");
  static constexpr std::string_view kLoadNodes[] = {"10", "11", "12"};
  // The encoder node has three picture inputs; names after the third are dropped here without an
  // error, so the count has to be checked beforehand.
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
    g[kLoadNodes[i]] = graph_node("LoadImage", {{"image", names[i]}});
    // The first picture already reaches the encoders through node 20. The others are linked
    // unscaled, under the 1-based input names: index 1 becomes "image2" and index 2 "image3".
    if (i == 0) continue;
    const std::string key = fmt::format("image{}", i + 1);
    set_graph_node_input(g, "30", key, graph_link(kLoadNodes[i], 0));
    set_graph_node_input(g, "31", key, graph_link(kLoadNodes[i], 0));
  }
  // The latent is encoded from the scaled first picture, so the output takes that picture's size.
  // The route's size and aspect ratio have no influence on this graph.
  g["32"] = graph_node("VAEEncode", {{"pixels", graph_link("20", 0)}, {"vae", graph_link("6", 0)}});
  g["40"] = graph_node("KSampler", {{"model", graph_link("4", 0)},
                                    {"positive", graph_link("30", 0)},
                                    {"negative", graph_link("31", 0)},
                                    {"latent_image", graph_link("32", 0)},
                                    {"seed", seed},
                                    {"steps", i64(turbo ? 4 : 20)},
                                    {"cfg", turbo ? 1.0 : 4.0},
                                    {"sampler_name", "euler"},
                                    {"scheduler", "simple"},
                                    {"denoise", 1.0}});
  g["41"] =
      graph_node("VAEDecode", {{"samples", graph_link("40", 0)}, {"vae", graph_link("6", 0)}});
  g["42"] = graph_node("SaveImage",
                       {{"images", graph_link("41", 0)}, {"filename_prefix", "Nuvra_Qwen_Edit"}});
  return g;
}

// Turns the plain checkpoint graph of build_comfyui_prompt_graph into image-to-image. It relies on
// that graph's ids: 3 is the sampler, 4 the checkpoint loader with the VAE as output 2, 5 the
// empty latent and 9 the save node. Graphs built from a recipe number their nodes differently and
// do not fit.
void add_comfyui_img2img_inputs(bj::value& graph, std::string_view name, std::uint32_t width,
                                std::uint32_t height) {
  if (!graph.is_object()) graph = bj::object();
  bj::object& g = graph.as_object();
  g["10"] = graph_node("LoadImage", {{"image", name}});
  // Centre cropping fills the target size without distortion, at the cost of the edges that do not
  // fit the ratio.
  g["11"] = graph_node("ImageScale", {{"image", graph_link("10", 0)},
                                      {"upscale_method", "lanczos"},
                                      {"crop", "center"},
                                      {"width", i64(width)},
                                      {"height", i64(height)}});
  g["12"] = graph_node("VAEEncode", {{"pixels", graph_link("11", 0)}, {"vae", graph_link("4", 2)}});
  // The encoded picture replaces the empty latent; the sampler's link to node 5 is overwritten
  // just below, so no link to the erased node remains.
  g.erase("5");
  // This reference points into g, and looking up node 9 may insert a key and move the elements.
  // Both writes through it therefore come before that lookup.
  bj::object& sampler = child_object(child_object(g, "3"), "inputs");
  sampler["latent_image"] = graph_link("12", 0);
  // Below 1.0 the sampler starts from a partly noised picture and keeps some of its composition;
  // at 1.0 the input would hardly matter.
  sampler["denoise"] = 0.6;
  child_object(child_object(g, "9"), "inputs")["filename_prefix"] = "Nuvra_img2img";
}

// Checks mode, inputs and options before anything is built, and returns the mode with the
// positions of the accepted inputs. The positions are indexes into the given list, so it must keep
// its order while the plan is in use. Options the model cannot honour are refused, not silently
// dropped.
std::expected<H3Plan, ComfyUiError> check_minimax_h3_request(
    const MediaProviderRoute& route, const ComfyUiRequest& request,
    const std::vector<ComfyUiMediaInput>& inputs) {
  H3Plan plan;
  const bool r2v =
      route.comfyui_model_spec && route.comfyui_model_spec->kind == kMiniMaxH3R2vRecipe;
  const auto h3_mode_error = [] {
    return std::unexpected(
        comfyui_error("comfyui_video_mode_unsupported",
                      "MiniMax H3 支持文生视频和单张图片首帧，请选择对应模式。"));
  };
  // The reference recipe has its own branch because it accepts only reference modes; a missing
  // mode is taken as reference.
  if (r2v) {
    if (request.mode && *request.mode != "reference-to-video" &&
        *request.mode != "reference_to_video" && *request.mode != "reference-video" &&
        *request.mode != "reference") {
      return std::unexpected(
          comfyui_error("comfyui_video_mode_unsupported", "请选择参考模式使用 MiniMax H3 R2V。"));
    }
    // Only the presence of the "recording" key counts, not its value. It unlocks a first-frame
    // picture beside the reference video.
    const bool previs = request.context && request.context->is_object() &&
                        request.context->as_object().contains("recording");
    const auto refused = [] {
      return std::unexpected(
          comfyui_error("comfyui_reference_video_required",
                        "MiniMax H3 R2V 需要一段本地参考视频，最多可附一张本地参考图。"));
    };
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const ComfyUiMediaInput& in = inputs[i];
      if (!is_local_path_input(in) || !in.role) return refused();
      // Each input is matched to one slot of the plan. An input that fits no slot, or whose slot
      // is already taken, refuses the whole request, so at most one input has each role. A picture
      // as reference_image followed by a video as reference_video gives reference_image = 0 and
      // reference_video = 1.
      std::optional<std::size_t>* slot = nullptr;
      if (in.kind == "video" && *in.role == "reference_video") {
        slot = &plan.reference_video;
      } else if (in.kind == "image" && *in.role == "reference_image") {
        slot = &plan.reference_image;
      } else if (in.kind == "image" && *in.role == "first_frame" && previs) {
        slot = &plan.first_frame;
      }
      if (slot == nullptr || slot->has_value()) return refused();
      *slot = i;
    }
    // The pictures are optional but the video is not, and its absence can be known only after all
    // inputs have been seen.
    if (!plan.reference_video) return refused();
    plan.mode = H3Mode::kReference;
  } else if (!request.mode || *request.mode == "text-to-video" ||
             *request.mode == "text_to_video") {
    if (!inputs.empty()) return h3_mode_error();
    plan.mode = H3Mode::kTextToVideo;
  } else if (*request.mode == "image-to-video" || *request.mode == "image_to_video" ||
             *request.mode == "first-frame" || *request.mode == "first_frame") {
    // The size test comes first, as it guards each access to inputs[0].
    if (inputs.size() != 1 || inputs[0].kind != "image" || !is_local_path_input(inputs[0]) ||
        !is_exactly(inputs[0].role, "first_frame")) {
      return std::unexpected(comfyui_error("comfyui_video_first_frame_required",
                                           "MiniMax H3 图生视频需要一张本地图片作为首帧。"));
    }
    plan.mode = H3Mode::kFirstFrame;
    plan.first_frame = 0;
  } else {
    return h3_mode_error();
  }
  const auto option = [](std::string_view message) {
    return std::unexpected(comfyui_error("comfyui_video_options_unsupported", message));
  };
  if (request.return_last_frame) {
    return option("MiniMax H3 不能返回最后一帧，请去掉 returnLastFrame。");
  }
  if (request.watermark) return option("MiniMax H3 不支持水印，请去掉 watermark。");
  // A negative prompt of blanks alone is treated as not given, so a form that sends an empty field
  // is not refused.
  if (request.negative_prompt && !is_blank(*request.negative_prompt)) {
    return option(
        "MiniMax H3 不支持负面提示词，请去掉 negativePrompt，把要避免的内容写进正向描述。");
  }
  if (request.aspect_ratio && *request.aspect_ratio != "16:9") {
    return option("MiniMax H3 只支持 16:9。");
  }
  if (request.size) {
    const std::string size = ascii_lowercase(*request.size);
    if (size != "480p" && size != "768p") return option("MiniMax H3 只支持 480p 或 768p。");
  }
  // The route's and the request's durations are both checked, each only when present, so a valid
  // value in the request does not hide an invalid one in the route.
  for (const auto& d : {route.duration_seconds, request.duration_seconds}) {
    if (d && *d != 4 && *d != 5) return option("MiniMax H3 只支持 4–5 秒的视频。");
  }
  return plan;
}

// Builds the text-to-video graph first and then patches it for the large frame size, the LoRA,
// reference mode and audio. Size and duration come from the route alone. No load nodes are added
// for the inputs that H3Plan points to.
bj::object build_minimax_h3_graph(const ComfyUiModelSpec& recipe, const MediaProviderRoute& route,
                                  std::string_view prompt, std::uint64_t seed) {
  const PixelSize size = minimax_h3_frame_size(route);
  // The same frame count as for 4 seconds: 4 * 24 - 5 = 91.
  std::int64_t frames = 91;
  if (route.duration_seconds) {
    // A duration of 0 would give -5; the floor at 0 leads to a length of 5 frames.
    frames = std::max<std::int64_t>(std::int64_t{*route.duration_seconds} * 24 - 5, 0);
  }
  // Rounds up to a length of the form 17n + 5, so the clip is not shorter than asked at 24 frames
  // per second. 4 seconds give 91, then 6 blocks and 107 frames; 5 seconds give 115, then 7 blocks
  // and 124 frames.
  const std::int64_t length = 17 * ((frames + 16) / 17) + 5;
  const bool turbo = recipe.turbo_lora.has_value();
  // Guider and scheduler must use the same model output. Node 4 is added further down, which is
  // fine because links go by id.
  const std::string_view model = turbo ? "4" : "1";
  const bool r2v = recipe.kind == kMiniMaxH3R2vRecipe;
  // The LoRA changes the step count only for the reference recipe; the other one runs 8 steps with
  // or without it.
  const std::int64_t steps = r2v ? (turbo ? 4 : 20) : 8;
  bj::object g;
  g["1"] = graph_node("UNETLoader",
                      {{"unet_name", recipe.diffusion_model}, {"weight_dtype", "default"}});
  g["2"] =
      graph_node("CLIPLoader",
                 {{"clip_name", recipe.text_encoder}, {"type", "minimax"}, {"device", "default"}});
  g["3"] = graph_node("VAELoader", {{"vae_name", recipe.vae}});
  // This node supplies both halves of the sampling: output 0 is the conditioning for the guider
  // and output 1 the latent for the sampler.
  g["5"] = graph_node("MiniMaxH3ImageToVideo", {{"clip", graph_link("2", 0)},
                                                {"vae", graph_link("3", 0)},
                                                {"prompt", prompt},
                                                {"width", i64(size.width)},
                                                {"height", i64(size.height)},
                                                {"length", length}});
  g["6"] = graph_node("BasicGuider",
                      {{"model", graph_link(model, 0)}, {"conditioning", graph_link("5", 0)}});
  g["7"] = graph_node("KSamplerSelect", {{"sampler_name", "res_multistep"}});
  g["8"] = graph_node("BasicScheduler", {{"model", graph_link(model, 0)},
                                         {"scheduler", "simple"},
                                         {"steps", steps},
                                         {"denoise", 1.0}});
  g["9"] = graph_node("RandomNoise", {{"noise_seed", seed}});
  g["10"] = graph_node("SamplerCustomAdvanced", {{"noise", graph_link("9", 0)},
                                                 {"guider", graph_link("6", 0)},
                                                 {"sampler", graph_link("7", 0)},
                                                 {"sigmas", graph_link("8", 0)},
                                                 {"latent_image", graph_link("5", 1)}});
  g["11"] =
      graph_node("VAEDecode", {{"samples", graph_link("10", 0)}, {"vae", graph_link("3", 0)}});
  g["14"] = graph_node("CreateVideo", {{"images", graph_link("11", 0)},
                                       {"fps", i64(24)},
                                       {"bit_depth", i64(8)},
                                       {"chroma_subsampling", "420"}});
  g["15"] = graph_node("SaveVideo", {{"video", graph_link("14", 0)},
                                     {"filename_prefix", "video/Nuvra_H3_T2V"},
                                     {"format", "mp4"},
                                     {"format.codec", "h264"}});
  // Only the 768-line size switches to tiled decoding, which decodes the clip in overlapping
  // pieces and so needs less memory at once. The links to samples and VAE stay as they are, and
  // node 14 still reads output 0 of the same id.
  if (size.height == 768) {
    bj::object& decoder = g["11"].as_object();
    decoder["class_type"] = "VAEDecodeTiled";
    bj::object& in = decoder["inputs"].as_object();
    in["tile_size"] = i64(384);
    in["overlap"] = i64(64);
    in["temporal_size"] = i64(64);
    in["temporal_overlap"] = i64(8);
  }
  if (turbo) {
    g["4"] = graph_node("LoraLoaderModelOnly", {{"model", graph_link("1", 0)},
                                                {"lora_name", *recipe.turbo_lora},
                                                {"strength_model", 1.0}});
  }
  // Reference mode keeps id 5 and its inputs and exchanges the class, so the links from guider and
  // sampler remain valid.
  if (r2v) {
    g["5"].as_object()["class_type"] = "MiniMaxH3ReferenceToVideo";
    set_graph_node_input(g, "5", "ref_image_size", "match");
    set_graph_node_input(g, "15", "filename_prefix", "video/Nuvra_H3_R2V");
  }
  // An unset flag means no sound. Sound is decoded from the same sampler output as the frames but
  // with its own VAE; a recipe without an audio VAE puts null in the loader's name.
  if (route.generate_audio.value_or(false)) {
    g["12"] = graph_node("VAELoader", {{"vae_name", recipe.audio_vae ? bj::value(*recipe.audio_vae)
                                                                     : bj::value(nullptr)}});
    g["13"] = graph_node("VAEDecodeAudio",
                         {{"samples", graph_link("10", 0)}, {"vae", graph_link("12", 0)}});
    set_graph_node_input(g, "14", "audio", graph_link("13", 0));
  }
  return g;
}

// On success the result is the index of the first-frame picture, or an empty optional for
// text-to-video. An empty result is therefore not a failure; the error travels in the expected.
std::expected<std::optional<std::size_t>, ComfyUiError> check_comfyui_wan22_request(
    const MediaProviderRoute& route, const ComfyUiRequest& request,
    const std::vector<ComfyUiMediaInput>& inputs) {
  const auto mode_error = [] {
    return std::unexpected(comfyui_error("comfyui_video_mode_unsupported",
                                         "Wan 2.2 支持文生视频和单张图片首帧，请选择对应模式。"));
  };
  std::optional<std::size_t> first_frame;
  if (!request.mode || *request.mode == "text-to-video" || *request.mode == "text_to_video") {
    if (!inputs.empty()) return mode_error();
  } else if (*request.mode == "image-to-video" || *request.mode == "image_to_video" ||
             *request.mode == "first-frame" || *request.mode == "first_frame") {
    if (inputs.size() != 1 || inputs[0].kind != "image" ||
        !is_exactly(inputs[0].role, "first_frame") || !is_local_path_input(inputs[0])) {
      return std::unexpected(comfyui_error("comfyui_video_first_frame_required",
                                           "Wan 2.2 图生视频需要一张本地图片作为首帧。"));
    }
    first_frame = 0;
  } else {
    return mode_error();
  }
  const auto option = [](std::string message) {
    return std::unexpected(comfyui_error("comfyui_video_options_unsupported", message));
  };
  if (request.return_last_frame)
    return option("Wan 2.2 不能返回最后一帧，请去掉 returnLastFrame。");
  if (request.watermark) return option("Wan 2.2 不支持水印，请去掉 watermark。");
  if (request.aspect_ratio && *request.aspect_ratio != "16:9" && *request.aspect_ratio != "9:16") {
    return option(fmt::format("Wan 2.2 只支持 {}。", "16:9 或 9:16"));
  }
  if (request.size && ascii_lowercase(*request.size) != "720p") {
    return option(fmt::format("Wan 2.2 只支持 {}。", "720p"));
  }
  // The request's duration replaces the route's and only the winner is checked, unlike in the H3
  // check. The graph builder picks the duration by the same rule, so the two have to be changed
  // together.
  const std::optional<std::uint32_t> duration =
      request.duration_seconds ? request.duration_seconds : route.duration_seconds;
  if (duration && (*duration < 2 || *duration > 5)) {
    return option(fmt::format("Wan 2.2 只支持 {}–{} 秒的视频。", 2, 5));
  }
  return first_frame;
}

// Serves both modes: without a first-frame name it is a text-to-video graph, and with one the
// picture is added as the start image. It does not validate, so options are expected to have
// passed check_comfyui_wan22_request.
bj::object build_comfyui_wan22_graph(const ComfyUiModelSpec& recipe,
                                     const MediaProviderRoute& route, const ComfyUiRequest& request,
                                     std::string_view prompt, std::uint64_t seed,
                                     const std::optional<std::string>& first_frame) {
  const std::optional<std::string>& ratio =
      request.aspect_ratio ? request.aspect_ratio : route.aspect_ratio;
  // Anything but "9:16", including a missing ratio, gives landscape. The accepted "720p" comes out
  // as 1280 by 704, or 704 by 1280 in portrait.
  const bool portrait = ratio && *ratio == "9:16";
  const std::int64_t width = portrait ? 704 : 1280;
  const std::int64_t height = portrait ? 1280 : 704;
  const std::optional<std::uint32_t> duration =
      request.duration_seconds ? request.duration_seconds : route.duration_seconds;
  // One frame more than the whole seconds at 24 frames per second: 3 seconds give 73 frames, and
  // the default of 121 equals 5 seconds.
  const std::int64_t length = duration ? std::int64_t{*duration} * 24 + 1 : 121;
  bj::object g;
  g["1"] = graph_node("UNETLoader",
                      {{"unet_name", recipe.diffusion_model}, {"weight_dtype", "default"}});
  g["2"] = graph_node("ModelSamplingSD3", {{"model", graph_link("1", 0)}, {"shift", i64(8)}});
  g["3"] = graph_node("CLIPLoader",
                      {{"clip_name", recipe.text_encoder}, {"type", "wan"}, {"device", "default"}});
  g["4"] = graph_node("VAELoader", {{"vae_name", recipe.vae}});
  g["5"] = graph_node("Wan22ImageToVideoLatent", {{"vae", graph_link("4", 0)},
                                                  {"width", width},
                                                  {"height", height},
                                                  {"length", length},
                                                  {"batch_size", i64(1)}});
  g["6"] = graph_node("CLIPTextEncode", {{"text", prompt}, {"clip", graph_link("3", 0)}});
  g["7"] = graph_node("CLIPTextEncode", {{"text", request.negative_prompt.value_or("")},
                                         {"clip", graph_link("3", 0)}});
  g["8"] = graph_node("KSampler", {{"model", graph_link("2", 0)},
                                   {"positive", graph_link("6", 0)},
                                   {"negative", graph_link("7", 0)},
                                   {"latent_image", graph_link("5", 0)},
                                   {"seed", seed},
                                   {"steps", i64(20)},
                                   {"cfg", 5.0},
                                   {"sampler_name", "uni_pc"},
                                   {"scheduler", "simple"},
                                   {"denoise", 1.0}});
  g["9"] = graph_node("VAEDecode", {{"samples", graph_link("8", 0)}, {"vae", graph_link("4", 0)}});
  g["10"] = graph_node("CreateVideo", {{"images", graph_link("9", 0)}, {"fps", i64(24)}});
  g["11"] = graph_node("SaveVideo", {{"video", graph_link("10", 0)},
                                     {"filename_prefix", "video/Nuvra_Wan22_T2V"},
                                     {"format", "mp4"},
                                     {"format.codec", "h264"}});
  // The picture is cropped to the exact video size before it becomes the start image, so its own
  // ratio does not stretch the first frame.
  if (first_frame) {
    g["12"] = graph_node("LoadImage", {{"image", *first_frame}});
    g["13"] = graph_node("ImageScale", {{"image", graph_link("12", 0)},
                                        {"upscale_method", "lanczos"},
                                        {"crop", "center"},
                                        {"width", width},
                                        {"height", height}});
    set_graph_node_input(g, "5", "start_image", graph_link("13", 0));
    set_graph_node_input(g, "11", "filename_prefix", "video/Nuvra_Wan22_I2V");
  }
  return g;
}

// Reads the factor out of the file name by cutting it into runs of letters and digits and taking
// the first run that looks like "x4" or "4x". "4x-UltraSharp.pth" gives 4 and
// "RealESRGAN_x2plus.pth" gives 2. When no run qualifies, the result is 4.
std::uint32_t upscale_factor_from_model_file(std::string_view model_file) {
  const std::optional<std::string_view> name = config::safe_relative_path_file_name(model_file);
  const std::string lower = ascii_lowercase(name ? *name : model_file);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_alnum = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); };
  std::size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !is_alnum(lower[i])) ++i;
    std::size_t end = i;
    while (end < lower.size() && is_alnum(lower[end])) ++end;
    const std::string_view token = std::string_view(lower).substr(i, end - i);
    i = end;
    if (token.empty()) continue;
    std::string_view digits;
    // A run starting with "x" takes the digits right after it, so "x2plus" yields "2".
    if (token.front() == 'x') {
      std::size_t n = 1;
      while (n < token.size() && is_digit(token[n])) ++n;
      digits = token.substr(1, n - 1);
    } else if (const std::size_t x = token.find('x'); x != std::string_view::npos) {
      const std::string_view before = token.substr(0, x);
      // Before a later "x" only digits may stand, so a word that merely contains the letter, such
      // as "lexica", is passed over.
      if (!std::all_of(before.begin(), before.end(), is_digit)) continue;
      digits = before;
    } else {
      continue;
    }
    // A factor outside 1 to 8 does not end the search: in "16x_2x" the first run is skipped and
    // the result is 2.
    if (auto n = parse_decimal_u32(digits); n && *n >= 1 && *n <= 8) return *n;
  }
  return 4;
}

// Shrinks a size so that its longer side fits the limit, keeping the ratio and making both sides
// even, as 4:2:0 video requires. 4000 by 3000 with a limit of 1920 has the scale 0.48 and gives
// 1920 by 1440.
PixelSize fit_even_dimensions(std::uint32_t width, std::uint32_t height, std::uint32_t longest) {
  const double scale =
      std::min(static_cast<double>(longest) / static_cast<double>(std::max(width, height)), 1.0);
  const auto side = [&](std::uint32_t v) {
    // Rounding half the side and doubling it afterwards is what makes the result even. An odd side
    // can grow by one: 101 gives 50.5, then 51, then 102.
    double half = std::round(static_cast<double>(v) * scale / 2);
    // Converting a double outside the target range to an integer is undefined, so the limits are
    // applied before the cast.
    half = std::clamp(half, 0.0, 4294967295.0);
    std::uint64_t h = static_cast<std::uint64_t>(half);
    // Keeps each side at 2 or more, even when a very long picture shrinks its short side to
    // nothing.
    if (h < 2) h = 1;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(2 * h, 4294967294ull));
  };
  return PixelSize{side(width), side(height)};
}

// Reads a rate given as a fraction or a plain number, in text form only: "30000/1001" gives about
// 29.97 and "25" gives 25, while a JSON number gives nothing.
std::optional<double> parse_frame_rate_text(const bj::value& value) {
  const bj::string* s = value.if_string();
  if (s == nullptr) return std::nullopt;
  const std::string_view text = *s;
  double rate = 0;
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    auto a = parse_decimal_double(text.substr(0, slash));
    auto b = parse_decimal_double(text.substr(slash + 1));
    if (!a || !b) return std::nullopt;
    rate = *a / *b;
  } else {
    auto a = parse_decimal_double(text);
    if (!a) return std::nullopt;
    rate = *a;
  }
  // Catches the results of a zero denominator: "30/0" is infinite and "0/0" is not a number.
  // Writing the test as a negated comparison makes the latter fail it too.
  if (!(rate > 0) || !std::isfinite(rate)) return std::nullopt;
  return rate;
}

// Builds one of three graphs: picture upscaling, video upscaling or frame interpolation. The
// output size affects only the upscaling graphs and the frame rate only interpolation. Without an
// output size the upscaling model's own result is saved.
bj::object build_comfyui_finishing_graph(config::FinishingProfile kind, std::string_view model_file,
                                         std::string_view input_name,
                                         const std::optional<PixelSize>& output_size,
                                         double frame_rate) {
  using config::FinishingProfile;
  // Dereferences the output size unchecked, so it may be called only after that size was tested.
  // With cropping disabled the frames are stretched to exactly this size, so the caller has to
  // supply the right ratio.
  const auto resize = [&](std::string_view from) {
    return graph_node("ImageScale", {{"image", graph_link(from, 0)},
                                     {"upscale_method", "lanczos"},
                                     {"width", i64(output_size->width)},
                                     {"height", i64(output_size->height)},
                                     {"crop", "disabled"}});
  };
  bj::object g;
  if (kind == FinishingProfile::kImageUpscale) {
    g["1"] = graph_node("LoadImage", {{"image", input_name}});
    g["2"] = graph_node("UpscaleModelLoader", {{"model_name", model_file}});
    g["3"] = graph_node("ImageUpscaleWithModel",
                        {{"upscale_model", graph_link("2", 0)}, {"image", graph_link("1", 0)}});
    if (output_size) g["4"] = resize("3");
    g["5"] = graph_node("SaveImage", {{"images", graph_link(output_size ? "4" : "3", 0)},
                                      {"filename_prefix", "Nuvra_Upscale"}});
    return g;
  }
  const bool interpolate = kind == FinishingProfile::kVideoInterpolation;
  g["1"] = graph_node("LoadVideo", {{"file", input_name}});
  g["2"] = graph_node("GetVideoComponents", {{"video", graph_link("1", 0)}});
  // By default the source's own rate, output 2 of node 2, is passed through as a link, so
  // upscaling leaves the speed unchanged.
  bj::value fps = graph_link("2", 2);
  std::string_view frames_from = "4";
  if (interpolate) {
    g["3"] = graph_node("FrameInterpolationModelLoader", {{"model_name", model_file}});
    g["4"] = graph_node("FrameInterpolate", {{"interp_model", graph_link("3", 0)},
                                             {"images", graph_link("2", 0)},
                                             {"multiplier", i64(2)}});
    // Twice the frames need twice the rate, or the video would run at half speed and drift from
    // its sound. The value is rounded to three decimals: 29.97003 becomes 59.94.
    const double doubled = std::round(frame_rate * 2 * 1000) / 1000;
    // JSON has no notation for infinity or NaN, so such a rate is sent as null.
    fps = std::isfinite(doubled) ? bj::value(doubled) : bj::value(nullptr);
  } else {
    g["3"] = graph_node("UpscaleModelLoader", {{"model_name", model_file}});
    g["4"] = graph_node("ImageUpscaleWithModel",
                        {{"upscale_model", graph_link("3", 0)}, {"image", graph_link("2", 0)}});
    if (output_size) {
      g["5"] = resize("4");
      frames_from = "5";
    }
  }
  // The source's sound is attached unchanged, which fits because both video graphs preserve the
  // duration.
  g["6"] = graph_node("CreateVideo", {{"images", graph_link(frames_from, 0)},
                                      {"fps", std::move(fps)},
                                      {"audio", graph_link("2", 1)}});
  g["7"] = graph_node("SaveVideo", {{"video", graph_link("6", 0)},
                                    {"filename_prefix", interpolate ? "video/Nuvra_Interpolate"
                                                                    : "video/Nuvra_Upscale"},
                                    {"format", "mp4"},
                                    {"format.codec", "h264"}});
  return g;
}

// Writes the request's values into a workflow supplied by the user, at the places its slots name.
// Whatever has no slot or no value keeps the workflow's own setting, and a slot naming an absent
// node has no effect.
void apply_user_workflow_inputs(bj::object& graph, const config::Slots& slots,
                                const UserWorkflowValues& values) {
  if (slots.prompt)
    set_graph_node_input(graph, slots.prompt->node, slots.prompt->input, bj::value(values.prompt));
  // A blank negative prompt must not erase the one stored in the workflow.
  if (slots.negative && values.negative_prompt && !is_blank(*values.negative_prompt)) {
    set_graph_node_input(graph, slots.negative->node, slots.negative->input,
                         bj::value(*values.negative_prompt));
  }
  // Pairs names and slots by position up to the shorter list: with three slots and one name, the
  // last two slots keep the files the workflow came with.
  for (std::size_t k = 0; k < slots.images.size() && k < values.image_names.size(); ++k) {
    set_graph_node_input(graph, slots.images[k].node, slots.images[k].input,
                         bj::value(values.image_names[k]));
  }
  // All seed slots get the same value, so one seed fixes every sampler the slots cover.
  for (const config::Slot& seed : slots.seeds) {
    set_graph_node_input(graph, seed.node, seed.input, values.seed);
  }
  if (slots.size && values.size) {
    set_graph_node_input(graph, *slots.size, "width", i64(values.size->width));
    set_graph_node_input(graph, *slots.size, "height", i64(values.size->height));
  }
}

// Chooses the graph by route. The order matters: an upscale profile is recognised from the model
// id before the recipe is looked at, and a route without a recipe is taken as a plain checkpoint
// whose file name is the model id.
bj::object build_comfyui_prompt_graph(const MediaProviderRoute& route, std::string_view prompt,
                                      const ComfyUiRequest& request, std::string_view seed_key) {
  if (auto finishing = config::parse_upscale_profile_id(route.model)) {
    // Prompt, seed and request do not enter this graph, and the load node gets the literal text
    // "<input>" as its file name.
    return build_comfyui_finishing_graph(finishing->kind, finishing->model_file, "<input>",
                                         std::nullopt, 24.0);
  }
  const std::uint64_t seed = comfyui_seed(request, seed_key);
  const std::string negative = request.negative_prompt.value_or("");
  if (!route.comfyui_model_spec) {
    const PixelSize size = comfyui_output_dimensions(route);
    bj::object g;
    // This loader provides all three parts at once: output 0 is the model, 1 the text encoder and
    // 2 the VAE. The ids used here are a contract with add_comfyui_img2img_inputs and must not be
    // renumbered alone.
    g["4"] = graph_node("CheckpointLoaderSimple", {{"ckpt_name", route.model}});
    g["6"] = graph_node("CLIPTextEncode", {{"text", prompt}, {"clip", graph_link("4", 1)}});
    g["7"] = graph_node("CLIPTextEncode", {{"text", negative}, {"clip", graph_link("4", 1)}});
    g["5"] = graph_node(
        "EmptyLatentImage",
        {{"width", i64(size.width)}, {"height", i64(size.height)}, {"batch_size", i64(1)}});
    g["3"] = graph_node("KSampler", {{"seed", seed},
                                     {"steps", i64(25)},
                                     {"cfg", 7.0},
                                     {"sampler_name", "euler"},
                                     {"scheduler", "normal"},
                                     {"denoise", 1.0},
                                     {"model", graph_link("4", 0)},
                                     {"positive", graph_link("6", 0)},
                                     {"negative", graph_link("7", 0)},
                                     {"latent_image", graph_link("5", 0)}});
    g["8"] =
        graph_node("VAEDecode", {{"samples", graph_link("3", 0)}, {"vae", graph_link("4", 2)}});
    g["9"] =
        graph_node("SaveImage", {{"filename_prefix", "Nuvra"}, {"images", graph_link("8", 0)}});
    return g;
  }
  const ComfyUiModelSpec& recipe = *route.comfyui_model_spec;
  if (recipe.kind == kWan22Recipe) {
    // Without a first-frame name this is the text-to-video form, whatever mode the request
    // carries.
    return build_comfyui_wan22_graph(recipe, route, request, prompt, seed, std::nullopt);
  }
  if (is_minimax_h3_recipe(recipe)) return build_minimax_h3_graph(recipe, route, prompt, seed);
  if (recipe.kind == kQwenImageEditRecipe) {
    // No picture names are passed, so the graph contains no LoadImage node.
    return build_comfyui_image_input_graph(recipe, prompt, {}, seed);
  }
  // Every recipe kind not handled above ends here. The ids differ from the checkpoint graph: 4 is
  // the empty latent and 7 the sampler.
  const PixelSize size = comfyui_output_dimensions(route);
  bj::object g;
  g["1"] = graph_node("UNETLoader",
                      {{"unet_name", recipe.diffusion_model}, {"weight_dtype", "default"}});
  g["2"] = graph_node(
      "CLIPLoader",
      {{"clip_name", recipe.text_encoder}, {"type", "moss_image"}, {"device", "default"}});
  g["3"] = graph_node("VAELoader", {{"vae_name", recipe.vae}});
  g["4"] = graph_node(
      "EmptyFlux2LatentImage",
      {{"width", i64(size.width)}, {"height", i64(size.height)}, {"batch_size", i64(1)}});
  g["5"] = graph_node("CLIPTextEncode", {{"text", prompt}, {"clip", graph_link("2", 0)}});
  g["6"] = graph_node("CLIPTextEncode", {{"text", negative}, {"clip", graph_link("2", 0)}});
  g["7"] = graph_node("KSampler", {{"seed", seed},
                                   {"steps", i64(25)},
                                   {"cfg", 2.5},
                                   {"sampler_name", "er_sde"},
                                   {"scheduler", "simple"},
                                   {"denoise", 1.0},
                                   {"model", graph_link("1", 0)},
                                   {"positive", graph_link("5", 0)},
                                   {"negative", graph_link("6", 0)},
                                   {"latent_image", graph_link("4", 0)}});
  g["8"] = graph_node("VAEDecode", {{"samples", graph_link("7", 0)}, {"vae", graph_link("3", 0)}});
  g["9"] = graph_node("SaveImage", {{"filename_prefix", "Nuvra"}, {"images", graph_link("8", 0)}});
  return g;
}

}  // namespace nuvra::commands::capability_runtime::comfyui
