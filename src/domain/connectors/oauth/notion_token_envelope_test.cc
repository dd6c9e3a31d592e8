// Notion's token answer: what reads, what is refused with which text, and the HTTP failure text.
#include "domain/connectors/oauth/notion_token_envelope.h"

#include <gtest/gtest.h>

namespace nuvra::domain::connectors::oauth {
namespace {

TEST(NotionTokenEnvelope, AnswersAndTheirTexts) {
  // The array form fills the fields in their declared order and may stop early, so ["t","bearer"]
  // reads. The record has nine fields, which is why the array of ten elements is refused although
  // its extra ones are null. Unknown members such as "extra" are passed over, but a known member
  // of the wrong type refuses the whole reply.
  const struct {
    std::string body;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"access_token":"secret_x","bot_id":"b","owner":{"type":"user","user":{"id":"u",)"
       R"("person":{"email":"a@b.c"},"name":"N"}},"extra":[1]})",
       ""},
      {R"({"access_token":"t","owner":null,"workspace_name":null})", ""},
      {R"(["t","bearer"])", ""},
      {R"(["t",null,null,null,null,null,null,null,null,null])",
       "解析 Notion OAuth token 响应失败: "},
      {R"({"access_token":"t","access_token":"u"})",
       "解析 Notion OAuth token 响应失败: duplicate field `access_token`"},
      {R"({"access_token":"t","workspace_icon":7})", "解析 Notion OAuth token 响应失败: "},
      {R"({"access_token":"t","owner":{"user":"u"}})", "解析 Notion OAuth token 响应失败: "},
      {R"({"access_token":"t"} x)", "解析 Notion OAuth token 响应失败: "},
      {R"({"error":"invalid_grant"})",
       "Notion OAuth token 返回错误 invalid_grant: unknown Notion OAuth error"},
      {R"({"error":"invalid_grant","error_description":"expired","access_token":"t"})",
       "Notion OAuth token 返回错误 invalid_grant: expired"},
      {R"({"error":"","access_token":"  "})", "Notion OAuth token 响应缺少 access_token"},
      {R"({})", "Notion OAuth token 响应缺少 access_token"},
  };
  for (const auto& c : cases) {
    auto got = read_notion_token_envelope(c.body);
    // The error text is streamed only when the expectation fails, that is, when there is an error
    // to print.
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.body << ": " << got.error().text();
    } else {
      // Stops the test here on an unexpected success, since the next line asks for an error that
      // would not exist.
      ASSERT_FALSE(got) << c.body;
      // Compares the beginning only, because several cases leave out the parser's own cause after
      // the colon.
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
    }
  }
  auto full = read_notion_token_envelope(cases[0].body);
  // The chained dereferences below need a value at each level; the first case supplies owner, user
  // and person.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->owner->user->person->email, std::optional<std::string>("a@b.c"));
  EXPECT_EQ(full->owner->type, std::optional<std::string>("user"));
}

TEST(NotionTokenEnvelope, HttpFailureText) {
  // A body of blanks gives an empty excerpt, so the text ends after the reason phrase with no
  // trailing space.
  EXPECT_EQ(notion_token_http_error_text(500, "  "),
            "Notion OAuth token 失败: HTTP 500 Internal Server Error");
  // The blanks around the body are gone from the text, while the JSON inside is kept as sent.
  EXPECT_EQ(notion_token_http_error_text(400, R"( {"error":"invalid_client"} )"),
            R"(Notion OAuth token 失败: HTTP 400 Bad Request {"error":"invalid_client"})");
  EXPECT_EQ(notion_token_http_error_text(599, ""),
            "Notion OAuth token 失败: HTTP 599 <unknown status code>");
}

// The broker's answer reads under either key form; both forms at once is a duplicate, and no
// refusal quotes a value of the reply.
TEST(NotionTokenEnvelope, BrokerAnswersInEitherFormAndTheirRefusals) {
  // Holds two null members and an unknown "extra" that the snake_case text below lacks. Both must
  // still give equal envelopes, which shows that null reads as absent and that unknown members
  // leave no trace.
  const std::string camel =
      R"({"accessToken":"tok","tokenType":"bearer","botId":"b","workspaceId":"w",)"
      R"("workspaceName":"W","workspaceIcon":null,"ownerUserId":"u","ownerUserEmail":"e",)"
      R"("accountLabel":"L","accountEmail":"a","baseUrl":"https://api","errorDescription":null,)"
      R"("message":"m","extra":1})";
  const std::string snake =
      R"({"access_token":"tok","token_type":"bearer","bot_id":"b","workspace_id":"w",)"
      R"("workspace_name":"W","owner_user_id":"u","owner_user_email":"e","account_label":"L",)"
      R"("account_email":"a","base_url":"https://api","message":"m"})";
  auto a = read_notion_broker_token_envelope(camel);
  auto b = read_notion_broker_token_envelope(snake);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(to_json_text(*a), to_json_text(*b));
  EXPECT_EQ(a->owner_user_email, "e");
  EXPECT_EQ(a->workspace_icon, std::nullopt);
  // The same envelope inside {"code":0,"data":...} must read exactly as it does bare.
  auto wrapped = read_notion_broker_token_envelope(R"({"code":0,"data":)" + snake + "}");
  ASSERT_TRUE(wrapped) << wrapped.error().text();
  EXPECT_EQ(to_json_text(*wrapped), to_json_text(*b));
  auto nested = read_notion_broker_token_envelope(
      R"({"access_token":"t","owner":{"type":"user","user":{"id":"u","person":{"email":"p@q"}}}})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->owner->user->person->email, "p@q");
  EXPECT_TRUE(read_notion_broker_token_envelope(R"({"access_token":"t","owner":{"user":{}}})"))
      << "a missing level leaves the e-mail absent";

  // The values "secret-1" and "secret-2" stand where a parser might quote them. The duplicate
  // "data" case fails although its first object holds a good token.
  const struct {
    std::string body;
    std::string error;
  } refused[] = {
      {R"({"accessToken":"t","access_token":"t"})", "broker reply does not read"},
      {R"({"access_token":"t","workspace_id":"secret-1","workspaceId":"secret-1"})",
       "broker reply does not read"},
      {R"({"access_token":"t","owner":"secret-2"})", "broker reply does not read"},
      {R"({"access_token":7})", "broker reply does not read"},
      {R"({"code":3,"data":{"access_token":"t"}})", "broker code is not 0"},
      {R"({"code":0,"data":{"access_token":"t"},"data":{"x":1}})", "broker reply does not read"},
      {R"({"error":"denied","access_token":"t"})", "broker refused the exchange"},
      {R"({"accessToken":"  "})", "access token missing"},
      {R"({})", "access token missing"},
      {"not json", "reply is not JSON"},
  };
  for (const auto& c : refused) {
    auto r = read_notion_broker_token_envelope(c.body);
    ASSERT_FALSE(r) << c.body;
    // Compares the whole text, unlike the direct reader's test, so a value of the reply added to a
    // refusal would show up here.
    EXPECT_EQ(r.error().text(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::oauth
