// Native preview frames: one paused frame of the timeline drawn by a single ffmpeg run from the
// editor's visual and text layers, cached under a digest of the request, and the preview
// sessions that keep a request and move its playhead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/video_editor/caption_karaoke.h"
#include "domain/video_records/preview_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor {

using domain::video_records::VideoEditorPreviewFrameOutput;
// Every key is written; a frame without data answers "frameDataUrl": null.
using domain::video_records::VideoEditorPreviewFrameResult;
using domain::video_records::VideoEditorPreviewLayerTransition;

struct VideoEditorPreviewFrameLayer {
  std::optional<boost::json::value> color_adjustment;
  std::string asset_id;
  std::string clip_id;
  std::string kind;
  std::string path;
  // Position of the picture inside the source file, not on the timeline; a session seek has to
  // move it together with the playhead.
  double source_time_seconds = 0;
  // Where the clip begins in its source. It must not lie after source_time_seconds: 2.0 against
  // 1.5 is refused. The gap between the two, times the frame rate, is the frame picked: (1.2 -
  // 0.5) * 30 = 21.
  std::optional<double> source_start_seconds;
  std::optional<double> opacity;
  std::optional<std::string> fit;
  // x and y move the layer from the canvas centre in units of half the canvas, so x = 0.5 shifts
  // it right by a quarter of the width. An x of 3 is held to 2.
  std::optional<double> x, y, scale, rotation;
  std::optional<double> crop_left, crop_right, crop_top, crop_bottom;
  // Layers that share a transition id form one group, and the role names the side each belongs to.
  // A kind without an xfade mode leaves the layer drawn as if it had no transition.
  std::optional<VideoEditorPreviewLayerTransition> transition;
};
NUVRA_RECORD(VideoEditorPreviewFrameLayer, "VideoEditorPreviewFrameLayer",
             field("colorAdjustment", &T::color_adjustment), field("assetId", &T::asset_id),
             field("clipId", &T::clip_id), field("kind", &T::kind), field("path", &T::path),
             field("sourceTimeSeconds", &T::source_time_seconds),
             field("sourceStartSeconds", &T::source_start_seconds), field("opacity", &T::opacity),
             field("fit", &T::fit), field("x", &T::x), field("y", &T::y), field("scale", &T::scale),
             field("rotation", &T::rotation), field("cropLeft", &T::crop_left),
             field("cropRight", &T::crop_right), field("cropTop", &T::crop_top),
             field("cropBottom", &T::crop_bottom), field("transition", &T::transition))

// The word highlighting of one text layer at the frame shown, the words' ranges and the frame
// on one scale.
struct VideoEditorPreviewKaraoke {
  std::vector<domain::video_records::KaraokeWord> words;
  std::optional<std::string> highlight_color;
  // JSON without this key is refused even though the member has an initialiser; negative values
  // are accepted.
  std::int64_t frame = 0;
  friend bool operator==(const VideoEditorPreviewKaraoke&,
                         const VideoEditorPreviewKaraoke&) = default;
};
NUVRA_RECORD(VideoEditorPreviewKaraoke, "VideoEditorPreviewKaraoke", field("words", &T::words),
             field("highlightColor", &T::highlight_color), field("frame", &T::frame))

struct VideoEditorPreviewTextLayer {
  std::string clip_id;
  std::string text;
  std::optional<double> x, y, opacity, font_size;
  std::optional<std::string> color, background_color, align;
  // Takes effect when the words together spell the text. Words reading "hello there" under the
  // text "hello world" make the layer fall back to plain drawtext.
  std::optional<VideoEditorPreviewKaraoke> karaoke;
};
NUVRA_RECORD(VideoEditorPreviewTextLayer, "VideoEditorPreviewTextLayer",
             field("clipId", &T::clip_id), field("text", &T::text), field("x", &T::x),
             field("y", &T::y), field("opacity", &T::opacity), field("fontSize", &T::font_size),
             field("color", &T::color), field("backgroundColor", &T::background_color),
             field("align", &T::align), field("karaoke", &T::karaoke))

struct VideoEditorPreviewFrameRequest {
  std::optional<std::string> background_color;
  std::string project_id;
  // Feeds the cache digest, so a new revision misses the cache even when the layers are unchanged.
  std::optional<std::string> timeline_revision;
  // With fps this gives the time reported in the result: frame 45 at 30 fps is 1500 ms.
  std::uint64_t playhead_frame = 0;
  double fps = 30;
  // Held to at least 160, so a request for 100 draws a frame 160 wide.
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  // Must not be empty, and at least one path must be readable; a missing file beside a readable
  // one only adds a diagnostic.
  std::vector<VideoEditorPreviewFrameLayer> layers;
  std::vector<VideoEditorPreviewTextLayer> text_layers;
  // Without it the frame is a PNG with an inline data URL; {"jpeg", false} writes a .jpg and
  // leaves the URL out.
  std::optional<VideoEditorPreviewFrameOutput> output;
};
NUVRA_RECORD(VideoEditorPreviewFrameRequest, "VideoEditorPreviewFrameRequest",
             field("backgroundColor", &T::background_color), field("projectId", &T::project_id),
             field("timelineRevision", &T::timeline_revision),
             field("playheadFrame", &T::playhead_frame), field("fps", &T::fps),
             field("width", &T::width), field("height", &T::height), field("layers", &T::layers),
             field("textLayers", &T::text_layers).defaulted(), field("output", &T::output),
             optional_tail())

// Clip-origin sampling: the frame rate and the sample frame every layer is delayed to.
struct PreviewSampling {
  double fps = 30;
  std::uint64_t frame = 0;
};

std::vector<std::string> preview_layer_filter_chain(const VideoEditorPreviewFrameLayer& layer,
                                                    std::uint32_t width, std::uint32_t height,
                                                    bool with_opacity);
std::vector<std::string> native_preview_required_filters(
    const std::vector<VideoEditorPreviewFrameLayer>& layers,
    const std::vector<VideoEditorPreviewTextLayer>& text_layers);
std::optional<KaraokeCaption> preview_text_karaoke_caption(
    const VideoEditorPreviewTextLayer& layer);
std::string preview_text_drawtext_step(std::string_view in, std::string_view out,
                                       const VideoEditorPreviewTextLayer& layer);
// Input 0 is the base canvas and the first layer reads input 1, so the ffmpeg inputs must follow
// the order of the layers. The finished picture leaves under the label vout.
std::string build_native_preview_filter_graph(
    const std::vector<VideoEditorPreviewFrameLayer>& layers,
    const std::vector<VideoEditorPreviewTextLayer>& text_layers, std::uint32_t width,
    std::uint32_t height, double fps, const std::optional<PreviewSampling>& sampling);

// The 64 hex digits the request's frame is cached under.
std::string native_preview_cache_digest(const VideoEditorPreviewFrameRequest& request);
std::optional<std::string> preview_frame_data_url(const std::filesystem::path& path);
Result<VideoEditorPreviewFrameResult> render_native_preview_frame(
    const VideoEditorPreviewFrameRequest& request);

}  // namespace nuvra::commands::video_editor
