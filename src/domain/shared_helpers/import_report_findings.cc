// Appenders of an import report's findings and entry notes.
#include "domain/shared_helpers/import_report_findings.h"

namespace nuvra::domain::shared_helpers {

// Appends to the two lists of an import report at their ends, without looking for repeats. The
// views are copied into strings, so the report does not depend on the caller's buffers.
void add_import_finding(ImportReportLists& report, std::string_view kind, std::string_view name,
                        std::string_view code) {
  report.findings.push_back({std::string(kind), std::string(name), std::string(code)});
}

void add_import_entry_note(ImportReportLists& report, std::string_view code, std::string_view name,
                           std::string_view state) {
  report.entry_notes.push_back({std::string(code), std::string(name), std::string(state)});
}

// One problem with a server goes into both lists. The two calls take code and name in opposite
// order, and all are string views, so a swap would still compile.
void add_mcp_finding(ImportReportLists& report, std::string_view server_name,
                     std::string_view code) {
  add_import_finding(report, "mcp", server_name, code);
  add_import_entry_note(report, code, server_name, "");
}

}  // namespace nuvra::domain::shared_helpers
