// How a moment's faces weigh in its score, and which moment stands for a window of a video.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::domain::nuvra_link {

struct FaceDetection {
  double width = 0;
  double height = 0;
};

struct ClipCandidate {
  double time_seconds = 0;
  double score = 0;  // 0 to 1
  bool has_faces = false;
  friend bool operator==(const ClipCandidate&, const ClipCandidate&) = default;
};

struct SegmentWindow {
  double start_seconds = 0;
  double end_seconds = 0;
};

// The score a moment gains from its faces (0, 0.04 for small faces, else 0.12), with the tags
// that describe them and "small-face-cue" among the warnings when the largest face is small.
double face_framing_score(const std::vector<FaceDetection>& faces,
                          const std::optional<std::string>& speaker_label,
                          std::vector<std::string>& tags, std::vector<std::string>& warnings);

// The position of the best candidate inside the window (faces add 0.16; a later one wins a tie),
// else of the one nearest the window's start (an earlier one wins a tie); none without candidates.
std::optional<std::size_t> pick_clip_candidate(const std::vector<ClipCandidate>& candidates,
                                                 const SegmentWindow& window);

}  // namespace nuvra::domain::nuvra_link
