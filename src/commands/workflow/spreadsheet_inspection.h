// "spreadsheet.inspect": the profile of a CSV or TSV table or an Office package named by the
// request, for the capability dispatcher, the spreadsheet domain pack and the chat bridge alike.
// Reads the file, never writes.
#pragma once

#include <cstdint>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::commands::workflow {

inline constexpr std::uint64_t kSpreadsheetInspectionMaxBytes = 33'554'432;
inline constexpr std::size_t kSpreadsheetMaxRows = 2'000;
inline constexpr std::size_t kSpreadsheetMaxFields = 256;
inline constexpr std::size_t kSpreadsheetPreviewRows = 200;

// Blocking file work.
Result<boost::json::value> inspect_spreadsheet_source(const boost::json::value& request);

}  // namespace nuvra::commands::workflow
