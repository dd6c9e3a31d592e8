// Two text pieces of charts projected into a workbook: the label texts of one row's cells, read
// from the sheet's cell XML and the shared strings, and the relationships of a drawing part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/domain_pack_executors/spreadsheet_ooxml/ooxml_text.h"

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

// The shared-string table of the package in document order (rich runs joined); empty when the
// part is missing or malformed.
std::vector<std::string> read_shared_strings(const PackagePartList& parts);

// The label texts of one row's cells of a saved workbook, one per column in request order;
// every label absent when the workbook or its sheet cannot be read. Never fails: the chart
// falls back to its own names.
std::vector<std::optional<std::string>> read_chart_labels(const std::filesystem::path& workbook,
                                                          std::uint64_t sheet_index,
                                                          std::uint64_t row,
                                                          const std::vector<std::uint64_t>& columns);

// The fallback for no label, the label for one, else the labels joined by " / ".
std::string join_labels(const std::vector<std::string>& labels, std::string_view fallback);

// One empty Relationship element per chart number, Ids "rId1", "rId2", ... in list order.
std::vector<std::string> chart_drawing_relationships(const std::vector<std::uint64_t>& charts);

}  // namespace nuvra::domain::spreadsheet_ooxml
