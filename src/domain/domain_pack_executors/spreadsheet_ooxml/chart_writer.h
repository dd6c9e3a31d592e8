// Native DrawingML charts written into a saved workbook: one new drawing part per worksheet
// that receives charts, one chart part per chart, their relationships and content types. A
// sheet that already has a drawing is refused before anything changes; nothing is merged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "domain/domain_pack_executors/spreadsheet_ooxml/ooxml_text.h"

namespace nuvra::domain::spreadsheet_ooxml {

struct ChartSeriesSpec {
  std::string name;
  std::uint64_t column = 0;  // 1-based
};

struct ChartSpec {
  std::uint64_t sheet_number = 0;  // N of xl/worksheets/sheetN.xml
  std::string chart_type;          // "line", "bar" or "column"; anything else draws bars
  std::string title;
  std::string sheet_name;  // as the range formulas name it
  std::vector<std::string> categories;
  std::vector<ChartSeriesSpec> series;
  std::uint64_t first_data_row = 0;
  std::uint64_t last_data_row = 0;
  std::uint64_t category_column = 0;
  // 1-based cells of the top-left and bottom-right anchor.
  std::uint64_t from_column = 0;
  std::uint64_t from_row = 0;
  std::uint64_t to_column = 0;
  std::uint64_t to_row = 0;
};

// Rewrites the workbook at `path` once, at the end; a failure leaves it as it was.
OoxmlResult<void> write_chart_parts(const std::filesystem::path& path,
                                    const std::vector<ChartSpec>& charts);

// 'Sheet'!$C$2:$C$9: the sheet name always quoted, its apostrophes doubled.
std::string chart_range_formula(std::string_view sheet_name, std::uint64_t column,
                                std::uint64_t first_row, std::uint64_t last_row);
// The anchor of the k-th chart (from 1) of a drawing, and the i-th series (from 0) of a chart.
std::string chart_anchor_xml(const ChartSpec& chart, std::size_t k);
std::string chart_series_xml(const ChartSpec& chart, std::size_t i);
// One cached point: `<c:pt idx="index"><c:v>value</c:v></c:pt>`, the value escaped as XML text.
std::string chart_point_xml(std::size_t index, std::string_view value);

// The chart part of chart number `chart_number` (its axis ids derive from the number).
std::string chart_part_xml(const ChartSpec& chart, std::uint64_t chart_number);

}  // namespace nuvra::domain::spreadsheet_ooxml
