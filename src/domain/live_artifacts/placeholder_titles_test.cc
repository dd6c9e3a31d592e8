// Placeholder titles: the compiled list, its patterns, stems and the file-name comparison.
#include "domain/live_artifacts/placeholder_titles.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/live_artifacts/display_titles.h"

namespace nuvra::domain::live_artifacts {
namespace {

// Parses the raw text with boost::json instead of read_placeholder_titles, so these counts hold
// apart from the record reader. Adding or dropping an entry means changing the 52 and 4 here and
// in the reader test below.
TEST(PlaceholderTitles, TheDocumentIsTheSharedList) {
  const auto doc = boost::json::parse(placeholder_titles_document()).as_object();
  EXPECT_TRUE(doc.at("$comment").is_string());
  EXPECT_EQ(doc.at("exact").as_array().size(), 52u);
  EXPECT_EQ(doc.at("patterns").as_array().size(), 4u);
  // Exact entries are lowercase so both readers can look them up by lowercase form.
  for (const auto& e : doc.at("exact").as_array()) {
    const std::string_view s = e.as_string();
    // Bytes of the Chinese entries lie outside 'A' to 'Z' whether char is signed or not, so this
    // rejects ASCII capitals alone.
    for (char c : s) EXPECT_FALSE(c >= 'A' && c <= 'Z') << s;
  }
}

TEST(PlaceholderTitles, TheRecordReader) {
  auto shipped = read_placeholder_titles(placeholder_titles_document());
  ASSERT_TRUE(shipped) << shipped.error().text();
  // The sizes are asserted, not expected, because front() and back() on an empty vector are
  // undefined.
  ASSERT_EQ(shipped->exact.size(), 52u);
  EXPECT_EQ(shipped->exact.front(), "generated image");
  EXPECT_EQ(shipped->exact.back(), "output");
  ASSERT_EQ(shipped->patterns.size(), 4u);
  EXPECT_EQ(shipped->patterns.back(), "^交付物 · .{1,8}$");

  // The right side is the record as JSON, or "!" and the error text. Unknown keys such as
  // "$comment" are dropped, a bare array is read by position, and "(" passes because reading does
  // not compile the patterns. Columns count from 1: in {"exact":[]} the missing field is reported
  // at the closing brace, column 12.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"$comment":"c","exact":["A"],"patterns":["("]})", R"({"exact":["A"],"patterns":["("]})"},
      {R"({"exact":[],"patterns":[]})", R"({"exact":[],"patterns":[]})"},
      {R"( [["x"],["^y$"]] )", R"({"exact":["x"],"patterns":["^y$"]})"},
      {R"({"exact":[]})", "!missing field `patterns` at line 1 column 12"},
      {"{}", "!missing field `exact` at line 1 column 2"},
      {R"([["x"]])",
       "!invalid length 1, expected struct PlaceholderTitles with 2 elements at line "
       "1 column 7"},
      {"[]",
       "!invalid length 0, expected struct PlaceholderTitles with 2 elements at line 1 "
       "column 2"},
      {R"({"exact":[],"exact":[],"patterns":[]})", "!duplicate field `exact` at line 1 column 19"},
      {R"({"exact":[],"patterns":[]} x)", "!trailing characters at line 1 column 28"},
      {"7", "!invalid type: integer `7`, expected struct PlaceholderTitles at line 1 column 1"},
  };
  for (const auto& [text, expected] : cases) {
    auto read = read_placeholder_titles(text);
    EXPECT_EQ(read ? to_json_text(*read) : "!" + read.error().text(), expected) << text;
  }
}

TEST(PlaceholderTitles, Table) {
  struct Case {
    std::string_view title, file;
    bool placeholder;
  };
  // Several rows sit in pairs at a limit: an eight-letter extension is ignored but a ten-letter
  // one is not, 24 hex digits match but 23 do not, and nine characters after "交付物 · " exceed the
  // pattern's eight. A bare ".png" is not a placeholder, though a blank title is.
  const Case cases[] = {
      {" \t ", "", true},
      {"Untitled Document.docx", "", true},
      {"UNTITLED", "", true},
      {"index.html", "", true},
      {"preview.png", "", true},
      {"standalone.html", "", true},
      {"index.abcdefghij", "", false},
      {"index.abcdefgh", "", true},
      {"图片已生成", "", true},
      {"未命名文档.docx", "", true},
      {"report", "report", true},
      {"report.docx", "report", true},
      // Listed records also take the id's own stem as a placeholder.
      {"report", "report.docx", true},
      {"report", "summary.docx", false},
      {"Quarterly plan", "", false},
      {"550E8400-E29B-41D4-A716-446655440000", "", true},
      {"live-550e8400e29b41d4a716446655440000", "", true},
      {"media-0123456789abcdef0123456789abcdef", "", true},
      {"0123456789abcdef0123456", "", false},
      {"0123456789abcdef01234567", "", true},
      {"lean-image-gen-call_abc123-2", "", true},
      {"lean-image-gen-call_abc123-x", "", false},
      {"交付物 · 周报", "", true},
      {"交付物 · 一二三四五六七八九", "", false},
      {"海边的黄风筝", "", false},
      {".png", "", false},
      {"generated image.png", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_placeholder_title(c.title, c.file), c.placeholder)
        << "'" << c.title << "' / '" << c.file << "'";
  }
}

}  // namespace
}  // namespace nuvra::domain::live_artifacts
