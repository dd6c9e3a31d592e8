// Structured workbooks with charts: the drawing fragments, every resolution rule in its order,
// the count and overlap checks before the file is touched, and the written workbook read back
// and opened by LibreOffice.
#include "domain/chat_office/workbook_charts.h"

#include <zip.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_office/office_artifacts.h"
#include "domain/chat_office/office_inspection.h"
#include "domain/chat_office/office_runners.h"
#include "domain/chat_office/office_test_support.h"
#include "domain/chat_office/office_tools.h"
#include "domain/chat_office/structured_workbook.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::chat_office {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Meant for JSON written in the tests: the result is dereferenced unchecked, so the text must
// parse.
bj::value parsed(std::string_view text) { return *nuvra::json::parse(text); }

// The accepted forms cover both letter cases, "$" in either place and the first two-letter column,
// 1 * 26 + 1 = 27. The refused ones break one rule at a time: row 0, digits first, no digits, no
// text, a tail after the digits, a doubled "$".
TEST(WorkbookChartFragments, CellReferences) {
  struct Case {
    std::string text;
    std::size_t column, row;  // 0 for a refusal
  } cases[] = {{"B2", 2, 2}, {"$b$12", 2, 12}, {"AA1", 27, 1}, {"a$3", 1, 3}, {"B0", 0, 0},
               {"2B", 0, 0}, {"B", 0, 0},      {"", 0, 0},     {"B2x", 0, 0}, {"$$B2", 0, 0}};
  for (const Case& c : cases) {
    auto got = parse_cell_reference(c.text);
    if (c.column == 0) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->column, c.column) << c.text;
      EXPECT_EQ(got->row, c.row) << c.text;
    }
  }
}

// "Data" is complete, and the other three each lack one thing, so that the source checks can be
// reached one by one: "Empty" has a list of no rows, "NoCols" no columns and "NoRows" no list at
// all. The order counts too, as charts refer to sheets by position.
constexpr std::string_view kSheets = R"([
  {"name":"Data","columns":[{"key":"month"},{"key":"sales"},{"key":"cost"}],
   "rows":[["Jan",1,2],["Feb",3,4]]},
  {"name":"Empty","columns":[{"key":"month"},{"key":"sales"}],"rows":[]},
  {"name":"NoCols","rows":[]},
  {"name":"NoRows","columns":[{"key":"month"},{"key":"sales"}]}])";

// A refused specification is valid up to the check it is meant to hit, so the table pins the order
// of the rules along with their codes and messages. A rule moved in the resolver shows up here as
// another message.
TEST(WorkbookChartResolution, RulesInOrder) {
  const bj::array sheets = parsed(kSheets).as_array();
  // Members without their outer braces, to be combined with others in one object. In the fmt
  // patterns below "{{" and "}}" stand for single braces, so "{{{}}}" puts this text between one
  // pair.
  constexpr std::string_view kGood =
      R"("source":{"sheetName":"Data","categoryKey":"month","series":[{"valueKey":"sales"}]})";
  constexpr std::string_view kTarget =
      R"("target":{"sheetName":"Data","fromCell":"E2","toCell":"K12"})";
  // Two rows show the order best: five empty series are refused for their number, not for their
  // missing keys, and "pie" is refused although the target is missing as well.
  struct Case {
    std::string spec;
    std::string code;  // empty for success
    std::string message;
  } cases[] = {
      {"{}", "spreadsheet_chart_source_sheet_missing", "Chart source is required."},
      {R"({"source":{"sheetName":" "}})", "spreadsheet_chart_source_sheet_missing",
       "Chart source sheet is required."},
      {R"({"source":{"sheetName":"data"}})", "spreadsheet_chart_source_sheet_missing",
       "Chart source sheet data was not found."},
      {R"({"source":{"sheetName":"NoCols"}})", "spreadsheet_chart_source_key_missing",
       "Chart source columns are required."},
      {R"({"source":{"sheetName":"Data"}})", "spreadsheet_chart_source_key_missing",
       "Chart category key is required."},
      {R"({"source":{"sheetName":"Data","categoryKey":"day"}})",
       "spreadsheet_chart_source_key_missing", "Chart source column day was not found."},
      {R"({"source":{"sheetName":"NoRows","categoryKey":"month"}})",
       "spreadsheet_chart_source_rows_missing", "Chart source sheet has no data rows."},
      {R"({"source":{"sheetName":"Data","categoryKey":"month","series":[]}})",
       "spreadsheet_chart_series_count_invalid", "Chart requires at least one series."},
      {R"({"source":{"sheetName":"Data","categoryKey":"month","series":[{},{},{},{},{}]}})",
       "spreadsheet_chart_series_count_invalid", "Chart supports at most four series."},
      {R"({"source":{"sheetName":"Data","categoryKey":"month","series":[{"name":"x"}]}})",
       "spreadsheet_chart_source_key_missing", "Chart series value key is required."},
      {R"({"source":{"sheetName":"Data","categoryKey":"month","series":[{"valueKey":"tax"}]}})",
       "spreadsheet_chart_source_key_missing", "Chart source column tax was not found."},
      {fmt::format(R"({{"type":"pie",{}}})", kGood), "spreadsheet_chart_type_unsupported",
       "Chart type must be line, bar, or column."},
      {fmt::format("{{{}}}", kGood), "spreadsheet_chart_target_sheet_missing",
       "Chart target is required."},
      {fmt::format(R"({{{},"target":{{}}}})", kGood), "spreadsheet_chart_target_sheet_missing",
       "Chart target sheet is required."},
      {fmt::format(R"({{{},"target":{{"sheetName":"Other"}}}})", kGood),
       "spreadsheet_chart_target_sheet_missing", "Chart target sheet Other was not found."},
      {fmt::format(R"({{{},"target":{{"sheetName":"Data"}}}})", kGood),
       "spreadsheet_chart_anchor_invalid", "Chart start is required."},
      {fmt::format(R"({{{},"target":{{"sheetName":"Data","fromCell":"2B"}}}})", kGood),
       "spreadsheet_chart_anchor_invalid", "Chart start anchor is invalid."},
      {fmt::format(R"({{{},"target":{{"sheetName":"Data","fromCell":"B2"}}}})", kGood),
       "spreadsheet_chart_anchor_invalid", "Chart end is required."},
      {fmt::format(R"({{{},"target":{{"sheetName":"Data","fromCell":"B2","toCell":"-"}}}})", kGood),
       "spreadsheet_chart_anchor_invalid", "Chart end anchor is invalid."},
      {fmt::format(R"({{{},"target":{{"sheetName":"Data","fromCell":"B2","toCell":"B10"}}}})",
                   kGood),
       "spreadsheet_chart_anchor_invalid",
       "Chart anchors must define a forward, non-empty rectangle."},
      // Passes the column and series checks; fails only at the end.
      {fmt::format(R"({{"source":{{"sheetName":"Empty","categoryKey":"month","series":[{{)"
                   R"("valueKey":"sales"}}]}},{}}})",
                   kTarget),
       "spreadsheet_chart_source_rows_missing", "Chart source sheet has no data rows."},
      {fmt::format(R"({{{},"target":{{"sheetName":"Data","fromCell":"B2","toCell":"C3"}}}})",
                   kGood),
       "", ""},
  };
  for (const Case& c : cases) {
    auto got = resolve_workbook_chart(parsed(c.spec), sheets);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.spec << ": " << got.error().message;
      // Success is all such a row asks for; the resolved values are checked on the two charts
      // below.
      continue;
    }
    ASSERT_FALSE(got) << c.spec;
    EXPECT_EQ(got.error().code, c.code) << c.spec;
    EXPECT_EQ(got.error().message, c.message) << c.spec;
  }

  // The type has blanks and a capital, there is no title, and the series are listed against the
  // order of the columns. The result must keep the order of the specification: "cost", column 3,
  // comes before "sales", which carries its own name.
  auto chart = resolve_workbook_chart(
      parsed(fmt::format(R"({{"type":" Column ",{},"source":{{"sheetName":"Data",)"
                         R"("categoryKey":"month","series":[{{"valueKey":"cost"}},)"
                         R"({{"valueKey":"sales","name":"Sold"}}]}}}})",
                         kTarget)),
      sheets);
  ASSERT_TRUE(chart) << chart.error().message;
  EXPECT_EQ(chart->chart_type, "column");
  EXPECT_EQ(chart->title, "Chart");
  EXPECT_EQ(chart->categories, (std::vector<std::string>{"Jan", "Feb"}));
  EXPECT_EQ(chart->series[0].name, "cost");
  EXPECT_EQ(chart->series[0].column, 3u);
  EXPECT_EQ(chart->series[1].name, "Sold");
  // Two data rows below the header row: 2 + 1 = 3.
  EXPECT_EQ(chart->last_row, 3u);
  EXPECT_EQ(chart->category_column, 1u);
  EXPECT_EQ(chart->target_sheet_index, 1u);
  // The target runs from E2 to K12, and E is the fifth letter.
  EXPECT_EQ(chart->from_column, 5u);
  EXPECT_EQ(chart->to_row, 12u);
  // With no type the chart is a line. Its target is the sheet without rows, which is allowed
  // because only the source has to hold data.
  auto plain = resolve_workbook_chart(
      parsed(fmt::format(R"({{{},"target":{{"sheetName":"Empty","fromCell":"B2","toCell":"C3"}}}})",
                         kGood)),
      sheets);
  EXPECT_EQ(plain->chart_type, "line");
  EXPECT_EQ(plain->target_sheet_index, 2u);
}

// The source is valid and fixed, so a test varies nothing but the placement. The arguments go into
// the JSON unescaped and must be free of quotes and backslashes.
std::string chart_on(std::string_view sheet, std::string_view from, std::string_view to) {
  return fmt::format(
      R"({{"title":"T","source":{{"sheetName":"Data","categoryKey":"month","series":[)"
      R"({{"valueKey":"sales"}}]}},"target":{{"sheetName":"{}","fromCell":"{}","toCell":"{}"}}}})",
      sheet, from, to);
}

// The sheets of kSheets with the given specifications as "charts". No specifications give an empty
// list, not a missing member.
bj::value workbook_with(const std::vector<std::string>& charts) {
  std::string list;
  for (const auto& c : charts) list += (list.empty() ? "" : ",") + c;
  return parsed(fmt::format(R"({{"sheets":{},"charts":[{}]}})", kSheets, list));
}

// Reads the names through libzip itself, so that the tests do not rely on the package reader they
// are checking.
std::vector<std::string> entry_names(const fs::path& file) {
  const std::string bytes = nuvra::testing::read_file(file);
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It still belongs to `bytes`, which has to outlive
  // the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  std::vector<std::string> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i)
    out.emplace_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
  // Closes the archive without writing and releases the source along with it.
  zip_discard(archive);
  return out;
}

TEST(WorkbookChartResolution, SeriesAndColumnTexts) {
  // The second key has blanks around it and, once trimmed, differs from the third in case alone.
  // Finding 2 for one and 3 for the other shows both the trimming and the exact compare.
  const bj::array columns =
      parsed(R"([{"key":"month"},{"key":" revenue "},{"key":"Revenue"}])").as_array();
  struct Case {
    std::string_view series;
    std::string_view error;  // empty: resolves to `names` and `positions`
    std::vector<std::pair<std::string, std::size_t>> resolved;
  };
  // A blank name falls back to the key. The same two bad series appear in both orders, and the
  // message follows the one that stands first. An empty list is no error at this level.
  const Case cases[] = {
      {R"([{"valueKey":" revenue ","name":"Income"}])", "", {{"Income", 2}}},
      {R"([{"valueKey":"Revenue"},{"valueKey":"month","name":"  "}])",
       "",
       {{"Revenue", 3}, {"month", 1}}},
      {R"([{"valueKey":"cost"},{"name":"x"}])", "Chart source column cost was not found.", {}},
      {R"([{"name":"x"},{"valueKey":"cost"}])", "Chart series value key is required.", {}},
      {R"([5])", "Chart series value key is required.", {}},
      {R"([])", "", {}},
  };
  for (const Case& c : cases) {
    auto got = resolve_chart_series(parsed(c.series).as_array(), columns);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.series;
      EXPECT_EQ(got.error().code, "spreadsheet_chart_source_key_missing");
      EXPECT_EQ(got.error().message, c.error) << c.series;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.series << ": " << got.error().message;
    // ResolvedChartSeries has no equality operator, so the fields are compared as pairs.
    std::vector<std::pair<std::string, std::size_t>> flat;
    for (const auto& r : *got) flat.emplace_back(r.name, r.column);
    EXPECT_EQ(flat, c.resolved) << c.series;
  }

  // One row for each case: a number, a list that is too short, a row that is plain text, null, a
  // boolean, a formula with a result, a formula without one, and a row made of a list and an
  // ordinary object.
  const bj::array rows = parsed(R"([["Jan",10],["Feb"],"plain",["Mar",null],["Apr",true,1.5],)"
                                R"(["May",{"kind":"formula","formula":"B1*2","result":20}],)"
                                R"(["Jun",{"kind":"formula","formula":"B1*2"}],)"
                                R"([["Jul"],{"note":"x"}]])")
                             .as_array();
  // Eight rows give eight texts. The blanks hold their places, so "20" is still the sixth entry,
  // as its row is the sixth row.
  EXPECT_EQ(chart_column_texts(rows, 2),
            (std::vector<std::string>{"10", "", "", "", "true", "20", "", ""}));
  // The last row's first cell is a list, so its text is empty and not ["Jul"].
  EXPECT_EQ(chart_column_texts(rows, 1),
            (std::vector<std::string>{"Jan", "Feb", "", "Mar", "Apr", "May", "Jun", ""}));
  EXPECT_TRUE(chart_column_texts(bj::array{}, 1).empty());
}

TEST(WorkbookChartResolution, SpecificationListsResolveInOrderAndStopAtTheFirstBadOne) {
  const bj::array sheets = parsed(kSheets).as_array();
  const std::string titled_cost =
      R"({"title":"Cost","source":{"sheetName":"Data","categoryKey":"month","series":[)"
      R"({"valueKey":"cost"}]},"target":{"sheetName":"Data","fromCell":"A5","toCell":"C9"}})";
  // This specification and the next have no target. They fail on their source, which is checked
  // before the target is looked at.
  const std::string missing_sheet =
      R"({"source":{"sheetName":"Gone","categoryKey":"month","series":[{"valueKey":"sales"}]}})";
  const std::string missing_key =
      R"({"source":{"sheetName":"Data","categoryKey":"month","series":[{"name":"x"}]}})";
  struct Case {
    std::vector<std::string> specs;
    std::string error;  // empty: resolves to `titles`
    std::vector<std::string> titles;
  };
  // The two bad specifications occur in both orders, so the message shows that the first one ended
  // the list. In the third row a good chart stands in front, and still no partial result comes
  // back.
  const Case cases[] = {
      {{}, "", {}},
      {{chart_on("Data", "A1", "E4"), titled_cost}, "", {"T", "Cost"}},
      {{chart_on("Data", "A1", "E4"), missing_sheet, missing_key},
       "Chart source sheet Gone was not found.",
       {}},
      {{missing_key, missing_sheet}, "Chart series value key is required.", {}},
  };
  for (const Case& c : cases) {
    std::string list;
    for (const auto& spec : c.specs) list += (list.empty() ? "" : ",") + spec;
    auto got = parse_chart_specs(parsed("[" + list + "]").as_array(), sheets);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << list;
      EXPECT_EQ(got.error().message, c.error) << list;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << list << ": " << got.error().message;
    std::vector<std::string> titles;
    for (const ResolvedChart& chart : *got) titles.push_back(chart.title);
    EXPECT_EQ(titles, c.titles);
  }
  // The table compares titles only, so one specification is resolved again to check what lies
  // behind the title: "cost" is the third column and the labels come from "month".
  auto cost = parse_chart_specs(parsed("[" + titled_cost + "]").as_array(), sheets);
  ASSERT_TRUE(cost.has_value());
  ASSERT_EQ(cost->front().series.size(), 1u);
  EXPECT_EQ(cost->front().series.front().name, "cost");
  EXPECT_EQ(cost->front().series.front().column, 3u);
  EXPECT_EQ(cost->front().categories, (std::vector<std::string>{"Jan", "Feb"}));
}

TEST(WorkbookChartSets, CountAndOverlapBeforeTheFileIsTouched) {
  nuvra::testing::TempDir dir;
  const fs::path file = dir.path() / "b.xlsx";
  const bj::value base = workbook_with({});
  nuvra::testing::write_file(file, *write_structured_xlsx_package("B", base));
  // The bytes of the workbook without charts: the starting point of each case and the measure of
  // an untouched file.
  const std::string before = nuvra::testing::read_file(file);

  // An empty list needs no sheets.
  EXPECT_EQ(*apply_structured_workbook_charts(file, parsed(R"({"charts":[]})")), 0u);

  // Charts that meet at column E fit, while D5 lies inside A1:E10. Equal anchors are fine on two
  // different sheets. Thirteen equal charts overlap as well, but the count is checked first and
  // gives the code.
  struct Case {
    std::vector<std::string> charts;
    std::string code;  // empty: written
  } cases[] = {
      {{chart_on("Data", "A1", "E10"), chart_on("Data", "E1", "H10")}, ""},
      {{chart_on("Data", "A1", "E10"), chart_on("Data", "D5", "H12")},
       "spreadsheet_chart_anchor_overlap"},
      {{chart_on("Data", "A1", "E10"), chart_on("Empty", "A1", "E10")}, ""},
      {{chart_on("Data", "A1", "E10"), chart_on("Other", "A1", "E10")},
       "spreadsheet_chart_target_sheet_missing"},
      {std::vector<std::string>(13, chart_on("Data", "A1", "B2")),
       "spreadsheet_chart_count_exceeded"},
  };
  for (const Case& c : cases) {
    // Without this a chart written by an earlier case would still be on its sheet, and the next
    // write there would be refused for the existing drawing.
    nuvra::testing::write_file(file, before);
    auto got = apply_structured_workbook_charts(file, workbook_with(c.charts));
    if (c.code.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.charts.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.code);
      // The bytes are compared, so even a rewrite with the same content but another layout would
      // fail here.
      EXPECT_EQ(nuvra::testing::read_file(file), before);
    }
  }
  // The chart has a usable source and target in its own terms; the missing "sheets" is reported
  // before any specification is resolved.
  auto no_sheets = apply_structured_workbook_charts(
      file, parsed(fmt::format(R"({{"charts":[{}]}})", chart_on("Data", "A1", "B2"))));
  EXPECT_EQ(no_sheets.error().message,
            "Structured workbook sheets are required for chart projection.");

  // Twelve charts in a 3 x 4 grid fit; a second pass on the same sheet is refused.
  std::vector<std::string> twelve;
  // `i % 3` picks the column band and `i / 3` the row band. For i = 4 the chart runs from 'A' + 4
  // = "E" to 'A' + 8 = "I" and from row 1 + 10 = 11 to 11 + 10 = 21. Neighbours share their edges,
  // which does not count as overlap.
  for (int i = 0; i < 12; ++i) {
    const std::string col = std::string(1, static_cast<char>('A' + (i % 3) * 4));
    const std::string end = std::string(1, static_cast<char>('A' + (i % 3) * 4 + 4));
    twelve.push_back(chart_on("Data", fmt::format("{}{}", col, 1 + (i / 3) * 10),
                              fmt::format("{}{}", end, 11 + (i / 3) * 10)));
  }
  nuvra::testing::write_file(file, before);
  ASSERT_EQ(*apply_structured_workbook_charts(file, workbook_with(twelve)), 12u);
  const auto names = entry_names(file);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("xl/charts/chart"); }),
            12);
  // "Data" has a drawing by now. The chart writer refuses to add to it, and its code reaches the
  // caller unchanged.
  auto again = apply_structured_workbook_charts(file, workbook_with({twelve[0]}));
  EXPECT_EQ(again.error().code, "spreadsheet_chart_existing_drawing_requires_review");
}

// Runs the artifact writer from its input to the file on disk. SetUp leaves no runner script to be
// found, so a spreadsheet goes to the in-process writer; a test that wants a runner sets the
// variable again after SetUp.
class ChatWorkbookArtifact : public nuvra::testing::TestEnvironment {
 protected:
  // The base class goes first, since the paths below are built on its temp_path().
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Neither a named nor a shipped runner script: the in-process writer.
    set_shipped_runner_folder_for_testing(temp_path() / "no-scripts");
    env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", (temp_path() / "missing.mjs").string());
  }
  void TearDown() override {
    // The folder is set through a free function and not through the fixture, so it has to be put
    // back here or it would reach tests that run later.
    set_shipped_runner_folder_for_testing(std::nullopt);
    TestEnvironment::TearDown();
  }
};

TEST_F(ChatWorkbookArtifact, ChartedWorkbookReadBackAndOpenedByLibreOffice) {
  CreateChatOfficeArtifactInput in;
  // The "&" must be escaped in XML but is expected unchanged in the file name.
  in.title = "Sales & costs";
  // Neither trimmed nor one of the short names: the writer has to bring it to "xlsx".
  in.format = " Spreadsheet ";
  // Two charts go to "Data" and one to "Empty". That makes three chart parts but two drawings, one
  // for each target sheet, and the part names below follow from it.
  in.workbook = workbook_with({chart_on("Data", "E2", "K12"), chart_on("Data", "E14", "K24"),
                               chart_on("Empty", "A1", "F10")});
  auto made = write_chat_office_artifact(in);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->format, "xlsx");
  EXPECT_EQ(made->source_runner, kStructuredWorkbookRunner);
  EXPECT_EQ(made->file_name, "Sales & costs.xlsx");
  const auto names = entry_names(made->absolute_path);
  for (std::string_view part :
       {"xl/charts/chart1.xml", "xl/charts/chart3.xml", "xl/drawings/drawing1.xml",
        "xl/drawings/drawing2.xml", "xl/drawings/_rels/drawing1.xml.rels",
        "xl/worksheets/_rels/sheet1.xml.rels", "xl/worksheets/_rels/sheet2.xml.rels"})
    EXPECT_NE(std::find(names.begin(), names.end(), part), names.end()) << part;
  auto inspected = inspect_office_package(made->file_name, std::nullopt,
                                          nuvra::testing::read_file(made->absolute_path));
  ASSERT_TRUE(inspected) << inspected.error().text();
  // Row 2 is the first data row under the header, read back with its row number in front.
  EXPECT_NE(inspected->text.find("| 2 | Jan | 1 | 2 |"), std::string::npos) << inspected->text;

  auto refused = in;
  // The two charts overlap in D5:E10. The message of the chart step must reach the caller behind
  // the artifact writer's own code.
  refused.workbook = workbook_with({chart_on("Data", "A1", "E10"), chart_on("Data", "D5", "H12")});
  EXPECT_EQ(write_chat_office_artifact(refused).error().text(),
            "analysis_spreadsheet_render_failed: Chart target anchors cannot overlap.");

  auto libreoffice = find_libreoffice();
  // Fails and does not skip, so the machine that runs this test needs LibreOffice; pdftotext is
  // used further down.
  if (!libreoffice) FAIL() << "LibreOffice is not installed";
  auto pdf = convert_office_to_pdf(*libreoffice, made->absolute_path, temp_path() / "pdf");
  ASSERT_TRUE(pdf) << pdf.error().text();
  // The "-" sends the text to standard output. "Feb" comes from the second data row of the
  // workbook, so finding it shows that the file opened and its data was printed.
  const std::string text = test_support::tool_output("pdftotext", {pdf->string(), "-"});
  EXPECT_NE(text.find("Feb"), std::string::npos) << text;
}

TEST_F(ChatWorkbookArtifact, ChartsNeverReachTheNodeRunner) {
  // The runner leaves a marker whenever it is started.
  const fs::path marker = temp_path() / "runner-started";
  const fs::path script = temp_path() / "workbook-runner.mjs";
  // The doubled braces are fmt escapes. The marker path goes in as a JSON string, which is also a
  // valid JavaScript literal with its quotes and backslashes in order. The script writes to the
  // path after "--out" and reports its name as JSON on standard output.
  nuvra::testing::write_file(script, fmt::format(R"(
import fs from "node:fs";
fs.writeFileSync({}, "started");
fs.writeFileSync(process.argv[process.argv.indexOf("--out") + 1], "runner output");
console.log(JSON.stringify({{ sourceRunner: "fake-workbook" }}));
)",
                                                 nuvra::json::write(bj::value(marker.string()))));
  // Replaces the missing path from SetUp, so a runner is at hand for both calls below and the
  // charts alone make the difference.
  env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", script.string());
  CreateChatOfficeArtifactInput in;
  in.title = "Charted";
  in.format = "xlsx";
  in.workbook = workbook_with({chart_on("Data", "E2", "K12")});
  auto charted = write_chat_office_artifact(in);
  ASSERT_TRUE(charted) << charted.error().text();
  EXPECT_EQ(charted->source_runner, kStructuredWorkbookRunner);
  // The marker is the proof: source_runner tells who wrote the result, but not whether the script
  // was started as well.
  EXPECT_FALSE(fs::exists(marker));
  const auto names = entry_names(charted->absolute_path);
  EXPECT_NE(std::find(names.begin(), names.end(), "xl/charts/chart1.xml"), names.end());

  // Without charts the runner writes the workbook.
  in.workbook = workbook_with({});
  auto plain = write_chat_office_artifact(in);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->source_runner, "fake-workbook");
  EXPECT_TRUE(fs::exists(marker));
  // The runner's bytes are kept as they are, although they are no real xlsx.
  EXPECT_EQ(nuvra::testing::read_file(plain->absolute_path), "runner output");
}

TEST_F(ChatWorkbookArtifact, SectionLimits) {
  auto with = [](std::vector<ChatOfficeSectionInput> sections) {
    return normalize_chat_office_sections(sections, "Doc");
  };
  // One section above the limit; the resize below takes the same list to exactly 48, which must
  // pass.
  std::vector<ChatOfficeSectionInput> many(49, {"S", {"p"}});
  EXPECT_EQ(with(many).error().text(),
            "The document has 49 sections; at most 48 are supported. Merge or split it.");
  many.resize(48);
  EXPECT_TRUE(with(many));
  // One character above the limit. The message quotes the first 40 characters and an ellipsis, not
  // the whole title.
  const std::string long_title(201, 'x');
  EXPECT_EQ(with({{long_title, {}}}).error().text(),
            "Section title \"" + std::string(40, 'x') + "\u2026\" is longer than 200 characters.");
  // All 61 paragraphs are blank and would be dropped later, so this shows that the limit applies
  // to the paragraphs as given.
  std::vector<std::string> paragraphs(61, " ");
  EXPECT_EQ(with({{"Big", paragraphs}}).error().text(),
            "Section \"Big\" has 61 paragraphs; at most 60 are supported. Split it into more "
            "sections.");
  EXPECT_EQ(with({{"Long", {std::string(6001, 'y')}}}).error().text(),
            "A paragraph in section \"Long\" is longer than 6000 characters. Split it into "
            "several paragraphs.");
  // Tabs and line breaks turn into single spaces and blank paragraphs go. The second section has
  // neither a title nor text left and disappears, so one of the two remains.
  auto clean = with({{" A\tB ", {"one\ntwo", "  "}}, {" ", {" "}}});
  ASSERT_TRUE(clean);
  ASSERT_EQ(clean->size(), 1u);
  EXPECT_EQ((*clean)[0].title, "A B");
  EXPECT_EQ((*clean)[0].bullets, std::vector<std::string>{"one two"});
  // With nothing left at all a section still comes back, titled with the fallback that the lambda
  // passes in.
  auto none = with({{" ", {}}});
  EXPECT_EQ((*none)[0].title, "Doc");

  // 250 characters are cut to 200, with the ellipsis counted: 199 are kept and it takes the last
  // place.
  EXPECT_EQ(normalize_single_line(std::string(250, 'z'), 200), std::string(199, 'z') + "\u2026");
  // The message names the format trimmed and in lower case, so " PDF " is reported as "pdf".
  EXPECT_EQ(normalize_office_artifact_format(" PDF ").error().text(),
            "Unsupported chat office artifact format: pdf. Use docx or xlsx.");

  // Blank paragraphs: no content for a document; a workbook passes that check.
  CreateChatOfficeArtifactInput blank;
  // A blank title is replaced by a default, which the message below quotes.
  blank.title = " ";
  blank.format = "docx";
  blank.sections = {{"S", {" "}}};
  EXPECT_EQ(write_chat_office_artifact(blank).error().text(),
            "\"Nuvra chat artifact\" has no content: give it at least one section with text.");
  blank.format = "xlsx";
  blank.workbook = workbook_with({});
  EXPECT_TRUE(write_chat_office_artifact(blank));
  // A document never goes to the chart step, whatever it carries.
  blank.format = "docx";
  blank.sections = {{"S", {"text"}}};
  // No sheet is called "Nowhere", so the chart step would refuse this workbook; the success below
  // shows that it did not run.
  blank.workbook = workbook_with({chart_on("Nowhere", "A1", "B2")});
  auto docx = write_chat_office_artifact(blank);
  ASSERT_TRUE(docx) << docx.error().text();
  EXPECT_EQ(docx->format, "docx");
}

}  // namespace
}  // namespace nuvra::domain::chat_office
