#include "commands/workflow/spreadsheet_inspection.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/chat_office/export_readback.h"
#include "domain/chat_office/office_inspection.h"
#include "domain/chat_office/saved_workbook.h"
#include "domain/workflow_capabilities/node_inputs.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace office = domain::chat_office;

// "xl/charts/chart" + digits + ".xml".
bool is_chart_part(std::string_view name) {
  constexpr std::string_view kPrefix = "xl/charts/chart";
  if (!name.starts_with(kPrefix) || !name.ends_with(".xml")) return false;
  const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 4);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::size_t> count_chart_parts(const std::string& bytes) {
  NUVRA_TRY_LET(std::unique_ptr<office::OfficePackage> package, office::open_zip_package(bytes));
  zip_t* archive = package->archive();
  std::size_t count = 0;
  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!file) continue;
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (name && is_chart_part(name)) ++count;
    zip_fclose(file);
  }
  return count;
}

bj::object redaction() {
  return bj::object{{"rawWorkbookBytesIncluded", false}, {"sourcePathIncluded", false}};
}

Result<bj::value> inspect_delimited(const std::string& bytes, const std::string& extension,
                                    const std::string& source_name) {
  auto records = office::split_delimited_rows(bytes, extension == "tsv" ? '\t' : ',');
  if (!records) return fail("failed to parse {}: {}", extension, records.error().text());
  bool truncated = false;
  if (records->size() > kSpreadsheetMaxRows) {
    records->resize(kSpreadsheetMaxRows);
    truncated = true;
  }
  bj::array rows;
  std::string preview;
  for (std::size_t r = 0; r < records->size(); ++r) {
    auto& record = (*records)[r];
    if (record.size() > kSpreadsheetMaxFields) {
      record.resize(kSpreadsheetMaxFields);
      truncated = true;
    }
    bj::array row;
    for (const auto& field : record) row.emplace_back(field);
    rows.emplace_back(std::move(row));
    if (r < kSpreadsheetPreviewRows) {
      if (r) preview += '\n';
      for (std::size_t f = 0; f < record.size(); ++f) {
        if (f) preview += '\t';
        preview += record[f];
      }
    }
  }
  const std::size_t row_count = rows.size();
  return bj::object{
      {"format", extension},
      {"kind", "sheet"},
      {"preview", preview},
      {"primaryPreview", "office_workbook_v1"},
      {"redaction", redaction()},
      {"rowCount", row_count},
      {"sheetCount", 1},
      {"sourceName", source_name},
      {"status", "succeeded"},
      {"textContent", preview},
      {"truncated", truncated},
      {"workbook", bj::object{{"sheets", bj::array{bj::object{{"name", "Sheet1"},
                                                              {"rows", std::move(rows)}}}}}},
  };
}

Result<bj::value> inspect_package(const std::string& bytes, const std::string& source_name) {
  NUVRA_TRY_LET(std::size_t charts, count_chart_parts(bytes));
  NUVRA_TRY_LET(office::OfficeInspection inspection,
                office::inspect_office_package(source_name, std::nullopt, bytes));
  const std::size_t sheets = inspection.workbook ? inspection.workbook->sheets.size() : 0;
  return bj::object{
      {"format", "xlsx"},
      {"kind", inspection.kind},
      {"packageChartCount", charts},
      {"preview", inspection.excerpt},
      {"primaryPreview", "office_workbook_v1"},
      {"redaction", redaction()},
      {"sheetCount", sheets},
      {"sourceName", source_name},
      {"status", "succeeded"},
      {"textContent", inspection.text},
      // Every cut the inspection made (blocks, sheets, rows, columns, slides, text) counts: a
      // profile that lost anything says so.
      {"truncated", inspection.truncated},
      {"workbook", inspection.workbook ? office::workbook_preview_to_json(*inspection.workbook)
                                       : bj::value(nullptr)},
  };
}

}  // namespace

Result<bj::value> inspect_spreadsheet_source(const bj::value& request) {
  const auto source =
      domain::workflow_capabilities::first_string_field(request, {"sourcePath", "artifactPath"});
  if (!source) return fail("spreadsheet.inspect requires sourcePath");
  const fs::path path(*source);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) return fail("spreadsheet source is unavailable: {}", ec.message());
  const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(path, ec) : 0;
  if (ec) return fail("spreadsheet source is unavailable: {}", ec.message());
  if (size > kSpreadsheetInspectionMaxBytes)
    return fail("spreadsheet source exceeds the 32 MB Workflow inspection limit");
  std::string source_name = path.filename().string();
  if (source_name.empty() || !is_valid_utf8(source_name)) source_name = "workbook.xlsx";

  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("failed to read spreadsheet: {}", std::strerror(errno));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("failed to read spreadsheet: {}", std::strerror(errno));
  }
  std::string extension = ascii_lowercase(path.extension().string());
  if (!extension.empty()) extension.erase(0, 1);
  if (extension == "csv" || extension == "tsv")
    return inspect_delimited(bytes, extension, source_name);
  return inspect_package(bytes, source_name);
}

}  // namespace nuvra::commands::workflow
