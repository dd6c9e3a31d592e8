// Gmail message readers: header lookup, the 512-byte bound, internal dates and the plain-text
// body walk with its limit, attachments and depth.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/oauth/oauth_http.h"
#include "domain/connectors/service/gmail_message_content.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

bj::value js(std::string_view text) { return *nuvra::json::parse(text); }

// Encodes without padding, so the data takes the reader's path for text without '='.
bj::value plain_part(std::string_view text) {
  return bj::object{{"mimeType", "text/plain"},
                    {"body", bj::object{{"data", oauth::base64url_no_pad(text)}}}};
}

TEST(GmailHeaders, NameFoldsAsciiCaseAndSkipsNonTextValues) {
  // The names cover a match in other letter case, a From with a number that has to be passed over
  // for the next one, and a name one letter short that must not match.
  const bj::value part = js(R"({"headers":[{"name":"SUBJECT","value":"Hi"},
      {"name":"From","value":5},{"name":"from","value":"a@b.c"},{"name":"Subjec","value":"x"}]})");
  EXPECT_EQ(gmail_header_value(part, "Subject"), "Hi");
  EXPECT_EQ(gmail_header_value(part, "From"), "a@b.c");
  EXPECT_EQ(gmail_header_value(part, "To"), "");
  // A root that is not an object reads as having no headers.
  EXPECT_EQ(gmail_header_value(js("[]"), "Subject"), "");
  // 510 ASCII bytes then a two-byte character across the 512th and 513th bytes.
  std::string value = std::string(511, 'a') + "\xc3\xa9" + std::string(87, 'b');
  const bj::value long_part =
      bj::object{{"headers", bj::array{bj::object{{"name", "Subject"}, {"value", value}}}}};
  // The 511 letters come first and the two-byte character takes bytes 512 and 513. A cut at 512
  // would split it, so the whole character is dropped.
  EXPECT_EQ(bounded_gmail_header(long_part, "Subject").size(), 511u);
}

// The date is accepted only as text: the number 42 is refused, while "+42" is read. The lowest
// 64-bit value shows that the sign is read together with the digits.
TEST(GmailInternalDate, SignedDecimalTextOnly) {
  struct Case {
    std::string json;
    // Empty where the text has to be refused.
    std::optional<std::int64_t> ms;
  } cases[] = {
      {R"({"internalDate":"+42"})", 42},
      {R"({"internalDate":"-5"})", -5},
      {R"({"internalDate":"1700000000000"})", 1700000000000},
      {R"({"internalDate":""})", std::nullopt},
      {R"({"internalDate":"-"})", std::nullopt},
      {R"({"internalDate":"12a"})", std::nullopt},
      {R"({"internalDate":"99999999999999999999"})", std::nullopt},
      {R"({"internalDate":"-9223372036854775808"})", INT64_MIN},
      {R"({"internalDate":42})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(gmail_internal_date_ms(js(c.json)), c.ms) << c.json;
}

TEST(GmailBody, PlainLeavesWithinTheLimit) {
  std::string buffer;
  // Padded data is read by the second attempt.
  const bj::value padded = bj::object{{"mimeType", "text/plain"},
                                      {"body", bj::object{{"data", base64_encode("hello!")}}}};
  EXPECT_TRUE(collect_plain_text_body(padded, buffer, 1024, 0));
  EXPECT_EQ(buffer, "hello!");

  // The reader appends, so the buffer is emptied between cases; leftovers would also add a newline
  // and use up the limit.
  buffer.clear();
  // Three characters get past the length check, so it is the decoding that refuses them, and
  // nothing is appended.
  EXPECT_FALSE(collect_plain_text_body(js(R"({"mimeType":"text/plain","body":{"data":"%%%"}})"),
                                       buffer, 1024, 0));
  EXPECT_EQ(buffer, "");

  buffer.clear();
  bj::value alternative = bj::object{
      {"mimeType", "multipart/alternative"},
      {"parts",
       bj::array{bj::object{{"mimeType", "text/html"},
                            {"body", bj::object{{"data", oauth::base64url_no_pad("<b>x</b>")}}}},
                 plain_part("only this")}}};
  // True although the HTML part was not read, because the plain part is another form of the same
  // content.
  EXPECT_TRUE(collect_plain_text_body(alternative, buffer, 1024, 0));
  EXPECT_EQ(buffer, "only this");

  buffer.clear();
  bj::value mixed = bj::object{
      {"mimeType", "multipart/mixed"},
      {"parts",
       bj::array{plain_part("text"), bj::object{{"mimeType", "application/pdf"},
                                                {"filename", "a.pdf"},
                                                {"body", bj::object{{"attachmentId", "A"}}}}}}};
  // The attachment makes the result false, but the text found beside it is kept. False means
  // incomplete, not empty.
  EXPECT_FALSE(collect_plain_text_body(mixed, buffer, 1024, 0));
  EXPECT_EQ(buffer, "text");

  buffer.clear();
  // The type is plain text and the data decodes, so only the disposition header, written with a
  // capital letter, keeps this text out.
  bj::value disposed = plain_part("secret attachment");
  disposed.as_object()["headers"] = bj::array{
      bj::object{{"name", "Content-Disposition"}, {"value", "Attachment; filename=x.txt"}}};
  EXPECT_FALSE(collect_plain_text_body(disposed, buffer, 1024, 0));
  EXPECT_EQ(buffer, "");

  buffer.clear();
  bj::value two =
      bj::object{{"mimeType", "multipart/mixed"},
                 {"parts", bj::array{plain_part("0123456789"), plain_part("abcdefghij")}}};
  // Both parts are readable; the result is false because six letters of the second did not fit.
  EXPECT_FALSE(collect_plain_text_body(two, buffer, 15, 0));
  EXPECT_EQ(buffer, "0123456789\nabcd");

  buffer.clear();
  EXPECT_FALSE(collect_plain_text_body(plain_part(std::string(2000, 'x')), buffer, 1024, 0));
  // A single part is cut to exactly the limit, since no newline is spent in front of the first
  // text.
  EXPECT_EQ(buffer.size(), 1024u);

  buffer.clear();
  // A null has no type and no parts, so the walk ends without touching the buffer.
  EXPECT_FALSE(collect_plain_text_body(bj::value(nullptr), buffer, 1024, 0));
  EXPECT_TRUE(buffer.empty());
}

TEST(GmailBody, NestingBeyondEightLevelsReadsNothing) {
  // Wraps one plain part in the given number of containers. With the walk starting at depth 0,
  // that number is also the depth of the text.
  const auto nest = [](int levels) {
    bj::value part = plain_part("deep");
    for (int i = 0; i < levels; ++i) {
      // The new container takes a copy of the part before the assignment replaces it, so the value
      // can wrap itself.
      part = bj::object{{"mimeType", "multipart/mixed"}, {"parts", bj::array{part}}};
    }
    return part;
  };
  std::string buffer;
  // Eight containers put the text at depth 8, the last one read. With nine, the containers are
  // still walked but the text lies too deep.
  EXPECT_TRUE(collect_plain_text_body(nest(8), buffer, 100, 0));
  EXPECT_EQ(buffer, "deep");
  buffer.clear();
  EXPECT_FALSE(collect_plain_text_body(nest(9), buffer, 100, 0));
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
