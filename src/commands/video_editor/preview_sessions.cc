// The preview session registry and the create and seek of a session.
#include "commands/video_editor/preview_sessions.h"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/video_editor/render_encode_options.h"
#include "domain/shared_helpers/video_media.h"
#include "utils/ids.h"

namespace nuvra::commands::video_editor {

namespace {

// Keeps preview sessions in one process-wide map and draws frames from them. Creating a session
// probes ffmpeg's filters, records capabilities and diagnostics, and stores its own copy of the
// composition. Seeking edits that stored copy, so each seek starts from the playhead and layer
// times the previous one left. Status turns the stored playhead into milliseconds without drawing.
// Access to the map and its sessions goes through the registry mutex, while the ffmpeg probe and
// the drawing run outside it.
struct PreviewSession {
  std::string id;
  std::string state = "paused";
  VideoEditorCompositionSpec spec;
  std::optional<std::uint64_t> playhead_frame;
  std::vector<VideoEditorPreviewDiagnostic> diagnostics;
  VideoEditorPreviewCapabilities capabilities;
};

// The transparent comparator std::less<> lets find take the caller's string_view without building
// a std::string.
struct SessionRegistry {
  std::mutex mutex;
  std::map<std::string, PreviewSession, std::less<>> sessions;
};
// A function-local static is built on first use, and the language makes that first call safe
// across threads.
SessionRegistry& preview_session_registry() {
  static SessionRegistry r;
  return r;
}

}  // namespace

Result<VideoEditorPreviewSessionCreateOutput> create_preview_session(
    const VideoEditorPreviewSessionCreateInput& input) {
  const VideoEditorCompositionSpec& spec = input.spec;
  // Text layers alone are not enough: a spec with no visual layer is refused before ffmpeg is
  // asked anything.
  if (spec.layers.empty())
    return fail("No visual layers are available for native preview session.");
  PreviewSession session;
  session.id = "video-preview-session-" + new_uuid_v4();
  session.spec = spec;
  session.playhead_frame = input.playhead_frame;
  const std::string ffmpeg =
      domain::shared_helpers::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");
  auto filters = ffmpeg_filter_set(ffmpeg);
  // A failed probe does not fail the creation. The session is still registered, with default
  // capabilities and an error diagnostic carrying the probe's text.
  if (filters) {
    auto has = [&](const char* name) { return filters->contains(name); };
    VideoEditorPreviewCapabilities& c = session.capabilities;
    // The values are positional, so their order must follow the field order of
    // VideoEditorPreviewCapabilities.
    c = {has("overlay"), has("drawtext"), has("rotate"), has("scale"),
         has("crop"),    has("format"),   has("volume"), has("amix")};
    // volume and amix are left out of this list: their absence shows in the capabilities but
    // raises no warning.
    for (const char* name : {"overlay", "drawtext", "rotate", "scale", "crop", "format"}) {
      if (!has(name)) {
        session.diagnostics.push_back(
            {"warning", "preview-capability-missing",
             fmt::format("Native preview ffmpeg is missing required filter {}.", name)});
      }
    }
  } else {
    session.diagnostics.push_back(
        {"error", "preview-capability-detection-failed", filters.error().text()});
  }
  if (!spec.keyframes.empty()) {
    session.diagnostics.push_back({"info", "preview-keyframes-interpolation-active",
                                   "Keyframe interpolation is active in preview and render "
                                   "composition graphs."});
  }
  // The set removes repeats and sorts the names, so kinds wipe, slide, wipe are reported once as
  // "slide, wipe".
  std::set<std::string> unsupported;
  bool any_supported = false;
  for (const auto& t : spec.transitions) {
    // A transition that does not say whether it is supported counts as unsupported.
    if (t.supported_by_composition_spec.value_or(false)) {
      any_supported = true;
    } else {
      unsupported.insert(t.kind);
    }
  }
  if (!unsupported.empty()) {
    session.diagnostics.push_back(
        {"warning", "preview-transition-unsupported",
         fmt::format("Unsupported transition kind(s): {}.", fmt::join(unsupported, ", "))});
  }
  if (any_supported) {
    session.diagnostics.push_back(
        {"info", "preview-transition-filter-graph-active",
         "Fade and dissolve transitions are represented in the shared composition spec and "
         "consumed by preview/render filter graphs."});
  }
  // The output is copied out before the session is moved into the map; read afterwards, the
  // diagnostics could be empty.
  VideoEditorPreviewSessionCreateOutput out{session.id, session.capabilities, session.diagnostics};
  SessionRegistry& r = preview_session_registry();
  std::lock_guard lock(r.mutex);
  r.sessions.insert_or_assign(session.id, std::move(session));
  return out;
}

Result<VideoEditorPreviewFrameResult> seek_preview_session(std::string_view session_id,
                                                           std::uint64_t playhead_frame) {
  // The request is filled with copies under the lock, so drawing needs no reference into the map
  // once the lock is released.
  VideoEditorPreviewFrameRequest request;
  {
    SessionRegistry& r = preview_session_registry();
    std::lock_guard lock(r.mutex);
    auto it = r.sessions.find(session_id);
    if (it == r.sessions.end()) return fail("Native preview session {} was not found.", session_id);
    PreviewSession& session = it->second;
    const double fps = session.spec.fps;
    // A session created without a playhead is taken to stand at frame 0.
    const std::uint64_t old_frame = session.playhead_frame.value_or(0);
    // Without a finite, positive frame rate no time shift can be computed, so the layers keep
    // their times and only the playhead moves.
    if (std::isfinite(fps) && fps > 0 && playhead_frame != old_frame) {
      const double shift =
          (static_cast<double>(playhead_frame) - static_cast<double>(old_frame)) / fps;
      // At 30 fps, a move from frame 30 to 75 adds 1.5 s, taking a video layer from 2.0 to 3.5. A
      // move back from 75 to 0 subtracts 2.5 s, and a layer at 1.0 stops at 0.0. Other kinds have
      // no source time to advance here.
      for (auto& layer : session.spec.layers) {
        if (layer.kind == "video") {
          layer.source_time_seconds = std::max(layer.source_time_seconds + shift, 0.0);
        }
      }
    }
    // The new playhead is stored before drawing, so it stays in place even when the drawing fails.
    session.playhead_frame = playhead_frame;
    const VideoEditorCompositionSpec& spec = session.spec;
    request.background_color = spec.background_color;
    request.project_id = spec.project_id;
    request.timeline_revision = spec.timeline_revision;
    request.playhead_frame = playhead_frame;
    request.fps = spec.fps;
    request.width = spec.width;
    request.height = spec.height;
    request.layers = spec.layers;
    request.text_layers = spec.text_layers;
    request.output = VideoEditorPreviewFrameOutput{"jpeg", true};
  }
  // The frame is drawn outside the registry lock: ffmpeg may take seconds.
  return render_native_preview_frame(request);
}

Result<VideoEditorPreviewSessionStatus> preview_session_status(std::string_view session_id) {
  SessionRegistry& r = preview_session_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.sessions.find(session_id);
  if (it == r.sessions.end()) return fail("Native preview session {} was not found.", session_id);
  const PreviewSession& session = it->second;
  VideoEditorPreviewSessionStatus status{session.id, session.state, 0, 0, session.diagnostics};
  const double fps = session.spec.fps;
  if (std::isfinite(fps) && fps > 0) {
    // Frame 45 at 30 fps gives 1500 ms.
    const double ms =
        std::round(static_cast<double>(session.playhead_frame.value_or(0)) / fps * 1000);
    // The literal rounds to 2^64 as a double. Casting a value that large to uint64 is undefined,
    // so it is capped at the maximum instead.
    status.frame_ms = ms >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(ms);
  }
  return status;
}

void clear_preview_sessions_for_testing() {
  std::lock_guard lock(preview_session_registry().mutex);
  preview_session_registry().sessions.clear();
}

}  // namespace nuvra::commands::video_editor
