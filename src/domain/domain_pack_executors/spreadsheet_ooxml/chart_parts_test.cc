// Chart label texts from cell XML and shared strings, and a drawing's chart relationships.
#include "domain/domain_pack_executors/spreadsheet_ooxml/chart_parts.h"

#include <gtest/gtest.h>

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

using Labels = std::vector<std::optional<std::string>>;

// Each cell isolates one rule of the reader, and the expected list is matched to the columns by
// position, so a new column needs its entry at the same place.
TEST(ChartLabelCellTexts, ReadsEachCellKindOfTheRow) {
  const std::vector<std::string> shared{"zero", "one", "two", "three"};
  // With four shared strings, index 4 in E3 is the first one out of range. K3 never closes its
  // start tag, L3 has a sign without digits, and AA3 has a type but no value.
  const std::map<std::string, std::string> cells{
      {"A3", R"(<c r="A3" t="s"><v> 3 </v></c>)"},
      {"B3", R"(<c r="B3" t="s"><v>+3</v></c>)"},
      {"C3", R"(<c r="C3" t="s"><v>-3</v></c>)"},
      {"D3", R"(<c r="D3" t="s"><v>3.0</v></c>)"},
      {"E3", R"(<c r="E3" t="s"><v>4</v></c>)"},
      {"F3", R"(<c r="F3" t="inlineStr"><is><r><t>first</t></r><r><t>second</t></r></is></c>)"},
      {"G3", R"(<c r="G3"><v>42.5</v></c>)"},
      {"H3", R"(<c r="H3" t="n"><v>   </v></c>)"},
      {"I3", R"(<c r="I3" t="str"><v>a &amp;lt; b &#65;</v></c>)"},
      {"J3", R"(<c r="J3" t="inlineStr"><is><t> padded </t></is></c>)"},
      {"K3", R"(<c r="K3" t="s")"},
      {"L3", R"(<c r="L3" t="s"><v>+</v></c>)"},
      {"AA3", R"(<c r="AA3" s="1" t="s"/>)"},
      {"AB3", "<c r=\"AB3\"\tt=\"s\"><v>1</v></c>"},
      {"A4", R"(<c r="A4"><v>other row</v></c>)"},
  };
  // Columns 13 and 26 (M and Z) have no cell at all, while 27 and 28 check the step to two-letter
  // names.
  const std::vector<std::uint64_t> columns{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 26, 27, 28};
  // The ninth entry shows that &amp; is decoded once, leaving &lt; as text, and that the numeric
  // reference stays as written.
  const Labels expected{"three",          "three",      std::nullopt, std::nullopt,
                        std::nullopt,     "first",      "42.5",       std::nullopt,
                        "a &lt; b &#65;", " padded ",   std::nullopt, std::nullopt,
                        std::nullopt,     std::nullopt, std::nullopt, "one"};
  EXPECT_EQ(chart_label_cell_texts(3, columns, cells, shared), expected);
  // The same map with another row number shows that the row is part of the lookup key.
  EXPECT_EQ(chart_label_cell_texts(4, {1}, cells, shared), Labels{"other row"});
  EXPECT_EQ(chart_label_cell_texts(3, {}, cells, shared), Labels{});
}

// The chart numbers have a gap and do not start at 1, so mixing up position and chart number would
// fail.
TEST(ChartDrawingRelationships, NumbersIdsByPositionAndTargetsByChart) {
  const std::vector<std::string> got = chart_drawing_relationships({4, 5, 9});
  const std::string type =
      "http://schemas.openxmlformats.org/officeDocument/2006/relationships/chart";
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0],
            "<Relationship Id=\"rId1\" Type=\"" + type + "\" Target=\"../charts/chart4.xml\"/>");
  EXPECT_EQ(got[1],
            "<Relationship Id=\"rId2\" Type=\"" + type + "\" Target=\"../charts/chart5.xml\"/>");
  EXPECT_EQ(got[2],
            "<Relationship Id=\"rId3\" Type=\"" + type + "\" Target=\"../charts/chart9.xml\"/>");
  EXPECT_TRUE(chart_drawing_relationships({}).empty());
}

}  // namespace
}  // namespace nuvra::domain::spreadsheet_ooxml
