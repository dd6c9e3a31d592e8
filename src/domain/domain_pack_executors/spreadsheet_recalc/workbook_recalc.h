// Recalculation of a saved .xlsx workbook through LibreOffice, for exports of workbooks that
// were written by a program that does not calculate.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::domain::spreadsheet_recalc {

// True when a workbook reader's failure comes from a formula cell without a stored value, the
// one failure a recalculation can cure.
bool is_missing_cached_result_error(std::string_view message);

// LibreOffice recalculates a copy of `workbook` in a working folder of its own (own profile)
// and saves it as .xlsx; the bytes of that file, or a sentence saying why not. The source is
// never changed and the working folder is always removed. Blocks until LibreOffice exits.
std::expected<std::string, std::string> recalculate_workbook_with_libreoffice(
    const std::filesystem::path& workbook);

// The formula cells of a recalculated workbook that hold an error value, as
// "<sheet part>!<cell> <value>", in archive and text order; a zip or read failure's text.
std::expected<std::vector<std::string>, std::string> recalculated_formula_errors(
    std::string_view xlsx_bytes);

}  // namespace nuvra::domain::spreadsheet_recalc
