// The hook evidence toolkit from its edge-case tables.
#include "commands/capability_runtime/video_auto_edit/hook_evidence.h"

#include <cmath>

#include <gtest/gtest.h>

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

using Tokens = std::set<std::string>;

// An empty text and one made only of punctuation both hold no letters, and both must count as not
// mostly CJK.
TEST(HookEvidence, ScriptDetection) {
  EXPECT_FALSE(is_mostly_cjk(""));
  // One ideograph beside two Latin letters is enough, one beside four is not, so the cut-off lies
  // between a fifth and a third of the letters.
  EXPECT_TRUE(is_mostly_cjk("AB中"));
  EXPECT_FALSE(is_mostly_cjk("ABCD中"));
  // Spaces and punctuation are not letters: five ideographs are all the letters here.
  EXPECT_TRUE(is_mostly_cjk("重点 —— 看这里 ！！！ ？？？"));
  EXPECT_FALSE(is_mostly_cjk("!!! ..."));
  EXPECT_EQ(cjk_numeral_digit(U'两'), 2u);
  // 十 acts as a multiplier inside a numeral, so it has no digit value of its own.
  EXPECT_EQ(cjk_numeral_digit(U'十'), std::nullopt);
}

TEST(HookEvidence, NumberTokens) {
  // The first two rows show that "15" after a Latin word counts only while the text is not mostly
  // CJK. Set phrases such as 千万不要 and 十分好 yield nothing, although 千万人 and 十分钟 are real quantities.
  const std::vector<std::pair<std::string, Tokens>> cases = {
      {"iPhone 15 价格", {"15"}},  // not mostly CJK
      {"这款iPhone 15 价格很贵", {}},
      {"iPhone 15 price", {"15"}},
      {"3.5万", {"35000"}},
      {"1,200", {"1200"}},
      {"10 万", {"100000"}},
      {"1.2亿", {"120000000"}},
      {"千万不要", {}},
      {"千万人", {"10000000"}},
      {"十分好", {}},
      {"十分", {}},
      {"十分钟", {"10"}},
      {"百分之五十", {"50"}},
      {"一", {}},
      {"三", {"3"}},
      {"一百零五个", {"105"}},
      {"两千三百万", {"23000000"}},
      {"one hundred and five", {"105"}},
      {"twenty-five", {"25"}},
      {"twenty, five", {"20", "5"}},
      {"the top ten", {"10"}},
      {"version 1.2.3", {"1.2.3"}},
      {"0.25 of it", {"0.25"}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(extract_number_tokens(text), expected) << text;
  }
  // Both sides reduce to the token 10000, so digits in the claim match a numeral written in
  // ideographs.
  EXPECT_TRUE(numbers_supported("拿下10000个用户", "我们拿下了一万个用户"));
  // A claim without numbers needs no evidence, even when the source text is empty.
  EXPECT_TRUE(numbers_supported("no numbers", ""));
  EXPECT_FALSE(numbers_supported("we made 5 cuts", "we made four cuts"));
  EXPECT_EQ(format_number_token(3.5, "x"), "3.5");
  // 1e20 is beyond 64-bit integers and must still print in full, without an exponent.
  EXPECT_EQ(format_number_token(1e20, "x"), "100000000000000000000");
  // NaN has no digits to print, so the fallback text comes back.
  EXPECT_EQ(format_number_token(std::nan(""), "x"), "x");
}

TEST(HookEvidence, ScoresAndExcerpts) {
  EXPECT_DOUBLE_EQ(hook_score("um like yeah"), -2.4);
  EXPECT_DOUBLE_EQ(hook_score("why why why"), 0.5);
  EXPECT_DOUBLE_EQ(hook_score("Why? Because nobody told you"), 4);
  // 30 characters without separators, "其实" at character 15: 20 characters from character 10.
  const std::string plain = "一二三四五六七八九十甲乙丙丁戊其实己庚辛壬癸子丑寅卯辰巳午未";
  EXPECT_EQ(hook_excerpt(plain), "甲乙丙丁戊其实己庚辛壬癸子丑寅卯辰巳午未");
  EXPECT_EQ(hook_excerpt("  短句  "), "短句");
  // The clause with the hook phrase leads, followed by what still fits in 20 characters.
  EXPECT_EQ(hook_excerpt("今天我们来聊一聊天气的事情，但是结果很意外，大家都没想到，真的"),
            "但是结果很意外，大家都没想到，真的");
  EXPECT_EQ(hook_excerpt("short line here;"), "short line here");
  // Nine words are kept, and "but" sits fifth, with four words of lead-in.
  EXPECT_EQ(hook_excerpt("one two three four five six seven eight but nine ten eleven twelve,"),
            "five six seven eight but nine ten eleven twelve");
  // With the hook word first there is no lead-in to take, so the window is simply the first nine
  // words.
  EXPECT_EQ(hook_excerpt("but one two three four five six seven eight nine ten"),
            "but one two three four five six seven eight");
  EXPECT_EQ(hook_excerpt("a b c d e f g h i j k l:"), "a b c d e f g h i");
}

TEST(HookEvidence, EvidenceTokensAndKeys) {
  // Runs of ideographs become overlapping pairs, so four characters give three pairs and the last
  // starts at the third.
  EXPECT_EQ(evidence_tokens("我们的产品"), (Tokens{"我们", "们的", "的产", "产品"}));
  EXPECT_EQ(evidence_tokens("The testing tests"), (Tokens{"test"}));
  // "cats" keeps its ending while "walked" loses one, the apostrophe vanishes, and a lone
  // ideograph stands as its own token.
  EXPECT_EQ(evidence_tokens("cats don't walked 好"), (Tokens{"cats", "dont", "walk", "好"}));
  EXPECT_EQ(evidence_tokens("ＡＢＣ"), (Tokens{"abc"}));
  // The ellipsis comes on top of the limit of 2, and trimming happens before counting.
  EXPECT_EQ(truncate_chars("  abc  ", 2), "ab…");
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  // The key stops at 18 characters: ten letters and the first eight digits.
  EXPECT_EQ(text_key("Hello, World! 123 456 789 000"), "helloworld12345678");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
