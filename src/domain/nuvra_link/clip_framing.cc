// Clip framing scores and the candidate of a segment.
#include "domain/nuvra_link/clip_framing.h"

#include <algorithm>
#include <cmath>

namespace nuvra::domain::nuvra_link {

// Rates how a moment's faces frame it and picks which scored moment stands for a window. The two
// functions share no state and leave the faces and candidates unchanged. The first appends to the
// caller's tag and warning lists without clearing them; the second returns an index into the
// caller's list, not a copy.
double face_framing_score(const std::vector<FaceDetection>& faces,
                          const std::optional<std::string>& speaker_label,
                          std::vector<std::string>& tags, std::vector<std::string>& warnings) {
  if (faces.empty()) {
    tags.emplace_back("no-face-detected");
    return 0;
  }
  tags.emplace_back("face-detected");
  tags.emplace_back(faces.size() == 1   ? "single-speaker-face"
                    : faces.size() == 2 ? "two-shot"
                                        : "multi-face");
  if (speaker_label) tags.push_back("speaker-" + *speaker_label);
  double largest = 0;
  for (const FaceDetection& face : faces) {
    // The clamp makes a box with one negative side count as 0: beside -200 by 200, a 100 by 100
    // face decides with 10000, which is not below the limit.
    largest = std::max(largest, std::max(0.0, face.width * face.height));
  }
  if (largest < 10000) {
    warnings.emplace_back("small-face-cue");
    return 0.04;
  }
  return 0.12;
}

std::optional<std::size_t> pick_clip_candidate(const std::vector<ClipCandidate>& candidates,
                                               const SegmentWindow& window) {
  if (candidates.empty()) return std::nullopt;
  const auto inside = [&](const ClipCandidate& c) {
    return window.start_seconds <= c.time_seconds && c.time_seconds <= window.end_seconds;
  };
  // With faces 0.6 becomes 0.76 and beats a plain 0.7.
  const auto adjusted = [](const ClipCandidate& c) { return c.score + (c.has_faces ? 0.16 : 0.0); };
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!inside(candidates[i])) continue;
    if (!chosen || adjusted(candidates[i]) >= adjusted(candidates[*chosen])) chosen = i;
  }
  if (chosen) return chosen;
  const auto distance = [&](std::size_t i) {
    return std::fabs(candidates[i].time_seconds - window.start_seconds);
  };
  std::size_t nearest = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    // Only the window's start counts: for 11 to 12, times 8 and 14 are both 3 away.
    if (distance(i) < distance(nearest)) nearest = i;
  }
  return nearest;
}

}  // namespace nuvra::domain::nuvra_link
