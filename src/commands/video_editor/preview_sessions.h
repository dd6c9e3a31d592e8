// Native preview sessions: a composition held in the process-wide session registry, paused at
// a playhead, whose frame is drawn again when the playhead moves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/video_editor/preview_frame.h"

namespace nuvra::commands::video_editor {

using domain::video_records::VideoEditorCompositionKeyframe;
using domain::video_records::VideoEditorCompositionTransition;

struct VideoEditorCompositionSpec {
  std::optional<std::string> background_color;
  std::string project_id;
  std::optional<std::string> timeline_revision;
  double fps = 30;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<VideoEditorPreviewFrameLayer> layers;
  std::vector<VideoEditorPreviewTextLayer> text_layers;
  std::vector<VideoEditorCompositionKeyframe> keyframes;
  std::vector<VideoEditorCompositionTransition> transitions;
};
NUVRA_RECORD(VideoEditorCompositionSpec, "VideoEditorCompositionSpec",
             field("backgroundColor", &T::background_color), field("projectId", &T::project_id),
             field("timelineRevision", &T::timeline_revision), field("fps", &T::fps),
             field("width", &T::width), field("height", &T::height), field("layers", &T::layers),
             field("textLayers", &T::text_layers).defaulted(),
             field("keyframes", &T::keyframes).defaulted(),
             field("transitions", &T::transitions).defaulted())

struct VideoEditorPreviewSessionCreateInput {
  VideoEditorCompositionSpec spec;
  std::optional<std::uint64_t> playhead_frame;
};
NUVRA_RECORD(VideoEditorPreviewSessionCreateInput, "VideoEditorPreviewSessionCreateInput",
             field("spec", &T::spec), field("playheadFrame", &T::playhead_frame))

using domain::video_records::VideoEditorPreviewCapabilities;
using domain::video_records::VideoEditorPreviewDiagnostic;
using domain::video_records::VideoEditorPreviewSessionSeekInput;
using domain::video_records::VideoEditorPreviewSessionStatus;
using VideoEditorPreviewSessionCreateOutput =
    domain::video_records::VideoEditorPreviewSessionCreateResult;

// Registers a paused session; the ffmpeg filter list decides the capabilities and warnings.
Result<VideoEditorPreviewSessionCreateOutput> create_preview_session(
    const VideoEditorPreviewSessionCreateInput& input);
// Moves the session's video layers by the playhead change and draws the frame there.
Result<VideoEditorPreviewFrameResult> seek_preview_session(std::string_view session_id,
                                                           std::uint64_t playhead_frame);
// The session's state and playhead time; a paused session draws only on a seek, so it never
// drops a frame.
Result<VideoEditorPreviewSessionStatus> preview_session_status(std::string_view session_id);
void clear_preview_sessions_for_testing();

}  // namespace nuvra::commands::video_editor
