/*
 * Runs whole exports against a temporary environment and compares the written files byte for byte,
 * along with the evidence and error codes returned. The tests cover inline workbooks, refused
 * requests and saved source files in turn, and a last one checks the two text helpers directly.
 * The saved-file test builds its sources step by step, and its final part hides LibreOffice, so it
 * has to come after the export that needs it.
 */
#include "commands/workflow/spreadsheet_export.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/domain_pack_executors/spreadsheet_ooxml/workbook_test_support.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Each test starts with the app migrations registered and the office runner setting naming a
// script that this fixture does not create. The exports expected to succeed here are csv, tsv and
// json ones.
class SpreadsheetExportTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", (temp_path() / "missing.mjs").string());
  }
  // Passing null for columns leaves the key out, so no header row is written; an empty array would
  // still add one.
  static bj::value sheet(bj::value columns, bj::array rows, std::string name = "Data") {
    bj::object s{{"name", name}, {"rows", std::move(rows)}};
    if (!columns.is_null()) s["columns"] = std::move(columns);
    return s;
  }
  static bj::object request(std::string format, bj::array sheets) {
    return bj::object{{"format", format}, {"workbook", bj::object{{"sheets", std::move(sheets)}}}};
  }
};

// The same table goes through csv and tsv, so differences between the two files can come only from
// the delimiter and its quoting.
TEST_F(SpreadsheetExportTest, DelimitedAndJsonFilesHoldExactlyTheTable) {
  // The cells cover a comma, quotes, a null, a boolean, a fraction, a formula with a result
  // (written as 3), one without (written as =A1) and a tab.
  const bj::array rows{bj::array{"a,b", "say \"hi\"", nullptr},
                       bj::array{true, 1.5, bj::object{{"formula", "=B2"}, {"result", 3}}},
                       bj::array{bj::object{{"formula", "=A1"}}, 2, "tab\there"}};
  // "plain" is not an object with a label, so the second header cell is expected to be empty.
  const bj::value columns = bj::array{bj::object{{"label", "One"}}, "plain", bj::object{{"label", "Three"}}};
  struct Case {
    std::string format;
    std::string text;
    std::string preview;
  };
  // " CSV " also shows that the format is trimmed and lowercased. The comma cell is quoted only in
  // csv and the tab cell only in tsv, while the cell with quotes is escaped in both.
  const Case cases[] = {
      {" CSV ",
       "One,,Three\n\"a,b\",\"say \"\"hi\"\"\",\ntrue,1.5,3\n=A1,2,tab\there", "csv_table_v1"},
      {"tsv",
       "One\t\tThree\na,b\t\"say \"\"hi\"\"\"\t\ntrue\t1.5\t3\n=A1\t2\t\"tab\there\"", "tsv_table_v1"},
  };
  std::string digest;
  for (const Case& c : cases) {
    const auto done = export_spreadsheet(std::nullopt, "run-9", request(c.format, {sheet(columns, rows)}));
    ASSERT_TRUE(done.has_value()) << done.error().code << ": " << done.error().message;
    const std::string path(done->output.at("artifactPath").as_string());
    EXPECT_EQ(testing::read_file(path), c.text) << c.format;
    EXPECT_EQ(done->output.at("primaryPreview"), bj::value(c.preview));
    EXPECT_EQ(done->output.at("artifactId"), "spreadsheet-run-9");
    const bj::value& evidence = done->output.at("exportEvidence");
    // One header row and three data rows make four exported rows.
    EXPECT_EQ(evidence.at("exportedRowCount"), 4);
    EXPECT_EQ(evidence.at("dataRowCount"), 3);
    EXPECT_EQ(evidence.at("columnCount"), 3);
    EXPECT_EQ(evidence.at("headerWritten"), true);
    // The digest binds the cells, not the delimiter.
    const std::string d(evidence.at("contentDigest").as_string());
    // A SHA-256 digest is 32 bytes, hence 64 hex digits.
    EXPECT_EQ(d.size(), 64u);
    if (!digest.empty()) {
      EXPECT_EQ(d, digest);
    }
    digest = d;
    EXPECT_EQ(done->artifact.at("path"), done->output.at("artifactPath"));
  }
  // A changed cell changes the digest; a second later its file is the first of a new folder
  // (within the same second it would be "workbook-export-2.csv" beside the first).
  ManualClock clock(now() + std::chrono::seconds(1));
  ScopedClockForTesting later(clock);
  bj::array changed = rows;
  // Only this one cell differs from the earlier table, so a new digest can be due to nothing else.
  changed[0].as_array()[0] = "a;b";
  const auto again = export_spreadsheet(std::nullopt, "run-10", request("csv", {sheet(columns, changed)}));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::string_view(again->output.at("artifactPath").as_string()).ends_with("/workbook-export.csv"))
      << again->output.at("artifactPath");
  EXPECT_NE(std::string(again->output.at("exportEvidence").at("contentDigest").as_string()), digest);

  // Two sheets and no sheetName are accepted for json, though csv would refuse them. The second
  // sheet adds one row and no columns, which gives the 4 rows and 3 columns expected below.
  bj::value two = request("json", {sheet(columns, rows), sheet(nullptr, bj::array{bj::array{1}}, "Two")});
  const auto json = export_spreadsheet(std::nullopt, "run-11", two);
  ASSERT_TRUE(json.has_value()) << json.error().message;
  const std::string text = testing::read_file(std::string(json->output.at("artifactPath").as_string()));
  // Parsing the file back and comparing it with the input shows that formulas and value types
  // survive, which the flattened formats do not keep.
  EXPECT_EQ(nuvra::json::parse(text).value(), two.at("workbook"));
  EXPECT_TRUE(text.starts_with("{\n  \"sheets\": [")) << text;
  EXPECT_EQ(json->output.at("exportEvidence"),
            (bj::object{{"columnCount", 3}, {"exportedRowCount", 4}, {"sheetCount", 2}}));
}

// Each input passes the checks that come before the one it is meant to fail, so both its code and
// its message identify that step.
TEST_F(SpreadsheetExportTest, FaultsFailBeforeAnythingIsWritten) {
  const bj::array one{bj::array{"x"}};
  bj::array too_many;
  // The loop runs through kMaxExportRows itself and so builds 100001 rows, one more than allowed.
  for (std::size_t i = 0; i <= kMaxExportRows; ++i) too_many.emplace_back(bj::array{"r"});
  struct Case {
    bj::value input;
    const char* code;
    const char* message;
  };
  // Takes the object by value, so the key is set on a copy.
  const auto with = [](bj::object o, std::string_view k, bj::value v) {
    o[k] = std::move(v);
    return bj::value(std::move(o));
  };
  // In the empty case " " and null are both blank, so the table has a row but no text. In the last
  // tsv case the valid first row does not save the export, because "b" is not an array.
  const Case cases[] = {
      {with(request("xls", {sheet(nullptr, one)}), "format", "xls"),
       "spreadsheet_export_format_unsupported", "Spreadsheet export supports xlsx, csv, tsv, or json."},
      {request("csv", {sheet(nullptr, one), sheet(nullptr, one, "B")}),
       "spreadsheet_export_sheet_required",
       "CSV and TSV export require sheetName when the workbook has multiple sheets."},
      {with(request("csv", {sheet(nullptr, one)}), "sheetName", "Other"),
       "spreadsheet_export_sheet_missing", "Spreadsheet export could not select a sheet."},
      {request("csv", {sheet(nullptr, bj::array{bj::array{" ", nullptr}})}),
       "spreadsheet_export_empty", "Spreadsheet export has no serializable cells."},
      {request("tsv", {sheet(nullptr, too_many)}), "spreadsheet_export_rows_invalid",
       "Spreadsheet export requires at most 100000 array rows; no rows were silently omitted."},
      {request("tsv", {sheet(nullptr, bj::array{bj::array{"a"}, "b"})}),
       "spreadsheet_export_rows_invalid",
       "Spreadsheet export requires at most 100000 array rows; no rows were silently omitted."},
      // Validation comes first, so a missing or malformed workbook fails there.
      {bj::object{{"format", "csv"}}, "spreadsheet_export_validation_failed",
       "spreadsheet.validate requires a workbook object"},
      {bj::object{{"format", "json"}, {"workbook", bj::object{{"sheets", 3}}}},
       "spreadsheet_export_validation_failed", "spreadsheet.validate requires workbook.sheets"},
      {request("csv", {bj::object{{"name", "Data"}, {"rows", "x"}}}),
       "spreadsheet_export_validation_failed", "Spreadsheet workbook failed validation."},
  };
  for (const Case& c : cases) {
    const auto done = export_spreadsheet(std::nullopt, "run", c.input);
    ASSERT_FALSE(done.has_value()) << c.code;
    EXPECT_EQ(done.error().code, c.code) << done.error().message;
    EXPECT_EQ(done.error().message, c.message) << c.code;
  }
  // Staged files carry the export name inside their hidden name, so this search would find a
  // leftover partial file as well as a finished one.
  for (const auto& e : fs::recursive_directory_iterator(work_root()))
    EXPECT_FALSE(e.is_regular_file() && e.path().string().find("-export") != std::string::npos)
        << e.path();
}

TEST_F(SpreadsheetExportTest, SavedFilesExportTheirCellTexts) {
  const fs::path dir = temp_path() / "saved";
  fs::create_directories(dir);
  // The lines have 2, 5 and 3 fields. Each is expected to leave with 5, and "y,z" loses its quotes
  // because a comma needs none in tsv.
  testing::write_file(dir / "ragged.csv", "a,b\n1,2,3,4,5\nx,\"y,z\",w\n");
  const auto csv = export_spreadsheet(
      std::nullopt, "r1",
      bj::object{{"sourcePath", (dir / "ragged.csv").string()}, {"format", "tsv"}, {"sheetName", "Sheet1"}});
  ASSERT_TRUE(csv.has_value()) << csv.error().code << ": " << csv.error().message;
  EXPECT_EQ(testing::read_file(std::string(csv->output.at("artifactPath").as_string())),
            "a\tb\t\t\t\n1\t2\t3\t4\t5\nx\ty,z\tw\t\t");
  EXPECT_TRUE(std::string_view(csv->output.at("fileName").as_string()).starts_with("ragged-Sheet1-export"));
  // The first of the three lines counts as the header, which leaves two data rows.
  EXPECT_EQ(csv->output.at("exportEvidence").at("dataRowCount"), 2);
  EXPECT_EQ(csv->output.at("exportEvidence").at("headerWritten"), true);
  EXPECT_EQ(csv->output.at("validation").at("scope"), "saved_cached_cells");

  domain::spreadsheet_ooxml::test_support::write_sample_workbook(dir / "book.xlsx");
  const auto xlsx = export_spreadsheet(
      std::nullopt, "r2", bj::object{{"sourcePath", (dir / "book.xlsx").string()}, {"format", "csv"}, {"sheetName", "Sales"}});
  ASSERT_TRUE(xlsx.has_value()) << xlsx.error().code << ": " << xlsx.error().message;
  EXPECT_EQ(testing::read_file(std::string(xlsx->output.at("artifactPath").as_string())),
            "Month,Units,\nJan,4,\nFeb,6,10");

  // A formula without its stored result is computed by LibreOffice on a copy.
  auto parts = domain::spreadsheet_ooxml::test_support::sample_workbook_parts(false);
  // The nine characters removed are the stored result of the formula cell, while the rest of the
  // sheet stays. If the text were not found, replace would throw, so the setup cannot quietly
  // leave the result in place.
  for (auto& [name, bytes] : parts)
    if (name == "xl/worksheets/sheet1.xml") bytes.replace(bytes.find("<v>10</v>"), 9, "");
  ASSERT_TRUE(domain::spreadsheet_ooxml::write_package_entries(
      parts, dir / "uncached.xlsx", domain::spreadsheet_ooxml::PackageErrorForm::edit));

  // 128 commas separate 129 fields, one more than the limit.
  testing::write_file(dir / "wide.csv", std::string(128, ',') + "\n");
  // Only the case of the extension sets this file apart from an accepted source.
  testing::write_file(dir / "upper.CSV", "a\n");
  testing::write_file(dir / "bad.csv", "\"open\n");
  struct Case {
    bj::object input;
    const char* code;
  };
  const auto source = [&](const char* file, const char* format) {
    return bj::object{{"sourcePath", (dir / file).string()}, {"format", format}};
  };
  // An empty workbook object is enough for the conflict, since the key alone is tested.
  bj::object with_workbook = source("ragged.csv", "csv");
  with_workbook["workbook"] = bj::object{};
  // The sheet name of a delimited source is compared with its case, so "sheet1" is not "Sheet1".
  bj::object lower = source("ragged.csv", "csv");
  lower["sheetName"] = "sheet1";
  bj::object uncached = source("uncached.xlsx", "csv");
  uncached["sheetName"] = "Sales";
  const Case cases[] = {
      {with_workbook, "spreadsheet_export_source_conflict"},
      {source("ragged.csv", "xlsx"), "spreadsheet_export_source_conflict"},
      {source("none.csv", "csv"), "spreadsheet_export_source_unreadable"},
      {source("upper.CSV", "csv"), "spreadsheet_export_source_format"},
      {lower, "spreadsheet_export_sheet_missing"},
      {source("wide.csv", "csv"), "spreadsheet_export_source_limit"},
      {source("bad.csv", "csv"), "spreadsheet_export_source_invalid"},
  };
  // Only the code is compared here, because some of the messages come from the operating system or
  // from the file readers.
  for (const Case& c : cases) {
    const auto done = export_spreadsheet(std::nullopt, "r", c.input);
    ASSERT_FALSE(done.has_value()) << c.code;
    EXPECT_EQ(done.error().code, c.code) << done.error().message;
  }

  // The bytes are kept from before the export and compared afterwards, which shows that
  // recalculation left the source alone. This step needs a LibreOffice that can be found on the
  // machine.
  const std::string uncached_bytes = testing::read_file(dir / "uncached.xlsx");
  const auto recalculated = export_spreadsheet(std::nullopt, "r3", uncached);
  ASSERT_TRUE(recalculated.has_value()) << recalculated.error().code << ": " << recalculated.error().message;
  EXPECT_EQ(testing::read_file(std::string(recalculated->output.at("artifactPath").as_string())),
            "Month,Units,\nJan,4,\nFeb,6,10");
  EXPECT_EQ(testing::read_file(dir / "uncached.xlsx"), uncached_bytes);

  // Without LibreOffice the export says why and writes nothing.
  testing::ScopedEnv env;
  env.unset("NUVRA_LIBREOFFICE_PATH");
  env.unset("NUVRA_SOFFICE_PATH");
  // The folder is never created, so a search of PATH finds no program there.
  env.set("PATH", (dir / "no-programs").string());
  const auto missing = export_spreadsheet(std::nullopt, "r4", uncached);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "spreadsheet_export_recalculation_unavailable");
  EXPECT_NE(missing.error().message.find("LibreOffice (`soffice`) is not installed"), std::string::npos)
      << missing.error().message;
}

// The helpers work on plain values and need no folders or settings, so this test does without the
// fixture.
TEST(SpreadsheetExportText, CellsAndEscapes) {
  EXPECT_EQ(cell_display_text(2), "2");
  // The fraction is kept, so an integer 2 and a double 2.0 give different texts.
  EXPECT_EQ(cell_display_text(2.0), "2.0");
  EXPECT_EQ(cell_display_text(false), "false");
  EXPECT_EQ(cell_display_text(bj::array{1, "a"}), R"([1,"a"])");
  // The formula is a number rather than a string, so the object is no formula cell and is written
  // out whole, result included.
  EXPECT_EQ(cell_display_text(bj::object{{"formula", 1}, {"result", 3}}), R"({"formula":1,"result":3})");
  EXPECT_EQ(escape_delimited_cell("", ','), "");
  EXPECT_EQ(escape_delimited_cell(" a ", ','), " a ");
  // A lone carriage return is enough to require quotes, even without a line feed.
  EXPECT_EQ(escape_delimited_cell("a\r", '\t'), "\"a\r\"");
  EXPECT_EQ(escape_delimited_cell("a,b", '\t'), "a,b");
}

}  // namespace
}  // namespace nuvra::commands::workflow
