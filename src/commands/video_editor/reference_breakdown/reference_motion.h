// How a shot moves: still or not, when the movement starts and settles, its bursts, the
// easing curve its progress follows, how far the change travels and how much of it there is.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/video_editor/reference_breakdown/reference_frames.h"
#include "domain/video_records/reference_breakdown.h"

namespace nuvra::commands::video_editor::reference_breakdown {

using domain::video_records::VideoReferenceMotion;

struct MotionSegment {
  std::size_t start = 0;
  std::size_t end = 0;  // the last value above the threshold
  std::size_t count = 0;
  friend bool operator==(const MotionSegment&, const MotionSegment&) = default;
};

// Runs of values above `threshold`, one quiet value bridged, at least `minimum` values each.
std::vector<MotionSegment> motion_segments(const std::vector<double>& values, double threshold,
                                           std::size_t minimum);

struct MotionEase {
  std::string name;
  double error = 0;
};
std::optional<MotionEase> fit_motion_ease(const std::vector<double>& values);

struct MotionRange {
  std::size_t first = 0;
  std::size_t last = 0;
};
MotionRange shot_motion_range(double from, double to, std::string_view cut_in,
                              std::optional<std::string_view> next_cut_in, double rate,
                              std::size_t frame_count);

VideoReferenceMotion measure_shot_motion(const MotionFrames& frames, std::size_t first,
                                         std::size_t last, double aspect);

// The spans, in seconds, in which rendered frames move.
std::vector<std::pair<double, double>> motion_spans_from_frames(const MotionFrames& frames);

}  // namespace nuvra::commands::video_editor::reference_breakdown
