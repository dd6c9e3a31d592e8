/*
 * Checks the text routines against literal inputs, comparing exact values, byte offsets, error
 * codes and messages. Table-driven cases print their input on failure, so the failing row can be
 * told apart. Expected offsets are counted from the start of each literal, so editing a literal
 * means recounting them. The tests share no state and can run in any order.
 */
#include "domain/domain_pack_executors/spreadsheet_ooxml/ooxml_text.h"

#include <gtest/gtest.h>

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

TEST(ParseA1CellAddress, AcceptsAbsoluteMarkersCaseAndSpaces) {
  struct Case {
    std::string_view text;
    CellPosition want;
  };
  // Leading zeros in the row are accepted, as "A01" shows. "xfd1048576" is the last cell inside
  // both limits, and "AA" is 1 * 26 + 1 = 27.
  const Case cases[] = {
      {"A1", {1, 1}},          {"b3", {2, 3}},       {"$B$3", {2, 3}},
      {"B$3", {2, 3}},         {"  $b3 \t", {2, 3}}, {"xfd1048576", {16384, 1048576}},
      {"A01", {1, 1}},         {"AA10", {27, 10}},
  };
  for (const auto& c : cases) {
    const auto got = parse_a1_cell_address(c.text);
    // Stops the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseA1CellAddress, RefusesWithTheTrimmedInputInTheMessage) {
  // "XFE1" is column 16385 and "A1048577" is one row too far, each just past its limit. "$$A1"
  // still starts with "$" after one is stripped, so it has no letters. The long letter and digit
  // runs overflow 64 bits and must fail rather than wrap to a small valid number.
  const std::string_view refused[] = {"",     "B",     "3",      "B3:C4", "B-3",
                                      "XFE1", "A0",    "A1048577", "$$A1", "A$$1",
                                      "A 1",   "AAAAAAAAAAAAAAAAAAAAAAAA1",
                                      "A99999999999999999999999"};
  for (auto text : refused) {
    const auto got = parse_a1_cell_address(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().code, "spreadsheet_a1_address_invalid");
  }
  // The message quotes the input without its outer spaces.
  EXPECT_EQ(parse_a1_cell_address("  B-3 ").error().message, "Invalid A1 cell address: B-3");
}

TEST(ParseCellReference, LettersThenDigitsWithoutRangeCheck) {
  EXPECT_EQ(parse_cell_reference("B3"), (CellPosition{2, 3}));
  EXPECT_EQ(parse_cell_reference("b3"), (CellPosition{2, 3}));
  EXPECT_EQ(parse_cell_reference("B+3"), (CellPosition{2, 3}));
  // Both parts lie one past the sheet limits, yet the reference is read; parse_a1_cell_address
  // would refuse it.
  EXPECT_EQ(parse_cell_reference("XFE1048577"), (CellPosition{16385, 1048577}));
  // Neither "$" nor spaces are skipped here, so "$B$3" and " B3" begin with no letter, and "B 3"
  // fails at the space in its digits.
  for (std::string_view text : {"$B$3", "3B", "B", "", "B+", "B 3", " B3", "B3:C4", "B-3"}) {
    EXPECT_FALSE(parse_cell_reference(text).has_value()) << text;
  }
}

TEST(CellReferenceText, BijectiveBase26Letters) {
  // The pairs sit where a letter rolls over or the text grows: 26 to 27 goes from "Z" to "AA", and
  // 702 = 26 * 26 + 26 is "ZZ", the last with two letters.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {1, "A"}, {26, "Z"}, {27, "AA"}, {28, "AB"}, {52, "AZ"},
      {53, "BA"}, {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
  for (const auto& [column, letters] : cases) {
    EXPECT_EQ(column_letters_text(column), letters) << column;
    // Every written reference reads back as the same cell.
    const CellPosition position{column, 42};
    EXPECT_EQ(parse_cell_reference(cell_reference_text(position)), position);
  }
  EXPECT_EQ(cell_reference_text({27, 10}), "AA10");
}

TEST(XmlEscapeText, AmpersandFirstSoNothingIsEscapedTwice) {
  EXPECT_EQ(xml_escape_text("a<b & \"c\""), "a&lt;b &amp; &quot;c&quot;");
  // Input counts as raw text, so an entity already in it is not recognised and its ampersand is
  // escaped like any other.
  EXPECT_EQ(xml_escape_text("&amp;"), "&amp;amp;");
  EXPECT_EQ(xml_escape_text("it's >"), "it&apos;s &gt;");
}

TEST(PackagePartText, FirstEntryOfTheExactNameAndTwoErrorCodes) {
  // Both names appear twice, so the checks show which entry is used.
  const PackagePartList parts = {{"xl/workbook.xml", "<workbook/>"},
                                 {"xl/bad.xml", std::string("\xff\xfe", 2)},
                                 {"xl/bad.xml", "<later/>"},
                                 {"xl/workbook.xml", "<second/>"}};
  EXPECT_EQ(package_part_text(parts, "xl/workbook.xml").value(), "<workbook/>");
  EXPECT_EQ(chart_package_part_text(parts, "xl/workbook.xml").value(), "<workbook/>");

  // Part names are compared with case, so "XL/" does not find "xl/".
  const auto missing = package_part_text(parts, "XL/workbook.xml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (OoxmlError{"spreadsheet_edit_package_part_missing",
                                         "XLSX package part XL/workbook.xml was not found."}));
  // Bytes that are not UTF-8 read as missing; the later good entry is not taken.
  const auto bad = chart_package_part_text(parts, "xl/bad.xml");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), (OoxmlError{"spreadsheet_chart_package_part_missing",
                                     "XLSX package part xl/bad.xml was not found."}));
}

TEST(FindStartTag, MatchesOnlyTheWholeUnprefixedName) {
  struct Case {
    std::string_view xml;
    std::optional<std::size_t> want;
  };
  // "<sheetDataX>" is 12 bytes long, so the real tag after it starts at 12. In the last case the
  // text ends right after the name, with nothing to show that the name is complete.
  const Case cases[] = {
      {"<sheetData>", 0},
      {"<sheetData/>", 0},
      {"<x><sheetData x=\"1\">", 3},
      {"<sheetData\n>", 0},
      {"<sheetDataX><sheetData>", 12},
      {"<x:sheetData>", std::nullopt},
      {"<sheetData", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_start_tag(c.xml, "sheetData", 0, c.xml.size()), c.want) << c.xml;
  }
  // "<rowBreaks/>" fills bytes 0 to 11, the row tag 12 to 22 and "<col/>" 23 to 28. The search for
  // "c" must therefore pass over "<col/>" to reach 29.
  const std::string_view row = "<rowBreaks/><row r=\"1\"><col/><c r=\"A1\"/></row>";
  EXPECT_EQ(find_start_tag(row, "row", 0, row.size()), 12u);
  EXPECT_EQ(find_start_tag(row, "c", 0, row.size()), 29u);
  // The search range bounds both ends.
  EXPECT_EQ(find_start_tag(row, "row", 13, row.size()), std::nullopt);
  // A range ending at 15 holds only "<ro" of the row tag.
  EXPECT_EQ(find_start_tag(row, "row", 0, 15), std::nullopt);
}

TEST(StartTagEnd, QuotedGreaterThanDoesNotEndTheTag) {
  const std::string_view xml = "<c r=\"A1\" t=\"a>b\"><v>1</v></c>";
  EXPECT_EQ(start_tag_end(xml, 0).value(), (StartTag{0, 18, false}));
  // The double quote inside single quotes opens nothing, so the tag still ends at its final "/>",
  // 11 bytes in.
  EXPECT_EQ(start_tag_end("<x a='>\"'/>", 0).value(), (StartTag{0, 11, true}));
  // The quote before A1 is never closed, so the ">" counts as part of the value.
  const auto open = start_tag_end("<c r=\"A1>", 0);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error(), (OoxmlError{"spreadsheet_edit_sheet_invalid",
                                      "Worksheet XML has an unterminated tag."}));
}

TEST(ElementEnd, SelfClosingOrFirstEndTagWithinTheLimit) {
  const std::string_view xml = "<row r=\"1\"><c r=\"A1\"/></row><row r=\"2\"/>";
  const auto first = start_tag_end(xml, 0).value();
  // The row tag and the cell take 11 bytes each, so "</row>" starts at 22 and ends at 28, where
  // the next row begins.
  EXPECT_EQ(element_end(xml, first, "row", xml.size()).value(), 28u);
  const auto second = start_tag_end(xml, 28).value();
  EXPECT_EQ(element_end(xml, second, "row", xml.size()).value(), xml.size());
  // A limit of 20 falls before the end tag at 22, so the element counts as unclosed.
  const auto unclosed = element_end(xml, first, "row", 20);
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(unclosed.error(), (OoxmlError{"spreadsheet_edit_sheet_invalid",
                                          "Worksheet <row> element is not closed."}));
}

TEST(AttributeValue, NameMustFollowWhiteSpaceAndTakeAQuotedValue) {
  struct Case {
    std::string_view tag;
    std::string_view name;
    std::optional<std::string> want;
  };
  // The second case has "s" only as a value, after a quote rather than white space. Spaces around
  // "=" and single quotes are accepted, "&amp;" comes back undecoded, and in the last case an "r"
  // with no "=" is passed over for the later one.
  const Case cases[] = {
      {"<c r=\"B3\" s=\"4\" t=\"s\">", "s", "4"},
      {"<c r=\"B3\" t=\"s\">", "s", std::nullopt},
      {"<row spans=\"1:2\"  r = '7'>", "r", "7"},
      {"<row>", "r", std::nullopt},
      {"<c rr=\"1\" r=\"A&amp;1\">", "r", "A&amp;1"},
      {"<c r=\"unclosed>", "r", std::nullopt},
      {"<c r=", "r", std::nullopt},
      {"<c r x=\"1\" r=\"2\">", "r", "2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attribute_value(c.tag, c.name), c.want) << c.tag;
  }
}

TEST(SpliceText, ReplacesOnlyTheRange) {
  // The end offset is exclusive: "<b/>" occupies bytes 3 to 6, so 7 is the first byte kept after
  // it.
  EXPECT_EQ(splice_text("<a><b/></a>", 3, 7, "<c>x</c>"), "<a><c>x</c></a>");
  EXPECT_EQ(splice_text("ab", 1, 1, "-"), "a-b");
  EXPECT_EQ(splice_text("ab", 0, 2, ""), "");
}

TEST(FirstElementText, DecodesEachEntityKindOnceAmpersandLast) {
  // The pass for "&lt;" finds nothing in "&amp;lt;", and the final ampersand pass turns it into
  // "&lt;", which is not decoded again.
  EXPECT_EQ(first_element_text("<c r=\"A1\" t=\"str\"><f>X</f><v>a &amp;lt; b</v></c>", "<v",
                               "</v>"),
            "a &lt; b");
  // The leading space of the text is kept, and the attribute in the start tag is not part of the
  // result.
  EXPECT_EQ(first_element_text("<is><t xml:space=\"preserve\"> &quot;q&apos; &#65;</t></is>",
                               "<t", "</t>"),
            " \"q' &#65;");
  // The marker "<t" also matches "<tx", as chart label reads rely on.
  EXPECT_EQ(first_element_text("<tx>x</t>", "<t", "</t>"), "x");
  // The three inputs in turn lack the start marker, the end marker and the ">" that ends the start
  // tag.
  EXPECT_EQ(first_element_text("<c><f>1</f></c>", "<v", "</v>"), std::nullopt);
  EXPECT_EQ(first_element_text("<c><v>1</c>", "<v", "</v>"), std::nullopt);
  EXPECT_EQ(first_element_text("<c><v", "<v", "</v>"), std::nullopt);
}

}  // namespace
}  // namespace nuvra::domain::spreadsheet_ooxml
