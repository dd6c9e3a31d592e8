// Notion's token answer: what reads, what is refused with which text, and the HTTP failure text.
#include "domain/connectors/oauth/notion_token_envelope.h"

#include <gtest/gtest.h>

namespace nuvra::domain::connectors::oauth {
namespace {

TEST(NotionTokenEnvelope, AnswersAndTheirTexts) {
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
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.body << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
    }
  }
  auto full = read_notion_token_envelope(cases[0].body);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->owner->user->person->email, std::optional<std::string>("a@b.c"));
  EXPECT_EQ(full->owner->type, std::optional<std::string>("user"));
}

TEST(NotionTokenEnvelope, HttpFailureText) {
  EXPECT_EQ(notion_token_http_error_text(500, "  "),
            "Notion OAuth token 失败: HTTP 500 Internal Server Error");
  EXPECT_EQ(notion_token_http_error_text(400, R"( {"error":"invalid_client"} )"),
            R"(Notion OAuth token 失败: HTTP 400 Bad Request {"error":"invalid_client"})");
  EXPECT_EQ(notion_token_http_error_text(599, ""),
            "Notion OAuth token 失败: HTTP 599 <unknown status code>");
}

}  // namespace
}  // namespace nuvra::domain::connectors::oauth
