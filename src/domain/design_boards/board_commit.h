// Commits and restores of a board: one BEGIN IMMEDIATE from the first read to the update, the
// replaced revision archived in the same transaction, the projection written after the commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/design_boards/board_patch.h"
#include "domain/design_boards/board_store.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

struct DesignBoardCommitInput {
  std::optional<std::string> board_id;
  std::string project_id;
  std::optional<std::int64_t> expected_revision;
  std::optional<boost::json::value> document;
  std::optional<DesignBoardPatch> patch;
  // The text of `document` as the argument gave it, kept only when it names a key twice: the
  // document is free, but the design-scene records inside it refuse such a key.
  std::optional<std::string> document_text;
  // The same for `patch`: the items it puts in are free, the records inside them are not.
  std::optional<std::string> patch_text;
  friend bool operator==(const DesignBoardCommitInput&, const DesignBoardCommitInput&) = default;
};
NUVRA_RECORD(DesignBoardCommitInput, "DesignBoardCommitInput", field("boardId", &T::board_id),
             field("projectId", &T::project_id), field("expectedRevision", &T::expected_revision),
             field("document", &T::document).defaulted(), field("patch", &T::patch).defaulted(),
             field("documentText", &T::document_text).skip(),
             field("patchText", &T::patch_text).skip(), deny_unknown_fields())

std::string design_board_revision_conflict(std::int64_t current_revision);

// Archives one replaced revision (INSERT OR IGNORE) and keeps the board's 20 highest. The
// revision's own "updatedAt" dates it; a board seeded without one takes the row's updated_at.
Status archive_board_revision(storage::Connection& c, std::string_view board_id,
                              std::string_view project_id, std::int64_t revision,
                              std::string_view document_json, std::string_view row_updated_at);

// True when the patch, applied to the archived revision `expected`, gives the current document.
Result<bool> check_previs_output_replay(storage::Connection& c, std::string_view project_id,
                                        std::string_view board_id, std::int64_t expected,
                                        std::int64_t current, std::string_view current_json,
                                        const DesignBoardPatch& patch);

Result<DesignBoardRecord> commit_design_board(const DesignBoardCommitInput& input);
Result<DesignBoardRecord> restore_design_board_revision(std::string_view project_id,
                                                        const boost::json::value& board_id,
                                                        std::int64_t target_revision,
                                                        std::int64_t expected_revision);

}  // namespace nuvra::domain::design_boards
