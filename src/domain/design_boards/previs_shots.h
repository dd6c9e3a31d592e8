// The previs shots of a project: every video generation node of its active boards whose shot
// previs is a version-3 scene with an actor or a prop, newest board first, at most 200.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

inline constexpr std::size_t kPrevisShotLimit = 200;

struct DesignBoardPrevisShot {
  std::string board_id;
  std::string board_title;
  std::string board_updated_at;
  std::string node_id;
  std::string label;
  boost::json::value scene;
};
NUVRA_RECORD(DesignBoardPrevisShot, "DesignBoardPrevisShot", field("boardId", &T::board_id),
             field("boardTitle", &T::board_title), field("boardUpdatedAt", &T::board_updated_at),
             field("nodeId", &T::node_id), field("label", &T::label), field("scene", &T::scene))

// A board whose stored text is not JSON, and nodes that do not qualify, are passed over.
Result<std::vector<DesignBoardPrevisShot>> list_design_board_previs_shots(
    std::string_view project_id);

}  // namespace nuvra::domain::design_boards
