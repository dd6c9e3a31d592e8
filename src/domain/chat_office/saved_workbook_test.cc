// The saved workbook sheet reader over small packages built here: sheet choice, rows and cells
// by address, cached values by type, and the budget and address refusals.
#include "domain/chat_office/saved_workbook.h"

#include <gtest/gtest.h>

#include "domain/chat_office/ooxml_package.h"

namespace nuvra::domain::chat_office {
namespace {

using Table = std::vector<std::vector<std::string>>;

// Builds a small package with one real worksheet part, sheet1.xml, however many sheets are listed.
// Sheets are named S1, S2 and so on, and all their relationships share the given target, so
// choosing S2 reads the same rows as S1.
std::string workbook(std::string_view sheet_xml, int sheets = 1,
                     std::string_view target = "worksheets/sheet1.xml",
                     std::string_view shared = {}) {
  OoxmlPackage package("XLSX");
  std::string list;
  for (int i = 1; i <= sheets; ++i) {
    list += fmt::format("<sheet name=\"S{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", i, i, i);
  }
  EXPECT_TRUE(package.add(
      "xl/workbook.xml",
      fmt::format("<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                  "xmlns:r=\"{}\"><sheets>{}</sheets></workbook>",
                  kRelNs, list)));
  std::string rels;
  for (int i = 1; i <= sheets; ++i) {
    rels += fmt::format("<Relationship Id=\"rId{}\" Target=\"{}\"/>", i, target);
  }
  EXPECT_TRUE(
      package.add("xl/_rels/workbook.xml.rels",
                  fmt::format("<Relationships xmlns=\"{}\">{}</Relationships>", kPkgRelNs, rels)));
  // Left out by default, which lets a test reach the case of a shared string cell with no table
  // behind it.
  if (!shared.empty()) {
    EXPECT_TRUE(package.add("xl/sharedStrings.xml", std::string(shared)));
  }
  EXPECT_TRUE(
      package.add("xl/worksheets/sheet1.xml",
                  fmt::format("<worksheet><sheetData>{}</sheetData></worksheet>", sheet_xml)));
  return package.finish().value_or("");
}

// Turns both outcomes into text, so one comparison covers success as "<ok>" and failure as its
// exact message.
std::string read_error(const std::string& bytes, std::optional<std::string> name = {}) {
  auto r = read_saved_workbook_sheet(bytes, name);
  return r ? "<ok>" : r.error().text();
}

// One table covers several rules. The first row is number 3, so two blank rows come before it. B3
// stands ahead of A3 yet lands to its right, and index 1 picks "beta", joined from two runs. D3
// sets the width to four, leaving C3 empty. In row 4 the address "a4" is in lower case, and the
// formula of type "str" is accepted with an empty result. The target with a leading slash is
// resolved as well.
TEST(SavedWorkbook, RowsAndCellsByAddress) {
  const std::string shared =
      "<sst><si><t>alpha</t></si><si><r><t>be</t></r><r><t>ta</t></r></si></sst>";
  auto sheet = read_saved_workbook_sheet(
      workbook("<row r=\"3\"><c r=\"B3\" t=\"s\"><v>1</v></c><c r=\"A3\"><v>1.50</v></c>"
               "<c r=\"D3\" t=\"b\"><v>1</v></c></row>"
               "<row r=\"4\"><c r=\"a4\" t=\"inlineStr\"><is><t>in</t><t>line</t></is></c>"
               "<c r=\"C4\" t=\"str\"><f>A1</f><v></v></c></row>",
               1, "/xl/worksheets/sheet1.xml", shared),
      std::nullopt);
  ASSERT_TRUE(sheet) << sheet.error().text();
  EXPECT_EQ(sheet->name, "S1");
  EXPECT_EQ(sheet->rows, (Table{{"", "", "", ""},
                                {"", "", "", ""},
                                {"1.50", "beta", "", "TRUE"},
                                {"inline", "", "", ""}}));
  EXPECT_TRUE(to_json_text(*sheet).starts_with("{\"name\":\"S1\",\"rows\":[[\"\","))
      << to_json_text(*sheet);
}

// An empty row element is enough for a sheet to count as filled, so these cases depend only on how
// the sheet is found. With no row at all the sheet is empty.
TEST(SavedWorkbook, SheetChoice) {
  EXPECT_EQ(read_error(workbook("<row r=\"1\"/>", 2)),
            "Saved export requires sheetName for a multi-sheet workbook");
  EXPECT_EQ(read_error(workbook("<row r=\"1\"/>", 2), "S2"), "<ok>");
  EXPECT_EQ(read_error(workbook("<row r=\"1\"/>", 2), "S9"), "Saved export sheet does not exist");
  EXPECT_EQ(read_error(workbook("<row r=\"1\"/>", 1, "worksheets/none.xml")), "Missing worksheet");
  EXPECT_EQ(read_error(workbook("")), "Saved sheet is empty");
  EXPECT_TRUE(read_error("not a zip").starts_with("Failed to read Office archive: "));
}

// Each case passes the checks that come before the one it names, so the order of checks in the
// reader matters to the messages. The two formula cases show this: with no v element the row loop
// refuses the cell, while an empty v gets as far as the cell text. DX1 and DY1 sit on either side
// of the column limit, at index 127 and 128.
TEST(SavedWorkbook, Refusals) {
  struct Case {
    const char* rows;
    const char* error;
  } cases[] = {
      {"<row r=\"1\"/><row r=\"2\"/><row r=\"2\"/>", "Saved row order or export budget invalid"},
      {"<row r=\"2\"/><row r=\"1\"/>", "Saved row order or export budget invalid"},
      {"<row r=\"100001\"/>", "Saved row order or export budget invalid"},
      {"<row/>", "Saved row address missing"},
      {"<row r=\"6\"><c r=\"B7\"><v>1</v></c></row>", "Saved cell address invalid"},
      {"<row r=\"1\"><c r=\"ABCD1\"><v>1</v></c></row>", "Saved cell address invalid"},
      {"<row r=\"1\"><c><v>1</v></c></row>", "Saved cell address missing"},
      {"<row r=\"1\"><c r=\"DY1\"><v>1</v></c></row>", "Saved export exceeds 128-column budget"},
      {"<row r=\"1\"><c r=\"A1\"><f>B1</f></c></row>",
       "Saved formula has no cached result; recalculate before export"},
      {"<row r=\"1\"><c r=\"A1\" t=\"n\"><f>B1</f><v></v></c></row>",
       "Saved formula has no valid cached result; recalculate before export"},
      {"<row r=\"1\"><c r=\"A1\"><v>inf</v></c></row>", "Invalid saved numeric cache"},
      {"<row r=\"1\"><c r=\"A1\"><v>nan</v></c></row>", "Invalid saved numeric cache"},
      {"<row r=\"1\"><c r=\"A1\" t=\"b\"><v>true</v></c></row>", "Invalid saved boolean"},
      {"<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>", "Invalid saved shared string"},
      {"<row r=\"1\"><c r=\"A1\" t=\"e\"><v>#DIV/0!</v></c></row>",
       "Saved cell contains an error; repair before export"},
      {"<row r=\"1\"><c r=\"A1\" t=\"x\"><v>1</v></c></row>", "Unsupported saved cell type"},
      {"<row r=\"1\"><c r=\"DX1\"><v>1</v></c></row>", "<ok>"},
  };
  // The row text is printed on a mismatch, since all the cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(read_error(workbook(c.rows)), c.error) << c.rows;
}

// "dx" is 4 * 26 + 24 = 128, less one 127, the last column the reader accepts. The three path
// forms all lead to the same part name.
TEST(SavedWorkbook, Helpers) {
  EXPECT_EQ(column_index_from_letters("A"), 0u);
  EXPECT_EQ(column_index_from_letters("dx"), 127u);
  EXPECT_EQ(column_index_from_letters("AA"), 26u);
  EXPECT_EQ(column_index_from_letters(""), std::nullopt);
  EXPECT_EQ(column_index_from_letters("A1"), std::nullopt);
  EXPECT_EQ(resolve_sheet_part_path("/xl/worksheets/sheet1.xml"), "xl/worksheets/sheet1.xml");
  EXPECT_EQ(resolve_sheet_part_path("worksheets/sheet1.xml"), "xl/worksheets/sheet1.xml");
  EXPECT_EQ(resolve_sheet_part_path("xl/worksheets/sheet1.xml"), "xl/worksheets/sheet1.xml");
  EXPECT_EQ(normalize_whitespace("  a \n\t b  "), "a b");
}

}  // namespace
}  // namespace nuvra::domain::chat_office
