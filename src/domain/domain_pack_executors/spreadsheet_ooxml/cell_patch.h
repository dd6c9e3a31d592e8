// Cell writes into one worksheet part as text splices, the sheet's cells read into a map, the
// worksheet a sheet index names, and the read-back check of an edited sheet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/domain_pack_executors/spreadsheet_ooxml/ooxml_text.h"

namespace nuvra::domain::spreadsheet_ooxml {

// One cell an edit wrote, in writing order.
struct PatchedCell {
  std::string reference;  // canonical, e.g. "B4"
  boost::json::value value;
  bool formula = false;
};

// Canonical reference -> the cell's whole XML text; byte order of the keys.
using SheetCellMap = std::map<std::string, std::string>;

struct SheetDataLocation {
  bool self_closing = false;
  std::size_t tag_begin = 0;
  std::size_t tag_end = 0;
  std::size_t content_begin = 0;
  std::size_t content_end = 0;
};

struct RowCell {
  std::string xml;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t column = 0;
};

OoxmlResult<SheetDataLocation> locate_sheet_data(std::string_view sheet);
// The number as the cell text and the read-back check print it.
std::string cell_number_text(const boost::json::value& number);
std::string cell_xml(std::string_view reference, const boost::json::value& value, bool formula,
                     const std::optional<std::string>& style);
// Column and row lie within the sheet (the caller checks).
OoxmlResult<std::string> write_cell(std::string_view sheet, std::uint64_t column,
                                    std::uint64_t row, const boost::json::value& value,
                                    bool formula);
// Widens an existing two-part or one-cell dimension over the written positions; never adds one.
std::string update_dimension(std::string_view sheet, const std::vector<CellPosition>& written);
OoxmlResult<std::vector<RowCell>> read_row_cells(std::string_view sheet, std::size_t from,
                                                 std::size_t to, std::uint64_t row);
OoxmlResult<SheetCellMap> read_sheet_cells(std::string_view sheet);
// Sheet index counts from 0 in the workbook's sheet order.
OoxmlResult<std::string> resolve_worksheet_path(const PackagePartList& parts,
                                                std::uint64_t sheet_index);
// Every written cell must read back as written and every other cell stay byte for byte.
boost::json::object verify_edited_sheet(const SheetCellMap& before, std::string_view edited,
                                        const std::vector<PatchedCell>& patched);

}  // namespace nuvra::domain::spreadsheet_ooxml
