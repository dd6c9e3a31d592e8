// One edit request of the spreadsheet domain pack turned into a new workbook beside the others
// in the output folder: bounded cell patches applied as text, the new file read back and
// checked cell by cell, and a summary report written beside it. The source is never changed
// and a workbook that fails its check is removed, never delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/domain_pack_executors/spreadsheet_ooxml/cell_patch.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/ooxml_text.h"

namespace nuvra::domain::spreadsheet_ooxml {

inline constexpr std::size_t kMaxPatches = 64;
inline constexpr std::size_t kMaxPatchRows = 1000;
inline constexpr std::size_t kMaxPatchRowCells = 256;

struct CellPatchResult {
  std::string sheet;
  boost::json::object summary;
  std::vector<PatchedCell> cells;
};
// The input's `patches` written into the worksheet text within the bounds above.
OoxmlResult<CellPatchResult> apply_cell_patches(std::string_view sheet,
                                                const boost::json::object& input);
// The patches' `styleFrom` (the style a cell had before the edit) and `numberFormat` requests,
// applied to every cell each patch names; may replace xl/styles.xml in the part list.
OoxmlResult<std::string> apply_patch_styles(PackagePartList& parts, std::string sheet,
                                            const boost::json::object& input,
                                            const SheetCellMap& before);

// A string member with non-blank text, trimmed; none otherwise.
std::optional<std::string> present_text(const boost::json::object& input, std::string_view key);
// `sheetIndex` as a non-negative whole number; anything else counts as absent.
std::optional<std::uint64_t> given_sheet_index(const boost::json::object& input);

// The new workbook's file name from `outputFileName` or the source's stem and the operation.
std::string edit_output_file_name(const boost::json::object& input,
                                  const std::filesystem::path& source, std::string_view operation);

// The edit report, or an error whose code begins "spreadsheet_edit_" (or a service's code).
OoxmlResult<boost::json::object> run_spreadsheet_edit(std::string_view operation,
                                                      const boost::json::value& input,
                                                      const std::filesystem::path& folder);
boost::json::value validation_from_error(const OoxmlResult<boost::json::value>& result);

}  // namespace nuvra::domain::spreadsheet_ooxml
