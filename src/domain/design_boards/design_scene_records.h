// The small strict records by which boards, previs scenes and media jobs name each other: the
// previs source of a media job and one camera of a previs capture. Every one refuses a key it
// does not declare; what a value must be is checked by the code that uses it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "utils/record.h"

namespace nuvra::domain::design_boards {

// One generation node in one committed revision of a board.
struct MediaPrevisSourceRef {
  std::string board_id;
  std::int64_t board_revision = 0;
  std::string generation_node_id;
  friend bool operator==(const MediaPrevisSourceRef&, const MediaPrevisSourceRef&) = default;
};
NUVRA_RECORD(MediaPrevisSourceRef, "MediaPrevisSourceRef", field("boardId", &T::board_id),
             field("boardRevision", &T::board_revision),
             field("generationNodeId", &T::generation_node_id), deny_unknown_fields())

struct Camera {
  std::array<double, 3> position{};
  std::array<double, 3> target{};
  double fov = 0;
  std::optional<double> roll;
  friend bool operator==(const Camera&, const Camera&) = default;
};
NUVRA_RECORD(Camera, "Camera", field("position", &T::position), field("target", &T::target),
             field("fov", &T::fov), field("roll", &T::roll), deny_unknown_fields())

}  // namespace nuvra::domain::design_boards
