// What the board store asks of the board document's own rules: the one ordered document check
// and the projection file beside the board.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::design_boards {

struct DesignBoardRecord;

// A JSON integer (no fraction) that fits a signed 64-bit value.
std::optional<std::int64_t> board_integer(const boost::json::value* v);

// The one ordered check of a board document: the first failure, unchanged. Reads no file.
Status validate_board_document(const boost::json::value& document, std::string_view project_id);

// The `characterUsage` of an input edge from a character asset, against the asset's pinned set.
Status validate_character_usage(const boost::json::value& usage,
                                const boost::json::value& source_node,
                                std::optional<std::string_view> target_capability);

// The private key and raw media scan, members visited in ascending key order.
Status scan_board_private_payloads(const boost::json::object& object,
                                   std::optional<std::string_view> skipped);
Status check_board_value_payload(const boost::json::value& value, std::string_view key);
bool is_raw_media_data_uri(std::string_view text, std::string_view key);
// Absolute in the Windows sense ("C:\", "C:/" or "\\"), or in this machine's own ("/").
bool is_absolute_board_path(std::string_view text);

// <root>/Design/Boards/<id, ':' as '-'>/board.nuvra.json, through a temporary file beside it.
std::filesystem::path design_board_projection_path(const std::filesystem::path& workspace_root,
                                                   std::string_view board_id);
Status write_design_board_projection(const std::filesystem::path& workspace_root,
                                     const DesignBoardRecord& record);

}  // namespace nuvra::domain::design_boards
