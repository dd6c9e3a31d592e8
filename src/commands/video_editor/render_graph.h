// The render graph: what one render draws (canvas, clips with their framing and composition,
// timeline text layers, transitions), read from the editor's render XML document, with the
// keyframe sampling and filter value escaping the filter graph shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/video_records/preview_records.h"
#include "utils/error.h"

namespace boost::json {
class value;
}

namespace nuvra::commands::video_editor {

struct RenderKeyframe {
  std::optional<double> x, y, scale, rotation, opacity;
  std::optional<double> crop_left, crop_right, crop_top, crop_bottom;
  std::optional<std::string> easing;
  std::optional<std::string> fit;
  std::uint64_t frame = 0;
};
using KeyframeSample = RenderKeyframe;  // `easing` always absent, `frame` the sampled frame

struct ClipFraming {
  std::optional<double> source_width, source_height;
  double crop_x = 0, crop_y = 0, crop_width = 0, crop_height = 0;
};

struct ClipColorAdjustment {
  double brightness = 0;
  double contrast = 100;
  double saturation = 100;
  double hue = 0;
};

struct ClipLut {
  std::string cube_resource_path;
  double intensity = 100;
};

struct ClipEffectRange {
  std::optional<ClipColorAdjustment> color_adjustment;
  std::optional<ClipLut> lut;
  std::uint64_t start_frame = 0;
  std::uint64_t duration_frames = 0;
};

// One timed word of a karaoke caption; `from` and `to` are frames from the layer's start.
using domain::video_records::KaraokeWord;

struct CaptionAnimation {
  std::string kind;  // "karaoke" or "typewriter"
  std::vector<KaraokeWord> words;
  std::optional<std::string> highlight_color;
  std::uint64_t start_frame = 0;
  std::uint64_t frames_per_grapheme = 1;  // 0 for karaoke
};

struct RenderTextLayer {
  std::string clip_id = "text";
  std::string text;
  std::optional<CaptionAnimation> animation;
  std::optional<double> x, y, opacity;
  std::optional<double> font_size;
  std::optional<std::string> color, background_color, align;
};

struct ClipComposition {
  std::optional<double> x, y, scale, rotation, opacity;
  std::optional<double> crop_left, crop_right, crop_top, crop_bottom;
  std::optional<ClipColorAdjustment> color_adjustment;
  std::vector<ClipEffectRange> effect_ranges;
  std::vector<RenderKeyframe> keyframes;
  std::vector<RenderTextLayer> text_layers;
  std::optional<std::string> fit;
  std::optional<ClipLut> lut;
};

struct RenderGraphClip {
  std::optional<std::uint64_t> frame_count;
  std::optional<ClipFraming> framing;
  std::optional<ClipComposition> composition;
  std::string resource;
  std::optional<std::string> clip_id, asset_ref, render_audio_path, source_url, source_type,
      ingest_cache_dir;
  std::uint64_t track_index = 0;
  std::uint64_t source_in_frame = 0;
  std::uint64_t source_out_frame = 0;
  std::uint64_t start_frame = 0;
  std::uint64_t duration_frames = 0;
  bool audio_required = false;
  bool prefer_full_cache = false;
};

struct RenderTransition {
  std::string id, kind, track_id, from_clip_id, to_clip_id;
  std::uint64_t cut_frame = 0;
  std::uint64_t duration_frames = 1;
};

struct RenderTimelineTextLayer {
  RenderTextLayer layer;
  std::uint64_t track_index = 0;
  std::uint64_t start_frame = 0;
  std::uint64_t duration_frames = 1;
};

struct RenderGraph {
  std::optional<std::uint64_t> duration_frames;
  std::string canvas_background = "#000000";
  std::vector<RenderGraphClip> clips;
  std::vector<RenderTimelineTextLayer> text_layers;
  std::vector<RenderTransition> transitions;
  std::optional<std::string> single_audio_track_resource;
  double fps = 30;
  std::uint32_t width = 1080;
  std::uint32_t height = 1920;
};

// Errors: "parse render XML failed: ...", "render-background-invalid: expected a six-digit hex
// color" and the code component reference errors beginning "render-code-component-".
Result<RenderGraph> build_render_graph_from_mlt(std::string_view xml, double fallback_fps);

// One element of "nuvra_code_component_refs" against the canvas and its frames manifest: every
// frame named, present, of its digest and of the canvas size.
Status validate_code_component_ref(const boost::json::value& ref, double fps, std::uint32_t width,
                                   std::uint32_t height);
// A validated element as a frame-sequence clip on the track its "trackId" names.
Result<RenderGraphClip> map_code_component_ref(
    const boost::json::value& ref, double fps, std::uint32_t width, std::uint32_t height,
    const std::unordered_map<std::string, std::uint64_t>& track_indexes);

// The caption animation of a text layer's animation object; none for other kinds, and for a
// karaoke animation whose words do not read.
std::optional<CaptionAnimation> parse_caption_animation(const boost::json::value* value);

bool is_code_component_sequence(const RenderGraphClip& clip);
bool is_still_image_source(const RenderGraphClip& clip);
// (seconds, frames) of the render: the graph's own length, else the end of the last clip or
// text layer; never below 0.05 seconds.
std::pair<double, double> render_duration(const RenderGraph& graph);

double eased_progress(const std::optional<std::string>& easing, double x);
std::optional<KeyframeSample> sample_keyframes(const std::vector<RenderKeyframe>& keyframes,
                                               std::uint64_t frame);
// For a value inside single quotes of a filter argument: backslashes doubled, colons escaped,
// and an apostrophe as quote end, an apostrophe escaped for both levels of ffmpeg's parsing and
// a new quote ("\'" inside quotes would end the quote and tear the filter graph apart).
std::string escape_filter_value(std::string_view text);

}  // namespace nuvra::commands::video_editor
