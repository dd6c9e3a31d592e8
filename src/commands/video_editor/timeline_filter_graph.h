// The one ffmpeg filter graph of a timeline render: the visual layers (input k is layer k-1,
// input 0 the background), each brought to an RGBA canvas-sized picture, placed by overlays
// limited to its own frames, xfade transitions on private canvases, alpha fades, text layers
// and the LUT tables blended for an intensity.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/video_editor/render_graph.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

std::vector<RenderGraphClip> timeline_visual_layers(const RenderGraph& graph);
std::string build_timeline_filter_graph(const RenderGraph& graph);

std::vector<std::string> layer_filter_chain(const RenderGraphClip& layer,
                                            const std::vector<RenderTransition>& transitions,
                                            double fps, std::uint32_t width,
                                            std::uint32_t height);
std::pair<std::string, std::string> layer_overlay_position(const RenderGraphClip& layer,
                                                           double fps);
bool keyframes_expressible(const std::vector<RenderKeyframe>& keyframes);
std::optional<std::string> keyframe_value_expression(const std::vector<RenderKeyframe>& keyframes,
                                                     std::optional<double> RenderKeyframe::*property,
                                                     double fps, std::string_view time_expression);
std::string fit_scale_filter(const std::optional<std::string>& fit, std::optional<double> scale,
                             std::uint32_t width, std::uint32_t height);
std::vector<std::string> text_layer_drawtext_filters(const RenderTimelineTextLayer& layer,
                                                     double fps);

// Helpers the layer chains share.
std::optional<std::string> xfade_mode_for_transition_kind(std::string_view kind);
std::optional<std::string> static_rotation_filter(double degrees);
std::optional<std::string> transform_crop_filter(double left, double right, double top,
                                                 double bottom);
std::vector<std::string> color_adjustment_filters(const ClipColorAdjustment& adjustment);
std::vector<std::string> transition_fade_filters(const RenderGraphClip& layer,
                                                 const std::vector<RenderTransition>& transitions,
                                                 double fps);
std::string caption_text_style(const RenderTextLayer& layer);

// The table to give lut3d: the source at full intensity, else a blended copy cached under
// "video_runtime/lut-cache" of the data directory.
Result<std::filesystem::path> blended_lut_path(const ClipLut& lut);
std::optional<std::string> lut_filter(const ClipLut& lut);

}  // namespace nuvra::commands::video_editor
