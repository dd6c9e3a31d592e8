/*
 * Compares the exact text that number format and style index edits leave behind. Small styles.xml
 * strings go through ensure_number_format_style and the whole result is matched, so attribute
 * order and count values are part of what callers get. A second table holds the inputs that must
 * be refused, with code and message. The last test turns to worksheet cells, where the index is
 * read from and written to the start tag.
 */
#include "domain/domain_pack_executors/spreadsheet_ooxml/cell_style.h"

#include <gtest/gtest.h>

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

// The default cellXfs holds one format, so a format added to it gets index 1. Rows that need
// another cellXfs pass it as the second argument.
std::string styles(std::string_view numfmts, std::string_view xfs = R"(<cellXfs count="1"><xf numFmtId="0" fontId="0"/></cellXfs>)") {
  return R"(<styleSheet xmlns="m">)" + std::string(numfmts) + std::string(xfs) + "</styleSheet>";
}

TEST(CellStyle, NumberFormatsAreReusedOrAddedAndEachGetsANewCellFormat) {
  struct Case {
    std::string before;
    // With no base, the first row still expects a copy of the first format, just as base 0 does.
    std::optional<std::uint64_t> base;
    std::string code;
    std::string after;
    // Zero-based place of the appended format, which equals the number of formats before it: 0 in
    // an empty cellXfs, 1 after one, 3 after three.
    std::uint64_t index;
  };
  const std::string xf0 = R"(<xf numFmtId="0" fontId="0"/>)";
  // A copied format loses its old numFmtId and gets the new one near the end, so fontId comes
  // first in the results. A new custom id is one above the highest declared id but at least 164:
  // ids 164 and 170 lead to 171, while 5 and 7 lead to 164. Codes are compared unescaped, so a
  // declared code with quote entities is found and keeps id 170. An empty cellXfs has nothing to
  // copy, so a default format is built.
  const Case cases[] = {
      {styles(""), std::nullopt, "#,##0",
       styles("", R"(<cellXfs count="2"><xf numFmtId="0" fontId="0"/><xf fontId="0" numFmtId="3" applyNumberFormat="1"/></cellXfs>)"), 1},
      {styles(""), 0, " 0.00% ",
       styles("", R"(<cellXfs count="2"><xf numFmtId="0" fontId="0"/><xf fontId="0" numFmtId="10" applyNumberFormat="1"/></cellXfs>)"), 1},
      {styles(""), 0, "0.000",
       styles(R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="0.000"/></numFmts>)",
              R"(<cellXfs count="2"><xf numFmtId="0" fontId="0"/><xf fontId="0" numFmtId="164" applyNumberFormat="1"/></cellXfs>)"), 1},
      {styles(R"(<numFmts count="2"><numFmt numFmtId="164" formatCode="a"/><numFmt numFmtId="170" formatCode="b"/></numFmts>)"),
       0, "general",
       styles(R"(<numFmts count="3"><numFmt numFmtId="164" formatCode="a"/><numFmt numFmtId="170" formatCode="b"/><numFmt numFmtId="171" formatCode="general"/></numFmts>)",
              R"(<cellXfs count="2"><xf numFmtId="0" fontId="0"/><xf fontId="0" numFmtId="171" applyNumberFormat="1"/></cellXfs>)"), 1},
      {styles(R"(<numFmts><numFmt numFmtId="5" formatCode="a"/><numFmt numFmtId="7" formatCode="b"/></numFmts>)"),
       0, "0.0",
       styles(R"(<numFmts count="3"><numFmt numFmtId="5" formatCode="a"/><numFmt numFmtId="7" formatCode="b"/><numFmt numFmtId="164" formatCode="0.0"/></numFmts>)",
              R"(<cellXfs count="2"><xf numFmtId="0" fontId="0"/><xf fontId="0" numFmtId="164" applyNumberFormat="1"/></cellXfs>)"), 1},
      {styles(R"(<numFmts count="1"><numFmt numFmtId="170" formatCode="0&quot;m&quot;"/></numFmts>)"),
       0, "0\"m\"",
       styles(R"(<numFmts count="1"><numFmt numFmtId="170" formatCode="0&quot;m&quot;"/></numFmts>)",
              R"(<cellXfs count="2"><xf numFmtId="0" fontId="0"/><xf fontId="0" numFmtId="170" applyNumberFormat="1"/></cellXfs>)"), 1},
      // A base past the end copies the first format; children stay.
      {styles("", R"(<cellXfs count="3"><xf numFmtId="0" fontId="2" applyFont="1"><alignment wrapText="1"/></xf><xf/><xf/></cellXfs>)"),
       7, "0",
       styles("", R"(<cellXfs count="4"><xf numFmtId="0" fontId="2" applyFont="1"><alignment wrapText="1"/></xf><xf/><xf/><xf fontId="2" applyFont="1" numFmtId="1" applyNumberFormat="1"><alignment wrapText="1"/></xf></cellXfs>)"), 3},
      {styles(R"(<numFmts/>)"), 0, "0.0",
       styles(R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="0.0"/></numFmts>)",
              R"(<cellXfs count="2"><xf numFmtId="0" fontId="0"/><xf fontId="0" numFmtId="164" applyNumberFormat="1"/></cellXfs>)"), 1},
      {styles("", "<cellXfs></cellXfs>"), 0, "@",
       styles("", R"(<cellXfs count="1"><xf fontId="0" fillId="0" borderId="0" xfId="0" numFmtId="49" applyNumberFormat="1"/></cellXfs>)"), 0},
  };
  for (const Case& c : cases) {
    const auto got = ensure_number_format_style(c.before, c.base, c.code);
    ASSERT_TRUE(got.has_value()) << c.code << ": " << got.error().message;
    EXPECT_EQ(got->styles, c.after) << c.code;
    EXPECT_EQ(got->style_index, c.index) << c.code;
  }
  // 120 characters is the longest code taken; the next test has 121 refused.
  EXPECT_TRUE(ensure_number_format_style(styles(""), 0, std::string(120, '#')).has_value());
}

TEST(CellStyle, RefusesFormatsAndStylesItCannotPlace) {
  struct Case {
    std::string styles;
    std::string code;
    const char* error_code;
    const char* message;
  };
  // Blanks are trimmed before the length is checked, so a code of two blanks counts as empty. The
  // unreadable numFmtId is refused even though its format code matches the wanted one, because
  // there is no number to reuse.
  const Case cases[] = {
      {styles(""), std::string(121, '#'), "spreadsheet_edit_number_format_invalid",
       "A number format must be 1\u2013120 characters, such as #,##0 or 0.0%."},
      {styles(""), "  ", "spreadsheet_edit_number_format_invalid",
       "A number format must be 1\u2013120 characters, such as #,##0 or 0.0%."},
      {styles(R"(<numFmts count="1"><numFmt numFmtId="x" formatCode="0.0"/></numFmts>)"), "0.0",
       "spreadsheet_edit_styles_invalid", "Unreadable numFmtId."},
      {styles("", ""), "0", "spreadsheet_edit_styles_invalid", "styles.xml has no cellXfs."},
      {styles("", "<cellXfs count=\"0\">"), "0", "spreadsheet_edit_styles_invalid",
       "styles.xml cellXfs is not closed."},
      {"<other/>", "0.0", "spreadsheet_edit_styles_invalid", "styles.xml has no styleSheet."},
  };
  for (const Case& c : cases) {
    const auto got = ensure_number_format_style(c.styles, 0, c.code);
    ASSERT_FALSE(got.has_value()) << c.styles;
    EXPECT_EQ(got.error().code, c.error_code) << c.styles;
    EXPECT_EQ(got.error().message, c.message) << c.styles;
  }
}

TEST(CellStyle, CellStyleIndexIsReadAndSetOnTheStartTagOnly) {
  // The old s is taken out and the new one goes last in the start tag, so t ends up before s.
  EXPECT_EQ(set_cell_style_index(R"(<c r="B2" s="1" t="s"><v>0</v></c>)", "B2", 5).value(),
            R"(<c r="B2" t="s" s="5"><v>0</v></c>)");
  EXPECT_EQ(set_cell_style_index(R"(<row><c r="B2"/></row>)", "B2", 5).value(),
            R"(<row><c r="B2" s="5"/></row>)");
  // With s written before r the cell is not found, and the caller gets an error instead of a cell
  // left without its style.
  const auto missing = set_cell_style_index(R"(<c s="1" r="B2"/>)", "B2", 5);
  EXPECT_EQ(missing.error().code, "spreadsheet_edit_style_target_missing");
  EXPECT_EQ(missing.error().message, "Cell B2 was not written, so it cannot be styled.");
  EXPECT_EQ(set_cell_style_index(R"(<c r="B2")", "B2", 5).error().message,
            "Unclosed cell element.");

  // A plus sign before the number is accepted, an s on the child v does not count as the cell's
  // style, and an empty value reads as no index.
  EXPECT_EQ(cell_style_index(R"(<c r="A1" s="12" t="n"><v>1</v></c>)"), 12u);
  EXPECT_EQ(cell_style_index(R"(<c r="A1" s="+3"/>)"), 3u);
  EXPECT_EQ(cell_style_index(R"(<c r="A1"><v s="4">1</v></c>)"), std::nullopt);
  EXPECT_EQ(cell_style_index(R"(<c r="A1" s=""/>)"), std::nullopt);
}

}  // namespace
}  // namespace nuvra::domain::spreadsheet_ooxml
