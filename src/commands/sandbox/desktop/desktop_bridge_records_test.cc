// The relayed HTTP request and its answer: the request refuses keys it does not name, its body
// defaults to empty; the answer is written compact in its order.
#include <gtest/gtest.h>

#include "commands/sandbox/desktop/desktop_mailbox.h"
#include "testing/record_cases.h"

namespace nuvra::commands::sandbox {
namespace {

// Each case pairs a text with the error it must give; "" means it reads. An array lists the six
// fields in order, so the two-element one fails on its length, while null counts as absent for the
// optional fields.
TEST(DesktopBridgeRecords, RequestReadsStrictly) {
  nuvra::testing::expect_record_cases<BridgeRequest>({
      {R"({"method":"GET","path":"/"})", ""},
      {R"({"method":"POST","path":"/api","authorization":"Bearer x","contentType":)"
       R"("application/json","origin":"http://127.0.0.1","body":"{}"})",
       ""},
      {R"({"method":"GET","path":"/","origin":null})", ""},
      {R"(["GET","/",null,null,null,"b"])", ""},
      {R"(["GET","/"])", "invalid length 2, expected struct BridgeRequest with 6 elements"},
      {R"({"method":"GET","path":"/","headers":{}})",
       "unknown field `headers`, expected one of `method`, `path`, `authorization`, "
       "`contentType`, `origin`, `body`"},
      {R"({"path":"/"})", "missing field `method`"},
  });
  auto read = from_json_text<BridgeRequest>(R"({"method":"GET","path":"/x"})");
  ASSERT_TRUE(read);
  // What an absent key leaves behind: an empty body, but no authorization at all rather than an
  // empty one.
  EXPECT_EQ(read->body, "");
  EXPECT_FALSE(read->authorization);
  const auto twice =
      from_json_text<BridgeRequest>(R"({"method":"GET","path":"/","body":"a","body":"b"})");
  ASSERT_FALSE(twice);
  // The first 22 characters are exactly this message; whatever follows it is not compared.
  EXPECT_EQ(twice.error().text().substr(0, 22), "duplicate field `body`");
}

// The body goes through as plain text: the record escapes quotes and line breaks but does no
// base64 itself.
TEST(DesktopBridgeRecords, ResponseIsWrittenInOrder) {
  struct Case {
    BridgeResponse response;
    std::string written;
  } cases[] = {
      {{200, "application/json", R"({"ok":true})"},
       R"({"status":200,"contentType":"application/json","body":"{\"ok\":true}"})"},
      {{404, "text/plain", ""}, R"({"status":404,"contentType":"text/plain","body":""})"},
      {{65535, "", "\n"}, R"({"status":65535,"contentType":"","body":"\n"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json_text(c.response), c.written);
  // 65535 is the largest 16-bit status, so 65536 must fail instead of wrapping to 0.
  EXPECT_FALSE(from_json_text<BridgeResponse>(R"({"status":65536,"contentType":"","body":""})"));
}

}  // namespace
}  // namespace nuvra::commands::sandbox
