// The board library: a project's boards listed with their covers, status and work preview,
// opened, created from a seed, duplicated, renamed, archived and unarchived.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/design_boards/board_store.h"
#include "utils/error.h"

namespace nuvra::domain::design_boards {

// Trimmed, 1 to 100 scalar values, no control character.
Result<std::string> validate_board_title(std::string_view title);

// "pending", "failed" or "idle", from the nodes' job members.
std::string board_document_status(const boost::json::value& document);

// One summary per row (archived rows too), newest updated_at first; all projects without one.
Result<boost::json::value> list_design_boards(const std::optional<std::string>& project_id);
Result<DesignBoardRecord> get_design_board(std::string_view project_id, std::string_view board_id);
Result<DesignBoardRecord> create_design_board(std::string_view project_id,
                                              const boost::json::value& seed,
                                              std::string_view title);
Result<DesignBoardRecord> duplicate_design_board(std::string_view project_id,
                                                 std::string_view board_id, std::string_view title);
Status update_design_board_metadata(std::string_view project_id, std::string_view board_id,
                                    const std::optional<std::string>& title,
                                    std::optional<bool> archived);

}  // namespace nuvra::domain::design_boards
