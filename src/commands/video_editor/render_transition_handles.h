// Transition handles: the stretch of each clip a transition window covers, the clip cut into
// segments at those bounds (keyframes and effect ranges rebased), and the segments inside a
// handle turned into still-frame sequences decoded from the source, so both sides of a
// transition draw picture for its whole window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/video_editor/render_graph.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

struct HandleSegment {
  RenderGraphClip clip;
  bool in_handle = false;
};

// One (start, end) clip-relative range per transition naming the clip, in transition order; both
// bounds are appended to `points`, start first.
std::vector<std::pair<std::uint64_t, std::uint64_t>> transition_handle_ranges(
    const RenderGraphClip& clip, const std::vector<RenderTransition>& transitions,
    std::vector<std::uint64_t>& points);
std::vector<HandleSegment> clip_handle_segments(
    const RenderGraphClip& clip, const std::vector<std::uint64_t>& cut_points,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& handle_ranges);

// The pattern with its one "%06d" as the zero-padded index;
// "render-code-component-metadata-invalid" for any other pattern.
Result<std::string> sequence_frame_path(std::string_view pattern, std::uint64_t index);

struct TransitionSources {
  std::vector<RenderGraphClip> clips;
  bool cut = false;
  std::optional<std::string> timeline_audio;
};
Result<TransitionSources> prepare_transition_sources(std::string_view job_id,
                                                     const RenderGraph& graph,
                                                     const std::string& ffmpeg);

}  // namespace nuvra::commands::video_editor
