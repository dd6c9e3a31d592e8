// Tests of Unicode trimming, the optional-text rules, scalar counting, lossy UTF-8 and the
// small text forms.
#include "utils/text.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <string>

namespace nuvra {
namespace {

// One row serves all the trimming functions. The one-sided results are spelled out because each
// must leave the white space at the other end as it was.
struct TrimCase {
  // Becomes the suffix of the test's name, so it must be unique within its suite and hold only
  // ASCII letters, digits and underscores, as GoogleTest demands.
  const char* name;
  std::string input;
  std::string trimmed;
  std::string start_trimmed;
  std::string end_trimmed;
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

// The expectation for is_blank is derived, not listed: a text is blank exactly when trimming
// leaves nothing. A zero-width space therefore makes a text that is not blank.
TEST_P(TrimTest, TrimsUnicodeWhiteSpace) {
  const TrimCase& c = GetParam();
  EXPECT_EQ(trim(c.input), c.trimmed);
  EXPECT_EQ(trim_start(c.input), c.start_trimmed);
  EXPECT_EQ(trim_end(c.input), c.end_trimmed);
  EXPECT_EQ(is_blank(c.input), c.trimmed.empty());
}

// The malformed rows guard the step back from the end. In "a\xe2\xc2\xa0" the last two bytes are
// one no-break space and must go together, while the lone lead byte before them stays. The bytes
// C0 A0 would give a plain space to a decoder that accepts overlong forms, so they must be kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    ::testing::Values(
        TrimCase{"empty", "", "", "", ""},
        TrimCase{"ascii", " \t\r\n\v\fa b\t ", "a b", "a b\t ", " \t\r\n\v\fa b"},
        TrimCase{"nbsp_and_ideographic", "\u00a0\u3000x\u3000\u00a0", "x", "x\u3000\u00a0",
                 "\u00a0\u3000x"},
        TrimCase{"next_line_and_separators", "\u0085\u2028\u2029y\u0085", "y", "y\u0085",
                 "\u0085\u2028\u2029y"},
        TrimCase{"en_quad_to_hair_space", "\u2000\u200a\u202f\u205f\u1680z\u2009", "z", "z\u2009",
                 "\u2000\u200a\u202f\u205f\u1680z"},
        TrimCase{"only_white_space", "\u3000 \u00a0\n", "", "", ""},
        // Zero-width space and BOM are not White_Space.
        TrimCase{"zero_width_kept", "\u200bq\ufeff", "\u200bq\ufeff", "\u200bq\ufeff",
                 "\u200bq\ufeff"},
        TrimCase{"inner_kept", "a\u3000b", "a\u3000b", "a\u3000b", "a\u3000b"},
        TrimCase{"non_ascii_text", " 中文 ", "中文", "中文 ", " 中文"},
        // Invalid bytes are text, and a stray continuation byte before a space stays.
        TrimCase{"invalid_bytes_kept", " \xff \x80 ", "\xff \x80", "\xff \x80 ", " \xff \x80"},
        TrimCase{"truncated_nbsp", "\xc2", "\xc2", "\xc2", "\xc2"},
        TrimCase{"lead_before_nbsp", "a\xe2\xc2\xa0", "a\xe2", "a\xe2\xc2\xa0", "a\xe2"},
        TrimCase{"overlong_space_kept", "\xc0\xa0", "\xc0\xa0", "\xc0\xa0", "\xc0\xa0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The refused values sit right beside the accepted ranges: 0x08 and 0x0e around 0x09 to 0x0d,
// 0x1fff and 0x200b around 0x2000 to 0x200a. A range widened by one at either end fails.
TEST(WhiteSpaceTest, MatchesTheWhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2005, 0x200a,
                     0x2028, 0x2029, 0x202f, 0x205f, 0x3000}) {
    // In C++20 a char stream has no output for char32_t, so the cast is needed to compile and
    // prints the code point as a number.
    EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x00, 0x08, 0x0e, 0x1f, 0x21, 0x84, 0x86, 0x9f, 0x180e, 0x1fff, 0x200b, 0x200c,
                     0x2027, 0x202a, 0x2060, 0x2fff, 0x3001, 0xfeff}) {
    EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
  }
}

// The blank and padded rows tell the three rules apart. Blank text is none for two of them but an
// empty string for trimmed_owned, and padded text keeps its padding only under non_blank.
struct OptionalCase {
  const char* name;
  std::optional<std::string> input;
  std::optional<std::string> trimmed_non_blank;
  std::optional<std::string> trimmed_owned;
  std::optional<std::string> non_blank;
};

class OptionalTextTest : public ::testing::TestWithParam<OptionalCase> {};

TEST_P(OptionalTextTest, AppliesEachRule) {
  const OptionalCase& c = GetParam();
  // A view of the parameter's own string, which outlives the calls. It is set only when the row
  // has an input, so an absent text arrives as none and not as an empty view.
  std::optional<std::string_view> in;
  if (c.input) in = *c.input;
  EXPECT_EQ(trimmed_non_blank_owned(in), c.trimmed_non_blank);
  EXPECT_EQ(trimmed_owned_string(in), c.trimmed_owned);
  EXPECT_EQ(non_blank_string(in), c.non_blank);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionalTextTest,
    ::testing::Values(
        OptionalCase{"absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        OptionalCase{"empty", "", std::nullopt, "", std::nullopt},
        OptionalCase{"blank", " \u3000\t", std::nullopt, "", std::nullopt},
        OptionalCase{"plain", "title", "title", "title", "title"},
        OptionalCase{"padded", "\u00a0 title \n", "title", "title", "\u00a0 title \n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks that an optional string, a temporary string, a literal and nullopt all convert to the
// parameter type. The temporary lives until the end of its full expression, so a view of it is
// good for the whole call.
TEST(OptionalTextTest, AcceptsOwnedAndLiteralArguments) {
  const std::optional<std::string> owned = "  kept  ";
  EXPECT_EQ(trimmed_non_blank_owned(owned), "kept");
  EXPECT_EQ(trimmed_owned_string(std::string(" x ")), "x");
  EXPECT_EQ(non_blank_string(" y "), " y ");
  EXPECT_EQ(trimmed_non_blank_owned(std::nullopt), std::nullopt);
}

// Lines end at the line feed, and the chosen one comes back trimmed. That is also what removes the
// carriage return in "a\r\nb". Blankness follows the Unicode rule, so a line with only an
// ideographic space is passed over.
TEST(FirstNonBlankItemTest, FindsTheFirstMeaningfulLine) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  } cases[] = {
      {"", std::nullopt},
      {"\n \n\t\n", std::nullopt},
      {"first\nsecond", "first"},
      {"\n  \n  error: quota exceeded  \nmore", "error: quota exceeded"},
      {"\u3000\n\u00a0second\u00a0", "second"},
      {"  last line without feed", "last line without feed"},
      {"a\r\nb", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_non_blank_item(c.input), c.expected) << c.input;
}

// Empty parts are not left out: two empty texts still give the brackets and the space.
TEST(SmallFormsTest, BuildExactTexts) {
  EXPECT_EQ(format_with_owned_detail("database_busy", "the database is locked"),
            "[database_busy] the database is locked");
  EXPECT_EQ(format_with_owned_detail("", ""), "[] ");
  // The code is the part of the message before the colon, while text() keeps the whole message, so
  // rewording the start of a message changes its code.
  const Status error = fail(std::string("plugin_not_found: no such plugin"));
  EXPECT_EQ(error.error().text(), "plugin_not_found: no such plugin");
  EXPECT_EQ(error.error().code(), "plugin_not_found");
  EXPECT_EQ(three_strings_record("warn", "frame_dropped", "1 frame"),
            (ThreeStrings{"warn", "frame_dropped", "1 frame"}));
}

// Doubling keeps an inner quote from ending the identifier. Without it, the text after the quote
// in the DROP TABLE row would be read as SQL. A lone quote grows to four: the outer pair and the
// doubled one.
TEST(QuoteSqlIdentifierTest, QuotesAndDoublesInnerQuotes) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"users", R"("users")"},
      {"", R"("")"},
      {R"(a"b)", R"("a""b")"},
      {R"(")", R"("""")"},
      {R"(x"; DROP TABLE t; --)", R"("x""; DROP TABLE t; --")"},
      {"表 名", "\"表 名\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_sql_identifier(c.input), c.expected);
}

// For malformed input, chars counts one for each replacement that lossy holds, so the two fields
// of a new row must be worked out together.
struct Utf8Case {
  const char* name;
  std::string input;
  std::size_t chars;
  bool valid;
  std::string lossy;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

// Counting, validating and repairing must agree on where a sequence ends. For "\xe4\xb8x" the two
// leading bytes are one broken sequence: the count is 2, the text is invalid and the repair is one
// replacement and "x".
TEST_P(Utf8Test, CountsValidatesAndRepairs) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(char_count(c.input), c.chars);
  EXPECT_EQ(is_valid_utf8(c.input), c.valid);
  EXPECT_EQ(utf8_lossy(c.input), c.lossy);
  // The lossy form has one scalar value for each counted character.
  EXPECT_EQ(char_count(utf8_lossy(c.input)), c.chars);
  EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.input)));
}

// The number of replacements depends on how far the bytes could still begin a valid sequence. F0
// 9F 98 could, so it is one. After ED only 80 to 9F may follow, so ED A0 80 breaks at once and
// gives three. When adding rows, note that a hex escape takes in every hex digit after it: the
// text behind \x80 must not start with 0 to 9 or a to f.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(
        Utf8Case{"empty", "", 0, true, ""}, Utf8Case{"ascii", "abc", 3, true, "abc"},
        Utf8Case{"mixed_widths", "a\u00e9\u4e2d\U0001F600", 4, true, "a\u00e9\u4e2d\U0001F600"},
        Utf8Case{"max_scalar", "\U0010FFFF", 1, true, "\U0010FFFF"},
        Utf8Case{"lone_continuation", "a\x80z", 3, false, "a\ufffdz"},
        Utf8Case{"invalid_lead", "\xff\xfe", 2, false, "\ufffd\ufffd"},
        Utf8Case{"overlong_two", "\xc0\xaf", 2, false, "\ufffd\ufffd"},
        Utf8Case{"overlong_three", "\xe0\x80\xaf", 3, false, "\ufffd\ufffd\ufffd"},
        Utf8Case{"surrogate", "\xed\xa0\x80", 3, false, "\ufffd\ufffd\ufffd"},
        Utf8Case{"above_max", "\xf4\x90\x80\x80", 4, false, "\ufffd\ufffd\ufffd\ufffd"},
        // A truncated sequence is one maximal subpart, so one replacement.
        Utf8Case{"truncated_four", "\xf0\x9f\x98", 1, false, "\ufffd"},
        Utf8Case{"truncated_then_ascii", "\xe4\xb8x", 2, false, "\ufffdx"},
        Utf8Case{"nul_is_valid", std::string("a\0b", 3), 3, true, std::string("a\0b", 3)},
        // Long ASCII runs are skipped by words: a fault just inside, at and just past a
        // word's end is still found.
        Utf8Case{"bad_byte_seventh", "abcdef\x80hijk", 11, false, "abcdef\ufffdhijk"},
        Utf8Case{"bad_byte_eighth", "abcdefg\x80ijkl", 12, false, "abcdefg\ufffdijkl"},
        Utf8Case{"bad_byte_ninth", "abcdefgh\x80jklmnopq", 17, false,
                 "abcdefgh\ufffdjklmnopq"},
        Utf8Case{"split_after_ascii_word", "abcdefgh\xe4\xb8", 9, false, "abcdefgh\ufffd"},
        Utf8Case{"wide_after_words", "abcdefghijklmnop\u4e2dqrstuvwx", 25, true,
                 "abcdefghijklmnop\u4e2dqrstuvwx"}),
    [](const auto& info) { return std::string(info.param.name); });

// The emoji row covers surrogate pairs: "a", U+1F600 and "b" are six bytes in UTF-8 and four units
// in UTF-16. The NUL row passes lengths so that neither literal is cut short.
TEST(Utf16Test, ConvertsBothWaysAndRefusesIllFormedInput) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } round_trips[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\u00e9\u4e2d", u"\u00e9\u4e2d"},
      {"a\U0001F600b", u"a\U0001F600b"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : round_trips) {
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
  }
  // Malformed UTF-8 gives none here, with no replacement characters as in utf8_lossy. The rows are
  // an impossible byte, a cut sequence and an encoded surrogate.
  for (std::string bad :
       {std::string("\xff"), std::string("\xe4\xb8"), std::string("\xed\xa0\x80")}) {
    EXPECT_EQ(utf8_to_utf16(bad), std::nullopt);
  }
  const std::u16string lone_high(1, char16_t(0xD800));
  const std::u16string lone_low = std::u16string(u"a") + char16_t(0xDC00);
  // Both halves of a pair in the wrong order. Neither may be taken as the partner of the other.
  const std::u16string reversed = {char16_t(0xDC00), char16_t(0xD800)};
  for (const std::u16string& bad : {lone_high, lone_low, reversed}) {
    EXPECT_EQ(utf16_to_utf8(bad), std::nullopt);
  }
}

// The limit counts characters as char_count does, so the broken sequence F0 9F 98 uses up one of
// the two allowed. Its bytes come back as they were, not repaired. A limit beyond the end gives
// the whole text.
TEST(TruncateCharsTest, CutsAtScalarBoundaries) {
  struct Case {
    std::string input;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"hello", 0, ""},
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"hello", 50, "hello"},
      {"\u4e2d\u6587\u5b57", 2, "\u4e2d\u6587"},
      {"a\U0001F600b", 2, "a\U0001F600"},
      {"\xf0\x9f\x98xyz", 2, "\xf0\x9f\x98x"},
      {"", 4, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_chars(c.input, c.max), c.expected) << c.input << " / " << c.max;
  }
}

// "@" and "[" stand just outside A to Z. Shifted by 32 like a capital they would turn into "`" and
// "{", which the first expectation would show.
TEST(AsciiLowercaseTest, ChangesOnlyAsciiCapitals) {
  EXPECT_EQ(ascii_lowercase("ENV Source_Z@["), "env source_z@[");
  EXPECT_EQ(ascii_lowercase("ÄÖ É"), "ÄÖ É");
  EXPECT_EQ(ascii_lowercase(""), "");
}

TEST(TextTest, UnicodeCaseMapping) {
  EXPECT_EQ(lowercase_unicode("ÄBC Ωmega"), "äbc ωmega");
  // U+0130 lowercases to "i" and a combining dot above, so two bytes become three. The mapping can
  // lengthen a text and cannot assume equal sizes.
  EXPECT_EQ(lowercase_unicode("\xC4\xB0"), "i\xCC\x87");
  // ASCII runs between other letters and bytes that are not UTF-8 (each one replacement).
  EXPECT_EQ(lowercase_unicode("Stra\u00dfe MIT \xffZ\xe4\xb8X@[`{"),
            "stra\u00dfe mit \ufffdz\ufffdx@[`{");
  EXPECT_EQ(lowercase_unicode(std::string("A\0B", 3)), std::string("a\0b", 3));
  // Only the first character changes, and one without an upper case, such as "9", stays as it is.
  EXPECT_EQ(capitalize_first("éclair"), "Éclair");
  EXPECT_EQ(capitalize_first("9x"), "9x");
  std::string out;
  append_utf8(out, 0x1F99E);
  EXPECT_EQ(out, "🦞");
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// In "1.0-rc.2" against "1.0-rc.10" the last parts are numbers, so 2 sorts before 10, though byte
// order would say the reverse. "01" and "1" have equal value, and the text comparison then puts
// "01" first, so 0 is kept for identical texts.
TEST(CompareVersionTexts, NumbersByValueOtherPartsByBytes) {
  struct Case {
    std::string_view a;
    std::string_view b;
    // The result must be exactly -1, 0 or 1. The check is for equality, not for the sign.
    int expected;
  };
  const Case cases[] = {
      {"1.9.0", "1.10.0", -1},
      {"1.10.0", "1.9.0", 1},
      {"2", "10", -1},
      {"1.0", "1.0", 0},
      {"1.0", "1.0.0", -1},          // parts run out first
      {"1.0-beta", "1.0-alpha", 1},  // byte order where a part is no number
      {"1.0-rc.2", "1.0-rc.10", -1},
      {"1.0+build", "1.0", 1},
      {"01", "1", -1},  // equal numbers fall back to the texts
      {"1.x", "1.2", 1},
      {"1.2", "1.10", -1},
      {"1.2", "1.2.0", -1},
      {"18446744073709551615", "18446744073709551614", 1},
      // Beyond 64 bits a part is text: "9..." sorts after "1...".
      {"99999999999999999999999", "100000000000000000000000", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_version_text(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace nuvra

// After a match the search goes on behind it: "aaa" with "aa" replaced takes the first two letters
// and leaves the third, giving "ba". An empty search text changes nothing, since it would
// otherwise match at every position.
TEST(ReplaceAllTest, LeftToRightWithoutRescanning) {
  const struct {
    std::string text, from, to, want;
  } cases[] = {
      {"a.b.c", ".", "::", "a::b::c"},
      {"aaa", "aa", "b", "ba"},
      // A replacement that holds what it replaced is not searched again.
      {"xx", "x", "xx", "xxxx"},
      {"none here", "zz", "y", "none here"},
      {"abc", "", "y", "abc"},
      {"Gateway not running.", "Gateway not running.", "", ""},
  };
  for (const auto& c : cases) {
    // The function edits its argument in place, so each row works on a copy and the original stays
    // for the failure message.
    std::string text = c.text;
    nuvra::replace_all(text, c.from, c.to);
    EXPECT_EQ(text, c.want) << c.text << " / " << c.from;
  }
}

namespace nuvra {
namespace {

// One leading plus is allowed, and nothing else around the digits. The largest 64-bit value is
// read and the next one up is refused, not wrapped.
TEST(PlusDecimalTest, DigitsWithinSixtyFourBits) {
  EXPECT_EQ(parse_plus_decimal_u64("0"), 0u);
  EXPECT_EQ(parse_plus_decimal_u64("+12"), 12u);
  EXPECT_EQ(parse_plus_decimal_u64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "1.0", " 1", "18446744073709551616", "++1", "1e3"}) {
    EXPECT_EQ(parse_plus_decimal_u64(bad), std::nullopt) << bad;
  }
}

}  // namespace
// Dashes and underscores separate words and runs of them collapse, but a space is no separator: in
// "éclair v1.2" the "v" stays small. Letters after the first are left alone, so "pdfTools" keeps
// its inner capital. The first letter takes its full upper case, which may be two letters, as with
// "ß".
TEST(TextTest, TitleFromSlug) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"weekly-report_writer", "Weekly Report Writer"},
      {"--a__b-", "A B"},
      {"pdfTools", "PdfTools"},
      {"ßtraße-x", "SStraße X"},
      {"ﬁle", "FIle"},
      {"éclair v1.2", "Éclair v1.2"},
      {"", ""},
      {"-_-", ""},
      {"9-lives", "9 Lives"},
  };
  for (const auto& [slug, title] : cases) EXPECT_EQ(title_from_slug(slug), title) << slug;
}

// One character can become several: U+1F80 gives U+1F08 and U+0399. A character without case is
// still appended, so nothing is lost.
TEST(TextTest, FullUppercaseOfOneCharacter) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'a', "A"},   {U'ß', "SS"}, {U'ω', "Ω"}, {0x1F80, "\u1F08\u0399"}, {0x1FB3, "\u0391\u0399"},
      {U'中', "中"}, {U'Z', "Z"}};
  for (const auto& [c, upper] : cases) {
    // The function appends, so a shared string would carry the result of the row before.
    std::string out;
    append_full_uppercase(out, c);
    EXPECT_EQ(out, upper) << static_cast<std::uint32_t>(c);
  }
}

// The checkbox markers must be tried before the plain dash or star, or "- [x] ship it" would give
// "[x] ship it". A numbered item needs digits, a dot and a space, which is why "3.x" is none.
// Whether the box was ticked is not reported.
TEST(ListMarkerTest, MarkersInTheirOrderAndNumberedItems) {
  const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
      {"- [x] ship it", "ship it"},
      {"* [ ] draft", "draft"},
      {"- [X]  spaced ", "spaced"},
      {"- plain", "plain"},
      {"* star", "star"},
      {"12. twelfth", "twelfth"},
      {"3.x", std::nullopt},
      {"3) third", std::nullopt},
      {"4a. no", std::nullopt},
      {". none", std::nullopt},
      {"-", std::nullopt},
      {"- [ ]", "[ ]"},  // no space after the box: the plain dash marker takes it
      {"text", std::nullopt},
      {"+ plus", std::nullopt},
  };
  for (const auto& [line, item] : cases) EXPECT_EQ(strip_list_marker(line), item) << line;
}

// Lines are trimmed before the marker is looked for, so indented items count and a trailing
// carriage return is dropped. The first line with a marker wins, whatever its kind.
TEST(ListMarkerTest, FirstListItemSkipsLinesWithoutOne) {
  EXPECT_EQ(first_list_item("Plan\n\n   2. second step  \n- third"), "second step");
  EXPECT_EQ(first_list_item("  - [x] done\r"), "done");
  EXPECT_EQ(first_list_item("no items\nat all"), std::nullopt);
  EXPECT_EQ(first_list_item(""), std::nullopt);
}

}  // namespace nuvra
