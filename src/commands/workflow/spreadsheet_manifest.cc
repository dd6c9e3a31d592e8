#include "commands/workflow/spreadsheet_manifest.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include <boost/json.hpp>

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;

using Property = std::pair<std::string_view, std::string_view>;  // name, JSON type

bj::object schema(std::initializer_list<Property> properties,
                  std::initializer_list<std::string_view> required) {
  bj::object props;
  for (const auto& [name, type] : properties) props[name] = bj::object{{"type", type}};
  bj::object out{{"type", "object"}, {"properties", std::move(props)}};
  if (required.size() > 0) {
    bj::array list;
    for (std::string_view r : required) list.emplace_back(r);
    out["required"] = std::move(list);
  }
  return out;
}

bj::object operation(std::string_view id, std::string_view title, bj::object input,
                     bj::object output, bool read_only) {
  return bj::object{{"id", id},
                    {"title", title},
                    {"presetInput", bj::object()},
                    {"inputSchema", std::move(input)},
                    {"outputSchema", std::move(output)},
                    {"readOnly", read_only}};
}

}  // namespace

bj::object spreadsheet_output_schema() {
  return schema({{"artifactId", "string"},
                 {"artifactPath", "string"},
                 {"previewPath", "string"},
                 {"primaryPreview", "string"},
                 {"exportDerivatives", "array"},
                 {"validation", "object"}},
                {"artifactId", "artifactPath"});
}

bj::object spreadsheet_domain_pack_manifest() {
  bj::array operations{
      operation("create", "Create workbook", schema({{"workbook", "object"}}, {"workbook"}),
                schema({{"artifactId", "string"},
                        {"artifactPath", "string"},
                        {"fileName", "string"},
                        {"primaryPreview", "string"},
                        {"validation", "object"}},
                       {"artifactId"}),
                false),
      operation("inspect", "Inspect workbook", schema({{"sourcePath", "string"}}, {"sourcePath"}),
                schema({{"status", "string"},
                        {"format", "string"},
                        {"sourceName", "string"},
                        {"sheetCount", "integer"},
                        {"workbook", "object"},
                        {"preview", "string"},
                        {"textContent", "string"},
                        {"truncated", "boolean"}},
                       {}),
                true),
      operation("validate", "Validate workbook", schema({{"workbook", "object"}}, {"workbook"}),
                schema({{"valid", "boolean"},
                        {"status", "string"},
                        {"sheetCount", "integer"},
                        {"rowCount", "integer"},
                        {"maxColumnCount", "integer"},
                        {"issues", "array"}},
                       {}),
                true),
      operation("edit", "Edit workbook revision",
                schema({{"sourcePath", "string"},
                        {"sheetName", "string"},
                        {"sheetIndex", "integer"},
                        {"patches", "array"},
                        {"outputFileName", "string"}},
                       {"sourcePath", "patches"}),
                spreadsheet_output_schema(), false),
      operation("chart_add", "Add workbook chart",
                schema({{"sourcePath", "string"},
                        {"sheetName", "string"},
                        {"sheetIndex", "integer"},
                        {"chartType", "string"},
                        {"chartRange", "string"},
                        {"outputFileName", "string"}},
                       {"sourcePath", "chartType"}),
                spreadsheet_output_schema(), false),
      operation("export", "Export workbook",
                schema({{"workbook", "object"},
                        {"sourcePath", "string"},
                        {"format", "string"},
                        {"sheetName", "string"}},
                       {"format"}),
                spreadsheet_output_schema(), false),
  };
  return bj::object{
      {"id", "spreadsheet"},
      {"domainCapabilityId", "spreadsheet.workflow.run"},
      {"runtimeCapabilityId", "nuvra.runtime.spreadsheet.workflow.run"},
      {"workflowCapabilityId", "nuvra.workflow.spreadsheet.run"},
      {"displayName", "Spreadsheet"},
      {"provider", "nuvra_builtin"},
      {"ownership", "nuvra_owned"},
      {"inputKeys", bj::array{"operation", "workbook", "sourcePath", "artifactPath", "patches",
                              "format", "chartType", "chartRange"}},
      {"operations", std::move(operations)},
      {"inputSchema", bj::object{{"type", "object"}, {"additionalProperties", true}}},
      {"outputSchema", bj::object{{"type", "object"}}},
      {"timeoutMs", 600000},
      {"enabled", true},
  };
}

}  // namespace nuvra::commands::workflow
