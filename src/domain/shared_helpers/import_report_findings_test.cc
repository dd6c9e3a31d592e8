/*
 * Fills a report through the three appenders in mixed order, then compares both lists in full, so
 * a lost, merged or reordered entry fails the test.
 */
#include "domain/shared_helpers/import_report_findings.h"

#include <gtest/gtest.h>

namespace nuvra::domain::shared_helpers {
namespace {

TEST(ImportReportFindingsTest, ListsKeepTheImportersOrderAndRepeats) {
  ImportReportLists report;
  add_import_finding(report, "config", "settings.json", "config_not_readable");
  // Adds to both lists, unlike the plain finding before it and the plain note after it.
  add_mcp_finding(report, "github", "secret_in_launch");
  add_import_entry_note(report, "unknown_entry", "extras", "disabled");
  // The same server reported twice stays twice in both lists.
  add_mcp_finding(report, "github", "secret_in_launch");
  // An empty name is kept as it is.
  add_import_finding(report, "bundle", "", "unknown_entry");

  EXPECT_EQ(report.findings, (std::vector<ImportFinding>{
                                 {"config", "settings.json", "config_not_readable"},
                                 {"mcp", "github", "secret_in_launch"},
                                 {"mcp", "github", "secret_in_launch"},
                                 {"bundle", "", "unknown_entry"},
                             }));
  // Three notes stand against four findings: the "config" and "bundle" findings add no note, and
  // the "extras" note has no finding.
  EXPECT_EQ(report.entry_notes, (std::vector<ImportEntryNote>{
                                    {"secret_in_launch", "github", ""},
                                    {"unknown_entry", "extras", "disabled"},
                                    {"secret_in_launch", "github", ""},
                                }));
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
