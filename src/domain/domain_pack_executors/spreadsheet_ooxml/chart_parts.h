// Two text pieces of charts projected into a workbook: the label texts of one row's cells, read
// from the sheet's cell XML and the shared strings, and the relationships of a drawing part.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::domain::spreadsheet_ooxml {

inline constexpr std::string_view kChartRelationshipType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/chart";

// One text per column number (from 1), in that order: the cell's value when it is present and
// not blank (left untrimmed); inline strings read their first run, "s" cells their shared
// string by a plain decimal index, every other cell its stored value.
std::vector<std::optional<std::string>> chart_label_cell_texts(
    std::uint64_t row, const std::vector<std::uint64_t>& columns,
    const std::map<std::string, std::string>& cell_index,
    const std::vector<std::string>& shared_strings);

// One empty Relationship element per chart number, Ids "rId1", "rId2", ... in list order.
std::vector<std::string> chart_drawing_relationships(const std::vector<std::uint64_t>& charts);

}  // namespace nuvra::domain::spreadsheet_ooxml
