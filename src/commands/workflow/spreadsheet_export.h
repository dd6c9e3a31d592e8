// A workbook given inline exported to one new file: xlsx through the workbook writer, or csv,
// tsv or json written whole beside the chat's other office files, with evidence bound to a
// digest of the exported cells. Limits are checked before anything is written.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

namespace nuvra::commands::workflow {

struct SpreadsheetExportError {
  std::string code;
  std::string message;
};

struct SpreadsheetExport {
  boost::json::object output;
  boost::json::object artifact;
};

inline constexpr std::size_t kMaxExportRows = 100000;

std::string cell_display_text(const boost::json::value& value);
std::string escape_delimited_cell(std::string_view text, char delimiter);

// An inline `workbook`, or a saved xlsx, csv or tsv `sourcePath` exported as csv, tsv or json
// from its cell texts; a saved workbook whose formulas lack stored results is refused.
std::expected<SpreadsheetExport, SpreadsheetExportError> export_spreadsheet(
    const std::optional<std::string>& session_key, std::string_view run_id,
    const boost::json::value& input);

}  // namespace nuvra::commands::workflow
