// One native line, bar or column chart added over a cell range of one worksheet of a copied
// workbook, and the check of the result against its source.
#pragma once

#include <filesystem>

#include <boost/json/object.hpp>

#include "domain/domain_pack_executors/spreadsheet_ooxml/ooxml_text.h"

namespace nuvra::domain::spreadsheet_ooxml {

// Reads `chartRange`, `sheetName`, `sheetIndex`, `chartType` and `chartTitle`, and writes the
// chart into the workbook at `copy`; the chart edit summary.
OoxmlResult<boost::json::object> add_spreadsheet_chart(const std::filesystem::path& copy,
                                                       const boost::json::object& input);

// The chart's drawing and chart parts are there, no cell of the sheet changed and no part of
// the source was lost; "status" says whether it passed. Never fails.
boost::json::object verify_chart_edit(const std::filesystem::path& source,
                                      const std::filesystem::path& output,
                                      const boost::json::object& input);

}  // namespace nuvra::domain::spreadsheet_ooxml
