/*
 * Runs whole edits against a small sample workbook in a temporary folder and inspects what lands
 * on disk. The fixture keeps the source outside the output folder, so a folder listing shows just
 * what the edits produced. The cases cover the exact bytes of a value edit, the recalculation
 * flag, refusals, styles, threads competing for one name and a process killed in the middle of its
 * work. The file name rules are tested separately, without touching a file.
 */
#include "domain/domain_pack_executors/spreadsheet_ooxml/edit_driver.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/domain_pack_executors/spreadsheet_ooxml/workbook_test_support.h"
#include "testing/test_environment.h"
#include "testing/time_scale.h"
#include "utils/json_reader.h"

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra::testing::TempDir;

// Binary mode keeps the bytes as they are, which the comparisons of the source before and after an
// edit depend on.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Directory iteration has no fixed order, so the names are sorted to make them comparable with a
// literal list.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// The pointer refers into the list passed in, so the list must outlive it. A missing part gives
// null, which some tests assert on directly.
const std::string* part(const PackagePartList& parts, std::string_view name) {
  for (const auto& [n, bytes] : parts)
    if (n == name) return &bytes;
  return nullptr;
}

class EditDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(out_);
    test_support::write_sample_workbook(source_);
  }
  bj::object input(bj::array patches) {
    return bj::object{{"sourcePath", source_.string()}, {"patches", std::move(patches)}};
  }
  // Must stay ahead of the two paths below: members are initialised in order of declaration, and
  // both paths are built from this folder.
  TempDir dir_;
  fs::path source_ = dir_.path() / "Q1.xlsx";
  fs::path out_ = dir_.path() / "out";
};

// The second patch writes B2 again, so this also covers overlapping patches.
TEST_F(EditDriverTest, ValuesEditLeavesEveryOtherByteAndReportsBeside) {
  const std::string source_bytes = read_file(source_);
  const auto report = run_spreadsheet_edit(
      "edit",
      input(bj::array{bj::object{{"range", " B2:C3 "},
                                 {"values", bj::array{bj::array{5, "x<y"}, bj::array{true}}}},
                      bj::object{{"range", "B2"}, {"values", bj::array{bj::array{7}}}}}),
      out_);
  ASSERT_TRUE(report.has_value()) << report.error().code << ": " << report.error().message;
  const fs::path output = out_ / "Q1-edited.xlsx";
  EXPECT_EQ(report->at("outputPath"), bj::value(output.string()));
  EXPECT_EQ(report->at("reportPath"), bj::value((out_ / "Q1-edited.summary.json").string()));
  // Four writes reach three cells: the first patch fills B2, C2 and B3, and the second fills B2
  // again. C3 lies in the named range but has no value in the rows, so it is not counted.
  EXPECT_EQ(report->at("edit"), (bj::object{{"cellCount", 3},
                                            {"kind", "cell.patch"},
                                            {"patchCount", 2},
                                            {"ranges", bj::array{"B2:C3", "B2"}}}));
  const bj::value& validation = report->at("validation");
  EXPECT_EQ(validation.at("status"), "passed") << validation;
  EXPECT_EQ(validation.at("recalculateOnOpen"), false);
  EXPECT_EQ(folder_names(out_),
            (std::vector<std::string>{"Q1-edited.summary.json", "Q1-edited.xlsx"}));
  EXPECT_EQ(read_file(source_), source_bytes);

  // The report on disk is the pretty form of the returned one.
  const std::string text = read_file(out_ / "Q1-edited.summary.json");
  // Checks the indented style and the key order at the start of the text; the parse further down
  // then checks that the content equals the returned report.
  EXPECT_TRUE(text.starts_with("{\n  \"edit\": {")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(nuvra::json::parse(text).value(), bj::value(*report));

  const auto before = read_package_entries(source_, PackageErrorForm::edit).value();
  const auto after = read_package_entries(output, PackageErrorForm::edit).value();
  ASSERT_EQ(after.size(), before.size());
  // Comparing by position also proves that the parts keep their order in the package, not just
  // their content.
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].first, before[i].first);
    if (before[i].first != "xl/worksheets/sheet1.xml") {
      EXPECT_EQ(after[i].second, before[i].second) << before[i].first;
    }
  }
  const std::string& sheet = *part(after, "xl/worksheets/sheet1.xml");
  // B2 keeps its style 1 and holds 7 from the second patch, not 5 from the first.
  EXPECT_NE(sheet.find(R"(<c r="B2" s="1"><v>7</v></c>)"), std::string::npos) << sheet;
  // The text goes in as an inline string with its angle bracket escaped, so the shared strings
  // part can stay untouched, as the loop above requires.
  EXPECT_NE(sheet.find(R"(<c r="C2" t="inlineStr"><is><t xml:space="preserve">x&lt;y</t></is></c>)"),
            std::string::npos);
  // A boolean is stored as type b with the value 1.
  EXPECT_NE(sheet.find(R"(<c r="B3" t="b"><v>1</v></c>)"), std::string::npos);

  // A second edit of the same source into the same folder takes the next free name.
  const auto second = run_spreadsheet_edit(
      "edit", input(bj::array{bj::object{{"range", "A5"}, {"values", bj::array{bj::array{1}}}}}), out_);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->at("outputPath"), bj::value((out_ / "Q1-edited-2.xlsx").string()));
}

// A formula without a chain and a chain without a formula each suffice to ask for recalculation.
// With neither, the workbook part must not carry the flag.
TEST_F(EditDriverTest, FormulasOrADroppedChainAskForRecalculation) {
  struct Case {
    bool calc_chain;
    bj::object patch;
    bool recalculate;
  };
  const Case cases[] = {
      {false, bj::object{{"range", "D2"}, {"formulas", bj::array{bj::array{"=B2*2"}}}}, true},
      {true, bj::object{{"range", "D2"}, {"values", bj::array{bj::array{1}}}}, true},
      {false, bj::object{{"range", "D2"}, {"values", bj::array{bj::array{1}}}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The source is written afresh for each case, because the calculation chain is a property of
    // the workbook and not of the request.
    test_support::write_sample_workbook(source_, c.calc_chain);
    bj::object in = input(bj::array{c.patch});
    // The names carry no extension, so these runs also pass through the step that adds .xlsx. A
    // name for each case keeps the outputs apart in the shared folder.
    in["outputFileName"] = "case" + std::to_string(++n);
    const auto report = run_spreadsheet_edit("edit", in, out_);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(report->at("validation").at("recalculateOnOpen"), c.recalculate) << n;
    const auto parts =
        read_package_entries(std::string(report->at("outputPath").as_string()), PackageErrorForm::edit)
            .value();
    const std::string& workbook = *part(parts, "xl/workbook.xml");
    EXPECT_EQ(workbook.find("fullCalcOnLoad=\"1\"") != std::string::npos, c.recalculate) << workbook;
    // Holds in all three cases: a chain that was there is gone, and its content type entry must go
    // with it, or the package would declare a part it does not contain.
    EXPECT_EQ(part(parts, "xl/calcChain.xml"), nullptr);
    EXPECT_EQ(part(parts, "[Content_Types].xml")->find("calcChain"), std::string::npos);
  }
}

// The cases run from problems found before the source is opened to one found only after the new
// workbook has been delivered.
TEST_F(EditDriverTest, RefusalsLeaveNothingInTheFolder) {
  // A directory with the right extension, which the regular file test must catch.
  fs::create_directories(dir_.path() / "x.xlsx");
  // The content does not matter here, since the extension is refused before the file is opened.
  std::ofstream(dir_.path() / "Q1.xlsm") << "zip";
  // Passes both the file test and the extension test, so the refusal has to come from the package
  // reader.
  std::ofstream(dir_.path() / "not-a-zip.xlsx") << "plain text";
  const bj::array one{bj::object{{"range", "A1"}, {"values", bj::array{bj::array{1}}}}};
  struct Case {
    std::string operation;
    bj::object input;
    const char* code;
    std::string message;  // empty: any
  };
  // Takes the object by value and returns the changed copy, so one base request can serve several
  // cases.
  const auto with = [&](bj::object in, std::string_view key, bj::value v) {
    in[key] = std::move(v);
    return in;
  };
  // An exact message is given where the text is fixed by the request; the broken zip leaves it
  // empty, and then just the code is compared.
  const std::vector<Case> cases = {
      {"edit", bj::object{{"sourcePath", "  "}}, "spreadsheet_edit_source_required",
       "Spreadsheet edit requires sourcePath."},
      {"edit", with(input(one), "sourcePath", bj::value((dir_.path() / "x.xlsx").string())),
       "spreadsheet_edit_source_unreadable", "Spreadsheet edit requires a readable XLSX source."},
      {"edit", with(input(one), "sourcePath", bj::value((dir_.path() / "Q1.xlsm").string())),
       "spreadsheet_edit_source_unreadable", "Spreadsheet edit requires a readable XLSX source."},
      {"edit", with(input(one), "sourcePath", bj::value((dir_.path() / "not-a-zip.xlsx").string())),
       "spreadsheet_edit_source_invalid", ""},
      {"Edit", input(one), "spreadsheet_edit_operation_unsupported",
       "Unsupported spreadsheet edit operation: Edit"},
      {"edit", input(bj::array{}), "spreadsheet_edit_patches_required",
       "Spreadsheet edit requires at least one bounded patch."},
      {"edit", input(bj::array{bj::object{{"values", bj::array{}}}}),
       "spreadsheet_edit_patch_range_required", "Every spreadsheet patch requires an A1 range."},
      {"edit", input(bj::array{bj::object{{"range", "B2"}, {"formulas", nullptr}, {"values", bj::array{}}}}),
       "spreadsheet_edit_patch_values_required", "Spreadsheet patch B2 requires values or formulas."},
      {"edit",
       input(bj::array{bj::object{{"range", "XFA1"}, {"values", bj::array{bj::array{1, 2, 3, 4, 5, 6, 7, 8}}}}}),
       "spreadsheet_a1_address_invalid", "Patch XFA1 runs past the sheet edge."},
      {"edit", with(input(one), "sheetIndex", 7), "spreadsheet_edit_sheet_missing",
       "Spreadsheet sheet index 7 was not found."},
      {"edit", input(bj::array{bj::object{{"range", "C3"}, {"values", bj::array{bj::array{1}}},
                                          {"numberFormat", std::string(121, '0')}}}),
       "spreadsheet_edit_number_format_invalid",
       "A number format must be 1\u2013120 characters, such as #,##0 or 0.0%."},
      // Styles reach every named cell, also those past the 256 written in a row.
      {"edit", input(bj::array{bj::object{{"range", "A1"}, {"styleFrom", "B2"},
                                          {"values", bj::array{bj::array(300, bj::value(1))}}}}),
       "spreadsheet_edit_style_target_missing",
       "Cell IW1 was not written, so it cannot be styled."},
      // A control character cannot stand in XML: the read-back finds the sheet broken.
      {"edit", input(bj::array{bj::object{{"range", "A1"}, {"values", bj::array{bj::array{"a\x01"}}}}}),
       "spreadsheet_edit_verification_failed",
       R"(The edited workbook did not pass its read-back check, so it was not delivered: )"
       R"([{"code":"sheet_xml_invalid","message":"The edited worksheet is not well-formed XML."},)"
       R"({"cell":"A1","code":"cell_value_mismatch"}])"},
  };
  for (const Case& c : cases) {
    const auto report = run_spreadsheet_edit(c.operation, c.input, out_);
    ASSERT_FALSE(report.has_value()) << c.code;
    EXPECT_EQ(report.error().code, c.code) << report.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(report.error().message, c.message) << c.code;
    }
    // Checked after each case, so a leftover is blamed on the case that made it. For the control
    // character the workbook had already been given its name, which makes this a test of its
    // removal as well.
    EXPECT_TRUE(folder_names(out_).empty()) << c.code;
  }
}

// The first patch turns B2 into text before the second one borrows its style.
TEST_F(EditDriverTest, StylesComeFromTheCellBeforeTheEditAndFormatsAreAdded) {
  const auto report = run_spreadsheet_edit(
      "edit",
      input(bj::array{
          bj::object{{"range", "B2"}, {"values", bj::array{bj::array{"x"}}}},
          bj::object{{"range", "C2"}, {"styleFrom", " $b$2 "}, {"values", bj::array{bj::array{1, 2}}}},
          bj::object{{"range", "B3"}, {"numberFormat", "0.000"}, {"values", bj::array{bj::array{3.5}}}},
          bj::object{{"range", "A2"}, {"numberFormat", "0%"}, {"values", bj::array{bj::array{0.5}}}}}),
      out_);
  ASSERT_TRUE(report.has_value()) << report.error().code << ": " << report.error().message;
  const auto parts =
      read_package_entries(std::string(report->at("outputPath").as_string()), PackageErrorForm::edit)
          .value();
  const std::string& sheet = *part(parts, "xl/worksheets/sheet1.xml");
  // Changing the value from a number to text must not cost the cell its style.
  EXPECT_NE(sheet.find(R"(<c r="B2" s="1" t="inlineStr">)"), std::string::npos) << sheet;
  // The padded, lower-case address with dollar signs still finds B2. Both cells of the patch
  // receive style 1, not just the first.
  EXPECT_NE(sheet.find(R"(<c r="C2" s="1"><v>1</v></c><c r="D2" s="1"><v>2</v></c>)"),
            std::string::npos) << sheet;
  // B3 gets the first added format, index 2, since the sample's styles take up 0 and 1.
  EXPECT_NE(sheet.find(R"(<c r="B3" s="2"><v>3.5</v></c>)"), std::string::npos) << sheet;
  // A2 comes last and gets index 3, which shows that the second format was added to the styles
  // part already changed by the first.
  EXPECT_NE(sheet.find(R"(<c r="A2" s="3"><v>0.5</v></c>)"), std::string::npos) << sheet;
  const std::string& styles = *part(parts, "xl/styles.xml");
  // Custom format codes are numbered from 164 upwards, so 0.000 gets that id. The count stays at 1
  // because 0% is a built-in format and needs no entry of its own.
  EXPECT_NE(styles.find(R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts count="1"><numFmt numFmtId="164" formatCode="0.000"/></numFmts>)"),
            std::string::npos) << styles;
  // Two formats from the sample plus the two added ones.
  EXPECT_NE(styles.find(R"(<cellXfs count="4">)"), std::string::npos) << styles;
  // The entry for 0% uses the built-in id 9 and stands last in the list.
  EXPECT_NE(styles.find(R"(<xf fontId="0" fillId="0" borderId="0" xfId="0" numFmtId="9" applyNumberFormat="1"/></cellXfs>)"),
            std::string::npos) << styles;
}

// Eight threads ask for the same name at once, so choosing a free name and taking it must not
// leave a gap in which two edits settle on the same one.
TEST_F(EditDriverTest, EditsRacingForOneNameEachGetTheirOwnFile) {
  const bj::object in =
      input(bj::array{bj::object{{"range", "A9"}, {"values", bj::array{bj::array{9}}}}});
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::string> outputs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto report = run_spreadsheet_edit("edit", in, out_);
      // A failed edit stores its message in place of a path. The existence check below then fails
      // and prints that message.
      outputs[i] = report ? std::string(report->at("outputPath").as_string()) : report.error().message;
    });
  }
  for (auto& t : threads) t.join();
  std::ranges::sort(outputs);
  // Equal names are neighbours after sorting, so finding no adjacent pair means all eight differ.
  EXPECT_EQ(std::ranges::adjacent_find(outputs), outputs.end());
  for (const auto& o : outputs) {
    EXPECT_TRUE(fs::exists(o)) << o;
    const auto parts = read_package_entries(o, PackageErrorForm::edit);
    EXPECT_TRUE(parts.has_value()) << o;
  }
  // Only the workbooks and their reports: no staged file is left behind.
  EXPECT_EQ(folder_names(out_).size(), 2 * outputs.size());
}

// SIGKILL cannot be caught, so the edit has no chance to clean up. What counts is that a visible
// name stands for a complete workbook at whatever moment the kill arrives.
TEST_F(EditDriverTest, AKilledEditLeavesNoPartWorkbookUnderADeliveredName) {
  // A larger sheet, so the kill often lands inside a write.
  PackagePartList parts = test_support::sample_workbook_parts(false);
  std::string rows;
  // Adds rows 10 to 3999, that is 3990 rows, in front of the closing tag of the sheet data. They
  // start well below D2, the cell the edit changes.
  for (int r = 10; r < 4000; ++r)
    rows += fmt::format(R"(<row r="{0}"><c r="A{0}"><v>{0}</v></c><c r="B{0}" t="inlineStr"><is><t>row {0}</t></is></c></row>)", r);
  for (auto& [name, bytes] : parts)
    if (name == "xl/worksheets/sheet1.xml") bytes.insert(bytes.find("</sheetData>"), rows);
  ASSERT_TRUE(write_package_entries(parts, source_, PackageErrorForm::edit).has_value());
  const std::string source_bytes = read_file(source_);
  const bj::object in =
      input(bj::array{bj::object{{"range", "D2"}, {"values", bj::array{bj::array{"edited"}}}}});

  // Different delays spread the kills over different stages of the work. The output folder is kept
  // between rounds, so later edits also meet names that are already taken.
  for (const int delay_ms : {5, 40, 120}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child repeats the edit without end and leaves this loop only by being killed, so it
    // cannot go on to run the rest of the test.
    if (child == 0) {
      while (true) (void)run_spreadsheet_edit("edit", in, out_);
    }
    // The delay is scaled by the test environment's time factor.
    std::this_thread::sleep_for(nuvra::testing::scaled(std::chrono::milliseconds(delay_ms)));
    ::kill(child, SIGKILL);
    // Waiting for the child ensures that it has stopped writing before the next round starts or
    // the folder is inspected.
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  EXPECT_EQ(read_file(source_), source_bytes);
  int delivered = 0;
  for (const auto& e : fs::directory_iterator(out_)) {
    const std::string name = e.path().filename().string();
    // A killed edit may leave its staged file behind. Its name starts with a dot, so it does not
    // count as delivered, and reports are passed over as well.
    if (name.starts_with(".") || !name.ends_with(".xlsx")) continue;
    ++delivered;
    const auto read = read_package_entries(e.path(), PackageErrorForm::edit);
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error().message;
    const std::string* sheet = part(*read, "xl/worksheets/sheet1.xml");
    ASSERT_NE(sheet, nullptr) << name;
    // Being readable is not enough: the workbook must also contain the edit, so a plain copy of
    // the source would fail here.
    EXPECT_NE(sheet->find(R"(<c r="D2" t="inlineStr"><is><t xml:space="preserve">edited</t>)"),
              std::string::npos) << name;
  }
  // Without this the loop could pass by finding no workbook at all, for instance if each kill came
  // before the first delivery.
  EXPECT_GT(delivered, 0);
}

// The function works on the path text alone, so the source named here need not exist.
TEST(EditOutputFileName, CleansTheGivenNameOrBuildsOneFromTheSource) {
  struct Case {
    bj::value given;
    std::string operation;
    std::string want;
  };
  // A null stands for a request without the member. A blank name falls back to the source's stem
  // in the same way, whereas a lone question mark counts as a name and becomes a dash.
  const Case cases[] = {
      {nullptr, "edit", "Q1-edited.xlsx"},
      {nullptr, "chart_add", "Q1-chart.xlsx"},
      {"a/b:c", "edit", "a-b-c.xlsx"},
      {" Report.XLSX ", "edit", "Report.XLSX"},
      {"   ", "edit", "Q1-edited.xlsx"},
      {" ? ", "edit", "-.xlsx"},
      {"x*y|z\"", "edit", "x-y-z-.xlsx"},
  };
  for (const Case& c : cases) {
    bj::object in;
    // The member is left out for null, so those cases test its absence and not a null value.
    if (!c.given.is_null()) in["outputFileName"] = c.given;
    EXPECT_EQ(edit_output_file_name(in, "/data/Q1.xlsx", c.operation), c.want) << c.given;
  }
}

}  // namespace
}  // namespace nuvra::domain::spreadsheet_ooxml
