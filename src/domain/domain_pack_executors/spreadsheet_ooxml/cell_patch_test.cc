/*
 * Checks worksheet text edits against exact XML strings, so a moved attribute or a lost byte fails
 * a test. The early tests call one function per table row and compare either the resulting text or
 * the error code and message. The read-back test chains the functions the way an edit does: read
 * the cells before, feed the output of one write into the next while recording a PatchedCell for
 * each, then verify the final text against both. No fixture is shared; each test builds its own
 * input through the small sheet and workbook helpers.
 */
#include "domain/domain_pack_executors/spreadsheet_ooxml/cell_patch.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

namespace bj = boost::json;

// The dimension is fixed at A1:C3 and the expected texts are built with it too. The write tests
// therefore also prove that write_cell leaves the dimension alone, even for F4 or A9, which lie
// outside it; widening is the separate job of update_dimension.
std::string sheet(std::string_view data) {
  return "<worksheet><dimension ref=\"A1:C3\"/>" + std::string(data) + "</worksheet>";
}

TEST(CellPatch, WritesEachValueKindAtItsPlace) {
  struct Case {
    const char* name;
    std::string before;
    // Column first, then row, both counted from 1: {3, 7} is C7 and {6, 4} is F4.
    CellPosition at;
    bj::value value;
    bool formula;
    std::string after;
  };
  // The cases fix three placement rules: rows and cells stay in ascending order, a self-closing
  // parent is opened to take its new child, and a replaced cell keeps its s attribute while its
  // old type and content go. They also fix the value forms. Null gives a cell without content, a
  // boolean gives t="b" with 1 or 0, text is escaped into an inline string, and an array is stored
  // as its JSON text. "==SUM(A2:A3)" loses both leading equals signs, and no cached value is
  // written beside the formula.
  const Case cases[] = {
      {"empty sheet data", sheet("<sheetData/>"), {3, 7}, 5, false,
       sheet(R"(<sheetData><row r="7"><c r="C7"><v>5</v></c></row></sheetData>)")},
      {"row between", sheet(R"(<sheetData><row r="2"/><row r="5"/></sheetData>)"), {1, 3}, true,
       false,
       sheet(R"(<sheetData><row r="2"/><row r="3"><c r="A3" t="b"><v>1</v></c></row><row r="5"/></sheetData>)")},
      {"row appended", sheet(R"(<sheetData><row r="2"/><row r="5"/></sheetData>)"), {1, 9}, false,
       false,
       sheet(R"(<sheetData><row r="2"/><row r="5"/><row r="9"><c r="A9" t="b"><v>0</v></c></row></sheetData>)")},
      {"cell between", sheet(R"(<sheetData><row r="4"><c r="B4"/><c r="D4"/></row></sheetData>)"),
       {3, 4}, nullptr, false,
       sheet(R"(<sheetData><row r="4"><c r="B4"/><c r="C4"/><c r="D4"/></row></sheetData>)")},
      {"cell first", sheet(R"(<sheetData><row r="4"><c r="B4"/><c r="D4"/></row></sheetData>)"),
       {1, 4}, 2.5, false,
       sheet(R"(<sheetData><row r="4"><c r="A4"><v>2.5</v></c><c r="B4"/><c r="D4"/></row></sheetData>)")},
      {"cell last", sheet(R"(<sheetData><row r="4"><c r="B4"/><c r="D4"/></row></sheetData>)"),
       {6, 4}, "a<b", false,
       sheet(R"(<sheetData><row r="4"><c r="B4"/><c r="D4"/><c r="F4" t="inlineStr"><is><t xml:space="preserve">a&lt;b</t></is></c></row></sheetData>)")},
      {"self-closing row keeps attributes",
       sheet(R"(<sheetData><row r="4" spans="1:3"/></sheetData>)"), {1, 4}, 1, false,
       sheet(R"(<sheetData><row r="4" spans="1:3"><c r="A4"><v>1</v></c></row></sheetData>)")},
      {"shared string replaced keeps style",
       sheet(R"(<sheetData><row r="4"><c r="B4" s="7" t="s"><v>3</v></c></row></sheetData>)"),
       {2, 4}, "x", false,
       sheet(R"(<sheetData><row r="4"><c r="B4" s="7" t="inlineStr"><is><t xml:space="preserve">x</t></is></c></row></sheetData>)")},
      {"formula without cached value",
       sheet(R"(<sheetData><row r="1"><c r="A1"><f>1</f><v>1</v></c></row></sheetData>)"),
       {1, 1}, "==SUM(A2:A3)", true,
       sheet(R"(<sheetData><row r="1"><c r="A1"><f>SUM(A2:A3)</f></c></row></sheetData>)")},
      {"shared formula dependent overwritten",
       sheet(R"(<sheetData><row r="3"><c r="B3"><f t="shared" si="0"/><v>2</v></c></row></sheetData>)"),
       {2, 3}, bj::array{1, "a"}, false,
       sheet(R"(<sheetData><row r="3"><c r="B3" t="inlineStr"><is><t xml:space="preserve">[1,&quot;a&quot;]</t></is></c></row></sheetData>)")},
      {"bad row after the target is not read",
       sheet(R"(<sheetData><row r="1"/><row><c r="A2"/></row></sheetData>)"), {1, 1}, 1, false,
       sheet(R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row><row><c r="A2"/></row></sheetData>)")},
  };
  for (const Case& c : cases) {
    // Both the edited place and everything around it are compared, since the result is the whole
    // sheet and not just the new cell.
    const auto written = write_cell(c.before, c.at.column, c.at.row, c.value, c.formula);
    // The assertion must come before the dereference below. Its message, which calls error(), is
    // only built on failure, when an error really exists.
    ASSERT_TRUE(written.has_value()) << c.name << ": " << written.error().message;
    EXPECT_EQ(*written, c.after) << c.name;
  }
}

// An edit is refused when the target's place cannot be determined or when writing would break
// other cells. Code and message are both compared, so rewording a message means changing this
// table.
TEST(CellPatch, RefusesWritesItCannotMakeSafely) {
  struct Case {
    std::string before;
    CellPosition at;
    const char* code;
    const char* message;
  };
  // Position decides whether a malformed row matters. Here the row without a number comes before
  // target row 3 and stops the write, while the last case of the previous test has one after the
  // target and succeeds. Likewise, a shared or array formula that carries a ref is refused, but
  // the dependent cell in B3 above, which has only t and si, could be overwritten.
  const Case cases[] = {
      {R"(<worksheet><x:sheetData/></worksheet>)", {1, 1}, "spreadsheet_edit_sheet_data_missing",
       "Worksheet has no sheetData element (or uses a namespace prefix Nuvra does not edit)."},
      {R"(<worksheet><sheetData><row r="1"/></worksheet>)", {1, 1},
       "spreadsheet_edit_sheet_invalid", "Worksheet sheetData is not closed."},
      {sheet(R"(<sheetData><row><c r="A1"/></row><row r="3"/></sheetData>)"), {1, 3},
       "spreadsheet_edit_row_unaddressed",
       "A worksheet row has no row number; nothing was edited."},
      {sheet(R"(<sheetData><row r="2"><c r="B2"><f t="shared" ref="B2:B9" si="0">A1</f></c></row></sheetData>)"),
       {2, 2}, "spreadsheet_edit_shared_formula_master",
       "Cell B2 anchors a shared or array formula used by other cells; edit it in Excel instead."},
      {sheet(R"(<sheetData><row r="2"><c r="B2"><f t="array" ref="B2">A1</f></c></row></sheetData>)"),
       {2, 2}, "spreadsheet_edit_shared_formula_master",
       "Cell B2 anchors a shared or array formula used by other cells; edit it in Excel instead."},
      {sheet(R"(<sheetData><row r="2"><c t="n"/></row></sheetData>)"), {3, 2},
       "spreadsheet_edit_cell_unaddressed",
       "Row 2 has a cell without an address; nothing was edited."},
      {sheet(R"(<sheetData><row r="2"><c r="B3"/></row></sheetData>)"), {3, 2},
       "spreadsheet_edit_cell_invalid", "Cell B3 sits in row 2."},
      {sheet(R"(<sheetData><row r="2"><c r="3B"/></row></sheetData>)"), {3, 2},
       "spreadsheet_edit_cell_invalid", "Cell address 3B is invalid."},
  };
  for (const Case& c : cases) {
    // The value is a plain 1 throughout, so a refusal can only come from the sheet text or the
    // target position.
    const auto written = write_cell(c.before, c.at.column, c.at.row, 1, false);
    ASSERT_FALSE(written.has_value()) << c.before;
    EXPECT_EQ(written.error().code, c.code) << c.before;
    EXPECT_EQ(written.error().message, c.message) << c.before;
  }
}

// The range grows to the smallest rectangle holding the old range and the written positions, and
// it never shrinks. Input that does not match the expected form comes back unchanged instead of
// raising an error.
TEST(CellPatch, DimensionWidensOnlyAnExistingDoubleQuotedReference) {
  struct Case {
    std::string before;
    std::vector<CellPosition> written;
    std::string after;
  };
  // In the first case {2, 2} is B2, already inside A1:C3, while {5, 10} is E10 and moves the lower
  // right corner, giving A1:E10. In the fourth, A1 lies before B2 and moves the upper left corner
  // instead. A one-cell reference comes back in two-part form even when nothing grew: A1 becomes
  // A1:A1.
  const Case cases[] = {
      {R"(<dimension ref="A1:C3"/>)", {{2, 2}, {5, 10}}, R"(<dimension ref="A1:E10"/>)"},
      {R"(<dimension ref="A1"/>)", {{1, 1}}, R"(<dimension ref="A1:A1"/>)"},
      {R"(<dimension ref='A1:C3'/>)", {{5, 10}}, R"(<dimension ref='A1:C3'/>)"},
      {R"(<dimension ref="B2:C3"/>)", {{1, 1}}, R"(<dimension ref="A1:C3"/>)"},
      {R"(<dimension ref="nonsense"/>)", {{1, 1}}, R"(<dimension ref="nonsense"/>)"},
      {R"(<cols/>)", {{1, 1}}, R"(<cols/>)"},
  };
  for (const Case& c : cases) EXPECT_EQ(update_dimension(c.before, c.written), c.after) << c.before;
}

// Only the map key is made canonical: b2 is filed under B2 while its stored XML keeps the
// lower-case address. Row numbers are compared as numbers, so "+2" matches b2 and "010" matches
// A10. A second row numbered 10 is accepted here, the first one being empty.
TEST(CellPatch, ReadsCellsUnderCanonicalKeysInByteOrder) {
  const auto cells = read_sheet_cells(
      sheet(R"(<sheetData><row r="+2"><c r="b2"><v>1</v></c></row><row r="10"/>)"
            R"(<row r="010"><c r="A10" t="b"><v>0</v></c></row></sheetData>)"));
  ASSERT_TRUE(cells.has_value()) << cells.error().message;
  // Copied into a vector so that the order is compared too. Keys sort by bytes, which puts A10
  // before B2 although row 10 is further down the sheet.
  std::vector<std::pair<std::string, std::string>> got(cells->begin(), cells->end());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"A10", R"(<c r="A10" t="b"><v>0</v></c>)"}, {"B2", R"(<c r="b2"><v>1</v></c>)"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(read_sheet_cells(sheet("<sheetData/>"))->empty());
}

// Builds the smallest package the resolver needs: the workbook, its relationships and one stub per
// named worksheet. The stub text is irrelevant, because only the part's presence is looked up.
PackagePartList workbook(std::string sheets, std::string rels,
                         std::vector<std::string> worksheet_parts) {
  PackagePartList parts = {{"xl/workbook.xml", std::move(sheets)},
                           {"xl/_rels/workbook.xml.rels", std::move(rels)}};
  for (auto& name : worksheet_parts) parts.emplace_back(std::move(name), "<worksheet/>");
  return parts;
}

// A sheet index is followed from the sheet element to its relationship id, then to the
// relationship's target and finally to a part in the package. The cases break that chain at
// different links.
TEST(CellPatch, ResolvesTheWorksheetOfASheetIndex) {
  const std::string book =
      R"(<workbook xmlns:r="rel"><sheets><sheet name="A" r:id="rId1"/><sheet name="B" r:id="rId2"/>)"
      R"(<sheet name="C" r:id="rId3"/><sheet name="D" r:id="rId4"/><sheet name="E"/></sheets></workbook>)";
  const std::string rels =
      R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/>)"
      R"(<Relationship Id="rId2" Target="/xl/worksheets/sheet2.xml"/>)"
      R"(<Relationship Id="rId3" Target="chartsheets/sheet1.xml"/>)"
      R"(<Relationship Id="rId4" Target="worksheets/sheet9.xml"/></Relationships>)";
  // Only sheet1 and sheet2 exist as parts. Index 0 has a target relative to xl/, index 1 an
  // absolute one that starts at the package root, and both must give the same form of path.
  const auto parts = workbook(book, rels, {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"});
  EXPECT_EQ(resolve_worksheet_path(parts, 0).value(), "xl/worksheets/sheet1.xml");
  EXPECT_EQ(resolve_worksheet_path(parts, 1).value(), "xl/worksheets/sheet2.xml");
  struct Case {
    std::uint64_t index;
    const char* code;
    const char* message;
  };
  // The book has five sheets, so index 4 is the last one, which lacks an id, and 5 is the first
  // index past the end. Index 2 is refused for its kind although its relationship is found.
  const Case cases[] = {
      {2, "spreadsheet_edit_sheet_unsupported",
       "The selected sheet is not a worksheet (for example a chart sheet); nothing was edited."},
      {3, "spreadsheet_edit_sheet_missing", "Worksheet part xl/worksheets/sheet9.xml was not found."},
      {4, "spreadsheet_edit_sheet_missing", "Sheet has no relationship id."},
      {5, "spreadsheet_edit_sheet_missing", "Spreadsheet sheet index 5 was not found."},
  };
  for (const Case& c : cases) {
    const auto path = resolve_worksheet_path(parts, c.index);
    ASSERT_FALSE(path.has_value()) << c.index;
    EXPECT_EQ(path.error().code, c.code) << c.index;
    EXPECT_EQ(path.error().message, c.message) << c.index;
  }
  // The target names a part that does exist, so the failure comes from TargetMode alone. The id
  // has no prefix here and is still read, otherwise the message would be the one about a missing
  // relationship id.
  const auto external = workbook(
      R"(<workbook><sheets><sheet id="r1"/></sheets></workbook>)",
      R"(<Relationships><Relationship Id="r1" TargetMode="External" Target="worksheets/s.xml"/></Relationships>)",
      {"xl/worksheets/s.xml"});
  EXPECT_EQ(resolve_worksheet_path(external, 0).error().message,
            "Sheet relationship target was not found.");
  const auto doctype = workbook(R"(<!DOCTYPE workbook><workbook/>)", "<Relationships/>", {});
  EXPECT_EQ(resolve_worksheet_path(doctype, 0).error().code, "spreadsheet_edit_workbook_invalid");
  // The workbook is present but its relationships part is not, which has its own error code.
  const auto missing = PackagePartList{{"xl/workbook.xml", "<workbook/>"}};
  EXPECT_EQ(resolve_worksheet_path(missing, 0).error().code, "spreadsheet_edit_package_part_missing");
}

TEST(CellPatch, ReadBackFindsEveryWrongOrChangedCell) {
  const std::string before_text = sheet(
      R"(<sheetData><row r="1"><c r="A1"><v>1</v></c><c r="B1" t="s"><v>0</v></c>)"
      R"(<c r="C1"><v>3</v></c></row></sheetData>)");
  const auto read = read_sheet_cells(before_text);
  ASSERT_TRUE(read.has_value());
  const SheetCellMap& before = *read;

  std::string edited = before_text;
  std::vector<PatchedCell> patched;
  // A1 replaces an existing cell and D1 to H1 are new; B1 and C1 stay unwritten to serve as the
  // untouched cells.
  const std::pair<CellPosition, bj::value> writes[] = {
      {{1, 1}, "x"}, {{4, 1}, ""}, {{5, 1}, nullptr}, {{6, 1}, 1.25}, {{7, 1}, true},
      {{8, 1}, bj::object{{"k", 1}}}};
  for (const auto& [at, value] : writes) {
    // Each write starts from the previous result, so the later cells are inserted into a row that
    // already holds the earlier ones.
    edited = write_cell(edited, at.column, at.row, value, false).value();
    patched.push_back({cell_reference_text(at), value, false});
  }
  edited = write_cell(edited, 9, 1, "=A1*2", true).value();
  patched.push_back({"I1", "=A1*2", true});

  const bj::object passed = verify_edited_sheet(before, edited, patched);
  EXPECT_EQ(passed.at("status"), "passed") << passed;
  // Six values plus the formula in I1 make seven. The sheet had three cells before, and 3 - 7 is
  // held at 0.
  EXPECT_EQ(passed.at("checkedCells"), 7);
  // Counted as cells before minus cells written, new ones included, never below zero.
  EXPECT_EQ(passed.at("untouchedCells"), 0);

  // A cell one byte off, one cell gone and one written value that is not what was asked.
  std::string broken = edited;
  // The lengths passed to replace match the searched texts: 8 characters for <v>3</v> in C1 and 11
  // for <v>1.25</v> in F1.
  broken.replace(broken.find("<v>3</v>"), 8, "<v>4</v>");
  broken.replace(broken.find("<v>1.25</v>"), 11, "<v>1.5</v>");
  const auto b1 = broken.find(R"(<c r="B1")");
  // The + 4 takes the closing </c> along, so B1 disappears whole and the row stays well formed.
  broken.erase(b1, broken.find("</c>", b1) + 4 - b1);
  // J9 is claimed as written but never was, which must be reported as missing and not as a
  // mismatch.
  patched.push_back({"J9", 1, false});
  const bj::object failed = verify_edited_sheet(before, broken, patched);
  EXPECT_EQ(failed.at("status"), "failed");
  // Order is part of the check: written cells first, in the order of patched, then untouched cells
  // in key order. The deleted B1 gets the same code as the altered C1.
  EXPECT_EQ(failed.at("issues"),
            (bj::array{bj::object{{"cell", "F1"}, {"code", "cell_value_mismatch"}},
                       bj::object{{"cell", "J9"}, {"code", "cell_missing"}},
                       bj::object{{"cell", "B1"}, {"code", "untouched_cell_changed"}},
                       bj::object{{"cell", "C1"}, {"code", "untouched_cell_changed"}}}));

  // When the edited sheet cannot be read at all, the reader's own error code becomes the first
  // issue.
  const bj::object unreadable =
      verify_edited_sheet(before, R"(<worksheet><sheetData><row r="1">)", {});
  EXPECT_EQ(unreadable.at("status"), "failed");
  EXPECT_EQ(unreadable.at("issues").at(0).at("code"), "spreadsheet_edit_sheet_invalid");

  // The sheetData element reads without trouble here; only the stray "<" after it makes the text
  // invalid XML, so this needs a check beyond reading the cells.
  const bj::object not_xml = verify_edited_sheet({}, "<sheetData></sheetData><", {});
  EXPECT_EQ(not_xml.at("issues").at(0).at("code"), "sheet_xml_invalid");
}

}  // namespace
}  // namespace nuvra::domain::spreadsheet_ooxml
