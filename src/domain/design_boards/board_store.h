// The design board store: the board and history tables of app.db, the board record, the id
// rules, the canonical document text and its digest, get-or-create and the history listing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

inline constexpr std::size_t kDesignBoardTextLimit = 16 * 1024 * 1024;
inline constexpr std::int64_t kListedRevisionLimit = 20;

// The board as it crosses the invoke boundary.
struct DesignBoardRecord {
  std::string id;
  std::string project_id;
  std::uint64_t revision = 0;
  boost::json::value document;
  bool projection_stale = false;
};
NUVRA_RECORD(DesignBoardRecord, "DesignBoardRecord", field("id", &T::id),
             field("projectId", &T::project_id), field("revision", &T::revision),
             field("document", &T::document), field("projectionStale", &T::projection_stale))
boost::json::value to_json_value(const DesignBoardRecord& record);

struct DesignBoardRevisionSummary {
  std::uint64_t revision = 0;
  std::string created_at;
  std::uint64_t node_count = 0;
  std::uint64_t result_count = 0;
};
NUVRA_RECORD(DesignBoardRevisionSummary, "DesignBoardRevisionSummary",
             field("revision", &T::revision), field("createdAt", &T::created_at),
             field("nodeCount", &T::node_count), field("resultCount", &T::result_count))
boost::json::value to_json_value(const DesignBoardRevisionSummary& summary);

struct DesignBoardProject {
  std::string id;
  std::filesystem::path workspace_root;
};

// The migrations "0087_design_boards_v1", "0088_design_board_library_v1" and
// "0092_design_board_history_v1".
Status register_design_board_migrations();

// "Invalid Design Board project" unless 1 to 256 bytes remain after trimming. Also named
// validate_board_project_id.
Result<std::string> check_design_board_project(std::string_view project_id);
// "Invalid Design Board id" unless a string of 1 to 128 bytes of [A-Za-z0-9-.:_] after trimming.
// Also named validate_board_id.
Result<std::string> check_design_board_id(const boost::json::value& id);

// The project, read twice (workspace root, then active row); their failure texts pass on.
Result<DesignBoardProject> resolve_design_board_project(std::string_view project_id);

// Compact JSON, keys in byte order, at most 16 MiB ("Design Board is too large").
Result<std::string> encode_design_board_document(const boost::json::value& document);
std::string design_board_document_digest(const boost::json::value& document);

DesignBoardRecord read_design_board_row(storage::Statement& row);
Result<std::optional<DesignBoardRecord>> read_newest_design_board(storage::Connection& c,
                                                                  std::string_view project_id);

// How an insert meets a board of the project that appeared since the caller looked: a plain
// create inserts regardless; get-or-create hands back the board that is there.
enum class ExistingBoard { kInsertAnyway, kReturnNewest };

// Checks, inserts at revision 0 in one BEGIN IMMEDIATE transaction and writes the projection.
// `seed_text`, when given, is the text the seed was parsed from: a record inside the board whose
// own text there names a key twice does not read, as at a commit.
Result<DesignBoardRecord> insert_design_board(
    storage::Connection& c, const DesignBoardProject& project, boost::json::value seed,
    std::string_view title, ExistingBoard existing = ExistingBoard::kInsertAnyway,
    std::optional<std::string_view> seed_text = std::nullopt);

// The newest active board of the project, or one made from the seed (`seed_text` as above).
Result<DesignBoardRecord> get_or_create_design_board(
    std::string_view project_id, const std::optional<boost::json::value>& seed,
    std::optional<std::string_view> seed_text = std::nullopt);

// At most 20 saved revisions of an active board, newest first.
Result<std::vector<DesignBoardRevisionSummary>> list_design_board_revisions(
    std::string_view project_id, const boost::json::value& board_id);

struct SavedBoardRevision {
  std::string document_json;
  std::string document_sha256;
};
// None when no such saved revision exists; the digest is not checked here.
Result<std::optional<SavedBoardRevision>> read_design_board_revision(storage::Connection& c,
                                                                     std::string_view project_id,
                                                                     std::string_view board_id,
                                                                     std::int64_t revision);

std::string projection_write_error(std::string_view cause);
// Removes the temporary file first (its failure ignored).
std::string projection_publish_error(const std::filesystem::path& temporary,
                                     std::string_view cause);

}  // namespace nuvra::domain::design_boards
