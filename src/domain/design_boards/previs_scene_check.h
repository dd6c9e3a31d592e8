// The entry check of every previs document a board stores or sends on: shot previs versions 1
// and 2 with their camera motion model, and the version-3 previs scene with actors, props,
// groups, cameras, lighting, timeline, motion paths and legacy motion. Pure; the first failing
// rule's fixed message is the answer.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::design_boards {

using PrevisPoint = std::array<double, 3>;
struct PrevisCameraState {
  PrevisPoint position{};
  PrevisPoint target{};
};

// `text`, when given, is the text `document` was parsed from: an asset reference or spatial
// selection whose own text there names a key twice does not read (the parsed value kept only
// the last value).
Status validate_scene(const boost::json::value& document,
                      std::optional<std::string_view> text = std::nullopt);
// The version-3 document, after validate_scene has checked its version and revision.
Status validate_previs_scene(const boost::json::value& document,
                             std::optional<std::string_view> text = std::nullopt);

// A board node's previs source: its target node, context key, scene with its digest, and what
// was captured from the scene, tied to the scene's duration and timeline.
Status validate_previs_source(const boost::json::value& record);
// SHA-256 of the scene's compact text with keys in byte order.
std::string previs_scene_digest(const boost::json::value& scene);
// D in seconds of a checked version-3 scene: its timeline's length when the timeline animates
// or paths move things, else the legacy motion's seconds when there are any.
double previs_scene_duration_seconds(const boost::json::value* legacy_motion,
                                     const boost::json::value& scene);
// The sum of the motions' "seconds".
double sum_motion_seconds(const boost::json::value& motions);
// Whether some camera of the array has this "id".
bool camera_id_listed(const boost::json::value& cameras, std::string_view id);

// The camera after the fraction t (0 to 1) of one version-2 motion object.
PrevisCameraState apply_camera_motion(const PrevisCameraState& camera,
                                      const boost::json::value& motion, double t);
// "Invalid shot previs motion path" when the sampled path leaves the scene box or closes in.
Status check_camera_motion_path(const PrevisCameraState& camera, const boost::json::value& motion);

}  // namespace nuvra::domain::design_boards
