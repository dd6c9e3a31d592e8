// A chat tool's spreadsheet calls as the page makes them: CSV, TSV, xlsx, docx and pptx files
// built here and inspected, a workbook with three charts created and inspected back, LibreOffice
// converting it, sheet headers from every column form by either writer, and the refusals.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_office/office_test_support.h"
#include "domain/chat_office/office_tools.h"
#include "domain/chat_office/ooxml_package.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/package_parts.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/workbook_test_support.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/processes.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Shared by the tests below, which differ only in the calls they send and the files they feed in.
// The base class supplies the desktop process, the temporary folder and the environment. Settings
// go into env_ before start_desktop, and a test that needs other settings later kills the process
// and starts it again.
class SpreadsheetBridgeChannelTest : public testing::DesktopChannelTest {
 protected:
  SpreadsheetBridgeChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Wraps the operation's own parameters in the command's outer input object, so "input" appears
  // at two levels. The call id is fixed, which is why the tests can expect the evidence reference
  // "spreadsheet:call-7". No session is named here, and that decides the folder the results land
  // in.
  bj::value tool(std::string_view tool_id, bj::value params) {
    return bj::object{
        {"input", bj::object{{"toolId", tool_id}, {"toolCallId", "call-7"}, {"input", params}}}};
  }
  // Puts the file under the test's temporary folder and returns its full path, ready to pass as
  // sourcePath. The name must carry the extension, since the cases rely on it to tell one format
  // from another.
  fs::path fixture(const std::string& name, std::string_view bytes) {
    const fs::path p = temp_path() / "fixtures" / name;
    testing::write_file(p, bytes);
    return p;
  }
  // Builds an Office package in memory from name and content pairs, added in the order given. A
  // part that cannot be added fails the test through EXPECT_TRUE but does not stop it. Callers
  // list just the few parts their case is about, so the fixtures stay far smaller than files saved
  // by an office program.
  static std::string package(const std::vector<std::pair<std::string, std::string>>& parts) {
    domain::chat_office::OoxmlPackage p("TEST");
    for (const auto& [name, bytes] : parts) EXPECT_TRUE(p.add(name, bytes));
    return *p.finish();
  }
};

TEST_F(SpreadsheetBridgeChannelTest, InspectsFixturesAndCreatesAChartedWorkbook) {
  // Names a runner file that this test never creates, so the charted workbook further down has to
  // be made without it. It must be set before the desktop starts.
  env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", (temp_path() / "missing.mjs").string());
  start_desktop();

  // The files are written while this array is being initialised, so they all exist before the
  // first call. The kind decides the path through the loop: "sheet" rows must complete and contain
  // the text, while "word" and "slides" rows must be refused and their text is not looked at. In
  // the first row the quoted comma has to survive as data: 1,"x,y" is read as two cells, 1 and
  // x,y.
  struct Case {
    fs::path file;
    std::string kind;
    std::string text;  // a piece of the text
  } cases[] = {
      {fixture("t.csv", "a,b\n1,\"x,y\"\n"), "sheet", "1\tx,y"},
      {fixture("t.tsv", "a\tb\n"), "sheet", "a\tb"},
      {fixture(
           "b.xlsx",
           package({{"xl/workbook.xml",
                     R"(<workbook><sheets><sheet name="Q" r:id="r1"/></sheets></workbook>)"},
                    {"xl/_rels/workbook.xml.rels",
                     R"(<Relationships><Relationship Id="r1" Target="s.xml"/></Relationships>)"},
                    {"xl/s.xml", R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr">)"
                                 R"(<is><t>cell</t></is></c></row></sheetData></worksheet>)"}})),
       "sheet", "| 1 | cell |"},
      {fixture("d.docx", package({{"word/document.xml",
                                   "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>Para</w:t>"
                                   "</w:r></w:p></w:body></w:document>"}})),
       "word", "Para"},
      {fixture("s.pptx",
               package({{"ppt/slides/slide1.xml",
                         "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><a:p><a:r><a:t>Deck</a:t></a:r></a:p>"
                         "</p:sld>"}})),
       "slides", "## Slide 1\n- Deck"},
  };
  for (const Case& c : cases) {
    const bj::value params = bj::object{{"sourcePath", c.file.string()}};
    if (c.kind != "sheet") {
      // A document or deck has no workbook: the inspection is not evidence of a sheet.
      EXPECT_EQ(refused("spreadsheet_domain_pack_execute", tool("spreadsheet.inspect", params)),
                "spreadsheet_runtime_output_missing: Spreadsheet execution did not produce "
                "required evidence.")
          << c.file;
      continue;
    }
    const bj::value done =
        ok("spreadsheet_domain_pack_execute", tool("spreadsheet.inspect", params));
    EXPECT_EQ(done.at("status"), "completed") << c.file;
    EXPECT_EQ(done.at("output").at("kind").as_string(), c.kind) << c.file;
    // Searches for a piece instead of comparing the whole text, because the inspected text carries
    // more than the cells. The xlsx case, for instance, shows its row number first: "| 1 | cell
    // |".
    EXPECT_NE(std::string(done.at("output").at("textContent").as_string()).find(c.text),
              std::string::npos)
        << c.file << ": " << done.at("output").at("textContent");
    EXPECT_EQ(done.at("evidenceRefs"), (bj::array{"spreadsheet:call-7"}));
  }
  // The input also travels as the array of its eight values; the call id stays as given.
  const bj::value summary =
      ok("spreadsheet_domain_pack_execute",
         bj::object{{"input", bj::array{"spreadsheet.sheet.summary", " call-8 ", nullptr, nullptr,
                                        nullptr, nullptr, nullptr,
                                        bj::object{{"sourcePath", cases[0].file.string()}}}}});
  // In the array form the operation comes first, the call id second and the parameters last, with
  // five nulls holding the places between. Dropping one of them would shift the parameters out of
  // the eighth place.
  EXPECT_EQ(summary.at("summary"), "Spreadsheet sheet summary completed.");
  EXPECT_EQ(summary.at("artifacts"), bj::array());
  EXPECT_EQ(summary.at("evidenceRefs"), (bj::array{"spreadsheet: call-8 "}));
  EXPECT_TRUE(summary.at("errorCode").is_null());

  // Rows given as arrays are matched to the columns by position, so "Jan" falls under m and 4
  // under v. The empty charts array has to be there, because the loop below appends to it through
  // as_array, which throws on anything but an array.
  const bj::value workbook = bj::object{
      {"title", "Quarter"},
      {"sheets", bj::array{bj::object{
                     {"name", "Data"},
                     {"columns", bj::array{bj::object{{"key", "m"}}, bj::object{{"key", "v"}}}},
                     {"rows", bj::array{bj::array{"Jan", 4}, bj::array{"Feb", 6}}}}}},
      {"charts", bj::array{}}};
  bj::value charted = workbook;
  // Each anchor is split at its colon, so "D2:J12" gives fromCell D2 and toCell J12. The three
  // areas do not overlap: row 13 separates the first two, and column K separates them from the
  // third. All of them draw the same series, so only the placement differs.
  for (const char* anchor : {"D2:J12", "D14:J24", "L2:R12"}) {
    const std::string a(anchor);
    charted.as_object()["charts"].as_array().push_back(
        bj::object{{"source", bj::object{{"sheetName", "Data"},
                                         {"categoryKey", "m"},
                                         {"series", bj::array{bj::object{{"valueKey", "v"}}}}}},
                   {"target", bj::object{{"sheetName", "Data"},
                                         {"fromCell", a.substr(0, a.find(':'))},
                                         {"toCell", a.substr(a.find(':') + 1)}}}});
  }
  const bj::value created = ok("spreadsheet_domain_pack_execute",
                               tool("spreadsheet.create", bj::object{{"workbook", charted}}));
  EXPECT_EQ(created.at("summary"), "Spreadsheet workbook created.");
  EXPECT_EQ(created.at("output").at("persistedArtifactReadback").at("packageChartCount"), 3);
  const std::string path(created.at("artifacts").at(0).at("path").as_string());
  // The workbook's title becomes the file name. Only the end is compared, because the folder in
  // front of it depends on the run.
  EXPECT_TRUE(path.ends_with("Quarter.xlsx")) << path;

  // Inspects the written file with a separate call, so the chart count does not rest on what the
  // create call said about its own work. The sheet count stays at 1 because the charts sit on the
  // Data sheet and add none of their own.
  const bj::value back = ok("spreadsheet_domain_pack_execute",
                            tool("spreadsheet.inspect", bj::object{{"sourcePath", path}}));
  EXPECT_EQ(back.at("output").at("packageChartCount"), 3);
  EXPECT_EQ(back.at("output").at("sheetCount"), 1);

  // Three refusals at different stages: an operation the bridge does not offer, parameters that
  // are an array instead of an object, and a source that does not exist. For the last one only the
  // fixed beginning is compared, as the text after it is not pinned down here.
  EXPECT_EQ(refused("spreadsheet_domain_pack_execute", tool("spreadsheet.validate", bj::object())),
            "spreadsheet_runtime_operation_not_supported: spreadsheet.validate is not a "
            "bridge-backed Spreadsheet operation.");
  EXPECT_EQ(refused("spreadsheet_domain_pack_execute", tool("spreadsheet.create", bj::array())),
            "spreadsheet_runtime_input_invalid: Spreadsheet input must be an object.");
  EXPECT_TRUE(refused("spreadsheet_domain_pack_execute",
                      tool("spreadsheet.inspect", bj::object{{"sourcePath", "/nowhere.csv"}}))
                  .starts_with("spreadsheet_workflow_inspect_failed: spreadsheet source is unavailable: "));

  // FAIL returns from the test, so the dereference below is reached only with a program found. A
  // machine without LibreOffice therefore fails this test and does not skip it.
  auto libreoffice = domain::chat_office::find_libreoffice();
  if (!libreoffice) FAIL() << "LibreOffice is not installed";
  auto pdf = domain::chat_office::convert_office_to_pdf(*libreoffice, path, temp_path() / "pdf");
  ASSERT_TRUE(pdf) << pdf.error().text();
  // The "-" makes pdftotext print to standard output, where the helper can collect it. "Feb" comes
  // from the last data row, so finding it shows that the cells, and not just an empty page,
  // reached the PDF.
  const std::string text =
      domain::chat_office::test_support::tool_output("pdftotext", {pdf->string(), "-"});
  EXPECT_NE(text.find("Feb"), std::string::npos) << text;
}

// Columns named by objects or given as texts head their sheet, and object rows fill the columns
// by key, whichever writer makes the file: the shipped runner or the built-in one.
TEST_F(SpreadsheetBridgeChannelTest, ColumnsHeadTheSheetInEveryForm) {
  // One sheet as the caller sends it, with the rows the inspection must show for it afterwards.
  struct Case {
    bj::value sheet;
    std::vector<std::string> lines;  // pieces of the inspected text, in order
  };
  // The first sheet takes its headings from label, title and, with neither given, the key itself;
  // the second from a plain text and from header. Headings fill row 1, so the first data row is
  // numbered 2. The object row lists v before m and leaves out note, yet must read "| 3 | Feb | 6
  // |": keys choose the column, not the order they are written in.
  const Case cases[] = {
      {bj::object{
           {"name", "Data"},
           {"columns",
            bj::array{bj::object{{"label", "Month"}, {"key", "m"}},
                      bj::object{{"title", "Units"}, {"key", "v"}}, bj::object{{"key", "note"}}}},
           {"rows", bj::array{bj::array{"Jan", 4, "x"}, bj::object{{"v", 6}, {"m", "Feb"}}}}},
       {"| 1 | Month | Units | note |", "| 2 | Jan | 4 | x |", "| 3 | Feb | 6 |"}},
      {bj::object{{"name", "Data"},
                  {"columns", bj::array{"Month", bj::object{{"header", "Units"}}}},
                  {"rows", bj::array{bj::array{"Jan", 4}}}},
       {"| 1 | Month | Units |", "| 2 | Jan | 4 |"}},
  };
  // Taken before the loop replaces PATH, so the first pass gets the value the test was started
  // with. getenv returns null for an unset variable, and a string must not be built from null,
  // hence the empty fallback.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const bool shipped : {true, false}) {
    // Without a Node to start the runner under, the built-in writer makes the file.
    env_.set("PATH", shipped ? path : (temp_path() / "no-node").string());
    // Started inside the loop because each pass needs a process that begins with its own PATH.
    start_desktop();
    for (const Case& c : cases) {
      const bj::value workbook = bj::object{{"title", "Columns"}, {"sheets", bj::array{c.sheet}}};
      const bj::value created = ok("spreadsheet_domain_pack_execute",
                                   tool("spreadsheet.create", bj::object{{"workbook", workbook}}));
      // Shows which writer really made the file. Without this check a silent fallback could let
      // both passes exercise the same writer and still succeed.
      EXPECT_EQ(created.at("output").at("sourceRunner"),
                bj::value(shipped ? "exceljs" : "nuvra:ooxml_workbook"));
      const std::string path(created.at("artifacts").at(0).at("path").as_string());
      const bj::value back = ok("spreadsheet_domain_pack_execute",
                                tool("spreadsheet.inspect", bj::object{{"sourcePath", path}}));
      const std::string text(back.at("output").at("textContent").as_string());
      // The position carries over from one piece to the next, so the rows must appear in the
      // listed order and not merely somewhere in the text. After a miss it is npos, from where
      // nothing more can be found, so the loop stops instead of reporting every later row as well.
      std::size_t at = 0;
      for (const std::string& line : c.lines) {
        at = text.find(line, at);
        EXPECT_NE(at, std::string::npos) << shipped << " " << line << " in:\n" << text;
        if (at == std::string::npos) break;
      }
      // This is the text JavaScript produces when an object is turned into a string. It would
      // appear if a column or row object were written into a cell whole, without picking its
      // heading or value.
      EXPECT_EQ(text.find("[object Object]"), std::string::npos) << text;
    }
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    // The process has been waited for, so its id may be given to another one. Clearing the field
    // keeps a stale id from being carried into the next pass or the end of the test.
    pid_ = -1;
  }
}

// The first edit's result stays in use to the end: its report and folder are checked right after
// it, and LibreOffice converts it last. The calls in between must leave that file alone, or the
// final comparison fails.
TEST_F(SpreadsheetBridgeChannelTest, EditsAWorkbookThatLibreOfficeReadsCellForCell) {
  start_desktop();
  const fs::path source = temp_path() / "fixtures" / "Sales.xlsx";
  fs::create_directories(source.parent_path());
  domain::spreadsheet_ooxml::test_support::write_sample_workbook(source, true);
  // Kept to compare after the edit, which has to write a copy and leave the source byte for byte
  // as it was.
  const std::string source_bytes = testing::read_file(source);

  // A range names the cell where a patch begins, and its values spread from there. B2 with two
  // values fills B2 and C2, and A4 with two fills A4 and B4, a row below the sample's last one.
  // The formula in C4 depends on both earlier patches: 40 + 8.5 gives the 48.5 expected from
  // LibreOffice at the end.
  const bj::value params = bj::object{
      {"sourcePath", source.string()},
      {"patches",
       bj::array{bj::object{{"range", "B2"}, {"values", bj::array{bj::array{40, "note"}}}},
                 bj::object{{"range", "A4"}, {"values", bj::array{bj::array{"Mar", 8.5}}}},
                 bj::object{{"range", "C4"}, {"formulas", bj::array{bj::array{"=B2+B4"}}}}}}};
  const bj::value done = ok("spreadsheet_domain_pack_execute", tool("spreadsheet.edit", params));
  EXPECT_EQ(done.at("summary"), "Spreadsheet workbook edited.");
  const bj::value& output = done.at("output");
  EXPECT_EQ(output.at("operation"), "edit");
  EXPECT_EQ(output.at("workflowEntry"), "spreadsheet.workflow.run");
  EXPECT_EQ(output.at("validation").at("status"), "passed");
  // The edit stores a formula but no result for it, so the file has to ask the program that opens
  // it to calculate.
  EXPECT_EQ(output.at("validation").at("recalculateOnOpen"), true);
  EXPECT_EQ(output.at("persistedArtifactReadback").at("status"), "passed");
  const std::string path(output.at("artifactPath").as_string());
  EXPECT_TRUE(path.ends_with("/Sales-edited.xlsx")) << path;
  // A call without a session is the chat "chat"'s.
  EXPECT_NE(path.find("/Artifacts/staging/chat-office/chat/"), std::string::npos) << path;
  EXPECT_EQ(done.at("artifacts").at(0).at("path"), output.at("artifactPath"));
  // The report beside it, pretty and in its members' order.
  const std::string report = testing::read_file(std::string(output.at("reportPath").as_string()));
  EXPECT_TRUE(output.at("reportPath").as_string().ends_with("/Sales-edited.summary.json"));
  // Walks the report from key to key, each search starting at the previous match, which checks the
  // order as well as the presence. The line break and exactly two blanks in each piece match only
  // top-level members, as nested ones are indented further.
  std::size_t at = 0;
  for (const char* key :
       {"{\n  \"edit\": {", "\n  \"outputPath\": ", "\n  \"previewPath\": null",
        "\n  \"redaction\": {",
        "\n  \"reportPath\": ", "\n  \"runner\": \"nuvra.spreadsheet.ooxml.runner.v2\"",
        "\n  \"schemaVersion\": 1", "\n  \"status\": \"completed\"", "\n  \"validation\": {"}) {
    at = report.find(key, at);
    ASSERT_NE(at, std::string::npos) << key << " in " << report;
  }
  EXPECT_TRUE(report.ends_with("}")) << report;
  EXPECT_EQ(testing::read_file(source), source_bytes);

  // A patch that would run off the sheet is refused and writes nothing new.
  const bj::value off_edge = bj::object{
      {"sourcePath", source.string()},
      {"patches", bj::array{bj::object{{"range", "XFD1"}, {"values", bj::array{bj::array{1, 2}}}}}}};
  // XFD is the last column of an xlsx sheet. The first value would fit there, but the second would
  // need a column beyond it, so the whole patch is refused.
  EXPECT_EQ(refused("spreadsheet_domain_pack_execute", tool("spreadsheet.edit", off_edge)),
            "spreadsheet_a1_address_invalid: Patch XFD1 runs past the sheet edge.");
  // The two entries are the first edit's workbook and its report. The count is taken before the
  // next successful edit, which may add files of its own.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()),
                          fs::directory_iterator()),
            2);
  // A name of the caller's own, made safe for a file.
  const bj::value named = ok(
      "spreadsheet_domain_pack_execute",
      tool("spreadsheet.edit",
           bj::object{{"sourcePath", source.string()},
                      {"outputFileName", " a/b:c "},
                      {"patches", bj::array{bj::object{{"range", "A2"},
                                                       {"values", bj::array{bj::array{"x"}}}}}}}));
  // The outer blanks are dropped, the slash and the colon each become a hyphen, and the extension
  // is added: " a/b:c " turns into a-b-c.xlsx. Left in place, the slash would have named a folder.
  EXPECT_EQ(fs::path(std::string(named.at("output").at("artifactPath").as_string())).filename(),
            "a-b-c.xlsx");

  // The edited sheet's table exported through the same command, in each text format.
  const bj::value workbook = bj::object{
      {"sheets", bj::array{bj::object{{"name", "Data"},
                                      {"columns", bj::array{bj::object{{"key", "m"}, {"label", "Month"}}}},
                                      {"rows", bj::array{bj::array{"Jan, early"}}}}}}};
  // The same cell shows the difference between the formats. Its comma is the CSV separator, so the
  // value is quoted there, while in TSV it is ordinary text. The heading is the label Month and
  // not the key m, and neither file ends with a line break.
  const std::pair<std::string, std::string> exports[] = {
      {"csv", "Month\n\"Jan, early\""}, {"tsv", "Month\nJan, early"}};
  for (const auto& [format, text] : exports) {
    const bj::value exported =
        ok("spreadsheet_domain_pack_execute",
           tool("spreadsheet.export", bj::object{{"format", format}, {"workbook", workbook}}));
    EXPECT_EQ(exported.at("output").at("persistedArtifactReadback").at("status"), "passed");
    EXPECT_EQ(testing::read_file(std::string(exported.at("artifacts").at(0).at("path").as_string())),
              text);
  }

  // Charts refused before anything is delivered.
  const std::pair<bj::value, std::string> chart_refusals[] = {
      {bj::object{{"sourcePath", source.string()}},
       "spreadsheet_chart_range_required: Spreadsheet chart.add requires an explicit chartRange."},
      {bj::object{{"sourcePath", source.string()}, {"chartRange", "A1:B3"}, {"chartType", "pie"}},
       "spreadsheet_chart_type_unsupported: Spreadsheet chart.add currently supports line, bar, "
       "and column charts."},
      {bj::object{{"sourcePath", source.string()}, {"chartRange", "A1:A9"}},
       "spreadsheet_chart_range_invalid: Spreadsheet chartRange requires a header row and at "
       "least two columns."},
      {bj::object{{"sourcePath", source.string()}, {"chartRange", "'Other'!A1:B3"}},
       "spreadsheet_chart_sheet_mismatch: Qualified chart range must match sheetName."},
      {bj::object{{"sourcePath", source.string()}, {"chartRange", "A1:B3"}, {"sheetName", "Nope"}},
       "spreadsheet_chart_sheet_missing: Chart sheetName does not exist."},
  };
  // Each case goes wrong in one respect: no range, an unsupported type, a range one column wide, a
  // range on another sheet, and a sheet that is not in the workbook.
  for (const auto& [params, error] : chart_refusals)
    EXPECT_EQ(refused("spreadsheet_domain_pack_execute", tool("spreadsheet.chart.add", params)),
              error);

  // Exports refused before anything is written.
  const fs::path upper = fixture("T.CSV", "a,b\n");
  // Makes a sheet of a single cell without columns, so the only content is the value passed in.
  const auto sheet = [](std::string_view name, bj::value cell) {
    return bj::object{{"name", name}, {"rows", bj::array{bj::array{cell}}}};
  };
  const bj::value two_sheets = bj::object{{"sheets", bj::array{sheet("A", "x"), sheet("B", "y")}}};
  const bj::value blank_cells = bj::object{{"sheets", bj::array{sheet("A", " ")}}};
  // The T.CSV case shows that the extension is matched by case, since its content is a valid
  // table. Two sheets without a sheetName are refused because CSV and TSV hold one table. A cell
  // with just a blank counts as empty, so that workbook has nothing to export.
  const std::pair<bj::value, std::string> refusals[] = {
      {bj::object{{"format", "csv"}, {"sourcePath", source.string()}, {"workbook", workbook}},
       "spreadsheet_export_source_conflict: Saved export supports csv/tsv/json and cannot "
       "combine sourcePath with workbook."},
      {bj::object{{"format", "csv"}, {"sourcePath", upper.string()}},
       "spreadsheet_export_source_format: Saved export requires xlsx/csv/tsv."},
      {bj::object{{"format", "csv"}, {"workbook", two_sheets}},
       "spreadsheet_export_sheet_required: CSV and TSV export require sheetName when the "
       "workbook has multiple sheets."},
      {bj::object{{"format", "tsv"}, {"workbook", blank_cells}},
       "spreadsheet_export_empty: Spreadsheet export has no serializable cells."},
  };
  for (const auto& [params, error] : refusals)
    EXPECT_EQ(refused("spreadsheet_domain_pack_execute", tool("spreadsheet.export", params)),
              error);

  auto libreoffice = domain::chat_office::find_libreoffice();
  if (!libreoffice) FAIL() << "LibreOffice is not installed";
  const fs::path csv_dir = temp_path() / "csv";
  // The profile folder inside the test's own directory keeps the conversion apart from the user's
  // settings and from a LibreOffice already running, which would otherwise hold the default
  // profile.
  domain::chat_office::test_support::tool_output(
      libreoffice->string(),
      {"--headless", "-env:UserInstallation=file://" + (temp_path() / "lo-profile").string(),
       "--convert-to", "csv", "--outdir", csv_dir.string(), path});
  // The untouched shared strings and cached formula, the written values, and the new formula
  // computed by LibreOffice.
  EXPECT_EQ(testing::read_file(csv_dir / "Sales-edited.csv"),
            "Month,Units,\nJan,40,note\nFeb,6,10\nMar,8.5,48.5\n");
}

// Follows one formula without a stored result through charting and export. C2 becomes =B2*3 with
// B2 at 4, so 12 can appear only where something has calculated it.
TEST_F(SpreadsheetBridgeChannelTest, ChartsAndSavedExportsOfFormulasWithoutResults) {
  start_desktop();
  auto libreoffice = domain::chat_office::find_libreoffice();
  if (!libreoffice) FAIL() << "LibreOffice is not installed";
  const fs::path source = temp_path() / "fixtures" / "Sales.xlsx";
  fs::create_directories(source.parent_path());
  domain::spreadsheet_ooxml::test_support::write_sample_workbook(source);
  const std::string source_bytes = testing::read_file(source);

  // A formula written by the edit has no stored result until a program computes it.
  const bj::value edited = ok(
      "spreadsheet_domain_pack_execute",
      tool("spreadsheet.edit",
           bj::object{{"sourcePath", source.string()},
                      {"patches", bj::array{bj::object{{"range", "C2"},
                                                       {"formulas", bj::array{bj::array{"=B2*3"}}}}}}}));
  const std::string edited_path(edited.at("output").at("artifactPath").as_string());

  const bj::value charted =
      ok("spreadsheet_domain_pack_execute",
         tool("spreadsheet.chart.add", bj::object{{"sourcePath", edited_path},
                                                  {"chartRange", "A1:B3"},
                                                  {"chartType", "column"}}));
  EXPECT_EQ(charted.at("summary"), "Spreadsheet chart added.");
  EXPECT_EQ(charted.at("output").at("validation").at("status"), "passed");
  const std::string charted_path(charted.at("output").at("artifactPath").as_string());
  EXPECT_TRUE(charted_path.ends_with("-chart.xlsx")) << charted_path;
  // Opens the saved package directly, so the chart is judged by its XML and not by the command's
  // own report.
  const auto parts = domain::spreadsheet_ooxml::read_package_entries(
      charted_path, domain::spreadsheet_ooxml::PackageErrorForm::edit);
  ASSERT_TRUE(parts.has_value());
  // The checks in the loop run only for a chart part. Without this flag a workbook with no chart
  // at all would pass.
  bool has_chart = false;
  for (const auto& [name, bytes] : *parts) {
    if (name.starts_with("xl/charts/chart")) {
      has_chart = true;
      // Column and bar charts share one element in the file format, and the direction alone tells
      // them apart, so "col" proves that the requested type was kept.
      EXPECT_NE(bytes.find("<c:barDir val=\"col\"/>"), std::string::npos) << bytes;
      // The series is named by its header cell, which also titles the chart.
      EXPECT_NE(bytes.find("<c:tx><c:v>Units</c:v></c:tx>"), std::string::npos) << bytes;
      EXPECT_NE(bytes.find("<a:t>Units</a:t>"), std::string::npos) << bytes;
      // The range A1:B3 is divided up: row 1 gives the names, column A the categories and column B
      // the values. That leaves A2 to A3 for the categories. The quotes around the sheet name are
      // escaped in the XML.
      EXPECT_NE(bytes.find("<c:f>&apos;Sales&apos;!$A$2:$A$3</c:f>"), std::string::npos) << bytes;
    }
  }
  EXPECT_TRUE(has_chart);

  // LibreOffice opens the charted copy and reads every cell, the formula computed.
  const fs::path csv_dir = temp_path() / "csv";
  domain::chat_office::test_support::tool_output(
      libreoffice->string(),
      {"--headless", "-env:UserInstallation=file://" + (temp_path() / "lo-profile").string(),
       "--convert-to", "csv", "--outdir", csv_dir.string(), charted_path});
  // LibreOffice names its output after the input file, so the expected name is the charted file's
  // stem with .csv. The added chart must leave every cell as it was.
  EXPECT_EQ(testing::read_file(csv_dir / fs::path(charted_path).stem().concat(".csv")),
            "Month,Units,\nJan,4,12\nFeb,6,10\n");

  // Exports of the saved workbook take the results LibreOffice computes.
  const std::pair<std::string, std::string> exports[] = {
      {"csv", "Month,Units,\nJan,4,12\nFeb,6,10"}};
  for (const auto& [format, text] : exports) {
    const bj::value exported = ok(
        "spreadsheet_domain_pack_execute",
        tool("spreadsheet.export", bj::object{{"format", format}, {"sourcePath", edited_path},
                                              {"sheetName", "Sales"}}));
    EXPECT_EQ(testing::read_file(std::string(exported.at("artifacts").at(0).at("path").as_string())),
              text);
  }
  // The JSON is checked only for the calculated 12, not for its layout. The formula =B2*3 does not
  // contain those digits, so a copy of the formula alone would not satisfy the check.
  const bj::value as_json = ok("spreadsheet_domain_pack_execute",
                               tool("spreadsheet.export", bj::object{{"format", "json"},
                                                                     {"sourcePath", edited_path},
                                                                     {"sheetName", "Sales"}}));
  const std::string json_text =
      testing::read_file(std::string(as_json.at("artifacts").at(0).at("path").as_string()));
  EXPECT_NE(json_text.find("12"), std::string::npos) << json_text;
  EXPECT_EQ(testing::read_file(source), source_bytes);
  // The source here is a good workbook, so the refusal is due to the format alone.
  EXPECT_EQ(refused("spreadsheet_domain_pack_execute",
                    tool("spreadsheet.export", bj::object{{"format", "ods"}, {"sourcePath", edited_path}})),
            "spreadsheet_export_format_unsupported: Spreadsheet export supports xlsx, csv, tsv, or json.");
}

// A saved number is exported as it was written when it is a plain decimal number (one sign,
// an exponent, a bare fraction); a hexadecimal form or blanks around it make the cache invalid.
TEST_F(SpreadsheetBridgeChannelTest, SavedNumericCachesExportOnlyAsDecimalNumbers) {
  start_desktop();
  // The text goes into the cell's value element exactly as written, including a leading blank, and
  // valid says whether the export must accept it.
  struct Case {
    std::string cached;
    bool valid;
  } cases[] = {
      {"1.50", true},  {"+2", true},  {"-3e2", true},   {".5", true},
      {"0x10", false}, {" 7", false}, {"0x1p3", false},
  };
  // Numbers the files n1.xlsx, n2.xlsx and so on, so each case reads a source of its own.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cached);
    // The cell has no type attribute, which in this format means a number, so its text is held to
    // the rules for numbers. With one sheet in the workbook, the export needs no sheetName.
    const fs::path source = fixture(
        fmt::format("n{}.xlsx", ++n),
        package({{"xl/workbook.xml",
                  R"(<workbook><sheets><sheet name="Q" r:id="r1"/></sheets></workbook>)"},
                 {"xl/_rels/workbook.xml.rels",
                  R"(<Relationships><Relationship Id="r1" Target="s.xml"/></Relationships>)"},
                 {"xl/s.xml", R"(<worksheet><sheetData><row r="1"><c r="A1"><v>)" + c.cached +
                                  "</v></c></row></sheetData></worksheet>"}}));
    const bj::value params = bj::object{{"format", "csv"}, {"sourcePath", source.string()}};
    if (!c.valid) {
      EXPECT_EQ(refused("spreadsheet_domain_pack_execute", tool("spreadsheet.export", params)),
                "spreadsheet_export_saved_sheet_invalid: Invalid saved numeric cache");
      continue;
    }
    const bj::value exported =
        ok("spreadsheet_domain_pack_execute", tool("spreadsheet.export", params));
    ASSERT_TRUE(exported.is_object()) << bj::serialize(exported);
    // Compares the text and not the numeric value. Parsing and printing again would turn 1.50 into
    // 1.5 and +2 into 2, and both must come out unchanged.
    EXPECT_EQ(
        testing::read_file(std::string(exported.at("artifacts").at(0).at("path").as_string())),
        c.cached);
  }
}

// A saved workbook whose formulas hold no results exports only through a LibreOffice that keeps
// its contract; a missing one, or one that writes nothing, refuses the export and leaves no
// working folder behind.
TEST_F(SpreadsheetBridgeChannelTest, SavedExportsRefusedWithoutAWorkingLibreOffice) {
  // A temporary folder used by this test alone, so that anything found in it later was left by an
  // export. It has to exist and be set before the desktop starts.
  const fs::path tmp = temp_path() / "tmp";
  fs::create_directories(tmp);
  env_.set("TMPDIR", tmp.string());
  // Points to a folder that is never created, so no soffice can be found through PATH, even on a
  // machine that has one.
  env_.set("PATH", (temp_path() / "no-tools").string());
  start_desktop();
  const fs::path source = temp_path() / "fixtures" / "Sales.xlsx";
  fs::create_directories(source.parent_path());
  domain::spreadsheet_ooxml::test_support::write_sample_workbook(source);
  // This edit needs no LibreOffice. It gives the cases below a workbook whose formula in C2 has no
  // stored result, which is what forces the export to ask for a calculation.
  const bj::value edited = ok(
      "spreadsheet_domain_pack_execute",
      tool("spreadsheet.edit",
           bj::object{
               {"sourcePath", source.string()},
               {"patches", bj::array{bj::object{{"range", "C2"},
                                                {"formulas", bj::array{bj::array{"=B2*3"}}}}}}}));
  const std::string edited_path(edited.at("output").at("artifactPath").as_string());

  const auto script = [&](const std::string& name, const std::string& body) {
    const fs::path p = temp_path() / name;
    testing::write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  struct Case {
    std::string libreoffice;  // NUVRA_LIBREOFFICE_PATH; empty leaves it unset
    std::string error;
  };
  const std::string prefix = "spreadsheet_export_recalculation_unavailable: ";
  // The case without a program must stay first: the variable is never unset, so after a script has
  // run an empty entry would still use that script. quiet.sh reports success but writes no file,
  // and its message, line break included, ends the error. broken.sh fails without a word, so its
  // error stops after the colon.
  const Case cases[] = {
      {"", prefix + "The workbook has formulas without computed values, and LibreOffice "
                    "(`soffice`) is not installed to compute them before export."},
      {script("quiet.sh", "echo 'no luck' >&2\nexit 0\n"),
       prefix + "LibreOffice could not recalculate the workbook: no luck\n"},
      {script("broken.sh", "exit 3\n"),
       prefix + "LibreOffice could not recalculate the workbook: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.libreoffice);
    // The running desktop was started with the earlier environment, so each script case replaces
    // the process. The edited workbook is a file on disk and remains usable across the restarts.
    if (!c.libreoffice.empty()) {
      ::kill(pid_, SIGKILL);
      (void)testing::wait_exit_code(pid_);
      pid_ = -1;
      env_.set("NUVRA_LIBREOFFICE_PATH", c.libreoffice);
      start_desktop();
    }
    EXPECT_EQ(refused("spreadsheet_domain_pack_execute",
                      tool("spreadsheet.export", bj::object{{"format", "csv"},
                                                            {"sourcePath", edited_path},
                                                            {"sheetName", "Sales"}})),
              c.error);
    // Checked after every case, since each one fails at a different point and has to clean up from
    // there.
    EXPECT_TRUE(fs::is_empty(tmp)) << "a working folder was left behind";
  }
}

}  // namespace
}  // namespace nuvra
