#include "commands/workflow/spreadsheet_workbooks.h"

#include <set>

#include <boost/json.hpp>

#include "domain/chat_office/office_artifacts.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {

namespace {

namespace bj = boost::json;

bj::object issue(std::string_view code, std::string path) {
  return bj::object{{"code", code}, {"path", std::move(path)}};
}

std::optional<std::string> non_blank(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

}  // namespace

Result<bj::value> validate_spreadsheet_workbook(const bj::value& request) {
  const bj::object* o = request.if_object();
  const bj::value* workbook = o ? o->if_contains("workbook") : nullptr;
  if (workbook == nullptr || !workbook->is_object())
    return fail("spreadsheet.validate requires a workbook object");
  const bj::value* sheets_value = workbook->get_object().if_contains("sheets");
  if (sheets_value == nullptr || !sheets_value->is_array())
    return fail("spreadsheet.validate requires workbook.sheets");
  const bj::array& sheets = sheets_value->get_array();
  bj::array issues;
  if (sheets.empty()) issues.emplace_back(issue("spreadsheet_sheet_required", "workbook.sheets"));
  if (sheets.size() > kMaxWorkbookSheets)
    issues.emplace_back(issue("spreadsheet_sheet_limit_exceeded", "workbook.sheets"));
  std::set<std::string> seen;
  std::size_t rows = 0, max_columns = 0;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string base = "workbook.sheets[" + std::to_string(i) + "]";
    const bj::object* sheet = sheets[i].if_object();
    const std::optional<std::string> name = sheet ? non_blank(*sheet, "name") : std::nullopt;
    if (!name) {
      issues.emplace_back(issue("spreadsheet_sheet_name_required", base + ".name"));
    } else if (!seen.insert(*name).second) {
      issues.emplace_back(issue("spreadsheet_sheet_name_duplicate", base + ".name"));
    }
    const bj::value* r = sheet ? sheet->if_contains("rows") : nullptr;
    if (r == nullptr || !r->is_array()) {
      issues.emplace_back(issue("spreadsheet_rows_required", base + ".rows"));
      continue;
    }
    rows += r->get_array().size();
    for (const bj::value& row : r->get_array())
      if (row.is_array()) max_columns = std::max(max_columns, row.get_array().size());
  }
  const bool valid = issues.empty();
  return bj::object{
      {"issues", std::move(issues)},
      {"maxColumnCount", max_columns},
      {"redaction", bj::object{{"cellValuesIncluded", false}, {"rawWorkbookIncluded", false}}},
      {"rowCount", rows},
      {"sheetCount", sheets.size()},
      {"status", valid ? "passed" : "failed"},
      {"valid", valid}};
}

Result<bj::value> create_spreadsheet_workbook(const std::optional<std::string>& output_key,
                                              const bj::value& request) {
  NUVRA_TRY_LET(bj::value validation, validate_spreadsheet_workbook(request));
  if (!validation.at("valid").as_bool())
    return fail("spreadsheet workbook validation failed: {}",
                nuvra::json::write(validation.at("issues")));
  const bj::object& o = request.get_object();
  const bj::value* workbook = o.if_contains("workbook");
  if (workbook == nullptr) return fail("spreadsheet.create requires workbook");
  std::string title =
      non_blank(o, "title")
          .value_or(non_blank(workbook->get_object(), "title").value_or("Nuvra workbook"));
  domain::chat_office::CreateChatOfficeArtifactInput input;
  input.session_key = output_key;
  input.title = std::move(title);
  input.format = "xlsx";
  input.workbook = *workbook;
  if (const bj::value* craft = o.if_contains("craft")) input.craft = *craft;
  NUVRA_TRY_LET(domain::chat_office::ChatOfficeArtifact artifact,
                domain::chat_office::write_chat_office_artifact(input));
  return bj::object{{"artifactPath", artifact.absolute_path},
                    {"artifactUri", artifact.uri},
                    {"bytes", artifact.bytes},
                    {"fileName", artifact.file_name},
                    {"mediaType", artifact.media_type},
                    {"primaryPreview", "office_workbook_v1"},
                    {"sourceRunner", artifact.source_runner},
                    {"status", "succeeded"},
                    {"validation", std::move(validation)}};
}

}  // namespace nuvra::commands::workflow
