// The version banner: colour off is always compact and plain; with colour COLUMNS picks the
// compact or the wide variant, whose box is 98 columns.
#include "aux_bins/cli/version_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/test_environment.h"

namespace nuvra::aux_bins::cli {
namespace {

// Renders the banner into a string under several COLUMNS values and measures it. lines_of splits
// it into rows and columns_without_escapes gives a row's visible width, so the line count tells
// compact (12) from wide (21) and the widths check the artwork and the box.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t columns_without_escapes(std::string_view line) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Skips from ESC to the closing m, which fits the colour codes the banner uses; the loop's own
    // step then passes the m.
    if (line[i] == '\x1b') {
      while (i < line.size() && line[i] != 'm') ++i;
      continue;
    }
    n += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
  }
  return n;
}

TEST(VersionBanner, VariantsByColourAndColumns) {
  testing::ScopedEnv env;
  const auto banner = [](bool color) {
    std::ostringstream err;
    print_version_banner(err, "2.9.30", color);
    return err.str();
  };
  // Wide enough for the large layout, so a compact result shows that the setting has no effect
  // without colour.
  env.set("COLUMNS", "200");
  const std::string plain = banner(false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  const auto plain_lines = lines_of(plain);
  ASSERT_EQ(plain_lines.size(), 12u);  // 9 rows, an empty line, two texts
  EXPECT_EQ(plain_lines[10], "nuvra 2.9.30 agent-ready headless operations");
  EXPECT_EQ(plain_lines[11], "For agents, CI, and remote servers");
  for (std::size_t i = 0; i < 9; ++i) EXPECT_LE(columns_without_escapes(plain_lines[i]), 72u);

  struct Case {
    std::optional<std::string> columns;
    bool wide;
  };
  // 103 and 104 are the two sides of the limit. Text that is not a number, or that overflows 64
  // bits, acts like an unset variable.
  for (const Case& c : std::vector<Case>{{"80", false},
                                         {"103", false},
                                         {"+80", false},
                                         {"104", true},
                                         {"abc", true},
                                         {"+", true},
                                         {"99999999999999999999999", true},
                                         {std::nullopt, true}}) {
    if (c.columns) {
      env.set("COLUMNS", *c.columns);
    } else {
      env.unset("COLUMNS");
    }
    const auto lines = lines_of(banner(true));
    if (!c.wide) {
      EXPECT_EQ(lines.size(), 12u) << c.columns.value_or("unset");
      continue;
    }
    // An empty line, 14 rows, an empty line, the box of five lines.
    ASSERT_EQ(lines.size(), 21u) << c.columns.value_or("unset");
    for (std::size_t i = 16; i < 21; ++i) EXPECT_EQ(columns_without_escapes(lines[i]), 98u) << i;
    for (std::size_t i = 1; i < 15; ++i) EXPECT_LE(columns_without_escapes(lines[i]), 96u) << i;
    EXPECT_NE(lines[17].find("nuvra v2.9.30"), std::string::npos);
  }
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
