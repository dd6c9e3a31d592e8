// Clip framing scores and the candidate of a segment.
#include "domain/nuvra_link/clip_framing.h"

#include <algorithm>
#include <cmath>

namespace nuvra::domain::nuvra_link {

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
    largest = std::max(largest, std::max(0.0, face.width * face.height));
  }
  if (largest < 10000) {
    warnings.emplace_back("small-face-cue");
    return 0.04;
  }
  return 0.12;
}

std::optional<ClipCandidate> pick_clip_candidate(const std::vector<ClipCandidate>& candidates,
                                                 const SegmentWindow& window) {
  if (candidates.empty()) return std::nullopt;
  const auto inside = [&](const ClipCandidate& c) {
    return window.start_seconds <= c.time_seconds && c.time_seconds <= window.end_seconds;
  };
  const auto adjusted = [](const ClipCandidate& c) {
    return c.score + (c.has_frame_analysis ? 0.16 : 0.0);
  };
  const ClipCandidate* chosen = nullptr;
  for (const ClipCandidate& c : candidates) {
    if (!inside(c)) continue;
    if (chosen == nullptr || adjusted(c) >= adjusted(*chosen)) chosen = &c;
  }
  if (chosen != nullptr) return *chosen;
  if (candidates.size() == 1) return candidates.front();
  const ClipCandidate* nearest = &candidates.front();
  for (const ClipCandidate& c : candidates) {
    if (std::fabs(c.time_seconds - window.start_seconds) <
        std::fabs(nearest->time_seconds - window.start_seconds)) {
      nearest = &c;
    }
  }
  return *nearest;
}

}  // namespace nuvra::domain::nuvra_link
