// The sheets of an Office workbook package drawn as pictures: each sheet's table from the
// package's data.json (the rows the structured preview kept) laid out as a grid with its
// column letters and row numbers, through pango and cairo, written as PNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::live_artifacts {

struct SheetGridRow {
  std::uint64_t index = 0;  // the workbook's row number
  std::vector<std::string> cells;
};

struct SheetGrid {
  std::string name;
  std::vector<std::string> column_labels;
  std::vector<SheetGridRow> rows;
  bool truncated_rows = false;
};

// Where the pictures go inside a package, how many sheets are drawn and how many rows and
// columns one picture shows at most: the structured preview keeps fewer, a data.json from
// elsewhere may hold more.
inline constexpr std::string_view kSheetImageFolder = "renders/sheets";
inline constexpr std::size_t kSheetImageMaxSheets = 32;
inline constexpr std::size_t kSheetImageMaxRows = 200;
inline constexpr std::size_t kSheetImageMaxColumns = 40;

// The sheet as a PNG picture on white; the width and height it came out at.
struct SheetPicture {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Result<SheetPicture> draw_sheet_png(const SheetGrid& sheet);

// The sheets of `workbook` (data.json's "workbook" member: "sheetNames" and "sheets" with
// "name", "columnLabels", "rows" of {"index", "cells"} and "truncatedRows").
Result<std::vector<SheetGrid>> sheet_grids_from_workbook(const boost::json::value& workbook);

// Draws every sheet of the package's data.json into <package>/renders/sheets/sheet-<n>.png
// (the whole folder replaced in one rename, or left as it was) and returns the description
// the visual preview is attached from: {"sheets": [{"imagePath", "name", "index"}]}, image
// paths relative to the package, the index the sheet's position among the workbook's sheets.
Result<boost::json::value> render_workbook_sheet_images(const std::filesystem::path& package);

}  // namespace nuvra::domain::live_artifacts
