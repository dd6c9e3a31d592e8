// Where a reference video cuts and how: scene-change candidates checked on tiny grey frames,
// jumps and dissolves found in the motion frames, and the shots between the cuts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/video_editor/reference_breakdown/reference_frames.h"

namespace nuvra::commands::video_editor::reference_breakdown {

inline constexpr std::size_t kMaxReferenceShots = 40;
inline constexpr std::size_t kMaxSceneCandidates = 400;

struct ReferenceCut {
  double time = 0;
  std::string label;  // "start", "hard" or "dissolve"
};

struct ReferenceShotSpan {
  double from = 0;
  double to = 0;
  std::string cut_in;
};

// The candidate times in framemd5 output of frames passed by the scene filter.
std::vector<double> parse_scene_cut_lines(std::string_view framemd5);

// The cut times of a local video in seconds, ascending, rounded to the millisecond: at most 400,
// each at least 0.4 s after the one before. "source video is unavailable: <path>" when there is
// no such file; ffmpeg's trimmed error output when it fails.
Result<std::vector<double>> detect_scene_cuts(const fs::path& video);

// Mean absolute difference of each consecutive pair of frames.
std::vector<double> frame_activities(const std::vector<std::vector<std::uint8_t>>& frames);

Result<std::vector<double>> check_reference_cut(const fs::path& video, double time, double fps);

std::optional<std::string> classify_reference_cut(const std::vector<double>& differences);

std::vector<double> find_motion_cut_candidates(const MotionFrames& frames,
                                               const std::vector<double>& cut_times,
                                               double tolerance);

std::vector<double> detect_reference_dissolves(const MotionFrames& frames,
                                               const std::vector<double>& cut_times,
                                               double tolerance);

struct DetectedCuts {
  std::vector<ReferenceCut> cuts;
  std::vector<double> dropped;
};

// The scene candidates are checked first; the motion frames, when given, add hard cuts the
// scene score missed and dissolves.
DetectedCuts detect_scene_candidates(const fs::path& video, double fps,
                                     std::vector<std::string>& diagnostics);
void add_motion_cuts(DetectedCuts& detected, const fs::path& video, double fps,
                     const MotionFrames& frames);
DetectedCuts detect_reference_cuts(const fs::path& video, double fps, const MotionFrames* frames,
                                   std::vector<std::string>& diagnostics);

std::vector<ReferenceShotSpan> build_reference_shots(const std::vector<ReferenceCut>& cuts,
                                                     double duration);

double round_to(double value, int decimals);

}  // namespace nuvra::commands::video_editor::reference_breakdown
