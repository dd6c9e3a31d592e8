/*
 * Turns one edit request into a new workbook plus a JSON report in the output folder, while the
 * source is only read. run_spreadsheet_edit checks the source, picks a file name and hands over to
 * the cell path or the chart path. Both build a staged file under a hidden name, move it to a free
 * visible name and return a summary with a validation object. The validation status then decides
 * whether the report is written or the new workbook is removed. On the cell path values go in
 * before styles, because a style can only be set on a cell that exists.
 */
#include "domain/domain_pack_executors/spreadsheet_ooxml/edit_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/domain_pack_executors/spreadsheet_ooxml/cell_style.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/chart_add.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/package_parts.h"
#include "storage/atomic_file.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::unexpected<OoxmlError> failure(std::string_view code, std::string message) {
  return std::unexpected(OoxmlError{std::string(code), std::move(message)});
}

// A text member that is a string with something besides white space, trimmed.
std::uint64_t sheet_index_of(const bj::object& input) {
  // An absent or unusable index falls back to 0, so a request with sheetIndex -1 or 2.5 is handled
  // like one that names no sheet.
  return given_sheet_index(input).value_or(0);
}

// The comparison ignores ASCII case, so Q1.XLSX passes and Q1.xlsm does not.
bool has_xlsx_extension(const fs::path& path) {
  return ascii_lowercase(path.extension().string()) == ".xlsx";
}

// The rows of a patch: `formulas` whenever present, else `values`.
const bj::value* patch_rows(const bj::object& patch, bool& formula) {
  // The mere presence of the key decides. A patch with formulas set to null and a good values
  // array yields the null, which apply_cell_patches refuses instead of falling back to values.
  formula = patch.contains("formulas");
  return patch.if_contains(formula ? "formulas" : "values");
}

// Works on the part list in memory until everything has been patched and styled, so an error up to
// that point has written no file. `output` is set only once the workbook has its visible name.
OoxmlResult<bj::object> edit_workbook(const fs::path& source, const bj::object& input,
                                      std::string_view operation, const fs::path& folder,
                                      const std::string& name, fs::path& output) {
  auto parts = read_package_entries(source, PackageErrorForm::edit);
  if (!parts) return std::unexpected(parts.error());
  auto sheet_path = resolve_worksheet_path(*parts, sheet_index_of(input));
  if (!sheet_path) return std::unexpected(sheet_path.error());
  // The iterator is used without an end check, which relies on resolve_worksheet_path returning
  // the name of a part in this same list.
  const auto sheet_part = std::ranges::find_if(
      *parts, [&](const PackagePart& p) { return p.first == *sheet_path; });
  if (!is_valid_utf8(sheet_part->second))
    return failure("spreadsheet_edit_sheet_invalid",
                   fmt::format("Worksheet part {} is not valid UTF-8.", *sheet_path));
  // chart_add has already been routed elsewhere by the caller, so whatever is not exactly "edit"
  // ends here. The match is case-sensitive, and problems with the package or the sheet index are
  // reported ahead of a bad operation.
  if (operation != "edit")
    return failure("spreadsheet_edit_operation_unsupported",
                   fmt::format("Unsupported spreadsheet edit operation: {}", operation));
  // This snapshot must be taken from the unpatched text. styleFrom looks up old styles in it, and
  // the read-back check later compares the new sheet with it.
  auto before = read_sheet_cells(sheet_part->second);
  if (!before) return std::unexpected(before.error());
  auto patched = apply_cell_patches(sheet_part->second, input);
  if (!patched) return std::unexpected(patched.error());
  // The sheet text is moved out of `patched`, but its cells and summary are still needed further
  // down and stay intact. The call may also replace the styles part inside `parts`, so it has to
  // run before the package is written.
  auto styled = apply_patch_styles(*parts, std::move(patched->sheet), input, *before);
  if (!styled) return std::unexpected(styled.error());
  set_package_entry(*parts, *sheet_path, std::move(*styled));

  // The removal runs for plain value edits too, not just for formulas. Losing the chain is by
  // itself a reason to ask for a full calculation when the workbook is opened.
  const bool chain_removed = remove_calc_chain(*parts);
  const bool recalculate =
      chain_removed || std::ranges::any_of(patched->cells, &PatchedCell::formula);
  if (recalculate) {
    auto workbook = chart_package_part_text(*parts, "xl/workbook.xml");
    if (!workbook) return std::unexpected(workbook.error());
    set_package_entry(*parts, "xl/workbook.xml", set_full_calc_on_load(*workbook));
  }

  // Written under a hidden name first, so a failed or killed write leaves nothing that looks
  // delivered.
  const fs::path staged = folder / fmt::format(".{}.{}.partial", name, new_uuid_v4());
  // A failed write may still have created part of the staged file, so it is removed before the
  // write error is returned.
  if (auto written = write_package_entries(*parts, staged, PackageErrorForm::edit); !written) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return std::unexpected(written.error());
  }
  auto delivered =
      link_under_free_name(staged, folder, name, "spreadsheet_edit_output_write_failed");
  if (!delivered) return std::unexpected(delivered.error());
  output = *delivered;

  bj::value validation;
  // The check reads the delivered file back from disk and not the parts in memory, so damage done
  // while writing shows up as well.
  auto reread = read_package_entries(output, PackageErrorForm::chart);
  OoxmlResult<std::string> text = reread ? chart_package_part_text(*reread, *sheet_path)
                                         : OoxmlResult<std::string>(std::unexpected(reread.error()));
  if (!text) {
    // A read-back error becomes a failed validation and not an error return. The caller removes
    // the output when validation fails, but returns at once on an error, which would leave the
    // unchecked workbook under its visible name.
    validation = validation_from_error(std::unexpected(text.error()));
  } else {
    validation = verify_edited_sheet(*before, *text, patched->cells);
  }
  // Added to passed and failed validations alike, so both branches above must produce a JSON
  // object.
  validation.as_object()["recalculateOnOpen"] = recalculate;
  return bj::object{{"edit", std::move(patched->summary)}, {"validation", std::move(validation)}};
}

// The chart is drawn on a hidden copy that takes its free name only once the chart is in it,
// so a failed chart leaves nothing that looks delivered.
OoxmlResult<bj::object> chart_workbook(const fs::path& source, const bj::object& input,
                                       const fs::path& folder, const std::string& name,
                                       fs::path& output) {
  const fs::path staged = folder / fmt::format(".{}.{}.partial", name, new_uuid_v4());
  std::error_code ec;
  fs::copy_file(source, staged, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    // A separate error code is needed here, because the removal would otherwise overwrite `ec`
    // before its message is reported.
    std::error_code ignored;
    fs::remove(staged, ignored);
    return failure("spreadsheet_edit_output_write_failed", ec.message());
  }
  auto summary = add_spreadsheet_chart(staged, input);
  if (!summary) {
    // Reusing `ec` does no harm at this point, since the error returned comes from the summary.
    fs::remove(staged, ec);
    return std::unexpected(summary.error());
  }
  auto delivered =
      link_under_free_name(staged, folder, name, "spreadsheet_edit_output_write_failed");
  if (!delivered) return std::unexpected(delivered.error());
  output = *delivered;
  // Verification compares the source with the delivered file. Its outcome travels in the result,
  // and the caller acts on the status just as it does for cell edits.
  return bj::object{{"edit", std::move(*summary)},
                    {"validation", verify_chart_edit(source, output, input)}};
}

}  // namespace

std::optional<std::string> present_text(const bj::object& input, std::string_view key) {
  const bj::value* v = input.if_contains(key);
  // A number, a null and a string of white space all count as absent, so callers need a single
  // test for a usable value.
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

std::optional<std::uint64_t> given_sheet_index(const bj::object& input) {
  const bj::value* v = input.if_contains("sheetIndex");
  if (v == nullptr) return std::nullopt;
  // The JSON library keeps whole numbers as signed or unsigned depending on how they were parsed
  // or built, and numbers with a fraction or exponent as doubles. All three kinds have to be
  // handled for 2 and 2.0 to mean the same sheet.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  if (v->is_double()) {
    const double d = v->get_double();
    // The limit lies just below 2^64, about 1.845e19, because converting a larger double to a
    // 64-bit integer is undefined. NaN fails the comparisons, and 2.5 fails the floor test.
    if (d >= 0 && d < 1.8e19 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

// Applies the patches in list order to a private copy of the sheet text, so a refusal halfway
// through discards the earlier writes. Where patches overlap, the later one wins.
OoxmlResult<CellPatchResult> apply_cell_patches(std::string_view sheet, const bj::object& input) {
  const bj::value* patches = input.if_contains("patches");
  if (patches == nullptr || !patches->is_array() || patches->get_array().empty())
    return failure("spreadsheet_edit_patches_required",
                   "Spreadsheet edit requires at least one bounded patch.");
  CellPatchResult result;
  result.sheet = std::string(sheet);
  std::vector<CellPosition> written;
  bj::array ranges;
  const bj::array& list = patches->get_array();
  // Patches beyond the limit are not read at all, and patchCount in the summary gives the number
  // used and not the number sent.
  const std::size_t count = std::min(list.size(), kMaxPatches);
  for (std::size_t p = 0; p < count; ++p) {
    const bj::object* patch = list[p].if_object();
    const auto range = patch ? present_text(*patch, "range") : std::nullopt;
    if (!range)
      return failure("spreadsheet_edit_patch_range_required",
                     "Every spreadsheet patch requires an A1 range.");
    // Only the top-left corner is taken from the range: "B2:C3" is cut to "B2", and without a
    // colon the whole text is used. How far the patch reaches depends on the shape of its rows,
    // not on the second corner.
    auto start = parse_a1_cell_address(std::string_view(*range).substr(0, range->find(':')));
    if (!start) return std::unexpected(start.error());
    bool formula = false;
    const bj::value* rows = patch_rows(*patch, formula);
    if (rows == nullptr || !rows->is_array())
      return failure("spreadsheet_edit_patch_values_required",
                     fmt::format("Spreadsheet patch {} requires values or formulas.", *range));
    const bj::array& row_list = rows->get_array();
    for (std::size_t r = 0; r < std::min(row_list.size(), kMaxPatchRows); ++r) {
      const bj::array* cells = row_list[r].if_array();
      // A row that is not an array is skipped but still takes up its place. With rows [[1], null,
      // [2]] at B2, the values land in B2 and B4.
      if (cells == nullptr) continue;
      for (std::size_t c = 0; c < std::min(cells->size(), kMaxPatchRowCells); ++c) {
        const CellPosition at{start->column + c, start->row + r};
        // Column XFD, number 16384, is the last one in the format. Eight values starting at XFA,
        // column 16381, fit for the first four, and the fifth refuses the whole edit.
        if (at.column > kMaxSheetColumn || at.row > kMaxSheetRow)
          return failure("spreadsheet_a1_address_invalid",
                         fmt::format("Patch {} runs past the sheet edge.", *range));
        auto next = write_cell(result.sheet, at.column, at.row, (*cells)[c], formula);
        if (!next) return std::unexpected(next.error());
        result.sheet = std::move(*next);
        const std::string reference = cell_reference_text(at);
        // An earlier entry for the same cell is dropped, because the read-back must expect the
        // final value. Writing 5 and then 7 to B2 leaves one entry holding 7, and cellCount counts
        // the cell once.
        std::erase_if(result.cells, [&](const PatchedCell& e) { return e.reference == reference; });
        result.cells.push_back({reference, (*cells)[c], formula});
        written.push_back(at);
      }
    }
    ranges.emplace_back(*range);
  }
  // The dimension is updated once, after the last write, from the positions collected on the way;
  // a repeated position does not widen it.
  result.sheet = update_dimension(result.sheet, written);
  result.summary = bj::object{{"cellCount", result.cells.size()},
                              {"kind", "cell.patch"},
                              {"patchCount", count},
                              {"ranges", std::move(ranges)}};
  return result;
}

// Expects a sheet that apply_cell_patches has already filled. Patches are handled in order, and
// each works on the sheet and styles left by the one before.
OoxmlResult<std::string> apply_patch_styles(PackagePartList& parts, std::string sheet,
                                            const bj::object& input, const SheetCellMap& before) {
  const bj::value* patches = input.if_contains("patches");
  if (patches == nullptr || !patches->is_array()) return sheet;
  const bj::array& list = patches->get_array();
  for (std::size_t p = 0; p < std::min(list.size(), kMaxPatches); ++p) {
    const bj::object* patch = list[p].if_object();
    if (patch == nullptr) continue;
    const auto style_from = present_text(*patch, "styleFrom");
    const auto number_format = present_text(*patch, "numberFormat");
    if (!style_from && !number_format) continue;
    const auto range = present_text(*patch, "range").value_or("");
    auto start = parse_a1_cell_address(std::string_view(range).substr(0, range.find(':')));
    if (!start) return std::unexpected(start.error());
    // Every cell the patch names, past the write bounds too: a cell that was not written
    // cannot be styled and says so.
    bool formula = false;
    const bj::value* rows = patch_rows(*patch, formula);
    std::vector<std::string> targets;
    if (rows != nullptr && rows->is_array()) {
      const bj::array& row_list = rows->get_array();
      for (std::size_t r = 0; r < row_list.size(); ++r) {
        const bj::array* cells = row_list[r].if_array();
        if (cells == nullptr) continue;
        for (std::size_t c = 0; c < cells->size(); ++c)
          targets.push_back(cell_reference_text({start->column + c, start->row + r}));
      }
    }
    if (targets.empty()) continue;
    std::optional<std::uint64_t> base;
    if (style_from) {
      // The parse only validates the address. The lookup key is built separately by dropping
      // dollar signs and raising letters, so "$b$2" becomes "B2", the form the cell map uses.
      if (auto checked = parse_a1_cell_address(*style_from); !checked)
        return std::unexpected(checked.error());
      std::string key;
      for (char c : *style_from)
        if (c != '$') key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      // The lookup goes to the snapshot from before the edit, so a patch that overwrites B2 does
      // not change what styleFrom B2 means.
      if (const auto found = before.find(key); found != before.end())
        base = cell_style_index(found->second);
    } else {
      // Without styleFrom the base is the style of the patch's first cell as it stands now,
      // including changes made by earlier patches. That one base then serves the whole patch, even
      // where its other cells had different styles.
      auto current = read_sheet_cells(sheet);
      if (!current) return std::unexpected(current.error());
      if (const auto found = current->find(targets.front()); found != current->end())
        base = cell_style_index(found->second);
    }
    // A cell that is missing or has no style gives index 0, the workbook's default cell format.
    std::uint64_t index = base.value_or(0);
    if (number_format) {
      // The styles part is fetched again for each patch that needs it, since an earlier patch may
      // have added a format and replaced the part.
      auto styles = chart_package_part_text(parts, "xl/styles.xml");
      if (!styles) return std::unexpected(styles.error());
      auto styled = ensure_number_format_style(*styles, index, *number_format);
      if (!styled) return std::unexpected(styled.error());
      set_package_entry(parts, "xl/styles.xml", std::move(styled->styles));
      index = styled->style_index;
    }
    for (const std::string& reference : targets) {
      auto next = set_cell_style_index(sheet, reference, index);
      if (!next) return std::unexpected(next.error());
      sheet = std::move(*next);
    }
  }
  return sheet;
}

std::string edit_output_file_name(const bj::object& input, const fs::path& source,
                                  std::string_view operation) {
  std::string name;
  if (auto given = present_text(input, "outputFileName")) {
    name = *given;
  } else {
    std::string stem = source.stem().string();
    // The stem ends up in a JSON report, which needs valid UTF-8, so a name in another encoding is
    // replaced by a neutral one.
    if (stem.empty() || !is_valid_utf8(stem)) stem = "workbook";
    name = fmt::format("{}-{}.xlsx", stem, operation == "chart_add" ? "chart" : "edited");
  }
  // Path separators are among the replaced characters, which keeps the result a single name inside
  // the output folder: "a/b:c" becomes "a-b-c".
  for (char& c : name)
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '-';
  // The given name was trimmed already, but a source stem may begin with a space, so the finished
  // name is trimmed again.
  name = std::string(trim(name));
  if (name.empty()) name = "edited-workbook.xlsx";
  // The extension is added, not swapped: "Report.XLSX" stays as it is, while "report.xls" becomes
  // "report.xls.xlsx".
  if (!ascii_lowercase(name).ends_with(".xlsx")) name = fmt::format("{}.xlsx", name);
  return name;
}

OoxmlResult<bj::object> run_spreadsheet_edit(std::string_view operation, const bj::value& input,
                                             const fs::path& folder) {
  // Input that is not an object is treated as an empty one and so ends in the sourcePath refusal.
  // The object is static because `in` refers to it for the rest of the call.
  static const bj::object kEmpty;
  const bj::object& in = input.is_object() ? input.get_object() : kEmpty;
  const auto source_text = present_text(in, "sourcePath");
  if (!source_text)
    return failure("spreadsheet_edit_source_required", "Spreadsheet edit requires sourcePath.");
  const fs::path source(*source_text);
  std::error_code ec;
  // The overload with an error code reports a missing or unreachable path as false instead of
  // throwing. A directory named x.xlsx is refused here too.
  if (!fs::is_regular_file(source, ec) || !has_xlsx_extension(source))
    return failure("spreadsheet_edit_source_unreadable",
                   "Spreadsheet edit requires a readable XLSX source.");
  const std::string name = edit_output_file_name(in, source, operation);
  fs::path output;
  auto edited = operation == "chart_add" ? chart_workbook(source, in, folder, name, output)
                                         : edit_workbook(source, in, operation, folder, name, output);
  if (!edited) return std::unexpected(edited.error());
  const bj::value& validation = edited->at("validation");
  if (validation.at("status") != "passed") {
    // The workbook already has its visible name by now, so rejecting it means deleting it. This
    // happens before a report exists, and the folder keeps no trace of either.
    fs::remove(output, ec);
    const bj::value* issues = validation.as_object().if_contains("issues");
    return failure("spreadsheet_edit_verification_failed",
                   fmt::format("The edited workbook did not pass its read-back check, so it was "
                               "not delivered: {}",
                               issues ? nuvra::json::write(*issues) : std::string("null")));
  }
  fs::path report_path = output;
  // The name comes from the delivered path and not from the requested one, so a workbook that
  // became Q1-edited-2.xlsx gets Q1-edited-2.summary.json.
  report_path.replace_extension("summary.json");
  bj::object report{
      {"edit", edited->at("edit")},
      {"outputPath", output.string()},
      {"previewPath", nullptr},
      {"redaction", bj::object{{"rawAdapterPayloadIncluded", false},
                               {"rawWorkbookBytesIncluded", false},
                               {"secretsIncluded", false}}},
      {"reportPath", report_path.string()},
      {"runner", "nuvra.spreadsheet.ooxml.runner.v2"},
      {"schemaVersion", 1},
      {"status", "completed"},
      {"validation", validation},
  };
  const std::string text = nuvra::json::write(report, nuvra::json::Style::kPretty);
  if (Status written = storage::write_file_atomic(report_path, text); !written)
    return failure("spreadsheet_edit_report_write_failed", written.error().text());
  return report;
}

bj::value validation_from_error(const OoxmlResult<bj::value>& result) {
  // A success passes through unchanged. An error is turned into the failed form of a validation,
  // with its code and message as the single issue.
  if (result) return *result;
  return bj::object{
      {"issues", bj::array{bj::object{{"code", result.error().code},
                                      {"message", result.error().message}}}},
      {"status", "failed"}};
}

}  // namespace nuvra::domain::spreadsheet_ooxml
