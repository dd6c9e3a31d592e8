// The scores, tags and warnings of the filmstrip frames and shot windows of an ingest, and the
// faces each sampled frame of a delivery check receives.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/video_records/ingest_records.h"

namespace nuvra::commands::video_editor {

namespace vr = domain::video_records;

// Frame index → the faces detected on that frame.
using FrameFaceMap = std::map<std::uint32_t, std::vector<vr::VideoEditorFrameFaceCue>>;
// (start, end) in seconds, one per transcript segment.
using CaptionRanges = std::vector<std::pair<double, double>>;

struct FrameWidthHint {
  bool dimensions_known = false;
  std::uint32_t width = 0;
};

// The score term of a frame's pixel measures; appends its tags and warnings.
double classify_frame_metrics(const vr::VideoEditorFrameMetrics& metrics,
                              std::vector<std::string>& tags, std::vector<std::string>& warnings);

// The position of the largest face ("left", "center" or "right"); none without faces.
std::optional<vr::VideoEditorSpeakerCue> build_speaker_cue(
    const std::vector<vr::VideoEditorFrameFaceCue>& faces, FrameWidthHint hint);

// One analysis per frame, in order. `previous_grid` carries the last analysed frame's luma grid
// from one frame (and one call) to the next; a frame that cannot be analysed leaves it alone.
void analyze_filmstrip_frames(const std::vector<vr::VideoEditorIngestFilmstripFrame>& frames,
                              std::string_view orientation, std::vector<double>& previous_grid,
                              const FrameFaceMap& faces, FrameWidthHint hint, bool has_audio,
                              const CaptionRanges& captions,
                              std::vector<vr::VideoEditorFrameAnalysis>& out);

// One analysis per shot boundary, in order, each with its representative frame's evidence.
void analyze_shot_windows(const std::vector<vr::VideoEditorShotBoundary>& shots,
                          const std::vector<vr::VideoEditorFrameAnalysis>& frames,
                          std::string_view orientation, const CaptionRanges& captions,
                          std::vector<vr::VideoEditorShotVisualAnalysis>& out);

struct SampleFrameFaces {
  std::vector<vr::VideoEditorFrameFaceCue> faces;
  double time_seconds = 0;
  friend bool operator==(const SampleFrameFaces&, const SampleFrameFaces&) = default;
};
// Each sampled frame takes its faces out of the map; a second frame of the same index gets none.
void collect_sample_frame_faces(const std::vector<vr::VideoEditorIngestFilmstripFrame>& frames,
                                FrameFaceMap& faces, std::vector<SampleFrameFaces>& out);

}  // namespace nuvra::commands::video_editor
