// Release evidence against a scripted bridge (each refusal in its place) and once through the
// real spreadsheet bridge on a data directory of the test's own.
#include "aux_bins/cli/domain_packs_command.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/workflow/spreadsheet_bridge.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
namespace cw = commands::workflow;

// What the scripted bridge answers, per capability.
struct Script {
  // Drives the release evidence run with prepared bridge answers. The fixture fills a Script that
  // describes a passing run, a test changes one thing in it, and the scripted bridge hands the
  // answers back while it logs its calls. The log then shows how far the run went. The last test
  // uses the real bridge instead and checks the workbook it leaves on disk.
  cw::SpreadsheetDomainPackExecuteResult create, inspect;
  std::vector<std::string> calls;
};
// Global because the bridge is a plain function pointer and cannot carry the fixture with it. It
// is set in SetUp and cleared in TearDown.
Script* g_script = nullptr;

Result<cw::SpreadsheetDomainPackExecuteResult> scripted(
    const cw::SpreadsheetDomainPackExecuteInput& in) {
  // Logs the capability and the call id together, so a test can check both the order of the calls
  // and the ids derived from the run id.
  g_script->calls.push_back(in.tool_id + " " + in.tool_call_id);
  return in.tool_id == "spreadsheet.create" ? g_script->create : g_script->inspect;
}

class DomainPackEvidenceTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    script_ = Script{};
    workbook_ = temp_path() / "book.xlsx";
    // Eight bytes are enough here: the scripted inspection never opens the file, but the artifact
    // check needs it to exist and not be empty.
    std::ofstream(workbook_) << "PK-bytes";
    script_.create.status = "completed";
    script_.create.artifacts = {bj::object{{"path", workbook_.string()},
                                           {"kind", "spreadsheet_workbook"},
                                           {"primaryPreview", "office_workbook_v1"}}};
    script_.inspect.status = "completed";
    script_.inspect.output = bj::object{{"sheetCount", 1}, {"workbook", bj::object{}}};
    g_script = &script_;
  }
  void TearDown() override { g_script = nullptr; }
  std::filesystem::path workbook_;
  Script script_;
};

TEST_F(DomainPackEvidenceTest, EachRefusalStopsTheRunWhereItStands) {
  // One change to the passing script, the exact error text expected, and the bridge calls made by
  // then: 1 means the run stopped before the inspection, 2 means the inspection itself was
  // refused.
  struct Case {
    std::function<void(Script&)> change;
    std::string error;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {[](Script& s) { s.create.status = "failed"; }, "spreadsheet_create_incomplete: failed", 1},
      {[](Script& s) { s.create.artifacts.clear(); }, "spreadsheet_artifact_missing", 1},
      {[](Script& s) { s.create.artifacts[0].as_object()["primaryPreview"] = "other"; },
       "spreadsheet_primary_preview_invalid", 1},
      {[this](Script&) { std::ofstream(workbook_, std::ios::trunc); },
       "production_artifact_empty: " + workbook_.string(), 1},
      {[](Script& s) { s.inspect.output.as_object()["sheetCount"] = 0; },
       "spreadsheet_round_trip_inspection_failed", 2},
      {[](Script& s) { s.inspect.output.as_object().erase("workbook"); },
       "spreadsheet_round_trip_inspection_failed", 2},
  };
  for (const Case& c : cases) {
    // Restores the passing script and the workbook's bytes for each case. Without it the calls
    // would add up and the file emptied by one case would fail the next.
    SetUp();
    c.change(script_);
    auto r = run_domain_pack_release_evidence(&scripted);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(script_.calls.size(), c.calls) << c.error;
  }
}

TEST_F(DomainPackEvidenceTest, AReceiptNamesTheWorkbookAndTheRun) {
  auto r = run_domain_pack_release_evidence(&scripted);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const bj::value& receipt = r->at(0);
  const std::string run_id(receipt.at("runId").as_string());
  EXPECT_EQ(run_id.rfind("domain-pack-release-spreadsheet-", 0), 0u);
  EXPECT_EQ(script_.calls,
            (std::vector<std::string>{"spreadsheet.create " + run_id + "-create",
                                      "spreadsheet.inspect " + run_id + "-inspect"}));
  // The size of "PK-bytes" as written by SetUp.
  EXPECT_EQ(receipt.at("artifacts").at(0).at("bytes"), bj::value(8u));
  EXPECT_EQ(receipt.at("checks").as_array().size(), 4u);
}

TEST_F(DomainPackEvidenceTest, TheRealBridgeMakesAndReadsTheWorkbook) {
  // The real bridge runs on the app's databases, so the migrations are registered first.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto r = run_domain_pack_release_evidence(
      [](const auto& in) { return cw::spreadsheet_domain_pack_execute(in); });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const std::string path(r->at(0).at("artifacts").at(0).at("path").as_string());
  EXPECT_TRUE(std::filesystem::file_size(path) > 0);
  // The path must begin with the test's own work root, which shows that the workbook was not
  // written elsewhere.
  EXPECT_EQ(path.rfind(work_root().string(), 0), 0u) << path;
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
