// Charts of a structured workbook: each chart specification checked against the sheets and
// resolved into a placed chart, overlaps refused, and the set written into an xlsx file that
// already exists (a drawing part per target sheet, a chart part per chart). Nothing touches the
// file before every chart is resolved.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::chat_office {

inline constexpr std::size_t kMaxWorkbookCharts = 12;
inline constexpr std::size_t kMaxChartSeries = 4;

struct ChartSpecError {
  std::string code;
  std::string message;
};

struct ResolvedChartSeries {
  std::string name;
  std::size_t column = 0;  // 1-based
};

struct ResolvedChart {
  std::string chart_type;  // "line", "bar" or "column"
  std::string title;
  std::string source_sheet;
  std::vector<std::string> categories;
  std::vector<ResolvedChartSeries> series;
  std::size_t first_row = 2;
  std::size_t last_row = 2;
  std::size_t category_column = 1;
  std::size_t target_sheet_index = 1;  // 1-based position in "sheets"
  std::size_t from_column = 1, from_row = 1, to_column = 1, to_row = 1;
};

struct CellReference {
  std::size_t column = 0;  // 1-based
  std::size_t row = 0;     // 1-based
};
// A1 notation with an optional "$" before the letters and before the digits, letters in any
// case.
Result<CellReference> parse_cell_reference(std::string_view text);

// Bijective base 26 of a 1-based column: 1 "A", 26 "Z", 27 "AA".
std::string column_name(std::size_t column);

// Each series specification's trimmed `valueKey` found among the columns' keys (exactly, first
// match), named by its `name` or the key; the first bad series ends it.
std::expected<std::vector<ResolvedChartSeries>, ChartSpecError> resolve_chart_series(
    const boost::json::array& series, const boost::json::array& columns);
// The chart text of the 1-based column in each list row (a formula cell's result; a boolean,
// number or text; empty for any other value); empty for a row that is not a list or is too
// short.
std::vector<std::string> chart_column_texts(const boost::json::array& rows, std::size_t column);

std::expected<ResolvedChart, ChartSpecError> resolve_workbook_chart(
    const boost::json::value& spec, const boost::json::array& sheets);
// Every specification resolved in order against the sheets; the first bad one ends it.
std::expected<std::vector<ResolvedChart>, ChartSpecError> parse_chart_specs(
    const boost::json::array& specs, const boost::json::array& sheets);

// Adds the charts to the xlsx file at `path` and rewrites it atomically; the number written.
std::expected<std::size_t, ChartSpecError> write_workbook_charts(
    const std::filesystem::path& path, const std::vector<ResolvedChart>& charts);

// Whether the workbook's "charts" is a non-empty array.
bool workbook_has_charts(const boost::json::value& workbook);

// 0 and the file left alone when the workbook has no charts.
std::expected<std::size_t, ChartSpecError> apply_structured_workbook_charts(
    const std::filesystem::path& path, const boost::json::value& workbook);

// A cell value as a sheet shows it: strings as they are, numbers and booleans in their JSON
// form, null as empty.
std::string workbook_cell_text(const boost::json::value& cell);
// The row's cell of the column (its position for an array row, its key for an object row).
const boost::json::value* workbook_row_cell(const boost::json::value& row, std::size_t position,
                                            std::string_view key);

}  // namespace nuvra::domain::chat_office
