// The home screen's banner lines and side-by-side rows: widths, cutting at whole characters,
// and the version line pinned to the right edge.
#include <gtest/gtest.h>

#include "aux_bins/cli/table.h"
#include "aux_bins/cli/terminal_layout.h"

namespace nuvra::aux_bins::cli {
namespace {

// Checks composed screen lines in two ways: the joined text of their spans for exact content, and
// line_width for columns, which differ from bytes once wide characters appear. The banner is built
// at widths 100, 30 and 5 to see the version line pinned and then cut. The side-by-side rows are
// built with either side the longer one, with both empty and with no room on the left.
std::string text_of(const StyledLine& line) {
  std::string out;
  for (const auto& s : line) out += s.text;
  return out;
}

StyledLine plain_line(std::string text) { return {span(text)}; }

TEST(FullBanner, SevenLinesWithTheVersionAtTheRightEdge) {
  const auto& mark = full_banner_logo_mark();
  ASSERT_EQ(mark.size(), 7u);
  for (const auto& m : mark) EXPECT_EQ(display_width(m), 22u) << m;
  const StyledLine version{span("v2.9.30", SpanStyle::kMuted)};
  const auto lines = build_full_banner_lines(mark, version, 100);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(line_width(lines[0]), 100u);
  EXPECT_TRUE(text_of(lines[0]).ends_with("v2.9.30"));
  EXPECT_EQ(line_width(lines[5]), 26u);
  // The text "RUNTIME WORKSPACE" has 17 columns, and with the 26 before it makes 43.
  EXPECT_EQ(line_width(lines[6]), 43u);
  EXPECT_TRUE(text_of(lines[6]).ends_with("RUNTIME WORKSPACE"));
  for (std::size_t i = 1; i < 5; ++i) EXPECT_LE(line_width(lines[i]), 26u + 29u);
  EXPECT_EQ(lines[0][0].style, SpanStyle::kMark);
  EXPECT_EQ(lines[3][0].style, SpanStyle::kMark);
  EXPECT_EQ(lines[4][0].style, SpanStyle::kFaint);

  const auto narrow = build_full_banner_lines(mark, version, 30);
  EXPECT_EQ(line_width(narrow[0]), 30u);
  EXPECT_TRUE(text_of(narrow[0]).ends_with("v2.9.30"));
  // The version has 7 columns, so at width 5 only its first five characters remain.
  EXPECT_EQ(text_of(build_full_banner_lines(mark, version, 5)[0]), "v2.9.");
}

TEST(SideBySide, LeftFittedGutterAndRightAsItIs) {
  std::vector<StyledLine> three = {plain_line("a"), plain_line("abcdefgh"), plain_line("中文字")};
  std::vector<StyledLine> five = {plain_line("1"), plain_line("2"), plain_line("3"),
                                  plain_line("4"), plain_line(std::string(200, 'r'))};
  const auto rows = place_side_by_side(three, five, 5);
  ASSERT_EQ(rows.size(), 5u);
  // The single letter is padded to 5 columns and the gutter adds 2, hence six spaces.
  EXPECT_EQ(text_of(rows[0]), "a      1");
  EXPECT_EQ(text_of(rows[1]), "abcde  2");
  // The third wide character would cross column 5: dropped, a space fills its column.
  EXPECT_EQ(text_of(rows[2]), "中文   3");
  EXPECT_EQ(text_of(rows[3]), "       4");
  // The right side is neither cut nor wrapped, so its 200 columns come through whole.
  EXPECT_EQ(line_width(rows[4]), 5u + 2u + 200u);
  const auto swapped = place_side_by_side(five, three, 5);
  // The right list has ended here, yet the left cell keeps its padding and the gutter.
  EXPECT_EQ(text_of(swapped[3]), "4      ");
  EXPECT_TRUE(place_side_by_side({}, {}, 5).empty());
  EXPECT_EQ(text_of(place_side_by_side({plain_line("x")}, {plain_line("y")}, 0)[0]), "  y");
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
