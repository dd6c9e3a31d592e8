// Board context snapshots: what a board generation hands to media generation, frozen as one
// JSON file beside the board ("Design/Boards/<board>/Context/<submission>.json") and named by a
// reference with the SHA-256 of its bytes. Written once per submission, read back only after
// the reference, the file, the digest, the document rules and the identity have all passed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/workflow/neighbour_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

inline constexpr std::size_t kContextSnapshotLimit = 512 * 1024;
inline constexpr std::size_t kContextShotPrevisLimit = 1024 * 1024;
inline constexpr std::size_t kContextTextLimit = 128 * 1024;
inline constexpr std::uint64_t kContextFileReadLimit = 512 * 1024 + 1024 * 1024 + 16 * 1024;

using workflow::BoardContextSnapshotRef;

Status validate_board_context_identity(std::string_view id);
Status validate_board_context_snapshot_ref(const BoardContextSnapshotRef& ref);
Status validate_board_context_snapshot(const boost::json::value& document);
Status check_board_context_source_safety(const boost::json::value& value,
                                         std::optional<std::string_view> member);

// The board's "Context" folder, canonical, every component checked not to be a link.
Result<std::filesystem::path> resolve_board_context_directory(const std::filesystem::path& root,
                                                              std::string_view board_id,
                                                              bool create);
// Written through a flushed temporary file linked in without replacing: a crash leaves no
// partial file under the submission's name. A file there already is compared instead.
Result<BoardContextSnapshotRef> write_board_context_snapshot_file(
    const std::filesystem::path& root, const boost::json::value& document);
// The board must still be at the expected saved revision, schema 4, with the generation node.
Result<BoardContextSnapshotRef> store_board_context_snapshot(const boost::json::value& document,
                                                             std::int64_t expected_revision);
Result<boost::json::value> read_board_context_snapshot_file(std::string_view project_id,
                                                            const BoardContextSnapshotRef& ref);
// The same read, with the file's text beside its document: a record stored in the snapshot is
// read from its own text, since the document keeps only the last value of a key named twice.
struct BoardContextSnapshotFile {
  std::string text;
  boost::json::value document;
};
Result<BoardContextSnapshotFile> read_board_context_snapshot_file_text(
    std::string_view project_id, const BoardContextSnapshotRef& ref);
// The request about to be submitted must be the one the snapshot recorded ("request", null
// when absent), compared as JSON values (1 and 1.0 differ). The audio check takes only an
// object of kind "audio"; the board check refuses that kind and reads any other document.
// Read errors come back unchanged, a mismatch as "Board audio request changed after snapshot"
// or "Board context request changed after snapshot".
Status verify_audio_context_submission(std::string_view project_id,
                                       const BoardContextSnapshotRef& ref,
                                       const boost::json::value& request);
Status verify_board_context_submission(std::string_view project_id,
                                       const BoardContextSnapshotRef& ref,
                                       const boost::json::value& request);

// A board's own references to its snapshots: lists on v4 generation nodes and one reference on
// each result node, bound to this board, the node and the result edge. Reads nothing.
Status validate_board_context_references(const boost::json::value& document);
// An edge of kind "result" from the generation node to the node.
bool has_result_edge(const boost::json::value* edges, const boost::json::value& node,
                     std::string_view generation_node_id);

// The parts of the board rules the snapshots lean on until the full board rules join them.
// True when the text is inline data ("data:" after leading white space, any case); under the
// prompt-like member names only when "data:" is not followed by white space.
bool is_inline_data_text(std::string_view text, std::optional<std::string_view> member);
// A supported media capability, shot previs only for video, a prompt of at most 8,000 bytes
// that is not blank unless allowed.
Status validate_board_generation_request(const boost::json::value& request,
                                         bool allow_empty_prompt);

struct CurrentDesignBoard {
  std::string id;
  std::string project_id;
  std::int64_t revision = 0;
  std::string document_json;
};
Result<CurrentDesignBoard> load_current_design_board(std::string_view project_id,
                                                     std::string_view board_id);

}  // namespace nuvra::domain::design_boards
