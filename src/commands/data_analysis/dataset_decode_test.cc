/*
 * Feeds byte strings straight to decode_delimited_dataset, with no files or commands between, and
 * checks the table or error that comes back. The tests cover the choice of encoding, the splitting
 * and refusing of records, and the cut at the row bound. They share no state. Bare error codes and
 * those followed by a reason go through one prefix comparison in the record test.
 */
#include "commands/data_analysis/dataset_decode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvra::commands::data_analysis {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using Names = std::vector<std::string>;

TEST(DecodeDelimitedDataset, EncodingsFollowTheCandidates) {
  // "月,值\n一,1\n" in GB18030: not UTF-8.
  const std::string gb = "\xD4\xC2,\xD6\xB5\n\xD2\xBB,1\n";
  struct Case {
    std::string bytes;
    Names candidates;
    const char* encoding;  // null: refused
  };
  // An empty list stands for both encodings. UTF-8 is tried first whatever the order of the list,
  // so GB18030 is used only if UTF-8 is not listed or the bytes are not valid in it.
  const Case cases[] = {
      {"a,b\n1,2\n", {}, "utf-8"},
      {gb, {}, "gb18030"},
      {"a,b\n1,2\n", {"gb18030", "utf-8"}, "utf-8"},
      {"a,b\n1,2\n", {"UTF-8"}, nullptr},
      {gb, {"utf-8"}, nullptr},
      {"a,b\n\x81\n", {"gb18030"}, nullptr},  // a cut double-byte sequence
  };
  for (const Case& c : cases) {
    auto decoded = decode_delimited_dataset(c.bytes, ',', 10, c.candidates);
    if (!c.encoding) {
      ASSERT_FALSE(decoded.has_value()) << c.bytes;
      EXPECT_EQ(decoded.error(), "dataset_encoding_unsupported");
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->encoding, c.encoding);
  }
  auto chinese = decode_delimited_dataset(gb, ',', 10, {});
  ASSERT_TRUE(chinese.has_value());
  EXPECT_EQ(chinese->columns, (Names{"月", "值"}));
  EXPECT_EQ(chinese->rows, (Rows{{"一", "1"}}));
}

TEST(DecodeDelimitedDataset, RecordsAreStrictAndCellsStayText) {
  // The byte order mark must not stick to "name". The records end in CR LF, CR and LF in turn, the
  // quoted cell holds a tab and a line break of its own, and the tab after x leaves an empty last
  // cell.
  auto quoted = decode_delimited_dataset(
      "\xEF\xBB\xBFname\tnote\r\n\" 12 \"\t\"a\tb\r\nc \"\"d\"\"\"\rx\t\n", '\t', 10, {});
  ASSERT_TRUE(quoted.has_value()) << quoted.error();
  EXPECT_EQ(quoted->columns, (Names{"name", "note"}));
  EXPECT_EQ(quoted->rows, (Rows{{" 12 ", "a\tb\r\nc \"d\""}, {"x", ""}}));
  // A quote that opens no field is a character of it; text after a closing quote stays in it.
  auto inches = decode_delimited_dataset("size,label\n5\" screen,\"ab\"c\n", ',', 10, {});
  ASSERT_TRUE(inches.has_value()) << inches.error();
  EXPECT_EQ(inches->rows, (Rows{{"5\" screen", "abc"}}));

  struct Case {
    std::string text;
    std::uint64_t bound;
    const char* error;
  };
  std::string wide;
  // Builds c0 to c64, 65 names, one over the limit.
  for (int i = 0; i < 65; ++i) wide += (i ? ",c" : "c") + std::to_string(i);
  // The zero bound is reported only once the header has passed, so that case needs valid columns.
  // The last two fail in the records: one field under a header of two, and a quote still open at
  // the end.
  const Case cases[] = {
      {"", 5, "dataset_columns_invalid"},
      {"a,,c\n", 5, "dataset_columns_invalid"},
      {wide + "\n", 5, "dataset_columns_invalid"},
      {"a,b\n1,2\n", 0, "dataset_row_limit_invalid"},
      {"a,b\n1\n", 5, "dataset_parse_failed: "},
      {"a,b\n\"1,2\n", 5, "dataset_parse_failed: "},
  };
  for (const Case& c : cases) {
    auto refused = decode_delimited_dataset(c.text, ',', c.bound, {});
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_TRUE(refused.error().starts_with(c.error)) << refused.error();
  }
  // 64 columns are the most a header may have.
  wide = wide.substr(0, wide.rfind(','));
  EXPECT_TRUE(decode_delimited_dataset(wide + "\n", ',', 5, {}).has_value());
}

TEST(DecodeDelimitedDataset, TheRowBoundKeepsTheFirstRowsAndSaysMoreFollowed) {
  const std::string three = "h1,h2\n1,a\n2,b\n3,c\n";
  auto exact = decode_delimited_dataset(three, ',', 3, {});
  ASSERT_TRUE(exact.has_value());
  // Reading stops at the end of the text, not at the bound, so a table of exactly three rows is
  // not truncated.
  EXPECT_EQ(exact->rows.size(), 3u);
  EXPECT_FALSE(exact->truncated);
  // The record past the bound is not parsed: its fault does not matter.
  auto cut = decode_delimited_dataset(three + "4,d\n5\n", ',', 3, {});
  // "4,d" is read to learn that more follows, then dropped; "5", too narrow for the header, is
  // never reached.
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(cut->rows, (Rows{{"1", "a"}, {"2", "b"}, {"3", "c"}}));
  EXPECT_TRUE(cut->truncated);
}

}  // namespace
}  // namespace nuvra::commands::data_analysis
