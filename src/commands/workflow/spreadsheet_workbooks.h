// "spreadsheet.validate" and "spreadsheet.create" over a structured workbook: the issues of its
// sheets, and the xlsx written through the chat office artifact creation with its charts.
#pragma once

#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::commands::workflow {

inline constexpr std::size_t kMaxWorkbookSheets = 64;

// Sheet problems are issues of the result, never errors.
Result<boost::json::value> validate_spreadsheet_workbook(const boost::json::value& request);

// Blocking. `output_key` names where the file belongs (a chat's session key; the default work
// area when absent).
Result<boost::json::value> create_spreadsheet_workbook(const std::optional<std::string>& output_key,
                                                       const boost::json::value& request);

}  // namespace nuvra::commands::workflow
