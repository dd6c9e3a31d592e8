/*
 * Turns one export request into one output file and a JSON account of it, or into an error code
 * with a message. A saved source file is first read into the same workbook shape that an inline
 * request has, while an inline workbook has to pass validation instead. From there an xlsx request
 * goes to the workbook writer, csv and tsv flatten one sheet into rows of text, and json writes
 * the workbook value itself. The text formats are staged in the chat's work folder and then linked
 * under a free name. For csv and tsv the sheet choice and row limit are settled before that
 * staging, so a refused table leaves no export file.
 */
#include "commands/workflow/spreadsheet_export.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/workflow/spreadsheet_workbooks.h"
#include "domain/chat_office/export_readback.h"
#include "domain/chat_office/office_runners.h"
#include "domain/chat_office/saved_workbook.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/package_parts.h"
#include "domain/domain_pack_executors/spreadsheet_recalc/workbook_recalc.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Failed = std::unexpected<SpreadsheetExportError>;

// Returns the unexpected wrapper rather than the bare error, so the same return statement fits
// functions with different success types.
Failed failure(std::string code, std::string message) {
  return Failed(SpreadsheetExportError{std::move(code), std::move(message)});
}

// A null object, a missing key, a non-string and a blank string all give nullopt, so callers treat
// them alike: a format of "  " falls back to xlsx as if it were absent. Text that is present comes
// back trimmed.
std::optional<std::string> present_text(const bj::object* input, std::string_view key) {
  const bj::value* v = input ? input->if_contains(key) : nullptr;
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

// Makes a sheet name usable inside a file name, so "Q1/Q2" becomes "Q1-Q2". The result must not be
// used to look up the sheet, which is matched by its unchanged name.
std::string slug(std::string_view name) {
  std::string out(trim(name));
  for (char& c : out)
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '-';
  return std::string(trim(out));
}

// The rows include the header row when there is one, and the evidence describes those same rows
// before any delimiter or quoting is applied.
struct Table {
  std::vector<std::vector<std::string>> rows;
  bj::object evidence;
};

// Flattens one sheet to cell texts. With saved_cells the first entry of rows is already the
// header, because saved sources are loaded without a columns array; otherwise the header comes
// from columns.
std::expected<Table, SpreadsheetExportError> delimited_table(const bj::value& workbook,
                                                             const std::optional<std::string>& sheet_name,
                                                             bool saved_cells) {
  const bj::object* book = workbook.if_object();
  const bj::value* sheets_value = book ? book->if_contains("sheets") : nullptr;
  if (sheets_value == nullptr || !sheets_value->is_array())
    return failure("spreadsheet_export_sheets_required", "Spreadsheet export requires workbook.sheets.");
  const bj::array& sheets = sheets_value->get_array();
  const bj::value* sheet = nullptr;
  // A given name must match exactly, including case, and the first match wins. A name that matches
  // nothing fails below even when there is a single sheet, and so does an empty sheet list without
  // a name.
  if (sheet_name) {
    for (const bj::value& s : sheets) {
      const bj::object* o = s.if_object();
      const bj::value* n = o ? o->if_contains("name") : nullptr;
      if (n && n->is_string() && n->get_string() == *sheet_name) {
        sheet = &s;
        break;
      }
    }
  } else if (sheets.size() > 1) {
    return failure("spreadsheet_export_sheet_required",
                   "CSV and TSV export require sheetName when the workbook has multiple sheets.");
  } else if (sheets.size() == 1) {
    sheet = &sheets.front();
  }
  if (sheet == nullptr)
    return failure("spreadsheet_export_sheet_missing", "Spreadsheet export could not select a sheet.");
  Table table;
  const bj::object* s = sheet->if_object();
  bool header = false;
  // Any columns array adds a header row. An entry without a string label still adds an empty cell,
  // which keeps later labels above their own columns: labels "One", none and "Three" give three
  // cells, not two.
  if (const bj::value* columns = s ? s->if_contains("columns") : nullptr; columns && columns->is_array()) {
    std::vector<std::string> labels;
    for (const bj::value& c : columns->get_array()) {
      const bj::object* co = c.if_object();
      const bj::value* label = co ? co->if_contains("label") : nullptr;
      labels.push_back(label && label->is_string() ? std::string(label->get_string()) : "");
    }
    table.rows.push_back(std::move(labels));
    header = true;
  }
  const bj::value* rows = s ? s->if_contains("rows") : nullptr;
  if (rows == nullptr || !rows->is_array())
    return failure("spreadsheet_export_rows_required", "Spreadsheet export requires rows.");
  const bj::array& row_list = rows->get_array();
  // The size is tested first, so an overlong list is refused without a scan of its rows. The
  // header row is not counted: 100000 rows plus labels still pass. One row that is not an array
  // refuses the whole export, so no row is dropped unnoticed.
  const bool rows_ok = row_list.size() <= kMaxExportRows &&
                       std::ranges::all_of(row_list, [](const bj::value& r) { return r.is_array(); });
  if (!rows_ok)
    return failure("spreadsheet_export_rows_invalid",
                   "Spreadsheet export requires at most 100000 array rows; no rows were silently "
                   "omitted.");
  for (const bj::value& r : row_list) {
    std::vector<std::string> cells;
    for (const bj::value& c : r.get_array()) cells.push_back(cell_display_text(c));
    table.rows.push_back(std::move(cells));
  }
  // The digest covers the rows as JSON arrays of cell texts, so cell boundaries count: one cell
  // "a,b" and two cells "a" and "b" differ. As the delimiter plays no part, csv and tsv exports of
  // the same table share a digest.
  bj::array digest_rows;
  std::size_t columns = 0;
  bool any_text = false;
  for (const auto& row : table.rows) {
    bj::array cells;
    for (const auto& c : row) {
      cells.emplace_back(c);
      any_text = any_text || !is_blank(c);
    }
    columns = std::max(columns, row.size());
    digest_rows.emplace_back(std::move(cells));
  }
  const bj::value* name = s ? s->if_contains("name") : nullptr;
  // A saved source with 3 rows has 2 data rows, since its first is the header. The empty case is
  // split off because the unsigned size would wrap around at 0 - 1.
  const std::size_t data_rows =
      saved_cells ? (row_list.empty() ? 0 : row_list.size() - 1) : row_list.size();
  table.evidence = bj::object{
      {"sheetName", name && name->is_string() ? *name : bj::value(nullptr)},
      {"dataRowCount", data_rows},
      {"headerWritten", header || saved_cells},
      {"exportedRowCount", table.rows.size()},
      {"columnCount", columns},
      {"contentDigest", sha256_hex_of_bytes(nuvra::json::write(digest_rows))}};
  // Header labels count as text too, so a sheet with labels and no rows is still exported, while
  // one holding only blanks and nulls is refused.
  if (!any_text)
    return failure("spreadsheet_export_empty", "Spreadsheet export has no serializable cells.");
  return table;
}

// This is 32 * 1024 * 1024 bytes, and a file of exactly this size is still accepted.
constexpr std::uintmax_t kMaxSavedSourceBytes = 33554432;
// Applies to delimited sources only; the xlsx branch does not use it.
constexpr std::size_t kMaxSavedFields = 128;

// A saved xlsx, csv or tsv file as an inline workbook of one sheet of its cell texts.
std::expected<bj::value, SpreadsheetExportError> load_saved_export_source(
    const bj::object& input, const std::string& format, const std::optional<std::string>& sheet_name) {
  // Only the presence of the key is tested, so even a null workbook beside sourcePath is a
  // conflict.
  if (input.contains("workbook") || format == "xlsx")
    return failure("spreadsheet_export_source_conflict",
                   "Saved export supports csv/tsv/json and cannot combine sourcePath with workbook.");
  // The dereference relies on the caller having found a non-blank sourcePath already.
  const fs::path source(*present_text(&input, "sourcePath"));
  std::error_code ec;
  // The size is checked before the read, so an oversized file is never loaded into memory. The
  // error_code overload turns a missing file into an export error instead of an exception.
  const auto size = fs::file_size(source, ec);
  if (ec) return failure("spreadsheet_export_source_unreadable", ec.message());
  if (size > kMaxSavedSourceBytes)
    return failure("spreadsheet_export_source_limit", "Saved workbook exceeds 32 MB export limit.");
  const std::string extension = source.extension().string();
  if (extension != ".xlsx" && extension != ".csv" && extension != ".tsv")
    return failure("spreadsheet_export_source_format", "Saved export requires xlsx/csv/tsv.");
  // The name must equal the one given to the delimited sheet below, or delimited_table could not
  // find it later.
  if (extension != ".xlsx" && sheet_name && *sheet_name != "Sheet1")
    return failure("spreadsheet_export_sheet_missing", "Delimited sources have one sheet: Sheet1.");
  std::ifstream file(source, std::ios::binary);
  std::optional<std::string> bytes;
  if (file) bytes.emplace(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // A failed open sets failbit without eofbit, so this returns before the branches below
  // dereference an empty bytes.
  if (!file && !file.eof())
    return failure("spreadsheet_export_source_unreadable",
                   fmt::format("Cannot read {}.", source.string()));
  bj::object sheet;
  if (extension == ".xlsx") {
    auto read = domain::chat_office::read_saved_workbook_sheet(*bytes, sheet_name);
    // Only a missing stored result leads to a recalculation; other read errors go straight to the
    // failure below. The second read replaces the first, so its own error ends up in that same
    // check.
    if (!read && domain::spreadsheet_recalc::is_missing_cached_result_error(read.error().text())) {
      // Formulas without stored results: LibreOffice computes them on a copy, held in memory
      // only, so the source stays as it was.
      auto recalculated = domain::spreadsheet_recalc::recalculate_workbook_with_libreoffice(source);
      if (!recalculated)
        return failure("spreadsheet_export_recalculation_unavailable", recalculated.error());
      read = domain::chat_office::read_saved_workbook_sheet(*recalculated, sheet_name);
    }
    if (!read) return failure("spreadsheet_export_saved_sheet_invalid", read.error().text());
    sheet = bj::object{{"name", read->name}, {"rows", bj::value_from(read->rows)}};
  } else {
    // The result has two layers: an error means malformed text, such as a quote that is never
    // closed, while a success holding no value means the row or field limit was exceeded.
    auto records = domain::chat_office::split_delimited_rows(
        *bytes, extension == ".tsv" ? '\t' : ',', kMaxExportRows, kMaxSavedFields);
    if (!records) return failure("spreadsheet_export_source_invalid", records.error().text());
    if (!*records)
      return failure("spreadsheet_export_source_limit",
                     "Saved export exceeds 100000 rows or 128 columns; no partial file written.");
    // Short rows are padded with empty cells to the widest one, so rows of 2, 5 and 3 fields all
    // leave with 5.
    std::size_t width = 0;
    for (const auto& r : **records) width = std::max(width, r.size());
    bj::array rows;
    for (auto& r : **records) {
      r.resize(width);
      rows.emplace_back(bj::value_from(r));
    }
    sheet = bj::object{{"name", "Sheet1"}, {"rows", std::move(rows)}};
  }
  // The caller has already read sheetName and format from the request, and takes only workbook and
  // savedCells from this object.
  const bj::value* given = input.if_contains("sheetName");
  return bj::object{{"workbook", bj::object{{"sheets", bj::array{std::move(sheet)}}}},
                    {"sheetName", given ? *given : bj::value(nullptr)},
                    {"format", format},
                    {"savedCells", true}};
}

}  // namespace

// An object counts as a formula cell only if its formula is a string. It then shows its result,
// found by recursion, or the formula text if there is no result key; a null result therefore gives
// empty text, not the formula. Other objects and arrays appear as JSON.
std::string cell_display_text(const bj::value& value) {
  if (value.is_null()) return "";
  if (value.is_bool()) return value.get_bool() ? "true" : "false";
  if (value.is_number()) return nuvra::json::write(value);
  if (value.is_string()) return std::string(value.get_string());
  if (const bj::object* o = value.if_object()) {
    if (const bj::value* f = o->if_contains("formula"); f && f->is_string()) {
      if (const bj::value* result = o->if_contains("result")) return cell_display_text(*result);
      return std::string(f->get_string());
    }
  }
  return nuvra::json::write(value);
}

// Quotes a cell only when it holds the delimiter in use, a quote or a line break, and doubles
// inner quotes: say "hi" becomes "say ""hi""". A comma therefore stays bare in tsv.
std::string escape_delimited_cell(std::string_view text, char delimiter) {
  if (text.find_first_of(std::string{delimiter, '"', '\n', '\r'}) == std::string_view::npos)
    return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The first failing step decides the error code: format, then source loading or validation, then
// the export itself. The run id goes into the artifact id only, not into the file name.
std::expected<SpreadsheetExport, SpreadsheetExportError> export_spreadsheet(
    const std::optional<std::string>& session_key, std::string_view run_id,
    const bj::value& request) {
  const bj::object* in = request.if_object();
  const std::string format = ascii_lowercase(present_text(in, "format").value_or("xlsx"));
  if (format != "xlsx" && format != "csv" && format != "tsv" && format != "json")
    return failure("spreadsheet_export_format_unsupported",
                   "Spreadsheet export supports xlsx, csv, tsv, or json.");
  const auto sheet_name = present_text(in, "sheetName");
  const auto source_path = present_text(in, "sourcePath");
  // The source "ragged.csv" with sheet "Sheet1" and format tsv leads to
  // "ragged-Sheet1-export.tsv"; an inline workbook without a sheet name leads to
  // "workbook-export.tsv". A stem that is not valid UTF-8 is passed over, as the name also goes
  // into the JSON output.
  std::string stem = "workbook";
  if (source_path) {
    const std::string source_stem = fs::path(*source_path).stem().string();
    if (!source_stem.empty() && is_valid_utf8(source_stem)) stem = source_stem;
  }
  if (sheet_name) stem += "-" + slug(*sheet_name);

  bj::value input = request;
  // This value stands for saved sources, which skip the validator; an inline workbook replaces it
  // with the validator's own answer.
  Result<bj::value> validation = bj::value(bj::object{{"valid", true}, {"scope", "saved_cached_cells"}});
  if (source_path) {
    auto loaded = load_saved_export_source(*in, format, sheet_name);
    if (!loaded) return Failed(loaded.error());
    // Until here `in` points into the request, so it has to be moved to the loaded object, where
    // the workbook and savedCells are read from later.
    input = std::move(*loaded);
    in = input.if_object();
  } else {
    validation = validate_spreadsheet_workbook(input);
  }
  // The validator can fail to run, which passes on its message, or can run and find the workbook
  // invalid. A missing or non-boolean valid counts as invalid.
  if (!validation) return failure("spreadsheet_export_validation_failed", validation.error().text());
  const bj::object* v = validation->if_object();
  const bj::value* valid = v ? v->if_contains("valid") : nullptr;
  if (valid == nullptr || !valid->is_bool() || !valid->get_bool())
    return failure("spreadsheet_export_validation_failed", "Spreadsheet workbook failed validation.");

  const std::string artifact_id = "spreadsheet-" + std::string(run_id);
  std::string path, file_name, media_type, runner, preview;
  bj::value evidence = nullptr;
  if (format == "xlsx") {
    auto created = create_spreadsheet_workbook(session_key, input);
    if (!created) return failure("spreadsheet_export_xlsx_failed", created.error().text());
    const bj::object& o = created->as_object();
    // A missing artifactPath becomes an empty path here, which the output check near the end turns
    // into an error; the other fields have usable defaults.
    const auto text = [&](std::string_view key, std::string fallback) {
      const bj::value* x = o.if_contains(key);
      return x && x->is_string() ? std::string(x->get_string()) : fallback;
    };
    path = text("artifactPath", "");
    file_name = text("fileName", "workbook.xlsx");
    media_type = text("mediaType", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    runner = text("sourceRunner", "workbook-source-runner");
    preview = "office_workbook_v1";
  } else {
    auto folder = domain::chat_office::chat_office_work_folder(session_key);
    if (!folder) return failure("spreadsheet_export_directory_failed", folder.error().text());
    const std::string name = stem + "-export." + format;
    const bj::value* workbook = in ? in->if_contains("workbook") : nullptr;
    if (workbook == nullptr)
      return failure("spreadsheet_export_workbook_required", "Spreadsheet export requires workbook.");
    std::string text;
    if (format == "json") {
      const bj::object* book = workbook->if_object();
      const bj::value* sheets = book ? book->if_contains("sheets") : nullptr;
      // Rows are summed over the sheets while columns keep the widest columns array, so sheets of
      // 3 and 1 rows report 4. Header labels are not counted as rows, unlike in the csv and tsv
      // evidence.
      std::size_t rows = 0, columns = 0, count = 0;
      if (sheets && sheets->is_array()) {
        count = sheets->get_array().size();
        for (const bj::value& s : sheets->get_array()) {
          const bj::object* so = s.if_object();
          if (const bj::value* r = so ? so->if_contains("rows") : nullptr; r && r->is_array())
            rows += r->get_array().size();
          if (const bj::value* c = so ? so->if_contains("columns") : nullptr; c && c->is_array())
            columns = std::max(columns, c->get_array().size());
        }
      }
      evidence = bj::object{{"exportedRowCount", rows}, {"columnCount", columns}, {"sheetCount", count}};
      text = nuvra::json::write(*workbook, nuvra::json::Style::kPretty);
      media_type = "application/json";
      preview = "json";
    } else {
      const bj::value* saved = in->if_contains("savedCells");
      auto table = delimited_table(*workbook, sheet_name, saved && saved->is_bool() && saved->get_bool());
      if (!table) return Failed(table.error());
      const char delimiter = format == "csv" ? ',' : '\t';
      // Separators go between cells and rows only, so the file ends without a line break.
      for (std::size_t r = 0; r < table->rows.size(); ++r) {
        if (r > 0) text += '\n';
        for (std::size_t c = 0; c < table->rows[r].size(); ++c) {
          if (c > 0) text += delimiter;
          text += escape_delimited_cell(table->rows[r][c], delimiter);
        }
      }
      evidence = std::move(table->evidence);
      media_type = format == "csv" ? "text/csv" : "text/tab-separated-values";
      preview = format == "csv" ? "csv_table_v1" : "tsv_table_v1";
    }
    // Written whole under a hidden name, then linked to the first free name.
    const fs::path staged = *folder / fmt::format(".{}.{}.partial", name, new_uuid_v4());
    if (Status written = storage::write_file_atomic(staged, text); !written)
      return failure("spreadsheet_export_write_failed", written.error().text());
    auto delivered = domain::spreadsheet_ooxml::link_under_free_name(
        staged, *folder, name, "spreadsheet_export_write_failed");
    if (!delivered) return failure(delivered.error().code, delivered.error().message);
    // The name is taken from the delivered path because it can differ from the requested one, as
    // in "workbook-export-2.csv".
    path = delivered->string();
    file_name = delivered->filename().string();
    runner = "nuvra.workflow.spreadsheet.export";
  }
  std::error_code ec;
  // Both routes meet here, so neither reports success without a regular file on disk. With ec, a
  // failed status lookup counts as a missing file rather than throwing.
  if (path.empty() || !fs::is_regular_file(path, ec))
    return failure("spreadsheet_export_output_missing",
                   "Spreadsheet exporter completed without an output file.");
  SpreadsheetExport out;
  out.output = bj::object{{"operation", "export"},
                          {"status", "succeeded"},
                          {"artifactId", artifact_id},
                          {"artifactPath", path},
                          {"fileName", file_name},
                          {"mediaType", media_type},
                          {"sourceRunner", runner},
                          {"primaryPreview", preview},
                          {"exportDerivatives", bj::array{format}},
                          {"validation", *validation},
                          {"exportEvidence", evidence}};
  out.artifact = bj::object{{"id", artifact_id},        {"name", file_name},
                            {"kind", preview},          {"path", path},
                            {"primaryPreview", preview}, {"exportDerivatives", bj::array{format}}};
  return out;
}

}  // namespace nuvra::commands::workflow
