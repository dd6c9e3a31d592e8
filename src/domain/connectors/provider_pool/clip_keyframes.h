// One keyframe of a clip's "transform" document, read tolerantly for the video render graph:
// whatever is missing or of the wrong type is absent, and nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace nuvra::domain::connectors::provider_pool {

struct ClipTransformKeyframe {
  std::uint64_t frame = 0;
  std::optional<std::string> easing;
  std::optional<std::string> fit;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> scale;
  std::optional<double> rotation;
  std::optional<double> opacity;
  std::optional<double> crop_left;
  std::optional<double> crop_right;
  std::optional<double> crop_top;
  std::optional<double> crop_bottom;
  friend bool operator==(const ClipTransformKeyframe&, const ClipTransformKeyframe&) = default;
};

ClipTransformKeyframe read_clip_transform_keyframe(const boost::json::value& element);

}  // namespace nuvra::domain::connectors::provider_pool
