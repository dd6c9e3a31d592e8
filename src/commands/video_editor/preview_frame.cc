// The native preview frame: its filter graph, its cache key and file, and the one ffmpeg run.
#include "commands/video_editor/preview_frame.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/video_editor/cache/ingest_cache.h"
#include "commands/video_editor/render_encode_options.h"
#include "commands/video_editor/timeline_filter_graph.h"
#include "domain/shared_helpers/video_media.h"
#include "storage/atomic_file.h"
#include "tool_launch/tool_runners.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Renders one composed frame of the timeline as an image with a single ffmpeg run. The request is
// hashed into a cache name first, and a cached image answers at once. Otherwise ffmpeg gets a
// background as input 0 and the readable layers after it, and a filter graph scales, places and
// blends them, then draws the text. When the video layers know where their clips begin, they are
// decoded from there and shifted so their wanted frames meet at one common output frame, which is
// then cut out. The image is written under a partial name and renamed before it is returned.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Converts without undefined behaviour. The negated test sends NaN, zero and negative values to 0.
// The literal rounds to 2^64 as a double, so anything that reaches the cast fits.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return kMaxU64;
  return static_cast<std::uint64_t>(v);
}

// Used for exclusive ends such as s + 1, where wrapping to 0 would turn a trim range empty.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

// The shortest text that reads back exactly ("30", "29.97").
std::string shortest(double v) {
  std::string t = json::write(bj::value(v));
  if (t.ends_with(".0")) t.resize(t.size() - 2);
  return t;
}

bool is_video(const VideoEditorPreviewFrameLayer& layer) { return layer.kind == "video"; }

// A fully transparent canvas that lasts the given number of frames: 12 frames at 30 fps are 0.4 s.
// The rgba format keeps the alpha, so whatever lies below still shows through.
std::string canvas_step(std::string_view label, std::uint32_t w, std::uint32_t h, double fps1,
                        double frames) {
  return fmt::format("color=c=black@0.0:s={}x{}:r={:.12f}:d={:.12f},format=rgba[{}];", w, h, fps1,
                     frames / fps1, label);
}

// Reads the adjustment leniently: a value that is not an object means none, and a key that is
// absent or not a number leaves that field at its default.
std::optional<ClipColorAdjustment> color_adjustment_of(const std::optional<bj::value>& value) {
  if (!value || !value->is_object()) return std::nullopt;
  ClipColorAdjustment adj;
  auto read = [&](std::string_view key, double& into) {
    if (const bj::value* v = value->as_object().if_contains(key); v && v->is_number()) {
      into = v->to_number<double>();
    }
  };
  read("brightness", adj.brightness);
  read("contrast", adj.contrast);
  read("saturation", adj.saturation);
  read("hue", adj.hue);
  return adj;
}

// The layers that share one transition id. Members hold the layer index and side, 0 for "from" and
// 1 for "to", in layer order; slots hold the label of the newest canvas for each side, empty until
// a layer lands there. Mode and timing come from the first member.
struct TransitionGroup {
  std::string id;
  std::vector<std::pair<std::size_t, int>> members;
  std::optional<std::string> slots[2];
  std::string mode;
  std::uint64_t frame = 0;
  std::uint64_t frames = 0;
};

// Accepts exactly "#" and six hex digits. The text goes into the color source's arguments, where a
// colon, for instance, would start another option, so other values are replaced by black.
bool valid_background(const std::optional<std::string>& c) {
  if (!c || c->size() != 7 || (*c)[0] != '#') return false;
  // The cast is needed because isxdigit is undefined for negative char values.
  return std::all_of(c->begin() + 1, c->end(),
                     [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

}  // namespace

// The order of steps matters. Timestamps start at zero so the graph can shift them later, and
// cropping comes before scaling so its fractions refer to the source picture. The alpha format
// comes before the opacity step, which scales the alpha channel: an opacity of 0.5 appends
// "colorchannelmixer=aa=0.500".
std::vector<std::string> preview_layer_filter_chain(const VideoEditorPreviewFrameLayer& layer,
                                                    std::uint32_t width, std::uint32_t height,
                                                    bool with_opacity) {
  std::vector<std::string> steps{"setpts=PTS-STARTPTS"};
  // Missing crop edges count as 0, which cuts nothing.
  auto clamp01 = [](std::optional<double> v) { return std::clamp(v.value_or(0), 0.0, 1.0); };
  if (auto crop = transform_crop_filter(clamp01(layer.crop_left), clamp01(layer.crop_right),
                                        clamp01(layer.crop_top), clamp01(layer.crop_bottom))) {
    steps.push_back(*crop);
  }
  steps.push_back(fit_scale_filter(layer.fit, layer.scale, width, height));
  if (layer.rotation) {
    if (auto rotate = static_rotation_filter(*layer.rotation)) steps.push_back(*rotate);
  }
  if (auto adj = color_adjustment_of(layer.color_adjustment)) {
    for (auto& f : color_adjustment_filters(*adj)) steps.push_back(std::move(f));
  }
  steps.push_back("format=rgba");
  const double opacity = std::clamp(layer.opacity.value_or(1), 0.0, 1.0);
  if (with_opacity && opacity < 0.999)
    steps.push_back(fmt::format("colorchannelmixer=aa={:.3f}", opacity));
  return steps;
}

std::vector<std::string> native_preview_required_filters(
    const std::vector<VideoEditorPreviewFrameLayer>& layers,
    const std::vector<VideoEditorPreviewTextLayer>& text_layers) {
  std::vector<std::string> names{"setpts"};
  if (layers.size() >= 2 || !text_layers.empty()) {
    names.push_back("overlay");
    if (!text_layers.empty()) names.push_back("drawtext");
  }
  if (std::any_of(layers.begin(), layers.end(),
                  [](const auto& l) { return l.rotation && std::fabs(*l.rotation) >= 0.001; })) {
    names.push_back("rotate");
  }
  return names;
}

// Returns nothing when the layer has no karaoke data or its words cannot be matched with the text.
// The graph builder then draws the layer as plain text, so the caption is not lost.
std::optional<KaraokeCaption> preview_text_karaoke_caption(
    const VideoEditorPreviewTextLayer& layer) {
  if (!layer.karaoke) return std::nullopt;
  CaptionAnimation animation;
  animation.kind = "karaoke";
  animation.frames_per_grapheme = 0;
  animation.highlight_color = layer.karaoke->highlight_color;
  for (const auto& w : layer.karaoke->words)
    animation.words.push_back({w.text, w.from, w.to});
  auto words = karaoke_words_for_caption(layer.text, animation);
  if (!words) return std::nullopt;
  KaraokeCaption caption;
  caption.font_size = layer.font_size;
  caption.x = layer.x;
  caption.y = layer.y;
  caption.opacity = layer.opacity;
  caption.text = std::string(trim(layer.text));
  caption.words = std::move(*words);
  caption.highlight_color = layer.karaoke->highlight_color;
  caption.color = layer.color;
  caption.background_color = layer.background_color;
  return caption;
}

// Copies the layer into the render's text layer type, so the preview takes its text styling from
// the same function, and wraps the result between the input and output labels.
std::string preview_text_drawtext_step(std::string_view in, std::string_view out,
                                       const VideoEditorPreviewTextLayer& layer) {
  RenderTextLayer style;
  style.clip_id = layer.clip_id;
  style.text = layer.text;
  style.x = layer.x;
  style.y = layer.y;
  style.opacity = layer.opacity;
  style.font_size = layer.font_size;
  style.color = layer.color;
  style.background_color = layer.background_color;
  style.align = layer.align;
  return fmt::format("[{}]{}[{}];", in, caption_text_style(style), out);
}

// Layer L reads ffmpeg input L + 1, since input 0 is the background, so the layers must be in the
// order of the inputs. The variable "current" holds the label of the picture so far; each step
// consumes it and leaves a new one, because a label can be used once.
std::string build_native_preview_filter_graph(
    const std::vector<VideoEditorPreviewFrameLayer>& layers,
    const std::vector<VideoEditorPreviewTextLayer>& text_layers, std::uint32_t W, std::uint32_t H,
    double fps, const std::optional<PreviewSampling>& sampling) {
  const double fps1 = std::max(fps, 1.0);
  const std::uint64_t s = sampling ? sampling->frame : 0;
  std::string g = "[0:v]format=rgba[base0];";
  std::string current = "base0";

  std::vector<TransitionGroup> groups;
  std::map<std::size_t, std::pair<std::size_t, int>> membership;  // layer -> (group, side)
  // Groups are collected before anything is drawn, because the drawing loop must know which layer
  // is the last of its group.
  for (std::size_t L = 0; L < layers.size(); ++L) {
    const auto& t = layers[L].transition;
    if (!t) continue;
    // A transition with an unknown kind or role, no frames, or a position at or past its end is
    // ignored, and the layer is then overlaid like one without a transition.
    auto mode = xfade_mode_for_transition_kind(t->kind);
    if (!mode || (t->role != "to" && t->role != "from") || t->frames == 0 ||
        t->frame >= t->frames) {
      continue;
    }
    const int side = t->role == "from" ? 0 : 1;
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& gr) { return gr.id == t->id; });
    if (it == groups.end()) {
      groups.push_back({t->id, {}, {}, *mode, t->frame, t->frames});
      it = std::prev(groups.end());
    }
    it->members.emplace_back(L, side);
    // An index is stored rather than an iterator, as the vector may move its elements when it
    // grows.
    membership[L] = {static_cast<std::size_t>(it - groups.begin()), side};
  }

  for (std::size_t L = 0; L < layers.size(); ++L) {
    const auto& layer = layers[L];
    std::vector<std::string> steps = preview_layer_filter_chain(layer, W, H, true);
    if (sampling) {
      double delay = 0;
      if (is_video(layer)) {
        // How many frames after the clip's origin the wanted frame lies.
        const double offset = std::round(
            (layer.source_time_seconds - layer.source_start_seconds.value_or(0)) * sampling->fps);
        // Delays the layer so its wanted frame falls on frame s. At 30 fps with s = 60, a layer
        // whose wanted frame is number 30 starts 1 s late, and one at 60 is not delayed.
        delay = std::max(static_cast<double>(s) - offset, 0.0) / sampling->fps;
      }
      // Runs after the chain has reset the timestamps to zero, so the delay is the layer's whole
      // start time. Dividing by TB turns seconds into timebase units.
      steps.push_back(fmt::format("setpts=PTS+{:.6f}/TB", delay));
    }
    std::string joined;
    for (std::size_t i = 0; i < steps.size(); ++i) joined += (i ? "," : "") + steps[i];
    g += fmt::format("[{}:v]{}[scaled{}];", L + 1, joined, L);
    // A position of 1 moves the layer by half the canvas, which puts its centre on the edge; 0
    // keeps it centred. A still has a single frame and must repeat to be visible at frame s, while
    // a video that has ended lets the picture below pass.
    const std::string overlay = fmt::format(
        "overlay=x=(W-w)/2+W*{:.6f}:y=(H-h)/2+H*{:.6f}:eof_action={}:format=auto",
        std::clamp(layer.x.value_or(0), -2.0, 2.0) * 0.5,
        std::clamp(layer.y.value_or(0), -2.0, 2.0) * 0.5, is_video(layer) ? "pass" : "repeat");
    auto member = membership.find(L);
    if (member == membership.end()) {
      g += fmt::format("[{}][scaled{}]{}[cmp{}];", current, L, overlay, L);
      current = fmt::format("cmp{}", L);
      continue;
    }
    const auto [gi, side] = member->second;
    TransitionGroup& group = groups[gi];
    if (!group.slots[side]) {
      const std::string canvas = fmt::format("ptc{}s{}", gi, side);
      // One frame longer than s, so that frame s exists on the canvas. Later layers of the same
      // side are laid on the result, not on a new canvas.
      g += canvas_step(canvas, W, H, fps1, static_cast<double>(sat_add(s, 1)));
      group.slots[side] = canvas;
    }
    const std::string laid = fmt::format("ptc{}s{}l{}", gi, side, L);
    g += fmt::format("[{}][scaled{}]{}[{}];", *group.slots[side], L, overlay, laid);
    group.slots[side] = laid;
    // The blend waits for the last member, when both sides are complete. The whole group therefore
    // takes that layer's place in the stacking order.
    if (group.members.back().first != L) continue;
    for (int d = 0; d < 2; ++d) {
      std::string label;
      if (group.slots[d]) {
        label = *group.slots[d];
      } else {
        // A side without layers becomes an empty canvas, so a lone "to" layer appears out of
        // transparency.
        label = fmt::format("ptc{}s{}", gi, d);
        g += canvas_step(label, W, H, fps1, static_cast<double>(sat_add(s, 1)));
      }
      // Cuts frame s out of the side and moves it to time zero, where the transition starts.
      g += fmt::format("[{}]trim=start_frame={}:end_frame={},setpts=PTS-STARTPTS[pts{}s{}];", label,
                       s, sat_add(s, 1), gi, d);
      g += canvas_step(fmt::format("ptz{}s{}", gi, d), W, H, fps1,
                       static_cast<double>(group.frames));
      // Holds that single frame over a canvas as long as the transition, because xfade needs
      // pictures through its whole duration.
      g += fmt::format(
          "[ptz{0}s{1}][pts{0}s{1}]overlay=x=0:y=0:eof_action=repeat:format=auto[pth{0}s{1}];", gi,
          d);
    }
    // Runs the transition from its start, keeps the one blended frame at the group's position, and
    // moves it to the time of frame s. For 12 frames at 30 fps, position 3 and s = 60, it lasts
    // 0.4 s, frame 3 is kept and lands at 2 s.
    g += fmt::format(
        "[pth{0}s0][pth{0}s1]xfade=transition={1}:duration={2:.12f}:offset=0,trim=start_frame={3}:"
        "end_frame={4},setpts=PTS-STARTPTS+round({5}/({6:.6f}*TB))[ptm{0}];",
        gi, group.mode, static_cast<double>(group.frames) / fps1, group.frame,
        sat_add(group.frame, 1), s, fps1);
    // The blended picture is one frame long; passing at its end leaves other times untouched.
    g += fmt::format("[{}][ptm{}]overlay=x=0:y=0:eof_action=pass:format=auto[cmp{}];", current, gi,
                     L);
    current = fmt::format("cmp{}", L);
  }

  // Karaoke captions are gathered here and drawn together in one subtitle step after the loop, so
  // they lie above plain text whatever their order. The two vectors run in parallel.
  std::vector<KaraokeCaption> captions;
  std::vector<std::optional<std::uint64_t>> highlights;
  for (std::size_t n = 0; n < text_layers.size(); ++n) {
    auto caption = preview_text_karaoke_caption(text_layers[n]);
    if (!caption) {
      const std::string out = fmt::format("txt{}", n);
      g += preview_text_drawtext_step(current, out, text_layers[n]);
      current = out;
      continue;
    }
    // The highlighted word: the last one started by the karaoke frame, while it lasts.
    const auto& words = text_layers[n].karaoke->words;
    const std::int64_t frame = text_layers[n].karaoke->frame;
    std::optional<std::uint64_t> highlight;
    // Searching from the back finds the latest started word. An earlier word stays lit through the
    // gap before the next, but the last one ends at its own end. With words at 0 to 10 and 12 to
    // 20, frame 11 lights the first and frame 20 lights none.
    for (std::size_t i = words.size(); i-- > 0;) {
      if (words[i].from <= frame) {
        if (i + 1 != words.size() || frame < words[i].to) highlight = i;
        break;
      }
    }
    captions.push_back(std::move(*caption));
    highlights.push_back(highlight);
  }
  if (!captions.empty()) {
    // The cues point into "captions", so they are built after it has stopped growing; a
    // reallocation would leave them dangling.
    std::vector<KaraokeCue> cues;
    // Ten hours of frames, 1080000 at 30 fps, so the cue covers any frame the preview is likely to
    // pick.
    const std::uint64_t end = saturating_u64(std::floor(36000.0 * fps));
    for (std::size_t i = 0; i < captions.size(); ++i) {
      cues.push_back({&captions[i], 0, end, highlights[i].has_value(), highlights[i].value_or(0)});
    }
    // Without a filter the graph simply goes on from the current label and the captions are left
    // out.
    if (auto filter = write_karaoke_ass_filter(build_karaoke_ass_document(W, H, fps, cues))) {
      g += fmt::format("[{}]{}[karaoke];", current, *filter);
      current = "karaoke";
    }
  }
  // The last step ends without a semicolon, so the caller must add one before appending to the
  // graph.
  g += fmt::format("[{}]format=yuv420p[vout]", current);
  return g;
}

// Wraps the request in a fixed outer key before hashing. Changing that key changes the digests, so
// images made under the old one are no longer found.
std::string native_preview_cache_digest(const VideoEditorPreviewFrameRequest& request) {
  std::string text = "{\"clip-origin-preview-v2\":";
  text += to_json_text(request);
  text += "}";
  return sha256_hex_of_bytes(text);
}

// Returns nothing if the file is missing, unreadable or fails to load. The type is decided by the
// PNG signature in the first eight bytes rather than the extension, with JPEG as the answer for
// everything else.
std::optional<std::string> preview_frame_data_url(const fs::path& path) {
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes || !*bytes) return std::nullopt;
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  const bool png = (*bytes)->size() >= 8 && std::string_view(**bytes).substr(0, 8) == kPng;
  return fmt::format("data:{};base64,{}", png ? "image/png" : "image/jpeg", base64_encode(**bytes));
}

namespace {

// Refuses text that is not valid UTF-8 before starting anything and allows the run 20 seconds. A
// nonzero exit is not an error here: it comes back in the capture for the caller to check.
Result<tool_launch::CommandCapture> run_native_preview(const std::string& program,
                                                       const std::vector<std::string>& args) {
  if (!is_valid_utf8(program)) return fail("Invalid preview executable path");
  for (const auto& a : args) {
    if (!is_valid_utf8(a)) return fail("Invalid preview argument");
  }
  auto run = tool_launch::run_command_with_node_path(program, args, std::chrono::seconds(20));
  if (!run)
    return fail("Native preview could not finish within its runtime budget: {}",
                run.error().message);
  return std::move(*run);
}

}  // namespace

Result<VideoEditorPreviewFrameResult> render_native_preview_frame(
    const VideoEditorPreviewFrameRequest& request) {
  if (request.layers.empty()) return fail("No visual layers are available for native preview.");
  const std::uint32_t W = std::clamp<std::uint32_t>(request.width, 160, 1920);
  const std::uint32_t H = std::clamp<std::uint32_t>(request.height, 160, 1920);
  const bool fps_valid = std::isfinite(request.fps) && request.fps > 0;
  // An unusable rate falls back to 30 for rendering, but the reported frame time below becomes 0,
  // since the playhead cannot be placed in time.
  const double f = fps_valid ? request.fps : 30;
  const std::string background =
      valid_background(request.background_color) ? *request.background_color : "#000000";
  const bool inline_data = !(request.output && request.output->inline_frame == false);

  bool any_video = false;
  // One video layer without a known origin turns shared sampling off for the whole frame; the
  // layers are then opened directly at their source times.
  bool all_have_start = true;
  for (const auto& l : request.layers) {
    if (!is_video(l)) continue;
    any_video = true;
    all_have_start = all_have_start && l.source_start_seconds.has_value();
  }
  std::optional<PreviewSampling> sampling;
  if (any_video && all_have_start) {
    std::uint64_t s = 0;
    for (const auto& l : request.layers) {
      if (!is_video(l)) continue;
      const double start = *l.source_start_seconds;
      // An origin after the wanted time would give a negative frame count, so it is refused along
      // with negative and non-finite values, before the cache is consulted.
      if (!(std::isfinite(start) && start >= 0) || !std::isfinite(l.source_time_seconds) ||
          start > l.source_time_seconds) {
        return fail("Invalid native preview source origin.");
      }
      // The largest distance wins, because a layer can be delayed to meet a later frame but cannot
      // be moved ahead of its origin.
      s = std::max(s, saturating_u64(std::round((l.source_time_seconds - start) * f)));
    }
    sampling = PreviewSampling{f, s};
  }
  // Playhead frame 45 at 30 fps gives 1500 ms.
  const std::uint64_t frame_ms =
      fps_valid ? saturating_u64(
                      std::round(static_cast<double>(request.playhead_frame) / request.fps * 1000))
                : 0;
  const std::string digest = native_preview_cache_digest(request);
  const bool jpeg = request.output && request.output->format == "jpeg";
  const fs::path dir =
      jpeg ? fs::temp_directory_path() / "nuvra-video-preview-jpeg-v2" / digest.substr(0, 2)
           : cache::hashed_temp_cache_path("video-preview", request.project_id);
  const fs::path image = dir / (digest.substr(0, 24) + (jpeg ? ".jpg" : ".png"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("{}", ec.message());

  VideoEditorPreviewFrameResult result;
  result.frame_ms = frame_ms;
  result.layer_count = request.layers.size();
  // Shared by the cache hit and the fresh render. It reads the image from its final path, so it
  // may run only once the file is in place.
  auto answer = [&]() {
    result.frame_path = image.string();
    if (inline_data) result.frame_data_url = preview_frame_data_url(image);
    return result;
  };
  // For JPEG the file itself is the cache. The error code is checked after the size because a
  // failing file_size returns the largest value, which would look like a hit.
  const bool hit = jpeg ? fs::file_size(image, ec) > 0 && !ec
                        : cache::restore_cached_media_entry(request.project_id, digest, image);
  if (hit) {
    result.cache_hit = true;
    result.diagnostics = {"native preview cache hit"};
    return answer();
  }
  if (sampling) {
    result.diagnostics.push_back(
        fmt::format("clip-origin sampling: frame {} at {}fps", sampling->frame, shortest(f)));
  }
  const std::string ffmpeg =
      domain::shared_helpers::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");
  // Input 0 is the background. It runs one second past the sampled frame: frame 60 at 30 fps needs
  // 2 s and gets 3.
  std::vector<std::string> args{
      "-y",
      "-hide_banner",
      "-loglevel",
      "error",
      "-f",
      "lavfi",
      "-i",
      fmt::format("color=c={}:s={}x{}:r={}:d={:.6f}", background, W, H, shortest(f),
                  sampling ? static_cast<double>(sampling->frame) / f + 1 : 1.0)};
  std::vector<VideoEditorPreviewFrameLayer> visual;
  // Missing layers are skipped with a diagnostic. An input and its entry in "visual" are added in
  // the same pass, which keeps layer numbers and input numbers in step.
  for (const auto& layer : request.layers) {
    if (!fs::exists(layer.path, ec)) {
      result.diagnostics.push_back(fmt::format("preview layer missing: {}", layer.path));
      continue;
    }
    if (is_video(layer)) {
      // With sampling, the file is opened at the clip's origin and the graph counts forward to the
      // wanted frame; without it, the seek goes to the wanted time itself. NaN and negative times
      // become 0.
      const double seek = sampling ? *layer.source_start_seconds
                                   : (std::isnan(layer.source_time_seconds)
                                          ? 0
                                          : std::max(layer.source_time_seconds, 0.0));
      // A seek option applies to the input that follows it, so it has to precede the layer's "-i".
      args.insert(args.end(), {"-ss", fmt::format("{:.12f}", seek)});
    }
    args.insert(args.end(), {"-i", layer.path});
    visual.push_back(layer);
  }
  if (visual.empty())
    return fail("No readable visual layer paths are available for native preview.");
  std::vector<std::string> filters = native_preview_required_filters(visual, request.text_layers);
  for (const auto& l : visual) {
    if (l.color_adjustment) {
      filters.insert(filters.end(), {"colorlevels", "hue"});
      break;
    }
  }
  if (sampling) filters.insert(filters.end(), {"overlay", "trim"});
  if (std::any_of(visual.begin(), visual.end(),
                  [](const auto& l) { return l.transition.has_value(); })) {
    filters.insert(filters.end(), {"xfade", "color", "trim", "overlay"});
  }
  if (std::any_of(request.text_layers.begin(), request.text_layers.end(),
                  [](const auto& t) { return preview_text_karaoke_caption(t).has_value(); })) {
    filters.push_back("ass");
  }
  NUVRA_TRY(ensure_ffmpeg_filters(ffmpeg, filters, "native preview"));
  // Takes the readable layers, not the request's, because the graph derives input numbers from
  // positions in this list.
  std::string graph =
      build_native_preview_filter_graph(visual, request.text_layers, W, H, f, sampling);
  std::string label = "[vout]";
  if (sampling) {
    // Cuts out the frame where the layers meet; without it "-frames:v 1" would take frame 0.
    graph += fmt::format(";[vout]trim=start_frame={}:end_frame={},setpts=PTS-STARTPTS[sampleout]",
                         sampling->frame, sat_add(sampling->frame, 1));
    label = "[sampleout]";
  }
  args.insert(args.end(), {"-filter_complex", graph, "-map", label, "-frames:v", "1"});
  if (jpeg) {
    args.insert(args.end(), {"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p"});
  } else {
    args.insert(args.end(), {"-c:v", "png"});
  }
  // ffmpeg writes beside the image and the file is renamed into place, so a killed run never
  // leaves a torn image that later reads as a cache hit.
  const fs::path partial =
      dir / fmt::format(".{}-{}{}", digest.substr(0, 24), new_uuid_v4(), jpeg ? ".jpg" : ".png");
  // ffmpeg takes the output path last, after the options that apply to it.
  args.push_back(partial.string());
  auto run = run_native_preview(ffmpeg, args);
  if (!run) {
    fs::remove(partial, ec);
    return std::unexpected(run.error());
  }
  // A zero exit without a file also counts as a failure, and whatever was partly written is
  // removed.
  if (run->exit_code != 0 || !fs::exists(partial, ec)) {
    fs::remove(partial, ec);
    return fail("native preview frame render failed: {}", trim(run->stderr_bytes));
  }
  fs::rename(partial, image, ec);
  if (ec) {
    fs::remove(partial, ec);
    return fail("native preview frame render failed: {}", ec.message());
  }
  // Done after the rename, so the cache receives a finished image. JPEG frames need no commit, as
  // their lookup tests the file directly.
  if (!jpeg) cache::commit_ingest_file_to_cache(request.project_id, digest, image);
  result.cache_hit = false;
  return answer();
}

}  // namespace nuvra::commands::video_editor
