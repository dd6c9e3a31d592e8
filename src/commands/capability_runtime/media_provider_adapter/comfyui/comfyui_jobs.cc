// ComfyUI job submission with its reference-video and finishing preparations.
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_jobs.h"

#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_files.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_graphs.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/reference_tokens.h"
#include "commands/config/comfyui_models.h"
#include "commands/config/comfyui_workflows.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_reader.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::comfyui {

namespace bj = boost::json;
namespace fs = std::filesystem;
using config::FinishingProfile;
using config::MediaProviderRoute;

namespace {

// This one text answers an unreadable duration, a clip below the 48-frame floor in
// plan_reference_clip and a failed ffmpeg run, so its 2 seconds has to change together with that
// floor.
constexpr std::string_view kReferenceVideoInvalid =
    "无法准备参考视频。请选择能播放且至少 2 秒的本地 MP4 或 MOV。";
// Shown when the probe, the MIME type or the inline data of a finishing video cannot be used. Jobs
// with the wrong inputs and videos over the budget get their own texts.
constexpr std::string_view kFinishingVideoInvalid =
    "无法读取这段视频。请选择能播放的 MP4、MOV 或 WebM。";

// The last "frame=" line of ffmpeg's progress report, 0 without one.
std::uint32_t progress_frames(std::string_view out) {
  std::uint32_t frames = 0;
  std::size_t start = 0;
  // The bound is inclusive so that empty input or a trailing newline yields one empty last line.
  // The last pass sets start to out.size() + 1, which ends the loop.
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("frame=")) {
      std::string_view value = trim(line.substr(6));
      if (value.starts_with('+')) value.remove_prefix(1);
      // ffmpeg repeats its counters during the run, so a later value overwrites an earlier one. A
      // value that does not parse leaves the previous count in place.
      if (auto n = parse_decimal_u32(value)) frames = *n;
    }
    start = end + 1;
  }
  return frames;
}

// Runs ffprobe on one file and parses its JSON output. `entries` picks the fields to print, and
// V:0 selects the first real video stream, passing over attached cover pictures. Failures all come
// back as the plain text "probe", which both callers replace with their own result.
std::expected<bj::value, std::string> probe_json(const fs::path& path, std::string_view entries) {
  platform::SpawnRequest request;
  request.program = platform::media_tool_path("NUVRA_VIDEO_FFPROBE", "ffprobe");
  request.args = {"-v",
                  "error",
                  "-protocol_whitelist",
                  "file",
                  "-format_whitelist",
                  "mov,matroska,webm",
                  "-select_streams",
                  "V:0",
                  "-show_entries",
                  std::string(entries),
                  "-of",
                  "json",
                  "-i",
                  path.string()};
  // The run is captured with an 8 second limit, and a non-zero exit counts as a failure even if
  // some JSON was printed.
  auto run = platform::run_captured(request, std::chrono::seconds(8));
  if (!run || !run->status.success()) return std::unexpected(std::string("probe"));
  Result<bj::value> parsed = json::parse(run->out);
  if (!parsed) return std::unexpected(std::string("probe"));
  return std::move(*parsed);
}

}  // namespace

// Rewrites existing tokens first and adds a sentence for a canonical token that is still absent.
// The picture step runs last, so its sentence leads: "a cat runs" with a picture becomes "Use
// <Picture 1> for the subject's appearance. Use <Video 1> as the visual reference. a cat runs".
std::string tag_reference_prompt(std::string_view prompt, bool picture) {
  std::string out =
      rewrite_first_reference_tokens(prompt, video_reference_token_pattern(), "<Video 1>");
  if (out.find("<Video 1>") == std::string::npos) {
    out = "Use <Video 1> as the visual reference. " + out;
  }
  if (picture) {
    out = rewrite_first_reference_tokens(out, image_reference_token_pattern(), "<Picture 1>");
    if (out.find("<Picture 1>") == std::string::npos) {
      out = "Use <Picture 1> for the subject's appearance. " + out;
    }
  }
  return out;
}

std::optional<double> probe_reference_video_duration(const fs::path& path) {
  auto probed = probe_json(path, "stream=duration:format=duration");
  if (!probed || !probed->is_object()) return std::nullopt;
  const bj::object& root = probed->as_object();
  const bj::value* streams = root.if_contains("streams");
  if (streams == nullptr || !streams->is_array() || streams->as_array().empty()) {
    return std::nullopt;
  }
  // A static null stands in for a missing "format" object, so the call below can bind a reference
  // in either case without copying the JSON.
  static const bj::value kNull;
  const bj::value* format = root.if_contains("format");
  return format_duration_or(streams->as_array().front(), format ? *format : kNull);
}

std::optional<ReferenceClipPlan> plan_reference_clip(double duration) {
  // Written as a negated comparison so that NaN is rejected along with zero and negative
  // durations; isfinite then removes infinity.
  if (!(duration > 0) || !std::isfinite(duration)) return std::nullopt;
  // At most the first 4 seconds' worth of frames at 24 fps is counted, so base never exceeds 96.
  // Rounding lets a clip of 1.98 s through, since 47.52 becomes 48, while 1.97 s gives 47 and is
  // refused.
  const double base = std::clamp(std::round(std::min(duration, 4.0) * 24), 0.0, 4294967295.0);
  const auto b = static_cast<std::uint64_t>(base);
  // This floor also keeps the unsigned b - 5 below from wrapping.
  if (b < 48) return std::nullopt;
  // Rounds up to the next count of the form 5 + 17k. A 2 s clip has b = 48, (48 - 5 + 16) / 17 =
  // 3, so n = 56; 4 s or longer has b = 96, which gives k = 6 and n = 107.
  const std::uint64_t n = 5 + 17 * ((b - 5 + 16) / 17);
  // The factor stretches or squeezes the whole source to n / 24 seconds. A 2 s clip gets 56 / 24 /
  // 2 = 1.167 and is slowed down, a 10 s clip gets 107 / 24 / 10 = 0.446 and is sped up.
  return ReferenceClipPlan{static_cast<std::uint32_t>(n), static_cast<double>(n) / 24.0 / duration};
}

// Probes and re-encodes the video locally before the first upload, so an unusable file costs no
// transfer. `graph` is changed in steps: if the picture upload fails, nodes 16 and 17 are already
// in it, and the caller must drop the graph on error, as submit_comfyui_job does.
std::expected<void, ComfyUiError> prepare_reference_video(
    const ComfyUiClient& client, const MediaProviderRoute& route, const fs::path& video,
    const ComfyUiMediaInput* picture, std::string_view prompt, bj::object& graph) {
  const auto invalid = [] {
    return std::unexpected(
        comfyui_error("comfyui_reference_video_invalid", kReferenceVideoInvalid));
  };
  const std::optional<double> duration = probe_reference_video_duration(video);
  if (!duration) return invalid();
  const std::optional<ReferenceClipPlan> plan = plan_reference_clip(*duration);
  if (!plan) return invalid();
  // The order of the filters matters: setpts first moves the start to zero and rescales the
  // timestamps, then fps samples the new timeline at 24 fps, which is what yields the planned
  // frame count. The scale step fits the picture inside 832x480, keeps its aspect ratio and makes
  // both sides multiples of 32.
  const std::string filter = fmt::format(
      "setpts=(PTS-STARTPTS)*{:.12f},fps=24:eof_action=pass,scale=832:480:force_original_aspect_"
      "ratio=decrease:force_divisible_by=32,setsar=1",
      plan->speed_factor);
  Result<StepTempDir> temp = StepTempDir::create();
  if (!temp) return invalid();
  const fs::path output = temp->path() / "reference.mp4";
  platform::SpawnRequest request;
  request.program = platform::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");
  // "-progress pipe:1" sends the frame counter to standard output, where progress_frames reads it
  // after the run. 0:V:0 maps the same stream that the probe measured, and audio, subtitle and
  // data streams are dropped.
  request.args = {"-nostdin",
                  "-v",
                  "error",
                  "-progress",
                  "pipe:1",
                  "-protocol_whitelist",
                  "file",
                  "-format_whitelist",
                  "mov,matroska,webm",
                  "-max_pixels",
                  "33554432",
                  "-i",
                  video.string(),
                  "-map",
                  "0:V:0",
                  "-an",
                  "-sn",
                  "-dn",
                  "-vf",
                  filter,
                  "-frames:v",
                  std::to_string(plan->frames),
                  "-c:v",
                  "h264",
                  "-b:v",
                  "1800k",
                  "-pix_fmt",
                  "yuv420p",
                  "-movflags",
                  "+faststart",
                  output.string()};
  auto run = platform::run_captured(request, std::chrono::seconds(45));
  // A zero exit code is not enough, because ffmpeg also succeeds when the source runs out early.
  // "-frames:v" stops a surplus, and this comparison catches a shortfall against the plan.
  if (!run || !run->status.success() || progress_frames(run->out) != plan->frames) {
    return invalid();
  }
  const std::optional<std::string> bytes = read_file_bytes(output);
  if (!bytes) return invalid();
  auto clip = upload_comfyui_input(client, route, *bytes, "video/mp4", "h3-video-ref", "mp4");
  // Upload errors are passed on unchanged, unlike the local failures above, so the user sees the
  // cause reported by the upload.
  if (!clip) return std::unexpected(clip.error());
  // Node 16 loads the uploaded clip, node 17 splits it, and output 0 of node 17 feeds node 5.
  // First-frame jobs use ids 16 and 17 as well, which does not clash because a job has a single H3
  // mode.
  graph["16"] = graph_node("LoadVideo", {{"file", *clip}});
  graph["17"] = graph_node("GetVideoComponents", {{"video", graph_link("16", 0)}});
  set_graph_node_input(graph, "5", "ref_videos.ref_video_0", graph_link("17", 0));
  if (picture != nullptr) {
    auto name = upload_h3_image_input(client, route, *picture);
    if (!name) return std::unexpected(name.error());
    graph["18"] = graph_node("LoadImage", {{"image", *name}});
    set_graph_node_input(graph, "5", "ref_images.ref_image_0", graph_link("18", 0));
  }
  // The pointer converts to bool here: a picture tag is added exactly when a picture was wired in
  // above.
  set_graph_node_input(graph, "5", "prompt", bj::value(tag_reference_prompt(prompt, picture)));
  return {};
}

// Image upscaling takes one inline reference image and does not look at media_assets. The video
// kinds take one local video and no reference images; they are probed and checked against a size
// budget before the upload.
std::expected<bj::object, ComfyUiError> prepare_finishing_input(
    const config::FinishingProfileId& profile, const MediaProviderRoute& route,
    const std::vector<std::string>& reference_images,
    const std::vector<ComfyUiMediaInput>& media_assets, const ComfyUiClient& client) {
  if (profile.kind == FinishingProfile::kImageUpscale) {
    if (reference_images.size() != 1) {
      return std::unexpected(
          comfyui_error("comfyui_finishing_image_required", "放大需要连上一张图片。"));
    }
    auto bytes = decode_comfyui_reference_image(reference_images.front());
    if (!bytes) return std::unexpected(bytes.error());
    std::optional<PixelSize> target;
    const auto span = image_codec::byte_span(*bytes);
    // An unreadable size is not an error at this point: target stays empty and the image is still
    // uploaded and handed to the graph builder.
    if (auto size = image_codec::read_image_size(span, image_codec::sniff_image_format(span))) {
      // Doubles in 64 bits and caps at the 32-bit maximum, so a huge side cannot wrap around to a
      // small one.
      const auto twice = [](std::uint32_t v) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(2ull * v, 4294967295ull));
      };
      target = fit_even_dimensions(twice(size->width), twice(size->height), 8192);
    }
    auto name = upload_comfyui_reference_image(client, route, *bytes);
    if (!name) return std::unexpected(name.error());
    return build_comfyui_finishing_graph(profile.kind, profile.model_file, *name, target, 0);
  }
  const auto invalid = [] {
    return std::unexpected(
        comfyui_error("comfyui_finishing_video_invalid", kFinishingVideoInvalid));
  };
  // The source must be a path because ffprobe opens asset.path below. The uploaded bytes are taken
  // from asset.data_url instead, so both fields have to describe the same video.
  if (!reference_images.empty() || media_assets.size() != 1 || media_assets[0].kind != "video" ||
      media_assets[0].source_type != "path") {
    return std::unexpected(
        comfyui_error("comfyui_finishing_video_required", "视频高清和补帧需要连上一段本地视频。"));
  }
  const ComfyUiMediaInput& asset = media_assets[0];
  auto probed = probe_json(asset.path,
                           "stream=width,height,avg_frame_rate,r_frame_rate,nb_frames,duration:"
                           "format=duration");
  if (!probed || !probed->is_object()) return invalid();
  const bj::object& root = probed->as_object();
  const bj::value* streams = root.if_contains("streams");
  // The first stream has to be an object here, because the lookups below call as_object() on it,
  // which throws for other kinds.
  if (streams == nullptr || !streams->is_array() || streams->as_array().empty() ||
      !streams->as_array().front().is_object()) {
    return invalid();
  }
  const bj::value& stream = streams->as_array().front();
  // Boost.JSON stores a parsed integer as int64 when it fits and as uint64 otherwise, so both
  // kinds are read. Missing, zero, negative and non-integer values, and values that do not fit 32
  // bits, give none.
  const auto dimension = [&](std::string_view key) -> std::optional<std::uint32_t> {
    const bj::value* v = stream.as_object().if_contains(key);
    if (v == nullptr) return std::nullopt;
    std::uint64_t n = 0;
    if (v->is_uint64())
      n = v->as_uint64();
    else if (v->is_int64() && v->as_int64() > 0)
      n = static_cast<std::uint64_t>(v->as_int64());
    if (n == 0 || n >= 4294967296ull) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  };
  const std::optional<std::uint32_t> width = dimension("width");
  const std::optional<std::uint32_t> height = dimension("height");
  const std::optional<double> rate = frame_rate_or_r_frame_rate(stream);
  static const bj::value kNull;
  const bj::value* format = root.if_contains("format");
  const std::optional<double> duration = format_duration_or(stream, format ? *format : kNull);
  if (!width || !height || !rate || !duration) return invalid();
  // An estimate, for example 10 s at 24 fps = 240 frames. It is replaced by nb_frames when the
  // container supplies a usable count.
  double frames = *duration * *rate;
  if (auto counted = positive_number_text(stream.as_object().if_contains("nb_frames"))) {
    frames = *counted;
  }
  // Turns the budget of 800 megapixel-frames back into a length for the message. Doubling 1280x720
  // gives 3.6864 megapixels a frame, so floor(800 / 3.6864) = 217 frames, and at 24 fps floor(217
  // / 24) = 9 seconds. Both floors are held at 1 so that the text never asks for 0 seconds. The
  // hint about a 2× model appears from factor 3 upwards.
  const auto too_long = [&](double megapixels, std::uint32_t factor) {
    const double per_frames = std::max(1.0, std::floor(800 / megapixels));
    const double seconds = std::max(1.0, std::floor(per_frames / *rate));
    return std::unexpected(
        comfyui_error("comfyui_finishing_video_too_long",
                      fmt::format("这段视频约 {} 帧，处理时需要的内存太多。请先剪到 {} 秒以内{}。",
                                  static_cast<std::int64_t>(std::round(frames)),
                                  static_cast<std::int64_t>(seconds),
                                  factor >= 3 ? "，或换用 2× 放大模型" : "")));
  };
  std::optional<PixelSize> target;
  if (profile.kind == FinishingProfile::kVideoUpscale) {
    // The longer side decides, so portrait videos are treated like landscape ones. It also bounds
    // the doubling below: 2 * 1919 = 3838 stays within the 3840 limit.
    if (std::max(*width, *height) >= 1920) {
      return std::unexpected(
          comfyui_error("comfyui_video_already_hd", "这段视频已经是 1080p 或更高，不需要再放大。"));
    }
    const std::uint32_t factor = upscale_factor_from_model_file(profile.model_file);
    // The budget uses the model's own factor, while target is twice the source whatever the
    // factor. A 4× model on 640x360 is therefore charged for 2560x1440 although the requested size
    // is 1280x720.
    const double megapixels = (static_cast<double>(*width) * factor) *
                              (static_cast<double>(*height) * factor) / 1000000.0;
    if (frames * megapixels > 800) return too_long(megapixels, factor);
    target = fit_even_dimensions(2 * *width, 2 * *height, 3840);
  } else {
    // The margin above 30 accepts rates that are slightly over it. The message shows the rate
    // rounded to a whole number.
    if (*rate > 30.5) {
      return std::unexpected(
          comfyui_error("comfyui_video_already_smooth",
                        fmt::format("这段视频已经是每秒 {} 帧，补帧用于每秒 30 帧及以下的视频。",
                                    static_cast<std::int64_t>(std::round(*rate)))));
    }
    // Interpolation keeps the picture size, and the factor 2 here doubles the cost of a source
    // frame. At 1280x720 that is 1.8432 megapixels, so up to 434 source frames pass. target stays
    // empty in this branch.
    const double megapixels = static_cast<double>(*width) * *height * 2 / 1000000.0;
    if (frames * megapixels > 800) return too_long(megapixels, 2);
  }
  static constexpr std::pair<std::string_view, std::string_view> kContainers[] = {
      {"video/mp4", "mp4"},
      {"video/quicktime", "mov"},
      {"video/webm", "webm"},
      {"video/x-matroska", "mkv"}};
  std::string_view extension;
  // The MIME type must match a listed one exactly. An unset or different type leaves extension
  // empty and is refused below, which is why the upload can dereference mime_type.
  for (const auto& [mime, ext] : kContainers) {
    if (asset.mime_type && *asset.mime_type == mime) extension = ext;
  }
  if (extension.empty()) return invalid();
  const std::size_t marker = asset.data_url.find(";base64,");
  if (marker == std::string::npos) return invalid();
  // The 8 is the length of ";base64,". In "data:video/mp4;base64,AAAA" the marker is at 14, so
  // decoding starts at 22.
  Result<std::string> bytes = base64_decode(std::string_view(asset.data_url).substr(marker + 8));
  if (!bytes) return invalid();
  auto name =
      upload_comfyui_input(client, route, *bytes, *asset.mime_type, "finish-source", extension);
  if (!name) return std::unexpected(name.error());
  return build_comfyui_finishing_graph(profile.kind, profile.model_file, *name, target, *rate);
}

// The stored graph is looked up by the digest alone; other fields of the record play no part in
// finding it.
Result<bj::object> load_imported_comfyui_workflow(const config::UserWorkflow& workflow) {
  return config::load_imported_comfyui_workflow(config::comfyui_workflows_dir(), workflow.digest);
}

std::string comfyui_job_client_id(const std::optional<std::string>& client_request_id) {
  // An empty id counts as missing. Without an id, a new one is generated on each call, so repeated
  // calls do not share a client id.
  if (client_request_id && !client_request_id->empty()) return *client_request_id;
  return "nuvra-" + new_uuid_v4();
}

namespace {

// Uploads one after another and stops at the first failure. On success there is one name per image
// in input order, which later steps rely on when they pair names with inputs.
std::expected<std::vector<std::string>, ComfyUiError> upload_reference_images(
    const ComfyUiJobInput& input) {
  std::vector<std::string> names;
  for (const std::string& image : input.reference_images) {
    auto bytes = decode_comfyui_reference_image(image);
    if (!bytes) return std::unexpected(bytes.error());
    auto name = upload_comfyui_reference_image(input.client, input.route, *bytes);
    if (!name) return std::unexpected(name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

// The common last step of all branches. The client id is worked out here, so a caller decides just
// the graph and, through no_wait, how the result is awaited.
std::expected<ComfyUiOutcome, ComfyUiError> submit_and_wait(const ComfyUiJobInput& input,
                                                            const bj::object& graph, bool no_wait) {
  auto prompt_id = submit_comfyui_prompt(input.client, input.route, graph,
                                         comfyui_job_client_id(input.client_request_id));
  if (!prompt_id) return std::unexpected(prompt_id.error());
  return await_comfyui_prompt(input.client, input.route, *prompt_id, no_wait, input.wait);
}

}  // namespace

// Picks a branch in a fixed order: finishing models by name prefix, then imported workflows, then
// the built-in graphs. The first two return from inside their blocks, so the code after them can
// assume a built-in recipe or none. The route is checked before any of this.
std::expected<ComfyUiOutcome, ComfyUiError> submit_comfyui_job(const ComfyUiJobInput& input) {
  const MediaProviderRoute& route = input.route;
  if (auto ok = check_comfyui_route(route); !ok) return std::unexpected(ok.error());
  const std::string seed_key = input.client_request_id.value_or("");
  const std::uint64_t seed = comfyui_seed(input.request, seed_key);
  const std::optional<config::ComfyUiModelSpec>& recipe = route.comfyui_model_spec;

  const bool finishing_prefix = route.model.starts_with("upscale:") ||
                                route.model.starts_with("video-upscale:") ||
                                route.model.starts_with("interpolate:");
  if (finishing_prefix) {
    const std::optional<config::FinishingProfileId> profile =
        config::parse_upscale_profile_id(route.model);
    // A name with a finishing prefix that does not parse ends the job here instead of falling
    // through to a built-in graph.
    if (!profile) {
      return std::unexpected(comfyui_error("comfyui_model_invalid", "这不是放大或补帧模型。"));
    }
    auto graph = prepare_finishing_input(*profile, route, input.reference_images,
                                         input.media_assets, input.client);
    if (!graph) return std::unexpected(graph.error());
    // Upscaling an image is awaited, while the two video kinds pass no_wait as true.
    return submit_and_wait(input, *graph, profile->kind != FinishingProfile::kImageUpscale);
  }

  if (recipe && recipe->kind == kUserWorkflowRecipe) {
    if (auto ok = check_comfyui_reference_image_count(route, input.reference_images.size()); !ok) {
      return std::unexpected(ok.error());
    }
    if (!recipe->workflow) {
      return std::unexpected(
          comfyui_error("comfyui_model_invalid", "导入的工作流记录不完整，请重新导入。"));
    }
    const config::UserWorkflow& workflow = *recipe->workflow;
    const auto id = config::parse_comfyui_workflow_model_id(route.model);
    // The image count in the model id takes priority, and the recorded slots are counted when the
    // id does not parse. The comparison comes before loading and uploading, so a mismatch sends
    // nothing.
    const std::size_t declared = id ? id->image_count : workflow.slots.images.size();
    const std::size_t given = input.reference_images.size();
    if (declared != given) {
      return std::unexpected(comfyui_error(
          "comfyui_reference_image_required",
          declared > 0
              ? fmt::format("这个工作流需要 {} 张参考图，这次给了 {} 张。", declared, given)
              : std::string("这个工作流只接受文字提示词，不接参考图。")));
    }
    Result<bj::object> graph = load_imported_comfyui_workflow(workflow);
    if (!graph) {
      const std::string text = graph.error().text();
      // Splits at the first ": ", so a message may contain the separator itself: "code: a: b"
      // gives "code" and "a: b". Text without a separator becomes the message under a general
      // code.
      const std::size_t colon = text.find(": ");
      return std::unexpected(colon == std::string::npos
                                 ? comfyui_error("comfyui_workflow_changed", text)
                                 : comfyui_error(text.substr(0, colon), text.substr(colon + 2)));
    }
    auto names = upload_reference_images(input);
    if (!names) return std::unexpected(names.error());
    UserWorkflowValues values;
    values.prompt = input.prompt;
    values.negative_prompt = input.request.negative_prompt;
    values.image_names = std::move(*names);
    values.seed = seed;
    // The size is filled in when the route states a size or an aspect ratio; otherwise values.size
    // is left unset.
    if (route.requested_size || !route.size.empty() || route.aspect_ratio) {
      values.size = comfyui_output_dimensions(route);
    }
    apply_user_workflow_inputs(*graph, workflow.slots, values);
    return submit_and_wait(input, *graph, false);
  }

  // The built-in graphs of the route's recipe.
  std::optional<std::size_t> wan_first_frame;
  // Both results hold indexes into input.media_assets, which must not be reordered between these
  // checks and the uploads below.
  std::optional<H3Plan> h3;
  if (recipe && recipe->kind == kWan22Recipe) {
    auto checked = check_comfyui_wan22_request(route, input.request, input.media_assets);
    if (!checked) return std::unexpected(checked.error());
    wan_first_frame = *checked;
  }
  if (is_minimax_h3_recipe(recipe)) {
    auto checked = check_minimax_h3_request(route, input.request, input.media_assets);
    if (!checked) return std::unexpected(checked.error());
    h3 = *checked;
  }
  // Any MiniMax H3 mode takes its inputs from the media assets and returns at once.
  const bool h3_mode = h3.has_value();
  // Jobs that take their inputs from media_assets skip this count. A Wan 2.2 job without a first
  // frame is still checked.
  if (!h3_mode && !wan_first_frame) {
    if (auto ok = check_comfyui_reference_image_count(route, input.reference_images.size()); !ok) {
      return std::unexpected(ok.error());
    }
  }
  bj::object graph = build_comfyui_prompt_graph(route, input.prompt, input.request, seed_key);
  if (wan_first_frame) {
    auto name = upload_h3_image_input(input.client, route, input.media_assets[*wan_first_frame]);
    if (!name) return std::unexpected(name.error());
    // Replaces the graph built above instead of extending it. The upload has to come first because
    // the new graph refers to the image by its uploaded name.
    graph = build_comfyui_wan22_graph(*recipe, route, input.request, input.prompt, seed, *name);
  }
  if (!input.reference_images.empty()) {
    auto names = upload_reference_images(input);
    if (!names) return std::unexpected(names.error());
    // This recipe gets a whole new graph with all uploaded names. Other recipes keep the text
    // graph and add just the first image; front() is valid because the list of images is not empty
    // here.
    if (recipe && recipe->kind == kQwenImageEditRecipe) {
      graph = build_comfyui_image_input_graph(*recipe, input.prompt, *names, seed);
    } else {
      const PixelSize size = comfyui_output_dimensions(route);
      // The helper edits a JSON value, so the object is moved into one and moved back afterwards,
      // without copying the graph.
      bj::value whole(std::move(graph));
      add_comfyui_img2img_inputs(whole, names->front(), size.width, size.height);
      graph = std::move(whole.as_object());
    }
  }
  if (h3 && h3->mode == H3Mode::kFirstFrame) {
    // Dereferencing first_frame depends on check_minimax_h3_request having set it for this mode.
    auto name = upload_h3_image_input(input.client, route, input.media_assets[*h3->first_frame]);
    if (!name) return std::unexpected(name.error());
    const PixelSize size = minimax_h3_frame_size(route);
    graph["16"] = graph_node("LoadImage", {{"image", *name}});
    // Scales the uploaded image to the frame size computed for the route, cropping around the
    // centre where the proportions differ, and node 5 is linked to this result, not to the raw
    // image.
    graph["17"] = graph_node("ImageScale", {{"image", graph_link("16", 0)},
                                            {"upscale_method", "lanczos"},
                                            {"crop", "center"},
                                            {"width", std::int64_t{size.width}},
                                            {"height", std::int64_t{size.height}}});
    set_graph_node_input(graph, "5", "first_frame", graph_link("17", 0));
    set_graph_node_input(graph, "15", "filename_prefix", "video/Nuvra_H3_I2V");
  }
  if (h3 && h3->mode == H3Mode::kReference) {
    // The pointer refers into input.media_assets, which outlives the call, and null means a job
    // without a picture.
    const ComfyUiMediaInput* picture =
        h3->reference_image ? &input.media_assets[*h3->reference_image] : nullptr;
    auto ready =
        prepare_reference_video(input.client, route, input.media_assets[*h3->reference_video].path,
                                picture, input.prompt, graph);
    if (!ready) return std::unexpected(ready.error());
  }
  // H3 jobs and Wan 2.2 jobs with a first frame pass no_wait as true; the remaining built-in jobs
  // use the wait in input.wait.
  return submit_and_wait(input, graph, h3_mode || wan_first_frame.has_value());
}

}  // namespace nuvra::commands::capability_runtime::comfyui
