// The shared list splitters: separators, cleaning and filters of each, the trailing piece, and
// the substantive-text rule the sentence splitter filters by.
#include "utils/text_split.h"

#include <gtest/gtest.h>

namespace nuvra {
namespace {

using Views = std::vector<std::string_view>;
using Texts = std::vector<std::string>;

// Both tables of splitters hold plain function pointers, so a further splitter of the same
// signature needs only rows. The word rows fix a minimum length as well as the separators: "ab+c"
// gives "ab" alone, and "x_y" falls into two single letters, which are both dropped.
TEST(TextSplitTest, FixedSeparatorSplitters) {
  struct Case {
    Views (*split)(std::string_view);
    std::string_view text;
    // The expected views point at string literals, which live as long as the program. Views
    // compare by their characters, not by address.
    Views want;
  } cases[] = {
      {split_alphanumeric_words, "ab+c", {"ab"}},
      {split_alphanumeric_words, "Grüße, 東京駅 x_y  zz", {"Grüße", "東京駅", "zz"}},
      {split_alphanumeric_words, "", {}},
      {split_clause_list, "，、,;；:：", {}},
      {split_clause_list, " cut ，fade、 zoom ; end：", {"cut", "fade", "zoom", "end"}},
      {split_phrases, "a big.day！ok\u3000go", {"big", "day", "ok", "go"}},
      {split_phrases, "é 東京", {"東京"}},  // one character, even of two bytes, is too short
      {split_sentences_then_phrases,
       "Open the quarterly report. Then send it out!ok\n这是一个很长的句子。短句",
       {"Open the quarterly report", "Then send it out", "这是一个很长的句子"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.split(c.text), c.want) << c.text;
}

// These splitters return owned strings because an item need not be a slice of the input: "Tom
// &amp; Jerry" comes back as "Tom & Jerry", text the input never holds. An empty separator makes
// the whole text one piece, which is still trimmed.
TEST(TextSplitTest, CallerSeparatorSplitters) {
  struct Case {
    Texts (*split)(std::string_view, std::string_view);
    std::string_view text;
    std::string_view separator;
    Texts want;
  } cases[] = {
      {split_trimmed_items, " a ,, b ,", ",", {"a", "b"}},
      {split_trimmed_items, "a::b:c", "::", {"a", "b:c"}},
      {split_trimmed_items, " whole ", "", {"whole"}},
      {split_quoted_items, " \"'tool'\" |\"\"|x", "|", {"tool", "x"}},
      {split_clean_list_items, "  \"'word'\"  ,\"''\", \" 'spaced' \"", ",", {"word", "'spaced'"}},
      // Quotes come off before the trailing commas.
      {split_skill_list_items, "\"read,,\" ; write,, ; 'x' ,", ";", {"read", "write", "x'"}},
      {split_caption_items,
       "<i>Tom &amp; Jerry</i>\n<b></b>\n&lt;3&#39;s",
       "\n",
       {"Tom & Jerry", "<3's"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.split(c.text, c.separator), c.want) << c.text;
  // The two names ending in ".lock" go even with spaces around them, while the bare word "lock"
  // stays.
  EXPECT_EQ(split_without_lock_files(" Cargo.lock,src, yarn.lock ,lock", ","),
            (Views{"src", "lock"}));
  // The layers come off from the outside in: white space, then double quotes, then single quotes.
  // In the table above, the item with a space between its double and single quotes keeps the
  // single ones, since they are not outermost when their turn comes.
  EXPECT_EQ(clean_list_item("  \"'word'\"  "), "word");
  // Quotes around nothing clean to an empty text. The list form drops such a piece, as the second
  // item of its row shows.
  EXPECT_EQ(clean_list_item("\"''\""), "");
}

// Numbers read before the bad piece are kept and nothing after it is read: "4,+,5" gives {4}, not
// {4, 5}.
TEST(TextSplitTest, UnsignedNumbersStopAtTheFirstBadPiece) {
  struct Case {
    std::string_view text;
    std::vector<std::uint64_t> want;
    // The list alone cannot report the failure, since "4" and "4,-5" both give {4}.
    bool invalid;
  } cases[] = {
      {"1,+22,333", {1, 22, 333}, false},
      {"1,2,", {1, 2}, false},  // the empty trailing piece is no piece
      {"1,,3", {1}, true},
      {"4,+,5", {4}, true},
      {"4,-5", {4}, true},
      {"7, 8", {7}, true},  // pieces are not trimmed
      {"18446744073709551615,18446744073709551616", {18446744073709551615u}, true},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    // A fresh flag for each row keeps a true from one row out of the next.
    bool invalid = false;
    EXPECT_EQ(split_unsigned_numbers(c.text, ",", invalid), c.want) << c.text;
    EXPECT_EQ(invalid, c.invalid) << c.text;
  }
}

// Text without spaces is judged by its characters and not by words: six Chinese characters pass
// though they form one unbroken run, and four do not. Latin text needs three words.
TEST(TextSplitTest, SubstantiveText) {
  struct Case {
    std::string_view text;
    bool substantive;
  } cases[] = {
      {"六个汉字在此", true},
      {"四个汉字", false},
      {"two words", false},
      {"now three words", true},
      {"ＡＢＣ　ＤＥ　Ｆ", true},  // full-width, three words
      {"", false},
      {"東京 is big", true},  // one third CJK: six letters needed
  };
  for (const Case& c : cases) EXPECT_EQ(is_substantive_text(c.text), c.substantive) << c.text;
}

// The emoji is four bytes and still one character. White space counts, so "a " has two.
TEST(TextSplitTest, SeveralCharactersCountScalarValuesNotBytes) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", false}, {"a", false}, {"汉", false}, {"😀", false},
      {"ab", true}, {"汉字", true}, {"a ", true},
  };
  for (const auto& [text, several] : cases) EXPECT_EQ(has_several_characters(text), several) << text;
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// The marks "@", "[", "`" and "{" are the direct neighbours of A, Z, a and z in ASCII, so a range
// that is off by one fails here. Empty text passes, as it holds nothing that is not a letter. The
// row with a NUL gives its length, because a view made from the bare literal would end before the
// NUL.
TEST(AsciiLettersTest, OnlyLettersAToZInEitherCase) {
  struct Case {
    std::string_view text;
    bool letters;
  };
  const Case cases[] = {
      {"", true},         {"abcXYZ", true},  {"Read", true},      {"read_file", false},
      {"a1", false},      {"a b", false},    {"\xC3\xA9", false}, {"@", false},
      {"[", false},       {"`", false},      {"{", false},        {std::string_view("a\0", 2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ascii_letters(c.text), c.letters) << c.text;
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// Marks and white space may alternate, so one pass for each kind is not enough: in "..., done ..."
// a space follows the marks on the left and comes before them on the right. The ideographic full
// stop and the full-width semicolon are not among the marks.
TEST(TrimListPunctuationTest, StripsMarksAndWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"：第一项，", "第一项"},
      {"、，.:：,", ""},
      {"", ""},
      {" \t\u3000 , first item.\n", "first item"},
      {"1. step one", "1. step one"},
      {"a, b、c", "a, b、c"},
      {"。句号不算。", "。句号不算。"},
      {"；semicolon；", "；semicolon；"},
      {"..., done ...", "done"},
      // A byte that is not UTF-8 is kept, and is never taken for a mark.
      {",\xFF,", "\xFF"},
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(trim_list_punctuation(text), trimmed) << text;
  }
}

}  // namespace
}  // namespace nuvra
