// Charts added to a copied workbook: the parts the writer makes, the request's refusals, the
// check against the source, and the result opened by LibreOffice.
#include "domain/domain_pack_executors/spreadsheet_ooxml/chart_add.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/domain_pack_executors/spreadsheet_ooxml/chart_parts.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/chart_writer.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/edit_driver.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/package_parts.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/workbook_test_support.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/xml_tree.h"
#include "platform/process.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/text.h"

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra::testing::TempDir;

// The pointer leads into the given list, so it holds while that list lives unchanged. A name that
// is not there gives null, which callers must rule out before they dereference it.
const std::string* part_bytes(const PackagePartList& parts, std::string_view name) {
  for (const auto& [n, bytes] : parts)
    if (n == name) return &bytes;
  return nullptr;
}

// The search moves on by one character after a hit, so overlapping matches count too: aa is found
// twice in aaa.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1))
    ++n;
  return n;
}

// Gives each test its own temporary folder with a sample workbook as the source and an empty
// output folder beside it.
class ChartAddTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(out_);
    test_support::write_sample_workbook(source_);
  }
  // Takes the members by value, so the case tables keep their objects unchanged while sourcePath
  // is added to the copy.
  bj::object input(bj::object extra) {
    extra["sourcePath"] = source_.string();
    return extra;
  }
  // Replaces the sample workbook with the given parts. A failed ASSERT here leaves this helper
  // alone; the calling test goes on, marked as failed.
  void write_parts(const PackagePartList& parts) {
    ASSERT_TRUE(write_package_entries(parts, source_, PackageErrorForm::edit));
  }
  // Must stay declared before the two paths, whose initializers read it; members are initialized
  // in the order of declaration.
  TempDir dir_;
  fs::path source_ = dir_.path() / "Q1.xlsx";
  fs::path out_ = dir_.path() / "out";
};

TEST_F(ChartAddTest, ALineChartOverTheRangeIsDrawnBesideTheDataAndChecked) {
  // Kept to show at the end that the edit left the source file byte for byte as it was.
  const std::string before = nuvra::testing::read_file(source_);
  // The blanks around the range test that it is trimmed: the summary below has A1:B3. chartType is
  // left out and must come back as line.
  auto report = run_spreadsheet_edit(
      "chart_add", input({{"chartRange", " A1:B3 "}, {"sheetName", "Sales"}}), out_);
  ASSERT_TRUE(report.has_value()) << report.error().code << ": " << report.error().message;
  EXPECT_EQ(report->at("edit"), (bj::object{{"chartRange", "A1:B3"},
                                            {"chartType", "line"},
                                            {"kind", "chart.add"},
                                            {"sheetName", "Sales"}}));
  EXPECT_EQ(report->at("validation").at("status"), "passed") << report->at("validation");
  EXPECT_EQ(report->at("validation").at("scope"), "chart_parts_and_untouched_cells");
  const fs::path output(std::string(report->at("outputPath").as_string()));
  EXPECT_EQ(output.filename(), "Q1-chart.xlsx");
  EXPECT_EQ(nuvra::testing::read_file(source_), before);

  auto parts = read_package_entries(output, PackageErrorForm::chart);
  ASSERT_TRUE(parts.has_value());
  const std::string* chart = part_bytes(*parts, "xl/charts/chart1.xml");
  const std::string* drawing = part_bytes(*parts, "xl/drawings/drawing1.xml");
  const std::string* sheet_rels = part_bytes(*parts, "xl/worksheets/_rels/sheet1.xml.rels");
  // The test stops here if a part is missing, since the checks below dereference these pointers.
  ASSERT_TRUE(chart && drawing && sheet_rels && part_bytes(*parts, "xl/drawings/_rels/drawing1.xml.rels"));
  // The ids fit 48650000 plus twice the chart number, and one more for the second axis: chart 1
  // has 48650002 and 48650003. Chart 4 in a later test has 48650008 and 48650009.
  EXPECT_NE(chart->find(R"(<c:axId val="48650002"/><c:axId val="48650003"/>)"), std::string::npos);
  // No chartTitle was given, so the title is made from the one series name, the header text of
  // column B.
  EXPECT_NE(chart->find("<a:t>Units</a:t>"), std::string::npos) << *chart;
  EXPECT_NE(chart->find("<c:tx><c:v>Units</c:v></c:tx>"), std::string::npos);
  // Row 1 is the header, so categories and values both run over rows 2 to 3. The quotes around the
  // sheet name appear as entities because the formula is XML text.
  EXPECT_NE(chart->find("<c:f>&apos;Sales&apos;!$A$2:$A$3</c:f>"), std::string::npos) << *chart;
  EXPECT_NE(chart->find("<c:f>&apos;Sales&apos;!$B$2:$B$3</c:f>"), std::string::npos);
  EXPECT_EQ(chart->find("barDir"), std::string::npos);
  // Anchored from F2 to N21 (0-based in the drawing).
  EXPECT_NE(drawing->find("<xdr:from><xdr:col>5</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>1</xdr:row>"),
            std::string::npos);
  EXPECT_NE(drawing->find("<xdr:to><xdr:col>13</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>20</xdr:row>"),
            std::string::npos);
  // The id in the sheet's relationships and the one on its drawing element must be the same, or
  // the sheet would not lead to the drawing.
  EXPECT_NE(sheet_rels->find(R"(Id="rIdNuvraDrawing1")"), std::string::npos);
  EXPECT_NE(part_bytes(*parts, "xl/worksheets/sheet1.xml")->find(R"(<drawing r:id="rIdNuvraDrawing1"/></worksheet>)"),
            std::string::npos);
  // The whole list is counted, so an Override that is missing and one that is written twice would
  // both change the number.
  EXPECT_EQ(count_of(*part_bytes(*parts, "[Content_Types].xml"), "<Override PartName=\"/xl/"), 7u);
}

// Has an independent program read the package and write it again, which shows that the parts fit
// together and not just that their texts look as expected.
TEST_F(ChartAddTest, LibreOfficeOpensTheChartedWorkbookAndKeepsTheChart) {
  // getenv gives null when PATH is unset, so an empty text is passed in its place.
  const char* path = std::getenv("PATH");
  auto libreoffice = platform::find_program("soffice", path ? path : "");
  ASSERT_TRUE(libreoffice.has_value()) << "LibreOffice is installed by the project's packages";
  // Without sheetName and sheetIndex the first sheet is used. The capital letter in Column tests
  // that the type is read without regard to case.
  auto report = run_spreadsheet_edit(
      "chart_add", input({{"chartRange", "A1:B3"}, {"chartType", "Column"}}), out_);
  ASSERT_TRUE(report.has_value()) << report.error().code << ": " << report.error().message;
  const fs::path converted = dir_.path() / "converted";
  fs::create_directories(converted);
  platform::SpawnRequest request;
  request.program = libreoffice->string();
  // A profile inside the temporary folder keeps the run apart from the user's own settings and
  // from an instance that is already open.
  request.args = {"-env:UserInstallation=file://" + (dir_.path() / "profile").string(),
                  "--headless", "--calc", "--convert-to", "xlsx", "--outdir", converted.string(),
                  std::string(report->at("outputPath").as_string())};
  auto run = platform::run_captured(request, std::nullopt);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;
  // The converter keeps the file name and changes the folder, so the result has the same name as
  // the edit's output.
  auto parts = read_package_entries(converted / "Q1-chart.xlsx", PackageErrorForm::chart);
  ASSERT_TRUE(parts.has_value()) << run->out << run->err;
  // The chart part is found by its pattern, since the converter chooses the part names of the file
  // it writes.
  const auto chart = std::ranges::find_if(*parts, [](const PackagePart& p) {
    return p.first.starts_with("xl/charts/chart") && p.first.ends_with(".xml");
  });
  ASSERT_NE(chart, parts->end());
  EXPECT_NE(chart->second.find("barDir val=\"col\""), std::string::npos) << chart->second;
  // The range must survive the conversion as well, which shows that the series is still tied to
  // its cells.
  EXPECT_NE(chart->second.find("$B$2:$B$3"), std::string::npos);
}

TEST_F(ChartAddTest, BadRequestsAreRefusedAndLeaveTheFolderEmpty) {
  struct Case {
    bj::object members;
    const char* code;
    const char* message;  // null: not checked
  };
  // The rows with bad ranges fail for different reasons. A2:A2 has no row below its header, A1:A9
  // has one column, and A3:A7,E4:E8 covers different rows. B1:A5,C1:C5 has one usable column,
  // because the reversed range adds none.
  const Case cases[] = {
      {{}, "spreadsheet_chart_range_required", "Spreadsheet chart.add requires an explicit chartRange."},
      {{{"chartRange", "Sales!A1:B3"}}, "spreadsheet_chart_sheet_mismatch",
       "Qualified chart range must match sheetName."},
      {{{"chartRange", "Notes!A1:B3"}, {"sheetName", "Sales"}}, "spreadsheet_chart_sheet_mismatch",
       nullptr},
      {{{"chartRange", "A1"}}, "spreadsheet_chart_range_invalid", "Use an A1 range such as A1:B4."},
      {{{"chartRange", "A3:A7,E4:E8"}}, "spreadsheet_chart_range_invalid",
       "Chart ranges separated by commas must cover the same rows, such as A3:A7,E3:E7."},
      {{{"chartRange", "A2:A2"}}, "spreadsheet_chart_range_invalid",
       "Spreadsheet chartRange requires a header row and at least two columns."},
      {{{"chartRange", "A1:A9"}}, "spreadsheet_chart_range_invalid", nullptr},
      {{{"chartRange", "B1:A5,C1:C5"}}, "spreadsheet_chart_range_invalid", nullptr},
      {{{"chartRange", "A1:B3"}, {"chartType", "pie"}}, "spreadsheet_chart_type_unsupported",
       "Spreadsheet chart.add currently supports line, bar, and column charts."},
      {{{"chartRange", "A1:B3"}, {"sheetName", "Nope"}}, "spreadsheet_chart_sheet_missing",
       "Chart sheetName does not exist."},
      {{{"chartRange", "A1:B3"}, {"sheetIndex", 5}}, "spreadsheet_chart_sheet_missing",
       "Chart sheetIndex does not exist."},
      {{{"chartRange", "A1:B3"}, {"sheetName", "Sales"}, {"sheetIndex", 1}},
       "spreadsheet_chart_sheet_mismatch", "sheetName and sheetIndex disagree."},
  };
  for (const Case& c : cases) {
    auto refused = run_spreadsheet_edit("chart_add", input(c.members), out_);
    ASSERT_FALSE(refused.has_value()) << bj::value(c.members);
    EXPECT_EQ(refused.error().code, c.code) << bj::value(c.members);
    if (c.message) {
      EXPECT_EQ(refused.error().message, c.message);
    }
    // Some cases, such as an unknown sheet name, are found after the workbook has been opened, and
    // even then no output may be left behind.
    EXPECT_TRUE(fs::is_empty(out_)) << bj::value(c.members);
  }
}

// Ties the sheet name, the relationship target and the part that gets the drawing together, by
// changing the sample workbook for each case.
TEST_F(ChartAddTest, QualifiedRangesAndSheetTargetsResolveAsTheWorkbookSays) {
  struct Case {
    std::string sheet_name;  // the first sheet's name in the workbook
    std::string target;      // its relationship target
    bj::object members;
    const char* failure;  // null: the chart goes onto that sheet part
    const char* sheet_part;
  };
  // The doubled quote in the range stands for one quote in the sheet name, so the first row
  // matches Q'1. The second row has the same range but no sheetName to compare it with, and is
  // refused. The last row shows that a leading slash and a part number other than the sheet's
  // position are accepted.
  const Case cases[] = {
      {"Q'1", "worksheets/sheet1.xml", {{"chartRange", "'Q''1'!A1:B3"}, {"sheetName", "Q'1"}},
       nullptr, "xl/worksheets/sheet1.xml"},
      {"Q'1", "worksheets/sheet1.xml", {{"chartRange", "'Q''1'!A1:B3"}},
       "spreadsheet_chart_sheet_mismatch", nullptr},
      {"Sales", "worksheets/data.xml", {{"chartRange", "A1:B3"}},
       "spreadsheet_chart_sheet_target_unsupported", nullptr},
      {"Sales", "/xl/worksheets/sheet3.xml", {{"chartRange", "A1:B3"}}, nullptr,
       "xl/worksheets/sheet3.xml"},
  };
  for (const Case& c : cases) {
    // The parts are built afresh for each case, since the loops below change their names and
    // bytes.
    auto parts = test_support::sample_workbook_parts(false);
    for (auto& [name, bytes] : parts) {
      if (name == "xl/workbook.xml") replace_all(bytes, "name=\"Sales\"", "name=\"" + c.sheet_name + "\"");
      if (name == "xl/_rels/workbook.xml.rels")
        replace_all(bytes, "Target=\"worksheets/sheet1.xml\"", "Target=\"" + c.target + "\"");
    }
    // The first sheet's part moves where its relationship points.
    const std::string moved = c.target.starts_with("/") ? c.target.substr(1) : "xl/" + c.target;
    // Without this rename the relationship would point to a part that is not in the package.
    for (auto& [name, bytes] : parts)
      if (name == "xl/worksheets/sheet1.xml") name = moved;
    write_parts(parts);
    const fs::path copy = dir_.path() / "copy.xlsx";
    // The copy of the case before is still there, so it has to be overwritten.
    fs::copy_file(source_, copy, fs::copy_options::overwrite_existing);
    // Calls the add step directly on the copy, without run_spreadsheet_edit, so the chart is
    // written into copy.xlsx itself.
    auto added = add_spreadsheet_chart(copy, c.members);
    if (c.failure) {
      ASSERT_FALSE(added.has_value()) << c.target;
      EXPECT_EQ(added.error().code, c.failure);
      continue;
    }
    ASSERT_TRUE(added.has_value()) << added.error().code << ": " << added.error().message;
    auto written = read_package_entries(copy, PackageErrorForm::chart);
    ASSERT_TRUE(written.has_value());
    EXPECT_NE(part_bytes(*written, c.sheet_part)->find("<drawing r:id="), std::string::npos) << c.target;
  }
}

TEST_F(ChartAddTest, TheCheckFindsAMissingChartAndLostParts) {
  bj::object in{{"chartRange", "A1:B3"}};
  // The source against itself: no chart.
  bj::object unchanged = verify_chart_edit(source_, source_, in);
  EXPECT_EQ(unchanged.at("status"), "failed");
  // Looks at the last issue, since the cell check may add others in front of it. No lost part can
  // follow, as the file is compared with itself.
  EXPECT_EQ(unchanged.at("issues").as_array().back().at("code"), "chart_part_missing");

  auto parts = test_support::sample_workbook_parts(false);
  // The part is dropped before the chart is added, so the output is a charted workbook that lacks
  // one part of the source.
  std::erase_if(parts, [](const PackagePart& p) { return p.first == "xl/styles.xml"; });
  const fs::path output = dir_.path() / "lost.xlsx";
  ASSERT_TRUE(write_package_entries(parts, output, PackageErrorForm::edit));
  ASSERT_TRUE(add_spreadsheet_chart(output, in).has_value());
  bj::object lost = verify_chart_edit(source_, output, in);
  EXPECT_EQ(lost.at("status"), "failed");
  // Compares the complete list: with a chart present and the cells unchanged, the lost part must
  // be the one issue, and the parts that the chart added must not be reported.
  EXPECT_EQ(lost.at("issues"),
            (bj::array{bj::object{{"code", "package_part_lost"}, {"part", "xl/styles.xml"}}}));
}

TEST(ChartPartXml, TypesPlaceTheirAxesAndEscapeTheirTexts) {
  struct Case {
    const char* type;
    const char* bar_dir;  // null: none
    const char* category_position;
    const char* value_position;
  };
  // The bar type has horizontal bars, so its categories stand at the left and its values at the
  // bottom. Line and column charts have them the other way round.
  const Case cases[] = {
      {"line", nullptr, "b", "l"}, {"bar", "bar", "l", "b"}, {"column", "col", "b", "l"}};
  for (const Case& c : cases) {
    ChartSpec spec;
    spec.chart_type = c.type;
    spec.title = "Sales & Cost";
    // The quote in the name passes through two steps: it is doubled for the formula, then both
    // quotes become XML entities.
    spec.sheet_name = "O'Neil";
    spec.series = {{"Cost", 3}};
    spec.first_data_row = 2;
    spec.last_data_row = 9;
    spec.category_column = 1;
    // Chart number 4 sets the axis ids checked below, 48650008 and 48650009.
    const std::string xml = chart_part_xml(spec, 4);
    EXPECT_EQ(xml.find("barDir") != std::string::npos, c.bar_dir != nullptr) << c.type;
    if (c.bar_dir) {
      EXPECT_NE(xml.find(std::string("<c:barDir val=\"") + c.bar_dir + "\"/>"), std::string::npos);
    }
    // The expected text runs from the axis id to its position in one piece, so the order of these
    // elements is checked as well as their values.
    EXPECT_NE(xml.find(std::string(R"(<c:catAx><c:axId val="48650008"/>)") +
                       R"(<c:scaling><c:orientation val="minMax"/></c:scaling><c:axPos val=")" +
                       c.category_position + "\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find(std::string(R"(<c:valAx><c:axId val="48650009"/>)") +
                       R"(<c:scaling><c:orientation val="minMax"/></c:scaling><c:axPos val=")" +
                       c.value_position + "\""),
              std::string::npos);
    EXPECT_NE(xml.find("<a:t>Sales &amp; Cost</a:t>"), std::string::npos);
    EXPECT_NE(xml.find("<c:f>&apos;O&apos;&apos;Neil&apos;!$C$2:$C$9</c:f>"), std::string::npos)
        << xml;
    // The separator is the full-width colon, not the ASCII one, so the source must stay in UTF-8.
    EXPECT_NE(xml.find("<c:separator>：</c:separator>"), std::string::npos);
  }
}

TEST(ChartWriter, NewPartsTakeFreeNumbersAndADrawnSheetIsRefused) {
  TempDir dir;
  const fs::path book = dir.path() / "book.xlsx";
  auto parts = test_support::sample_workbook_parts(false);
  // Sheet 2 already carries a chart of its own.
  for (auto& [name, bytes] : parts)
    if (name == "xl/worksheets/sheet2.xml") replace_all(bytes, "<sheetData/>", "<sheetData/><drawing r:id=\"rId1\"/>");
  // These two parts take number 1 in each folder, so new parts have to start at 2.
  parts.emplace_back("xl/drawings/drawing1.xml", "<xdr:wsDr/>");
  parts.emplace_back("xl/charts/chart1.xml", "<c:chartSpace/>");
  ASSERT_TRUE(write_package_entries(parts, book, PackageErrorForm::edit));
  const std::string before = nuvra::testing::read_file(book);

  ChartSpec first;
  first.sheet_number = 1;
  first.chart_type = "line";
  first.series = {{"Units", 2}};
  first.first_data_row = 2;
  first.last_data_row = 3;
  first.category_column = 1;
  // The chained assignments put the chart from column 1, row 1 to column 5, row 5; both specs
  // share this place.
  first.from_column = first.from_row = 1;
  first.to_column = first.to_row = 5;
  ChartSpec second = first;
  second.sheet_number = 2;
  // The first spec could be written, but the second names a sheet that already has a drawing. The
  // call must refuse both and leave the file's bytes alone, not write the first and then fail.
  auto refused = write_chart_parts(book, {first, second});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "spreadsheet_chart_existing_drawing_requires_review");
  EXPECT_EQ(nuvra::testing::read_file(book), before);

  // Two charts for the same sheet in one call share one new drawing, drawing2, and get chart parts
  // 2 and 3.
  ASSERT_TRUE(write_chart_parts(book, {first, first}).has_value());
  auto written = read_package_entries(book, PackageErrorForm::chart);
  ASSERT_TRUE(written.has_value());
  // The parts that were there before must keep their content, which shows that their numbers were
  // not reused.
  EXPECT_EQ(*part_bytes(*written, "xl/drawings/drawing1.xml"), "<xdr:wsDr/>");
  EXPECT_EQ(*part_bytes(*written, "xl/charts/chart1.xml"), "<c:chartSpace/>");
  ASSERT_TRUE(part_bytes(*written, "xl/drawings/drawing2.xml") && part_bytes(*written, "xl/charts/chart2.xml") &&
              part_bytes(*written, "xl/charts/chart3.xml"));
  const std::string& rels = *part_bytes(*written, "xl/drawings/_rels/drawing2.xml.rels");
  // Relationship ids start at rId1 within the drawing's own part and do not follow the chart
  // number. The target is relative to the drawings folder, which is why it climbs one level.
  EXPECT_NE(rels.find(R"(Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/chart" Target="../charts/chart2.xml")"),
            std::string::npos) << rels;
  EXPECT_NE(rels.find(R"(Target="../charts/chart3.xml")"), std::string::npos);
  // The number in the name counts charts within the drawing, so the second is 2 although its part
  // is chart3.
  EXPECT_NE(part_bytes(*written, "xl/drawings/drawing2.xml")->find(R"(name="Nuvra Chart 2")"), std::string::npos);
  // The sheet had no relationships part: it gets one with the drawing alone.
  EXPECT_EQ(*part_bytes(*written, "xl/worksheets/_rels/sheet1.xml.rels"),
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
            R"(<Relationship Id="rIdNuvraDrawing1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing" Target="../drawings/drawing2.xml"/></Relationships>)");
  // The sheet root lacked the relationships namespace.
  EXPECT_NE(part_bytes(*written, "xl/worksheets/sheet1.xml")
                ->find(R"(<worksheet xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns=)"),
            std::string::npos);
}

// Covers the path from header cells to series names: shared strings, labels by column, and the
// joined title.
TEST(ChartLabels, SharedAndInlineTextsAndTheirFallbacks) {
  PackagePartList parts{{"xl/sharedStrings.xml",
                         "<sst><si><t>A</t></si><si><r><t>Q</t></r><r><t>1</t></r></si>"
                         "<si><t>C</t></si></sst>"}};
  // The second entry is split into two text runs, Q and 1, which must be joined to Q1.
  EXPECT_EQ(read_shared_strings(parts), (std::vector<std::string>{"A", "Q1", "C"}));
  // A missing part and one that cannot be parsed both give an empty list and not an error.
  EXPECT_TRUE(read_shared_strings({}).empty());
  EXPECT_TRUE(read_shared_strings({{"xl/sharedStrings.xml", "<sst><si>"}}).empty());

  TempDir dir;
  // A workbook that cannot be opened still gives one empty entry for each column asked for.
  // add_spreadsheet_chart indexes the result by series and relies on that length.
  EXPECT_EQ(read_chart_labels(dir.path() / "none.xlsx", 0, 1, {2, 3}),
            (std::vector<std::optional<std::string>>(2)));
  const fs::path book = dir.path() / "book.xlsx";
  test_support::write_sample_workbook(book);
  // Row 1 has a text in column 2 and nothing in column 3, so the second entry is empty and the
  // caller must supply a name.
  EXPECT_EQ(read_chart_labels(book, 0, 1, {2, 3}),
            (std::vector<std::optional<std::string>>{"Units", std::nullopt}));
  // Row 2 shows that a number is returned as text too: the 4 in column 2 comes back as a string.
  EXPECT_EQ(read_chart_labels(book, 0, 2, {1, 2}),
            (std::vector<std::optional<std::string>>{"Jan", "4"}));

  // The second argument is used when there are no labels; with one label or more it is ignored.
  EXPECT_EQ(join_labels({}, "Sales"), "Sales");
  EXPECT_EQ(join_labels({"Cost"}, "Sales"), "Cost");
  EXPECT_EQ(join_labels({"Sales", "Cost"}, "x"), "Sales / Cost");
}

TEST(OoxmlLists, SheetNamesAndSlideRelationshipsInDocumentOrder) {
  pugi::xml_document workbook;
  ASSERT_TRUE(workbook.load_string(
      R"(<x:workbook xmlns:x="s"><x:sheets><x:sheet name="b"/><x:sheet/><x:sheet name="a"/></x:sheets>)"
      R"(<other><sheet name="deep"/></other></x:workbook>)"));
  // The sheet without a name is left out, prefixes are ignored, and a sheet element outside the
  // sheets list is found too, as the search covers the whole tree.
  EXPECT_EQ(workbook_sheet_names(workbook), (std::vector<std::string>{"b", "a", "deep"}));

  pugi::xml_document rels;
  ASSERT_TRUE(rels.load_string(
      R"(<Relationships><Relationship Id="r3" Type="x/slide" Target="slides/slide3.xml"/>)"
      R"(<Relationship Id="r1" Type="x/slide" Target="slides/slide1.xml"/>)"
      R"(<Relationship Id="r2" Type="x/slideLayout" Target="l.xml"/>)"
      R"(<Relationship Id="r4" Type="x/slide" TargetMode="External" Target="http://e"/>)"
      R"(<Relationship Id="r5" Type="x/slide"/></Relationships>)"));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The order is that of the document, so r3 stays before r1. The slideLayout type, the external
  // target and the relationship without a target are left out.
  EXPECT_EQ(presentation_slide_relationships(rels.document_element()),
            (Pairs{{"r3", "slides/slide3.xml"}, {"r1", "slides/slide1.xml"}}));
}

TEST(ChartWriterFragments, AnchorsRangesAndSeries) {
  ChartSpec placed;
  placed.from_column = 2;
  placed.from_row = 2;
  placed.to_column = 8;
  placed.to_row = 16;
  // Cells count from 1 in the spec and from 0 in the drawing: column 2 becomes 1 and row 16
  // becomes 15. The object id is one above the chart number, so chart 1 has id 2.
  EXPECT_EQ(chart_anchor_xml(placed, 1),
            "<xdr:twoCellAnchor><xdr:from><xdr:col>1</xdr:col><xdr:colOff>0</xdr:colOff>"
            "<xdr:row>1</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:to><xdr:col>7</xdr:col>"
            "<xdr:colOff>0</xdr:colOff><xdr:row>15</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:to>"
            "<xdr:graphicFrame macro=\"\"><xdr:nvGraphicFramePr><xdr:cNvPr id=\"2\" "
            "name=\"Nuvra Chart 1\"/><xdr:cNvGraphicFramePr/></xdr:nvGraphicFramePr><xdr:xfrm/>"
            "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/"
            "chart\"><c:chart xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
            "r:id=\"rId1\"/></a:graphicData></a:graphic></xdr:graphicFrame><xdr:clientData/>"
            "</xdr:twoCellAnchor>");
  EXPECT_NE(chart_anchor_xml(placed, 3).find("<xdr:cNvPr id=\"4\" name=\"Nuvra Chart 3\"/>"),
            std::string::npos);

  // Column letters have no zero digit: 26 is Z, 27 is AA, and 28 is 26 + 2, so AB. A quote in the
  // sheet name is doubled here but not yet escaped for XML.
  struct Case {
    std::string sheet;
    std::uint64_t column, first, last;
    std::string reference;
  } refs[] = {{"Sales", 28, 2, 13, "'Sales'!$AB$2:$AB$13"},
              {"Bob's data", 2, 2, 5, "'Bob''s data'!$B$2:$B$5"},
              {"Z", 26, 2, 3, "'Z'!$Z$2:$Z$3"},
              {"A", 27, 2, 3, "'A'!$AA$2:$AA$3"}};
  for (const Case& c : refs)
    EXPECT_EQ(chart_range_formula(c.sheet, c.column, c.first, c.last), c.reference);

  ChartSpec chart;
  chart.sheet_name = "Bob's data";
  chart.category_column = 1;
  chart.first_data_row = 2;
  chart.last_data_row = 3;
  chart.categories = {"Q1", "Q<2"};
  chart.series = {{"a", 2}, {"x<y", 3}};
  // Index 1 picks the second series, so idx and order are 1, the name is x<y and the values come
  // from column C. The categories stay in column A and carry their cached texts, with the count
  // and point numbers taken from the list.
  EXPECT_EQ(chart_series_xml(chart, 1),
            "<c:ser><c:idx val=\"1\"/><c:order val=\"1\"/><c:tx><c:v>x&lt;y</c:v></c:tx><c:cat>"
            "<c:strRef><c:f>&apos;Bob&apos;&apos;s data&apos;!$A$2:$A$3</c:f><c:strCache>"
            "<c:ptCount val=\"2\"/><c:pt idx=\"0\"><c:v>Q1</c:v></c:pt><c:pt idx=\"1\"><c:v>Q&lt;2"
            "</c:v></c:pt></c:strCache></c:strRef></c:cat><c:val><c:numRef><c:f>&apos;Bob&apos;"
            "&apos;s data&apos;!$C$2:$C$3</c:f></c:numRef></c:val></c:ser>");
  // Without category texts there is nothing to cache, and the series refers to the cells by
  // formula alone.
  chart.categories.clear();
  EXPECT_EQ(chart_series_xml(chart, 0).find("strCache"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::domain::spreadsheet_ooxml

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

TEST(ChartPointXmlTest, EscapesTheFiveCharactersOfTheValue) {
  // The ampersand must be escaped once: were it handled after the others, the one in a new entity
  // would be escaped again. An empty value keeps its element, and text outside ASCII passes
  // through unchanged.
  const std::tuple<std::size_t, std::string_view, std::string_view> cases[] = {
      {0, "Q1", R"(<c:pt idx="0"><c:v>Q1</c:v></c:pt>)"},
      {12, "", R"(<c:pt idx="12"><c:v></c:v></c:pt>)"},
      {3, R"(a&b<c>"d"'e')",
       R"(<c:pt idx="3"><c:v>a&amp;b&lt;c&gt;&quot;d&quot;&apos;e&apos;</c:v></c:pt>)"},
      {4, "第一季度", R"(<c:pt idx="4"><c:v>第一季度</c:v></c:pt>)"},
  };
  for (const auto& [index, value, xml] : cases) EXPECT_EQ(chart_point_xml(index, value), xml);
}

}  // namespace
}  // namespace nuvra::domain::spreadsheet_ooxml
