// Tests for the redaction rules, the white-space collapse, the match report and the cut.
#include "utils/redaction.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct RedactCase {
  const char* name;
  std::string input;
  std::string expected;
};

class RedactTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactTest, GivesExactText) {
  EXPECT_EQ(redact_secrets_and_truncate(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RedactTest,
    ::testing::Values(
        // authorization_header
        RedactCase{"BearerKeepsSchemeAndComma", "Authorization: Bearer abc.def-123, next",
                   "Authorization: Bearer [redacted-secret], next"},
        RedactCase{"BasicCaseInsensitive", "authorization:basic   dXNlcjpwYXNz;rest",
                   "authorization:basic [redacted-secret];rest"},
        RedactCase{"OtherSchemeUntouched", "Authorization: Digest abc",
                   "Authorization: Digest abc"},
        // json_secret
        RedactCase{
            "JsonOverLinesBecomesOneLine",
            "{\n  \"api_key\": \"k-1\",\n  \"model\": \"m\",\n  \"accessToken\" : \"t 2\"\n}",
            "{ \"api_key\": \"[redacted-secret]\", \"model\": \"m\", \"accessToken\" : "
            "\"[redacted-secret]\" }"},
        RedactCase{"JsonSingleQuotes", "{'client_secret':'xyz'}",
                   "{'client_secret':'[redacted-secret]'}"},
        RedactCase{"JsonJoinedPasswordKey", "{\"db_password\": \"hunter2\"}",
                   "{\"db_password\": \"[redacted-secret]\"}"},
        RedactCase{"JsonDottedKey", "{\"spring.datasource.password\":\"pw\"}",
                   "{\"spring.datasource.password\":\"[redacted-secret]\"}"},
        RedactCase{"JsonOtherKeyUntouched", "{\"state\": \"abc\"}", "{\"state\": \"abc\"}"},
        RedactCase{"JsonNumberValueUntouched", "{\"token\": 12345}", "{\"token\": 12345}"},
        // key_value_secret
        RedactCase{"KeyValueJoinedPassword", "db_password=hunter2 ok",
                   "db_password=[redacted-secret] ok"},
        RedactCase{"KeyValueQuotesGo", "password: 'a b'", "password: [redacted-secret] b'"},
        RedactCase{"KeyValueQuotedValue", "token=\"abc\";next", "token=[redacted-secret];next"},
        RedactCase{"KeyValueStopsAtSeparators", "secret=a,b apiKey = c&d",
                   "secret=[redacted-secret],b apiKey = [redacted-secret]&d"},
        RedactCase{"KeyValueDottedProperty", "app.api.key=XYZ", "app.api.key=[redacted-secret]"},
        RedactCase{"PrefixWithoutSeparatorIsNotAKey", "passwordless=yes tokenizer=fast",
                   "passwordless=yes tokenizer=fast"},
        RedactCase{"KeyInsideWordIsNotAKey", "mytoken=abc", "mytoken=abc"},
        RedactCase{"KeyValueUpperCase", "API_KEY=abc123 Password = x",
                   "API_KEY=[redacted-secret] Password = [redacted-secret]"},
        // word boundaries are ASCII ones: a key right after CJK text is still a key
        RedactCase{"KeyAfterChineseText", "请求失败token=abc123",
                   "请求失败token=[redacted-secret]"},
        // url_query_secret
        RedactCase{"QueryCodeButNotState", "https://h/cb?code=abc123&state=xyz",
                   "https://h/cb?code=[redacted-secret]&state=xyz"},
        RedactCase{"QueryStopsAtFragment", "/p?x=1&signature=AbC%2F#frag",
                   "/p?x=1&signature=[redacted-secret]#frag"},
        RedactCase{"QueryNameMustEndAtEquals", "/p?sessionid=1&authority=x",
                   "/p?sessionid=1&authority=x"},
        // provider_token
        RedactCase{"OpenAiStyleKey", "key sk-abcdefghijklmnop used", "key [redacted-secret] used"},
        RedactCase{"ShortKeyUntouched", "sk-short", "sk-short"},
        RedactCase{"GithubClassicAndFineGrained",
                   "ghp_ABCDEFGHIJKLmnop github_pat_11ABCDEFG_0123456789abc",
                   "[redacted-secret] [redacted-secret]"},
        RedactCase{"SlackBotToken", "use xoxb-1234567890-abcdef now", "use [redacted-secret] now"},
        // channel_token
        RedactCase{"BotToken", "bot 123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw!",
                   "bot [redacted-secret]!"},
        RedactCase{"TooFewDigits", "12345:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw",
                   "12345:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw"},
        // email
        RedactCase{"Email", "contact Jane.Doe+x@example.co.uk today",
                   "contact [redacted-email] today"},
        // white space and plain text
        RedactCase{"UnicodeSpacesCollapse", "\t a\u3000\u00a0b\r\n\n c \u2028", "a b c"},
        RedactCase{"AllWhiteSpaceBecomesEmpty", " \n\t ", ""},
        RedactCase{"PlainTextUnchanged", "模型调用失败: 503", "模型调用失败: 503"},
        // invalid UTF-8 must not shield the rest of a credential
        RedactCase{"InvalidBytesInsideCredential",
                   "Authorization: Bearer ab\xff\xfe"
                   "cd,x",
                   "Authorization: Bearer [redacted-secret],x"}),
    [](const ::testing::TestParamInfo<RedactCase>& info) { return std::string(info.param.name); });

struct TruncateCase {
  const char* name;
  std::string input;
  std::optional<std::size_t> max;
  std::string expected;
};

class TruncateTest : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(TruncateTest, CutsByCharacters) {
  EXPECT_EQ(redact_secrets_and_truncate(GetParam().input, GetParam().max), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TruncateTest,
    ::testing::Values(
        TruncateCase{"TwelveOverTen", "abcdefghijkl", 10, "abcdefg..."},
        TruncateCase{"MaxTwo", "abcdef", 2, "..."}, TruncateCase{"MaxZero", "a", 0, "..."},
        TruncateCase{"ExactLengthUnchanged", "abcdefghij", 10, "abcdefghij"},
        TruncateCase{"NoLimit", std::string(1000, 'x'), std::nullopt, std::string(1000, 'x')},
        TruncateCase{"TenChineseCharactersFit", "一二三四五六七八九十", 10, "一二三四五六七八九十"},
        TruncateCase{"ChineseCutWhole", "一二三四五六七八九十", 5, "一二..."},
        // the limit applies to the redacted, collapsed text
        TruncateCase{"CountsAfterRedaction", "token=abc", 12, "token=[re..."},
        TruncateCase{"CountsAfterCollapse", "a    b", 3, "a b"}),
    [](const ::testing::TestParamInfo<TruncateCase>& info) {
      return std::string(info.param.name);
    });

TEST(RedactionReportTest, NamesRulesInOrderWithCounts) {
  const RedactionReport report = build_redaction_report(
      "Authorization: Bearer x1 {\"token\":\"t\"} a@b.io c@d.io ?code=1&session=2");
  EXPECT_EQ(report.text,
            "Authorization: Bearer [redacted-secret] {\"token\":\"[redacted-secret]\"} "
            "[redacted-email] [redacted-email] ?code=[redacted-secret]&session=[redacted-secret]");
  EXPECT_THAT(report.matched,
              ElementsAre(RuleMatches{"authorization_header", 1}, RuleMatches{"json_secret", 1},
                          RuleMatches{"url_query_secret", 2}, RuleMatches{"email", 2}));
}

TEST(RedactionReportTest, LaterRulesSeeEarlierResults) {
  // key=value runs before the query rule, which then meets the already replaced value.
  const RedactionReport report = build_redaction_report("/cb?token=abc&state=s");
  EXPECT_EQ(report.text, "/cb?token=[redacted-secret]&state=s");
  EXPECT_THAT(report.matched,
              ElementsAre(RuleMatches{"key_value_secret", 1}, RuleMatches{"url_query_secret", 1}));
}

TEST(RedactionReportTest, CleanTextMatchesNothing) {
  const RedactionReport report = build_redaction_report("  nothing\nsecret here ");
  EXPECT_EQ(report.text, "nothing secret here");
  EXPECT_THAT(report.matched, IsEmpty());
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

TEST(RedactKeyWordsTest, ReplacesWordsWithAKeyPrefix) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(redact_key_words({"key", "sk-abc123", "rk-live_9", "sk-", "sk", "rk", "ok"}),
            (Words{"key", "[redacted]", "[redacted]", "[redacted]", "sk", "rk", "ok"}));
  // Only the lower-case prefixes at the start of a word count.
  EXPECT_EQ(redact_key_words({"SK-abc", "xsk-abc", "sk_abc", "ask-me", "sk-\xE9\x94\xAE"}),
            (Words{"SK-abc", "xsk-abc", "sk_abc", "ask-me", "[redacted]"}));
  EXPECT_EQ(redact_key_words({}), Words{});
}

}  // namespace
}  // namespace nuvra
