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
#include "utils/record.h"

namespace nuvra::domain::design_boards {

// Trimmed, 1 to 100 scalar values, no control character.
Result<std::string> validate_board_title(std::string_view title);

// "pending", "failed" or "idle", from the nodes' job members.
std::string board_document_status(const boost::json::value& document);

// One work item a board list entry shows.
struct DesignBoardWorkPreview {
  std::string kind;
  std::string label;
  double x = 0;
  double y = 0;
  std::optional<double> width;
  std::optional<double> height;
  std::optional<std::string> color;
  friend bool operator==(const DesignBoardWorkPreview&, const DesignBoardWorkPreview&) = default;
};
NUVRA_RECORD(DesignBoardWorkPreview, "DesignBoardWorkPreview", field("kind", &T::kind),
             field("label", &T::label), field("x", &T::x), field("y", &T::y),
             field("width", &T::width).omit_if_none(), field("height", &T::height).omit_if_none(),
             field("color", &T::color).omit_if_none())

// One entry of the board list; `workPreview` is left out when the board has no work item.
struct DesignBoardSummary {
  std::string id;
  std::string project_id;
  std::string title;
  std::string updated_at;
  std::optional<std::string> archived_at;
  std::optional<std::string> cover_path;
  std::optional<std::string> cover_kind;
  std::optional<std::string> fallback_cover_path;
  std::optional<std::string> cover_poster_path;
  std::string status;
  std::vector<DesignBoardWorkPreview> work_preview;
  friend bool operator==(const DesignBoardSummary&, const DesignBoardSummary&) = default;
};
NUVRA_RECORD(DesignBoardSummary, "DesignBoardSummary", field("id", &T::id),
             field("projectId", &T::project_id), field("title", &T::title),
             field("updatedAt", &T::updated_at), field("archivedAt", &T::archived_at),
             field("coverPath", &T::cover_path), field("coverKind", &T::cover_kind),
             field("fallbackCoverPath", &T::fallback_cover_path),
             field("coverPosterPath", &T::cover_poster_path), field("status", &T::status),
             field("workPreview", &T::work_preview).defaulted().omit_if_empty())

// One summary per row (archived rows too), newest updated_at first; all projects without one.
Result<std::vector<DesignBoardSummary>> list_design_boards(
    const std::optional<std::string>& project_id);
Result<DesignBoardRecord> get_design_board(std::string_view project_id, std::string_view board_id);
// `seed_text`, when given, is the text the seed was parsed from (see insert_design_board).
Result<DesignBoardRecord> create_design_board(
    std::string_view project_id, const boost::json::value& seed, std::string_view title,
    std::optional<std::string_view> seed_text = std::nullopt);
Result<DesignBoardRecord> duplicate_design_board(std::string_view project_id,
                                                 std::string_view board_id, std::string_view title);
Status update_design_board_metadata(std::string_view project_id, std::string_view board_id,
                                    const std::optional<std::string>& title,
                                    std::optional<bool> archived);

}  // namespace nuvra::domain::design_boards
