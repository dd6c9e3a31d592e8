// Which standard easing curve a shot's accumulated motion follows best, for the reference
// motion analysis of the video editor.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nuvra::commands::capability_runtime::media_provider {

struct MotionEasing {
  std::string curve;  // "linear", "ease-in", "ease-out", "strong-ease-out", "expo-out", "ease-in-out"
  double rms_error = 0;
  friend bool operator==(const MotionEasing&, const MotionEasing&) = default;
};

// None for three amounts or fewer, or when they add up to nothing.
std::optional<MotionEasing> classify_motion_easing(const std::vector<double>& amounts);

}  // namespace nuvra::commands::capability_runtime::media_provider
