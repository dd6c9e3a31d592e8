// The pose inspections of a local picture or video: the file is checked (path, size, kind
// and leading bytes), and one that passes is refused because this platform has no local pose
// or motion recognition. They never succeed here; their answers are the records below, which
// a platform with a detector fills.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::design_boards {

// A point in space; a coordinate that is not finite is written as null, the array keeps three.
using PosePoint = std::array<double, 3>;

struct PoseJoint {
  double x = 0;
  double y = 0;
  double confidence = 0;
  friend bool operator==(const PoseJoint&, const PoseJoint&) = default;
};
NUVRA_RECORD(PoseJoint, "PoseJoint", field("x", &T::x), field("y", &T::y),
             field("confidence", &T::confidence))

struct PoseVideoPerson {
  OrderedMap<PosePoint> joints3d;
  std::optional<PosePoint> camera_axis;
  std::optional<PosePoint> root;
  OrderedMap<std::array<double, 2>> img;
  std::optional<std::array<double, 4>> roi;
  std::optional<std::array<double, 3>> color;
  std::optional<std::array<double, 2>> face;
  friend bool operator==(const PoseVideoPerson&, const PoseVideoPerson&) = default;
};
NUVRA_RECORD(PoseVideoPerson, "PoseVideoPerson", field("joints3d", &T::joints3d),
             field("cameraAxis", &T::camera_axis).omit_if_none(),
             field("root", &T::root).omit_if_none(), field("img", &T::img),
             field("roi", &T::roi).omit_if_none(), field("color", &T::color).omit_if_none(),
             field("face", &T::face).omit_if_none())

struct PoseVideoFrame {
  double t = 0;
  std::optional<OrderedMap<PosePoint>> joints3d;
  std::optional<PosePoint> camera_axis;
  std::optional<PosePoint> root;
  std::optional<std::array<double, 2>> face;
  std::optional<std::vector<PoseVideoPerson>> people;
  std::optional<double> change;
  std::optional<PosePoint> motion;
  friend bool operator==(const PoseVideoFrame&, const PoseVideoFrame&) = default;
};
NUVRA_RECORD(PoseVideoFrame, "PoseVideoFrame", field("t", &T::t),
             field("joints3d", &T::joints3d).omit_if_none(),
             field("cameraAxis", &T::camera_axis).omit_if_none(),
             field("root", &T::root).omit_if_none(), field("face", &T::face).omit_if_none(),
             field("people", &T::people).omit_if_none(),
             field("change", &T::change).omit_if_none(),
             field("motion", &T::motion).omit_if_none())

struct PrevisPoseImageInspection {
  std::string source;
  std::uint64_t person_count = 0;
  OrderedMap<PoseJoint> joints;
  double aspect = 0;
  std::optional<OrderedMap<PosePoint>> joints3d;
  friend bool operator==(const PrevisPoseImageInspection&,
                         const PrevisPoseImageInspection&) = default;
};
NUVRA_RECORD(PrevisPoseImageInspection, "PrevisPoseImageInspection",
             field("source", &T::source), field("personCount", &T::person_count),
             field("joints", &T::joints), field("aspect", &T::aspect),
             field("joints3d", &T::joints3d).omit_if_none())

struct PrevisPoseVideoInspection {
  std::string source;
  double duration = 0;
  std::uint32_t fps = 0;
  double aspect = 0;
  std::vector<PoseVideoFrame> frames;
  friend bool operator==(const PrevisPoseVideoInspection&,
                         const PrevisPoseVideoInspection&) = default;
};
NUVRA_RECORD(PrevisPoseVideoInspection, "PrevisPoseVideoInspection",
             field("source", &T::source), field("duration", &T::duration),
             field("fps", &T::fps), field("aspect", &T::aspect), field("frames", &T::frames))

Result<PrevisPoseImageInspection> previs_pose_image_inspect(std::string_view path);
Result<PrevisPoseVideoInspection> previs_pose_video_inspect(std::string_view path);

}  // namespace nuvra::commands::design_boards
