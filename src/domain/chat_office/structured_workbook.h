// The in-process writer of a structured workbook ("title", "sheets" with "name", "columns" and
// "rows"): one worksheet a sheet, a header row from the columns, cells typed by their JSON
// values. The charts are added afterwards by workbook_charts.h.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::domain::chat_office {

inline constexpr std::string_view kStructuredWorkbookRunner = "nuvra:ooxml_workbook";

// The sheet title a workbook sheet is written under: trimmed, the characters a sheet title
// cannot hold as "_", at most 31 characters; "Sheet{n}" (1-based) when nothing is left.
std::string workbook_sheet_title(std::string_view name, std::size_t position);

// The xlsx bytes.
Result<std::string> write_structured_xlsx_package(std::string_view title,
                                                  const boost::json::value& workbook);

}  // namespace nuvra::domain::chat_office
