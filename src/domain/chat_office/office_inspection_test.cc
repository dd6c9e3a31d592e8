// Office files built in the test as packages and read back: kind detection, the limits of each
// kind and their markers, slide target resolution and the text and excerpt cuts.
#include "domain/chat_office/office_inspection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_office/ooxml_package.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {
namespace {

using Parts = std::vector<std::pair<std::string, std::string>>;

// A value-returning helper cannot use the ASSERT macros, so a failed add or finish is only
// recorded and the test goes on. After a failed finish the caller gets an empty string instead of
// an archive.
std::string zip_of(const Parts& parts) {
  OoxmlPackage package("TEST");
  for (const auto& [name, bytes] : parts) EXPECT_TRUE(package.add(name, bytes));
  auto bytes = package.finish();
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

// Binds the w prefix that docx, para and the hand-written table markup rely on; a root element
// built without docx has to carry it itself.
constexpr std::string_view kW =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

// The body goes in as ready markup, not as text. The package holds this one part and nothing else,
// so whatever the reader yields comes from word/document.xml.
std::string docx(const std::string& body) {
  return zip_of({{"word/document.xml",
                  fmt::format("<w:document {}><w:body>{}</w:body></w:document>", kW, body)}});
}

// The text is inserted without XML escaping, so callers must not pass "<" or "&".
std::string para(std::string_view text) {
  return fmt::format("<w:p><w:r><w:t>{}</w:t></w:r></w:p>", text);
}

// A cell's value is its row number times ten plus its 0-based column, so it tells where it came
// from: row 1 holds 10 and 11, row 20 holds 200 and 201. Zero rows still give a well-formed sheet
// with an empty sheetData.
std::string sheet_xml(std::size_t rows, std::size_t columns = 2) {
  std::string out = "<worksheet><sheetData>";
  for (std::size_t r = 1; r <= rows; ++r) {
    out += fmt::format("<row r=\"{}\">", r);
    for (std::size_t c = 0; c < columns; ++c)
      out += fmt::format("<c r=\"{}{}\"><v>{}</v></c>", column_letters(c), r, r * 10 + c);
    out += "</row>";
  }
  return out + "</sheetData></worksheet>";
}

// `sheets` sheets, the k-th with `rows[k]` rows.
std::string xlsx(const std::vector<std::size_t>& rows, bool with_rels = true) {
  std::string sheets, rels;
  Parts parts;
  // The sheet name, the relationship id and the part name all use i + 1. The shared rId is what
  // leads from the workbook entry to the worksheet part, so the three strings must stay in step.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    sheets += fmt::format(R"(<sheet name="S{}" sheetId="{}" r:id="rId{}"/>)", i + 1, i + 1, i + 1);
    rels +=
        fmt::format(R"(<Relationship Id="rId{}" Target="worksheets/sheet{}.xml"/>)", i + 1, i + 1);
    parts.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", i + 1), sheet_xml(rows[i]));
  }
  parts.emplace_back("xl/workbook.xml", "<workbook xmlns:r=\"" + std::string(kRelNs) +
                                            "\"><sheets>" + sheets + "</sheets></workbook>");
  // Without this part the ids in the workbook lead nowhere; the limits test uses that to provoke
  // the read error.
  if (with_rels)
    parts.emplace_back("xl/_rels/workbook.xml.rels", "<Relationships>" + rels + "</Relationships>");
  return zip_of(parts);
}

// Two paragraphs, because the reader takes the first as the slide's title and the rest as its
// content. Neither text is escaped.
std::string deck_slide_part(std::string_view title, std::string_view item) {
  return fmt::format(
      "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><a:p><a:r><a:t>{}</a:t></a:r></a:p><a:p><a:r><a:t>{}"
      "</a:t></a:r></a:p></p:sld>",
      title, item);
}

// There is no ppt/presentation.xml here, so the slides can only be found by their entry names.
std::string pptx_by_entries(std::size_t count) {
  Parts parts;
  for (std::size_t i = 1; i <= count; ++i)
    parts.emplace_back(fmt::format("ppt/slides/slide{}.xml", i),
                       deck_slide_part(fmt::format("Title {}", i), "item"));
  // The name carries no slide number, so it must not count as a slide. With 20 numbered slides it
  // would be the 21st and would set the truncation mark that the test expects to be absent.
  parts.emplace_back("ppt/slides/slideX.xml", deck_slide_part("ignored", "ignored"));
  return zip_of(parts);
}

// The deck lists one slide, rId7, and the caller supplies the rest of that relationship's
// attributes. Two slide parts with different texts are present, one outside ppt/, so the rendered
// text shows which of them was read.
std::string pptx_with_relationship(std::string_view attributes) {
  return zip_of({{"ppt/presentation.xml",
                  "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\"><p:sldIdLst><p:sldId id=\"256\" "
                  "r:id=\"rId7\"/></p:sldIdLst></p:presentation>"},
                 {"ppt/_rels/presentation.xml.rels",
                  fmt::format(R"(<Relationships><Relationship Id="rId7" {}/>)"
                              "</Relationships>",
                              attributes)},
                 {"slides/deep.xml", deck_slide_part("Moved", "up one")},
                 {"ppt/slides/slide1.xml", deck_slide_part("First", "one")}});
}

// The target is taken relative to ppt/, the folder of the presentation part: "slides/slide1.xml"
// means ppt/slides/slide1.xml.
std::string pptx_with_target(std::string_view target) {
  return pptx_with_relationship(fmt::format(
      R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" )"
      R"(Target="{}")",
      target));
}

TEST(OfficeInspection, KindDetection) {
  const std::string book = xlsx({1});
  struct Case {
    std::string name;
    std::optional<std::string> mime;
    std::string bytes;
    std::string expect;  // kind, or the leading text of the error
  };
  // The same workbook bytes are a sheet with the right MIME type and unsupported without it, so
  // the content itself is not probed for a kind. The .csv case is accepted by its suffix and fails
  // only when its bytes are opened as an archive.
  const Case cases[] = {
      {"report.bin",
       std::string("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"), book,
       "sheet"},
      {"report.bin", std::nullopt, book, "Unsupported Office file type: report.bin"},
      {"notes.csv", std::nullopt, "a,b\n1,2\n", "Failed to read Office archive: "},
      {"Book.XLSX", std::nullopt, book, "sheet"},
      // Too short for a suffix: the MIME type alone decides.
      {"a.x", std::nullopt, book, "Unsupported Office file type: a.x"},
      {"deck.key", std::nullopt, pptx_by_entries(1), "slides"},
      {"w.odt", std::nullopt, docx(para("hi")), "word"},
  };
  for (const Case& c : cases) {
    auto got = inspect_office_package(c.name, c.mime, c.bytes);
    // One string serves both outcomes, the kind or the error text. It is matched by prefix because
    // the archive error goes on with a cause.
    const std::string seen = got ? got->kind : got.error().text();
    EXPECT_TRUE(seen.starts_with(c.expect)) << c.name << ": " << seen;
  }
}

TEST(OfficeInspection, BlockLinesJoinRowCellsAndTrimOtherText) {
  struct Case {
    DocumentBlock block;
    std::optional<std::string> line;
  };
  // Two empty cells still give a line, since the joining " | " holds a character that is not
  // blank, while a single blank cell gives none. The ideographic space U+3000 counts as white
  // space when trimming.
  const Case cases[] = {
      {{"tableRow", std::nullopt, {"Name", "Qty", "Price"}}, "Name | Qty | Price"},
      // A row's cells are joined as they are: only the blank test trims.
      {{"tableRow", std::nullopt, {" a", "b "}}, " a | b "},
      {{"tableRow", std::nullopt, {"", ""}}, " | "},
      {{"tableRow", std::nullopt, {" "}}, std::nullopt},
      {{"tableRow", std::nullopt, {}}, std::nullopt},
      // A row's own text plays no part.
      {{"tableRow", std::string("ignored"), {"x"}}, "x"},
      {{"paragraph", std::string("\u3000 Hello \n"), {}}, "Hello"},
      {{"paragraph", std::string(" \t"), {}}, std::nullopt},
      {{"paragraph", std::nullopt, {"cells", "unused"}}, std::nullopt},
      {{"heading", std::string("Title"), {}}, "Title"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table_row_text(c.block), c.line) << c.block.type << " " << c.block.cells.size();
  }
}

TEST(OfficeInspection, DocumentBlocksStopAt160AndMarkTheCut) {
  std::string body;
  // Exactly as many paragraphs as the block limit, numbered 0 to 159. Reaching the limit is
  // already reported as a cut; a 161st block is not needed.
  for (int i = 0; i < 160; ++i) body += para(fmt::format("Line {}", i));
  auto got = inspect_office_package("d.docx", std::nullopt, docx(body));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->document);
  EXPECT_EQ(got->document->blocks.size(), 160u);
  EXPECT_TRUE(got->document->truncated);
  EXPECT_TRUE(got->truncated);
  // Blocks are separated by an empty line, and the marker follows the last kept block in the same
  // way.
  EXPECT_TRUE(got->text.ends_with("Line 159\n\n... (body truncated)"));

  // Tables: one block per row with cells, cells joined; white space collapsed; tab and break.
  auto table = inspect_office_package(
      "t.docx", std::nullopt,
      docx("<w:tbl><w:tr><w:tc>" + para("a  b") + "</w:tc><w:tc>" + para("c") +
           "</w:tc></w:tr><w:tr></w:tr></w:tbl>" +
           "<w:p><w:r><w:t>x</w:t><w:tab/><w:t>y</w:t><w:br/><w:t> z </w:t></w:r></w:p>" +
           para("   ")));
  ASSERT_TRUE(table) << table.error().text();
  // The row without cells and the blank paragraph leave no block. In the other paragraph the tab
  // collapses to one space, the break stays a line feed, and the blanks around "z" go, which gives
  // "x y" and "z" on two lines.
  EXPECT_EQ(table->text, "a b | c\n\nx y\nz");
  EXPECT_FALSE(table->truncated);
  EXPECT_EQ(boost::json::serialize(document_preview_to_json(*table->document)),
            R"({"blocks":[{"type":"tableRow","cells":["a b","c"]},)"
            R"({"type":"paragraph","text":"x y\nz"}],"truncated":false})");

  // Three failures are told apart: a readable document without a body, an archive without the
  // document part, and a part that is there but cannot be parsed.
  auto no_body = inspect_office_package(
      "n.docx", std::nullopt, zip_of({{"word/document.xml", fmt::format("<w:document {}/>", kW)}}));
  EXPECT_EQ(no_body.error().text(), "DOCX body node is missing");
  auto missing = inspect_office_package("m.docx", std::nullopt, zip_of({{"x", "y"}}));
  EXPECT_TRUE(missing.error().text().starts_with("Failed to read word/document.xml: "));
  // The byte 0xFF never occurs in UTF-8, so the part is read from the archive but refused at the
  // parsing step.
  auto not_utf8 = inspect_office_package("u.docx", std::nullopt,
                                         zip_of({{"word/document.xml", "<a>\xff</a>"}}));
  EXPECT_TRUE(not_utf8.error().text().starts_with("Failed to parse word/document.xml: "));
}

TEST(OfficeInspection, SheetEntriesTakeTheirNamesInAnyCase) {
  Parts parts;
  // Attribute names match in any case, but element names do not: the capitalised Sheet element is
  // skipped, and with it an id that has no relationship. The second entry has no name attribute at
  // all.
  parts.emplace_back("xl/workbook.xml",
                     "<workbook xmlns:r=\"" + std::string(kRelNs) +
                         "\"><sheets><sheet NAME=\"Loud\" R:ID=\"rId1\"/><sheet r:id=\"rId2\"/>"
                         "<Sheet name=\"NotASheet\" r:id=\"rId3\"/></sheets></workbook>");
  parts.emplace_back("xl/_rels/workbook.xml.rels",
                     "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
                     "<Relationship Id=\"rId2\" Target=\"worksheets/sheet2.xml\"/></Relationships>");
  parts.emplace_back("xl/worksheets/sheet1.xml", sheet_xml(1));
  parts.emplace_back("xl/worksheets/sheet2.xml", sheet_xml(1));
  auto got = inspect_office_package("c.xlsx", std::nullopt, zip_of(parts));
  ASSERT_TRUE(got) << got.error().text();
  // Workbook order is kept, and the entry without a name is listed as "Sheet".
  EXPECT_EQ(got->workbook->sheet_names, (std::vector<std::string>{"Loud", "Sheet"}));
  ASSERT_EQ(got->workbook->sheets.size(), 2u);
  EXPECT_FALSE(got->workbook->sheets[0].rows.empty());  // found through its upper-case id
}

TEST(OfficeInspection, WorkbookSheetAndRowLimits) {
  // The counts cover the edges in turn: one row over the limit, exactly at it, an empty sheet, and
  // then enough sheets to pass the limit of four.
  auto got = inspect_office_package("b.xlsx", std::nullopt, xlsx({21, 20, 0, 1, 1, 1}));
  ASSERT_TRUE(got) << got.error().text();
  const WorkbookPreview& wb = *got->workbook;
  // The name list is not cut with the previews: all six names stay, so a reader can see which
  // sheets were left out.
  EXPECT_EQ(wb.sheet_names.size(), 6u);
  ASSERT_EQ(wb.sheets.size(), 4u);
  EXPECT_EQ(wb.sheets[0].rows.size(), 20u);
  EXPECT_TRUE(wb.sheets[0].truncated_rows);
  EXPECT_EQ(wb.sheets[1].rows.size(), 20u);
  // Exactly 20 rows is not a cut. This differs from document blocks, where filling the limit
  // already sets the mark.
  EXPECT_FALSE(wb.sheets[1].truncated_rows);
  EXPECT_TRUE(wb.sheets[2].column_labels.empty());
  EXPECT_TRUE(got->truncated);
  // The header is "Row" plus the column letters, and the first data row carries 1 * 10 + 0 and 1 *
  // 10 + 1.
  EXPECT_NE(got->text.find("| Row | A | B |\n| --- | --- | --- |\n| 1 | 10 | 11 |"),
            std::string::npos);
  // Row 20 is the last one kept of 21, so the marker comes right after its values 200 and 201.
  EXPECT_NE(got->text.find("| 20 | 200 | 201 |\n\n... (rows truncated)"), std::string::npos);
  EXPECT_NE(got->text.find("## S3\n\n(empty sheet)"), std::string::npos);

  // A workbook whose relationships part is missing is an error as a whole, not a preview with
  // empty sheets.
  EXPECT_TRUE(inspect_office_package("b.xlsx", std::nullopt, xlsx({1}, false))
                  .error()
                  .text()
                  .starts_with("Failed to read xl/_rels/workbook.xml.rels: "));
}

TEST(OfficeInspection, WorkbookCellsByTypeAndPosition) {
  // One row holds a cell of each form, starting at column B and leaving a gap before J. The two
  // further rows have an r that is not a number: the first is empty, the second has a cell without
  // a reference.
  const std::string sheet =
      "<worksheet><sheetData><row r=\"3\">"
      "<c r=\"B3\" t=\"s\"><v>1</v></c><c r=\"C3\" t=\"b\"><v>1</v></c>"
      "<c r=\"D3\" t=\"b\"><v>0</v></c><c r=\"E3\" t=\"inlineStr\"><is><t>in  line</t></is></c>"
      "<c r=\"F3\"><f>SUM(A1:A2)</f></c><c r=\"G3\" t=\"s\"><v>9</v></c>"
      "<c r=\"J3\"><v>cut</v></c></row><row r=\"x\"/><row r=\"x\"><c><v>7</v></c></row>"
      "</sheetData></worksheet>";
  // The relationship target starts with a slash, so it is resolved from the package root and not
  // from xl/.
  auto got = inspect_office_package(
      "c.xlsx", std::nullopt,
      zip_of({{"xl/workbook.xml", R"(<workbook><sheets><sheet name="Only" r:id="r1"/></sheets>)"
                                  R"(</workbook>)"},
              {"xl/_rels/workbook.xml.rels",
               R"(<Relationships><Relationship Id="r1" Target="/xl/s.xml"/></Relationships>)"},
              {"xl/sharedStrings.xml",
               "<sst><si><t>zero</t></si><si><r><t>o</t></r><r><t>ne"
               "</t></r></si></sst>"},
              {"xl/s.xml", sheet}}));
  ASSERT_TRUE(got) << got.error().text();
  const SheetPreview& s = got->workbook->sheets.at(0);
  // Three row elements give two preview rows, because the one without cells is dropped.
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_EQ(s.rows[0].index, 3u);
  // Missing A3 is filled with an empty string so that later cells keep their column. B3 points to
  // shared string 1, whose runs "o" and "ne" are joined. F3 has no value, so its formula is shown
  // after "=". G3 asks for string 9 of two and stays empty. J3 is the tenth column, past the limit
  // of eight, and no padding is added for it.
  EXPECT_EQ(s.rows[0].cells,
            (std::vector<std::string>{"", "one", "TRUE", "FALSE", "in line", "=SUM(A1:A2)", ""}));
  // A row number that cannot be read becomes 0; the row itself is kept.
  EXPECT_EQ(s.rows[1].index, 0u);
  // There are as many labels as the widest row has cells, here A to G, although the other row is
  // shorter.
  EXPECT_EQ(s.column_labels.size(), 7u);
  EXPECT_TRUE(got->truncated);  // the cell in column J did not fit
}

TEST(OfficeInspection, DeckSlidesAndTargets) {
  // Five slides over the limit of 20, so both the cut and its marker show.
  auto many = inspect_office_package("d.pptx", std::nullopt, pptx_by_entries(25));
  ASSERT_TRUE(many) << many.error().text();
  EXPECT_TRUE(many->text.starts_with("## Slide 1\n- Title 1\n- item\n\n## Slide 2\n"));
  EXPECT_NE(many->text.find("- Title 20"), std::string::npos);
  EXPECT_EQ(many->text.find("- Title 21"), std::string::npos);
  EXPECT_TRUE(many->text.ends_with("\n\n... (slides truncated)"));
  EXPECT_TRUE(many->truncated);
  // The structure: the first paragraph is the title, the others the content.
  ASSERT_TRUE(many->slides);
  ASSERT_EQ(many->slides->slides.size(), 20u);
  EXPECT_TRUE(many->slides->truncated);
  // The position in the list is 0-based but the slide index is 1-based, so entry 19 is slide 20.
  EXPECT_EQ(many->slides->slides[19].index, 20u);
  EXPECT_EQ(many->slides->slides[19].title, "Title 20");
  EXPECT_EQ(many->slides->slides[19].content, std::vector<std::string>{"item"});
  // Exactly 20 slides is not a cut, which also shows that the entry without a number was not
  // counted.
  auto twenty = inspect_office_package("d.pptx", std::nullopt, pptx_by_entries(20));
  EXPECT_EQ(twenty->text.find("truncated"), std::string::npos);
  EXPECT_FALSE(twenty->truncated);
  // Sorted by number, not by name.
  auto ordered =
      inspect_office_package("o.pptx", std::nullopt,
                             zip_of({{"ppt/slides/slide10.xml", deck_slide_part("Ten", "x")},
                                     {"ppt/slides/slide2.xml", deck_slide_part("Two", "x")}}));
  // As plain text "slide10.xml" sorts before "slide2.xml"; comparing the numbers puts slide 2
  // first.
  EXPECT_LT(ordered->text.find("Two"), ordered->text.find("Ten"));

  // From ppt/ one step up gives slides/deep.xml at the package root. The heading says slide 1
  // because slides are numbered by their place in the deck, not by the part's name.
  auto up_one =
      inspect_office_package("t.pptx", std::nullopt, pptx_with_target("../slides/deep.xml"));
  ASSERT_TRUE(up_one) << up_one.error().text();
  EXPECT_EQ(up_one->text, "## Slide 1\n- Moved\n- up one");
  // The second step up would leave the package root, so the target is refused instead of being
  // clamped to the root.
  auto up_two =
      inspect_office_package("t.pptx", std::nullopt, pptx_with_target("../../slides/deep.xml"));
  EXPECT_EQ(up_two.error().text(), "Invalid slide target");
  // A slide entry is found only among the slide relationships: a layout, an external target or
  // one without a type is no slide part.
  const std::string kRels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // Every target here names a part that exists, so the refusal can come only from the type or the
  // target mode. The message is the one for an id that is not listed at all.
  for (const std::string& attributes :
       {fmt::format(R"(Type="{}/slideLayout" Target="slides/slide1.xml")", kRels),
        fmt::format(R"(Type="{}/slide" TargetMode="External" Target="slides/slide1.xml")", kRels),
        std::string(R"(Target="slides/slide1.xml")")}) {
    auto refused = inspect_office_package("t.pptx", std::nullopt, pptx_with_relationship(attributes));
    ASSERT_FALSE(refused) << attributes;
    EXPECT_EQ(refused.error().text(), "Missing slide relationship rId7") << attributes;
  }
  // Writing the mode out as Internal means the same as leaving it away, as pptx_with_target does.
  auto internal = inspect_office_package(
      "t.pptx", std::nullopt,
      pptx_with_relationship(
          fmt::format(R"(Type="{}/slide" TargetMode="Internal" Target="slides/slide1.xml")", kRels)));
  ASSERT_TRUE(internal) << internal.error().text();
  EXPECT_EQ(internal->text, "## Slide 1\n- First\n- one");
  // The first entry's unknown id ends the reading, so the second entry, which has no relationship
  // id, is not the one reported.
  auto missing_rel = inspect_office_package(
      "t.pptx", std::nullopt,
      zip_of({{"ppt/presentation.xml",
               "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\"><p:sldIdLst><p:sldId r:id=\"rId9\"/>"
               "<p:sldId id=\"3\"/></p:sldIdLst></p:presentation>"},
              {"ppt/_rels/presentation.xml.rels", "<Relationships/>"}}));
  EXPECT_EQ(missing_rel.error().text(), "Missing slide relationship rId9");
  // The plain id attribute is the slide's own number and does not stand in for the missing r:id.
  auto no_rel_id = inspect_office_package(
      "t.pptx", std::nullopt,
      zip_of({{"ppt/presentation.xml",
               "<p:presentation xmlns:p=\"p\"><p:sldIdLst><p:sldId id=\"3\"/></p:sldIdLst>"
               "</p:presentation>"},
              {"ppt/_rels/presentation.xml.rels", "<Relationships/>"}}));
  EXPECT_EQ(no_rel_id.error().text(), "Slide entry has no relationship ID");
}

TEST(OfficeInspection, TextAndExcerptCuts) {
  // 48,001 characters in one paragraph (multi-byte, so bytes and characters differ).
  std::string long_text;
  // Each character takes two bytes, so a limit counted in bytes would cut at half the length, or
  // inside a character at an odd offset.
  for (int i = 0; i < 48'001; ++i) long_text += "\u00e9";
  auto got = inspect_office_package("l.docx", std::nullopt, docx(para(long_text)));
  ASSERT_TRUE(got) << got.error().text();
  // The limit applies to the text alone. The marker comes on top: two line feeds and the 15
  // characters of "... (truncated)" make 17.
  EXPECT_EQ(char_count(got->text), 48'000u + 17u);
  EXPECT_TRUE(got->text.ends_with("\u00e9\n\n... (truncated)"));
  EXPECT_TRUE(got->truncated);
  // 220 characters of text plus the single ellipsis character.
  EXPECT_EQ(char_count(got->excerpt), 221u);
  EXPECT_TRUE(got->excerpt.ends_with("\u2026"));

  // The excerpt never ends in a blank before its ellipsis.
  std::string words;
  // Each word with its blank takes four characters, so the first 220 end exactly on the blank
  // after the 55th word. That blank is removed before the ellipsis is added, which leaves 219
  // characters.
  for (int i = 0; i < 60; ++i) words += "abc ";
  auto spaced = inspect_office_package("s.docx", std::nullopt, docx(para(words)));
  EXPECT_EQ(spaced->excerpt, std::string(words.substr(0, 219)) + "\u2026");

  // A document that parses but holds only blanks is an error naming the file, not an inspection
  // with empty text.
  auto empty = inspect_office_package("e.docx", std::nullopt, docx(para(" ")));
  EXPECT_EQ(empty.error().text(), "No displayable content was extracted from e.docx");

  // The Base64 entry point must give the same text as the raw bytes would; input outside the
  // Base64 alphabet fails with its own prefix before any package is opened.
  auto b64 = inspect_office_content("e.docx", std::nullopt, base64_encode(docx(para("ok"))));
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64->text, "ok");
  EXPECT_TRUE(inspect_office_content("e.docx", std::nullopt, "%%%")
                  .error()
                  .text()
                  .starts_with("Failed to parse Office file content: "));
}

TEST(OfficeInspection, SlideAndSheetMarkdown) {
  // Only a blank title loses its line. An empty content text keeps its "- ", so the number of
  // further lines matches the number of content entries.
  struct SlideCase {
    SlidePreview slide;
    const char* expected;
  } slides[] = {
      {{.index = 4, .title = "   ", .content = {}}, "## Slide 4"},
      {{.index = 2, .title = "Plan", .content = {"a", ""}}, "## Slide 2\n- Plan\n- a\n- "},
      {{.index = 1, .title = "", .content = {"only"}}, "## Slide 1\n- only"},
  };
  for (const SlideCase& c : slides) EXPECT_EQ(render_slide_markdown(c.slide), c.expected);

  // A row without labels or cells still makes a table with one empty column, so missing labels
  // alone do not make a sheet empty. In the last case the bar in the header "A|x" stays as it is,
  // while the cell "a|b", line feed, "c" is escaped to one table line.
  struct SheetCase {
    SheetPreview sheet;
    const char* expected;
  } sheets[] = {
      {{.name = "Empty"}, "## Empty\n\n(empty sheet)"},
      {{.name = "S", .column_labels = {}, .rows = {{.index = 3, .cells = {}}}},
       "## S\n\n| Row |  |\n| --- |  |\n| 3 |  |"},
      {{.name = "T",
        .column_labels = {"A|x", "B"},
        .rows = {{.index = 1, .cells = {"a|b\nc", "d"}}},
        .truncated_rows = true},
       "## T\n\n| Row | A|x | B |\n| --- | --- | --- |\n| 1 | a\\|b<br/>c | d |\n\n"
       "... (rows truncated)"},
  };
  for (const SheetCase& c : sheets) EXPECT_EQ(render_sheet_markdown(c.sheet), c.expected);
}

// The preview records as the interface reads them: a block keeps only the keys it has, a
// sheet writes every key, its rows as index and cells.
TEST(OfficePreviewRecords, WrittenForms) {
  // Absent text and empty text are different values: the first writes no key, the second writes
  // "". Reading the form back must keep that difference, and a missing "cells" key must read as an
  // empty list.
  const struct {
    DocumentBlock block;
    std::string text;
  } blocks[] = {
      {{"paragraph", std::nullopt, {}}, R"({"type":"paragraph"})"},
      {{"paragraph", "", {}}, R"({"type":"paragraph","text":""})"},
      {{"tableRow", std::nullopt, {"a", ""}}, R"({"type":"tableRow","cells":["a",""]})"},
  };
  for (const auto& c : blocks) {
    EXPECT_EQ(to_json_text(c.block), c.text);
    auto back = from_json_text<DocumentBlock>(c.text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.block);
  }
  // The values are positional, so they follow the order of the struct's fields: name, labels,
  // rows, cut mark. Reordering the fields would break this line.
  const SheetPreview sheet{"Q1", {"A", "B"}, {{7, {"x", ""}}}, true};
  const std::string sheet_text =
      R"({"name":"Q1","columnLabels":["A","B"],"rows":[{"index":7,"cells":["x",""]}],)"
      R"("truncatedRows":true})";
  EXPECT_EQ(to_json_text(sheet), sheet_text);
  auto back = from_json_text<SheetPreview>(sheet_text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sheet);
  // Unlike a block, a sheet writes its empty lists and its false flag too, so a reader can count
  // on all four keys.
  EXPECT_EQ(to_json_text(SheetPreview{"Empty", {}, {}, false}),
            R"({"name":"Empty","columnLabels":[],"rows":[],"truncatedRows":false})");
}

}  // namespace
}  // namespace nuvra::domain::chat_office
