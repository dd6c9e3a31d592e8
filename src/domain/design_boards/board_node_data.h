// The data a board node carries for its kind: generation requests, briefs, results,
// references, material selections, video document lists, storyboards and deliverables. Pure;
// each check returns its first failure as one fixed text.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::design_boards {

// `in_generation_node` allows the empty prompt a generation node starts with.
Status validate_generation_request(const boost::json::value& request, bool in_generation_node);
Status validate_video_documents(const boost::json::value& value);
Status validate_material_selection(const boost::json::value& value);
bool is_storyboard_transition(std::optional<std::string_view> kind);
bool has_foreign_deliverable_source_field(const boost::json::object& source);
// A result node's deliverable together with its media kind, preview and work origin.
Status validate_board_deliverable(const boost::json::object& data);
// A script node's storyboard rows.
Status validate_storyboard(const boost::json::object& data);

// The kind's own data of one node whose common members passed: its previs source first, then
// what the kind carries. `board_project` is the board's project, which a brief must repeat.
Status check_board_node_data(std::string_view type, const boost::json::object& data,
                             std::string_view board_project);

}  // namespace nuvra::domain::design_boards
