// The Feishu actions against a scripted loopback Open API: granted targets and tokens, message
// content, tenant and app tokens, the docx read census and block appends.
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/service/branches/branch_test_support.h"
#include "domain/connectors/service/branches/branches.h"
#include "domain/connectors/service/branches/feishu_support.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service::branches {
namespace {

namespace bj = boost::json;
using namespace branches::testing;
using nuvra::testing::FakeOAuthServer;
using nuvra::testing::OAuthScriptedReply;

// Looked for in the send's detail and in each refusal message, so a leak into either fails a test.
// SendUsesAFreshTenantToken repeats the same text literally in its expected token request, so the
// two must change together.
constexpr std::string_view kAppSecret = "feishu-app-secret-value";

// The output without the call's frame (action, transport, account, ...), which
// SendAndReadOutputsCarryTheirFrame checks on its own.
bj::value action_fields(bj::value output) {
  // Erasing a key that isn't there does nothing, so the same list serves actions with a smaller
  // frame: document.read, for example, reports no endpoint, writeOperation or approvalRequired.
  for (std::string_view key : {"adapterId", "action", "transport", "endpoint", "credentialSource",
                               "domain", "accountId", "writeOperation", "approvalRequired"}) {
    output.as_object().erase(key);
  }
  return output;
}

// GoogleTest builds a new fixture for each test, so scripted replies and recorded requests start
// empty every time. Within one test the recorded requests add up over several runs, which the
// request counts after the loops rely on.
class FeishuBranchTest : public nuvra::testing::TestEnvironment {
 protected:
  // Runs one action end to end. The resource is granted exactly the capability being run, so a
  // refusal comes from the action itself and not from a missing grant. The route's "app:feishu" is
  // the id under which the sign-in tests store their connection.
  ExecutorOutcome run(const std::string& capability, std::optional<std::string> ref,
                      std::string_view input) {
    auto resource = test_resource("feishu", "conversation", {capability}, std::move(ref));
    auto route = test_route("feishu", capability, resource, "app:feishu");
    // The domain points the action at the loopback server. Its trailing slash is deliberate: the
    // recorded targets still begin with "/open-apis/", so it must not end up doubled when the URL
    // is joined.
    const bj::value config = bj::object{
        {"channels", bj::object{{"feishu", bj::object{{"appId", "cli_1"},
                                                      {"appSecret", kAppSecret},
                                                      {"domain", fake_.origin() + "/"}}}}}};
    return execute_feishu_action(env_with_config(config), action_input(capability), route,
                                 parse_json(input));
  }
  FakeOAuthServer fake_;
};

TEST(FeishuTargetTest, GrantedConversationFixesTheReceiver) {
  // The prefix picks the id type when none is given: chat: gives chat_id, user: gives open_id and
  // dm: gives user_id. With a granted ref the input may repeat that conversation but not name
  // another, as oc_y against oc_x shows. Type names are case sensitive, and an address with "@" is
  // refused even under the email type.
  struct Case {
    std::optional<std::string> ref;
    std::string input;
    std::string expected;  // "id type" or the error
  } cases[] = {
      {"feishu/chat/oc_x", R"({"to":"chat:oc_x"})", "oc_x chat_id"},
      {"feishu/chat/oc_x", R"({"target":"feishu:chat:oc_x"})", "oc_x chat_id"},
      {std::nullopt, R"({"chatId":"user:ou_x"})", "ou_x open_id"},
      {std::nullopt, R"({"chatId":"dm:abc"})", "abc user_id"},
      {std::nullopt, R"({"receiveId":"on_x","receive_id_type":"union_id"})", "on_x union_id"},
      {std::nullopt, R"({"receiveId":"chat:"})", "Feishu message target is empty."},
      {"feishu/chat/oc_x", R"({"chatId":"oc_y"})",
       "Feishu message target must match the granted resource."},
      {"feishu/chat/", "{}", "Feishu message target is missing."},
      {std::nullopt, R"({"to":"a@b.com","receiveIdType":"email"})",
       "Feishu message target contains unsupported characters."},
      {std::nullopt, R"({"to":"ou_1","receiveIdType":"Email"})",
       "Unsupported Feishu receive_id_type: Email"},
      {"feishu/chat/default", "{}",
       "Feishu message resource must point to a concrete conversation."},
  };
  for (const Case& c : cases) {
    // Success and failure fold into one string, so a case that wrongly succeeds shows its resolved
    // id in the mismatch instead of reading a missing error.
    auto t = resolve_feishu_message_target(c.ref, parse_json(c.input));
    EXPECT_EQ(t ? t->receive_id + " " + t->receive_id_type : t.error().text(), c.expected)
        << c.input;
  }
}

TEST(FeishuContentTest, TextPostAndStructured) {
  // Plain text becomes a post with one md element unless msgType asks for text. An object or array
  // payload wins over text, and a payload that is a bare string is passed over in favour of text.
  // Expected JSON has its keys in sorted order, so {"title":"T","b":1} comes back with b first.
  struct Case {
    std::string input;
    std::string expected;  // "type|content|preview" or the error
  } cases[] = {
      {R"({"text":"hi"})", R"(post|{"zh_cn":{"content":[[{"tag":"md","text":"hi"}]]}}|hi)"},
      {R"({"msgType":"text","text":"  ok "})", R"(text|{"text":"ok"}|ok)"},
      {R"({"msgType":"image","text":"x"})", "Unsupported Feishu message msgType: image"},
      {R"({"contentJson":{"title":"T","b":1},"text":"ignored"})", R"(post|{"b":1,"title":"T"}|T)"},
      {R"({"content":[1]})", "post|[1]|[Structured Feishu message]"},
      {R"({})", "message.send requires non-empty text or contentJson."},
      // A "text" that is no string keeps the title out of the preview.
      {R"({"contentJson":{"text":5,"title":"T"}})",
       R"(post|{"text":5,"title":"T"}|[Structured Feishu message])"},
      {R"({"msg_type":"interactive","contentJson":{"title":"T"}})",
       R"(interactive|{"title":"T"}|T)"},
      // The first type key present decides, even when it holds no text.
      {R"({"msgType":7,"msg_type":"text","text":"x"})",
       R"(post|{"zh_cn":{"content":[[{"tag":"md","text":"x"}]]}}|x)"},
      {R"({"contentJson":"s","text":"x"})",
       R"(post|{"zh_cn":{"content":[[{"tag":"md","text":"x"}]]}}|x)"},
      {R"({"text":3,"markdown":"m"})", "message.send requires non-empty text or contentJson."},
  };
  for (const Case& c : cases) {
    // The last table entry fixes the lookup rule for text: "text":3 is present but no string, and
    // the markdown beside it is not tried, so the call fails. The type keys behave alike, except
    // that an unusable first key falls back to post rather than to an error.
    auto m = build_feishu_message_content(parse_json(c.input));
    EXPECT_EQ(m ? m->msg_type + "|" + m->content + "|" + m->preview_text : m.error().text(),
              c.expected)
        << c.input;
  }
}

TEST_F(FeishuBranchTest, SendUsesAFreshTenantToken) {
  // Here the token sits under "data", while other tests put it at the top level of the reply. Both
  // shapes must keep working.
  fake_.script("/open-apis/auth/v3/tenant_access_token/internal",
               {200, "application/json", R"({"code":0,"data":{"tenant_access_token":"t-123"}})"});
  // The padded id checks trimming: " om_1 " has to reach the output as "om_1".
  fake_.script("/open-apis/im/v1/messages",
               {200, "application/json", R"({"code":0,"data":{"message_id":" om_1 "}})"});
  auto result = run("message.send", "feishu/chat/oc_abc", R"({"text":"hi"})");
  ASSERT_TRUE(result) << result.error().message;
  auto token_requests = fake_.requests_to("/open-apis/auth/v3/tenant_access_token/internal");
  ASSERT_EQ(token_requests.size(), 1u);
  // An exact match on the body pins both the field names and the compact, sorted form in which the
  // credentials are sent.
  EXPECT_EQ(token_requests[0].body, R"({"app_id":"cli_1","app_secret":"feishu-app-secret-value"})");
  auto sends = fake_.requests_to("/open-apis/im/v1/messages");
  ASSERT_EQ(sends.size(), 1u);
  // The id type travels in the query and the receiver itself in the body, so the two are checked
  // separately.
  EXPECT_EQ(sends[0].target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(sends[0].header("authorization"), "Bearer t-123");
  EXPECT_EQ(parse_json(sends[0].body).at("receive_id"), "oc_abc");
  EXPECT_EQ(result->output_json.at("messageId"), "om_1");
  EXPECT_EQ(result->detail_json.at("credentialSource"), "tenant_access_token");
  // The output names the call too, as the send's approval needs it.
  const bj::object& out = result->output_json.as_object();
  EXPECT_EQ(out.at("credentialSource"), "tenant_access_token");
  EXPECT_EQ(out.at("endpoint"), "im.v1.message.create");
  EXPECT_EQ(out.at("action"), "message.send");
  EXPECT_EQ(out.at("accountId"), "default");
  EXPECT_EQ(out.at("writeOperation"), true);
  EXPECT_EQ(out.at("approvalRequired"), true);
  // Searching the serialized detail covers nested values too, which a check of single keys would
  // miss.
  EXPECT_EQ(json::write(result->detail_json).find(kAppSecret), std::string::npos);
}

TEST_F(FeishuBranchTest, AConnectedFeishuSignInIsUsedBeforeAnyAppToken) {
  namespace auth = domain::connectors::auth;
  fake_.script("/open-apis/im/v1/messages", {200, "application/json", R"({"code":0,"data":{}})"});
  // Scripted although it should stay unused: a wrong fallback to the tenant token would then get a
  // valid reply, and the empty request list below would expose it.
  fake_.script("/open-apis/auth/v3/tenant_access_token/internal",
               {200, "application/json", R"({"code":0,"tenant_access_token":"t-9"})"});
  auth::ConnectionSecretValue secret;
  // The padding must be gone from the Authorization header, where "Bearer u-user" is expected.
  secret.access_token = "  u-user  ";
  ASSERT_TRUE(store_test_connection("app:feishu", "feishu", secret));
  auto result = run("message.send", "feishu/chat/oc_abc", R"({"text":"hi"})");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(fake_.requests_to("/open-apis/auth/v3/tenant_access_token/internal").empty());
  ASSERT_EQ(fake_.requests_to("/open-apis/im/v1/messages").size(), 1u);
  EXPECT_EQ(fake_.requests_to("/open-apis/im/v1/messages")[0].header("authorization"),
            "Bearer u-user");
  EXPECT_EQ(result->output_json.at("credentialSource"), "user_access_token");
  // The send reply has an empty data object, and a successful send without an id reports "unknown"
  // rather than failing.
  EXPECT_EQ(result->output_json.at("messageId"), "unknown");
}

TEST_F(FeishuBranchTest, AnExpiredSignInGivesWayToTheTenantToken) {
  namespace auth = domain::connectors::auth;
  fake_.script("/open-apis/im/v1/messages",
               {200, "application/json", R"({"code":0,"data":{"message_id":"om_2"}})"});
  fake_.script("/open-apis/auth/v3/tenant_access_token/internal",
               {200, "application/json", R"({"code":0,"tenant_access_token":"t-9"})"});
  auth::ConnectionSecretValue secret;
  secret.access_token = "u-expired";
  // The token is still stored; only the lifecycle state marks it unusable. The send must go by
  // that state and fetch a tenant token instead of trying the old one.
  ASSERT_TRUE(store_test_connection("app:feishu", "feishu", secret, {},
                                    auth::ConnectionLifecycleState::kTokenExpired));
  auto result = run("message.send", "feishu/chat/oc_abc", R"({"text":"hi"})");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(fake_.requests_to("/open-apis/im/v1/messages")[0].header("authorization"),
            "Bearer t-9");
  EXPECT_EQ(result->output_json.at("credentialSource"), "tenant_access_token");
}

TEST_F(FeishuBranchTest, ProviderRefusals) {
  // The send reply is given only where the case gets past the token step. An empty expected text
  // means that just the start of the message is compared, because its end comes from the JSON
  // parser.
  struct Case {
    OAuthScriptedReply token;
    std::optional<OAuthScriptedReply> send;
    std::string expected;
  } cases[] = {
      {{200, "application/json", R"({"code":10003,"msg":"invalid app"})"},
       std::nullopt,
       "Feishu API tenant_access_token 返回错误 10003: invalid app"},
      {{500, "text/plain", "oops"}, std::nullopt, ""},
      {{200, "application/json", R"({"code":0})"},
       std::nullopt,
       "Feishu tenant_access_token 响应缺少 token"},
      {{200, "application/json", R"({"code":0,"tenant_access_token":""})"},
       OAuthScriptedReply{400, "application/json", R"({"code":230001,"msg":"bad"})"},
       "Feishu API HTTP 失败: 400 Bad Request"},
  };
  // In the token step a 500 with a plain body is reported as a parse failure, not as an HTTP
  // failure. In the send step a 400 is reported by its status line, and the code 230001 from the
  // body does not appear.
  for (const Case& c : cases) {
    fake_.script("/open-apis/auth/v3/tenant_access_token/internal", c.token);
    if (c.send) fake_.script("/open-apis/im/v1/messages", *c.send);
    auto result = run("message.send", "feishu/chat/oc_abc", R"({"text":"hi"})");
    ASSERT_FALSE(result);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.error().message.starts_with("解析 Feishu tenant_access_token 响应失败: "))
          << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, c.expected);
    }
    // The credentials were part of the failed exchange, so the error text is checked for the
    // secret in each case.
    EXPECT_EQ(result.error().message.find(kAppSecret), std::string::npos);
  }
}

TEST_F(FeishuBranchTest, DocumentReadCountsBlocks) {
  fake_.script("/open-apis/auth/v3/app_access_token/internal",
               {200, "application/json", R"({"code":0,"app_access_token":"a-1"})"});
  fake_.script("/open-apis/docx/v1/documents/DocTok/raw_content",
               {200, "application/json", R"({"code":0,"data":{"content":"Hello"}})"});
  // The metadata request may fail without failing the read: this 403 only leaves title and
  // revisionId as null in the expected output.
  fake_.script("/open-apis/docx/v1/documents/DocTok",
               {403, "application/json", R"({"code":99,"msg":"no"})"});
  // Six items exercise the census: 1 counts as Page, 27 as Image, 2 as Text and 14 as Code. The 40
  // and the string "2" both land in Other, giving Other 2 and blockCount 6. A type must therefore
  // be a number to be recognised.
  fake_.script("/open-apis/docx/v1/documents/DocTok/blocks",
               {200, "application/json",
                R"({"code":0,"data":{"items":[{"block_type":1},{"block_type":27},{"block_type":2},
                    {"block_type":14},{"block_type":40},{"block_type":"2"}]}})"});
  // The grant can be a browser URL. The document token is the path segment after /docx/, without
  // the query, so this yields DocTok.
  auto result = run("document.read", "https://x.feishu.cn/docx/DocTok?from=wiki", "{}");
  ASSERT_TRUE(result) << result.error().message;
  // The hint names Code and Image but neither Text, Page nor Other, although Other has two blocks.
  // The whole object is compared, so a new output field has to be added here as well.
  EXPECT_EQ(json::write(action_fields(result->output_json)),
            R"({"blockCount":6,"blockTypes":{"Code":1,"Image":1,"Other":2,"Page":1,"Text":1},)"
            R"("content":"Hello","docToken":"DocTok","hint":"This document contains Code, Image )"
            R"(which are not included in plain text. Use structured block read next.",)"
            R"("revisionId":null,"title":null})");
  EXPECT_EQ(result->detail_json.at("credentialSource"), "app_access_token");
  const bj::object& out = result->output_json.as_object();
  EXPECT_EQ(out.at("credentialSource"), "app_access_token");
  EXPECT_EQ(out.at("transport"), "feishu-open-api");
  // A read asks for no approval, so these keys must be left out altogether, not set to false or
  // null.
  for (std::string_view absent : {"endpoint", "writeOperation", "approvalRequired"}) {
    EXPECT_FALSE(out.contains(absent)) << absent;
  }
  // Text alone needs no hint: the key stays, as null.
  fake_.script("/open-apis/auth/v3/app_access_token/internal",
               {200, "application/json", R"({"code":0,"app_access_token":"a-1"})"});
  fake_.script("/open-apis/docx/v1/documents/DocTok/raw_content",
               {200, "application/json", R"({"code":0,"data":{"content":"Hello"}})"});
  fake_.script("/open-apis/docx/v1/documents/DocTok/blocks",
               {200, "application/json", R"({"code":0,"data":{"items":[{"block_type":2}]}})"});
  auto plain = run("document.read", "https://x.feishu.cn/docx/DocTok", "{}");
  ASSERT_TRUE(plain) << plain.error().message;
  // Presence is checked before the value because callers can tell a missing key from a null one,
  // and the key has to stay.
  ASSERT_TRUE(plain->output_json.as_object().contains("hint"));
  EXPECT_TRUE(plain->output_json.at("hint").is_null());
}

TEST_F(FeishuBranchTest, DocumentWriteAppendsParagraphs) {
  fake_.script("/open-apis/auth/v3/app_access_token/internal",
               {200, "application/json", R"({"code":0,"app_access_token":"a-1"})"});
  // DocTok appears twice: once as the document and once as the parent block. With no parentBlockId
  // in the input, the document itself is the parent.
  const std::string path = "/open-apis/docx/v1/documents/DocTok/blocks/DocTok/children";
  // Three child shapes in one reply: an id directly on the child, an id nested under the block's
  // content as blockId, and a child with none. The last is skipped, so blockIds holds b1 and b2
  // and no placeholder.
  fake_.script(
      path, {200, "application/json",
             R"({"code":0,"data":{"children":[{"block_id":"b1"},{"text":{"blockId":"b2"}},{}]}})"});
  // The mode is trimmed before it is compared. The text splits at line breaks, each piece is
  // trimmed and blank ones are dropped, so this input yields exactly two paragraphs, "one" and
  // "two".
  auto result = run("document.write", "feishu/docx/DocTok",
                    R"({"mode":" append ","text":"one\n\n two \n\n\n"})");
  ASSERT_TRUE(result) << result.error().message;
  auto sent = fake_.requests_to(path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, path + "?document_revision_id=-1");
  // No index was given, so -1 is sent. It is also the lowest value accepted, as the -2 case below
  // shows.
  EXPECT_EQ(
      sent[0].body,
      R"({"children":[{"block_type":2,"text":{"elements":[{"text_run":{"content":"one"}}]}},)"
      R"({"block_type":2,"text":{"elements":[{"text_run":{"content":"two"}}]}}],"index":-1})");
  EXPECT_EQ(json::write(result->output_json.at("blockIds")), R"(["b1","b2"])");
  EXPECT_EQ(result->detail_json.at("writeOperation"), true);

  // Each input breaks one rule. The long text sits one character over the limit, 20001 against
  // 20000, so an off-by-one in the comparison would show.
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {R"({"mode":"replace","text":"x"})", "document.write currently supports append mode only."},
      {R"({"text":"x","index":-2})", "document.write index must be -1 or greater."},
      {R"({"text":"x","parentBlockId":"a.b"})",
       "Feishu document parent block id contains unsupported characters."},
      {R"({"docToken":"Other","text":"x"})",
       "Feishu document token must match the granted resource."},
      {bj::serialize(bj::object{{"text", std::string(20001, 'x')}}),
       "document.write text is too large: 20001 chars > 20000 chars."},
  };
  for (const Case& c : cases) {
    auto refused = run("document.write", "feishu/docx/DocTok", c.input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.expected);
  }
  // Still the one request from the successful append: none of the refused inputs reached the block
  // endpoint.
  EXPECT_EQ(fake_.requests_to(path).size(), 1u);
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches

namespace nuvra::domain::connectors::service::branches {
namespace {

TEST_F(FeishuBranchTest, DriveReadReturnsTheFileInline) {
  const std::string path = "/open-apis/drive/v1/files/FileTok/download";
  // A JSON body is read as a Feishu error only when the content type says JSON: the 404 reports
  // code 1061004, while the same kind of body as text/plain is returned as file content. The size
  // limit compares the bytes received, 2000 against 1024. An HTTP failure appends the body if
  // there is one.
  struct Case {
    std::string input;
    OAuthScriptedReply reply;
    std::string expected;  // "fileName|mimeType|preview" or the error
  } cases[] = {
      {"{}", {200, "text/csv", "a,b\n"}, "Granted|text/csv|a,b\n"},
      {R"({"maxBytes":1024})",
       {200, "application/pdf", std::string(2000, 'x')},
       "Feishu drive file is too large for inline read: 2000 bytes > 1024 bytes."},
      {R"({"maxBytes":0})",
       {404, "application/json", R"({"code":1061004,"msg":"forbidden"})"},
       "Feishu API download 返回错误 1061004: forbidden"},
      {"{}", {500, "text/plain", ""}, "Feishu API HTTP 失败: 500 Internal Server Error"},
      {"{}", {500, "text/plain", "boom"}, "Feishu API HTTP 失败: 500 Internal Server Error boom"},
      {"{}",
       {200, "text/plain", R"({"code":5,"msg":"not json type"})"},
       R"(Granted|text/plain|{"code":5,"msg":"not json type"})"},
      {"{}", {200, "application/pdf", "%PDF"}, "Granted|application/pdf|null"},
  };
  for (const Case& c : cases) {
    fake_.script("/open-apis/auth/v3/app_access_token/internal",
                 {200, "application/json", R"({"code":0,"app_access_token":"a-1"})"});
    fake_.script(path, c.reply);
    auto result = run("drive.file.read", "feishu/drive/FileTok", c.input);
    std::string got;
    if (result) {
      const bj::value& p = result->output_json.at("previewText");
      // The preview is null for a type that isn't text, such as the PDF, so it is spelled out as
      // "null" to fit the joined string.
      got = std::string(result->output_json.at("fileName").as_string()) + "|" +
            std::string(result->output_json.at("mimeType").as_string()) + "|" +
            (p.is_null() ? "null" : std::string(p.as_string()));
    } else {
      got = result.error().message;
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
  // The extended form is percent-decoded as UTF-8: E6 8A A5 and E5 91 8A are the two characters
  // before ".pdf".
  EXPECT_EQ(content_disposition_file_name("attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf"),
            "报告.pdf");
  // Doubled quotes are stripped, and a later filename is not consulted once the first yields
  // nothing. A malformed escape stays as written while valid ones still decode, so "%zz%41"
  // becomes "%zzA".
  struct NameCase {
    const char* header;
    std::optional<std::string> name;
  } names[] = {
      {R"(attachment; filename="a b.pdf")", "a b.pdf"},
      {R"(attachment; filename=""quoted"")", "quoted"},
      {R"(attachment; filename=""; filename="later.pdf")", std::nullopt},
      {"attachment; filename*=UTF-8''%zz%41", "%zzA"},
      {"attachment", std::nullopt},
  };
  for (const NameCase& c : names) {
    EXPECT_EQ(content_disposition_file_name(c.header), c.name) << c.header;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches

namespace nuvra::domain::connectors::service::branches {
namespace {

TEST_F(FeishuBranchTest, DriveWriteUploadsIntoTheGrantedFolder) {
  fake_.script("/open-apis/auth/v3/app_access_token/internal",
               {200, "application/json", R"({"code":0,"app_access_token":"a-1"})"});
  fake_.script("/open-apis/drive/v1/medias/upload_all",
               {200, "application/json", R"({"code":0,"data":{"file_token":"boxcn1"}})"});
  // The name and the text are both trimmed before the upload: " # Hi " becomes "# Hi", which is
  // why the size field, sizeBytes and textLength all say 4.
  auto result = run("drive.file.write", "feishu/drive/folder/Fld1",
                    R"({"fileName":" notes.md ","text":" # Hi ","mimeType":"text/markdown"})");
  ASSERT_TRUE(result) << result.error().message;
  auto sent = fake_.requests_to("/open-apis/drive/v1/medias/upload_all");
  ASSERT_EQ(sent.size(), 1u);
  // Only the prefix is compared, since the boundary is the encoder's choice.
  EXPECT_TRUE(sent[0].header("content-type").starts_with("multipart/form-data; boundary="));
  // Each piece includes the line break that ends the value, so a longer value with the same
  // beginning would not match.
  for (std::string_view piece :
       {"name=\"file_name\"\r\n\r\nnotes.md\r\n", "name=\"parent_type\"\r\n\r\nexplorer\r\n",
        "name=\"parent_node\"\r\n\r\nFld1\r\n", "name=\"size\"\r\n\r\n4\r\n",
        "filename=\"notes.md\"\r\nContent-Type: text/markdown\r\n\r\n# Hi\r\n"}) {
    EXPECT_NE(sent[0].body.find(piece), std::string::npos) << piece;
  }
  // The hash is computed over the trimmed text, because it must describe the bytes uploaded and
  // not the input.
  EXPECT_EQ(json::write(action_fields(result->output_json)),
            R"({"fileName":"notes.md","fileToken":"boxcn1","mimeType":"text/markdown",)"
            R"("parentToken":"Fld1","sha256":")" +
                sha256_hex_of_bytes("# Hi") + R"(","sizeBytes":4,"textLength":4})");

  // Names are judged after trimming, so " . " is refused just like a bare dot, and either kind of
  // slash is refused. An empty expected text again means a prefix check, as the rest comes from
  // the base64 decoder.
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {R"({"fileName":"a/b","text":"x"})",
       "Feishu drive file name contains unsupported characters."},
      {R"({"fileName":"..","text":"x"})",
       "Feishu drive file name contains unsupported characters."},
      {R"({"fileName":" . ","text":"x"})",
       "Feishu drive file name contains unsupported characters."},
      {R"({"fileName":"a\\b","text":"x"})",
       "Feishu drive file name contains unsupported characters."},
      {R"({"dataBase64":"!!"})", ""},
      {R"({"dataBase64":"","text":"   "})",
       "drive.file.write requires text, markdown, content or dataBase64."},
      {R"({"text":"x","folderToken":"Other"})",
       "Feishu drive parent token must match the granted resource."},
      {R"({"text":"x","contentType":"not a type"})",
       "Feishu drive upload content type 无效: not a type"},
  };
  for (const Case& c : cases) {
    // The token reply is there for each case, so a refusal cannot be caused by a missing token.
    fake_.script("/open-apis/auth/v3/app_access_token/internal",
                 {200, "application/json", R"({"code":0,"app_access_token":"a-1"})"});
    auto refused = run("drive.file.write", "feishu/drive/folder/Fld1", c.input);
    ASSERT_FALSE(refused) << c.input;
    if (c.expected.empty()) {
      EXPECT_TRUE(refused.error().message.starts_with("drive.file.write dataBase64 无法解码: "))
          << refused.error().message;
    } else {
      EXPECT_EQ(refused.error().message, c.expected);
    }
  }
  // The count stays at the one successful upload, so each refusal came before anything was sent to
  // the upload endpoint.
  EXPECT_EQ(fake_.requests_to("/open-apis/drive/v1/medias/upload_all").size(), 1u);
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches

namespace nuvra::domain::connectors::service::branches {
namespace {

// Names with dots, spaces and non-ASCII letters are ordinary file names, the default one too.
TEST_F(FeishuBranchTest, DriveWriteKeepsOrdinaryFileNames) {
  for (const char* input : {R"({"text":"x"})", R"({"fileName":"季度 报告 v1.2.txt","text":"x"})"}) {
    fake_.script("/open-apis/auth/v3/app_access_token/internal",
                 {200, "application/json", R"({"code":0,"app_access_token":"a-1"})"});
    fake_.script("/open-apis/drive/v1/medias/upload_all",
                 {200, "application/json", R"({"code":0,"data":{"file_token":"boxcn2"}})"});
    auto result = run("drive.file.write", "feishu/drive/folder/Fld1", input);
    ASSERT_TRUE(result) << input << ": " << result.error().message;
  }
  // Requests are recorded in the order sent, so index 0 belongs to the input without a fileName
  // and index 1 to the one with it.
  auto sent = fake_.requests_to("/open-apis/drive/v1/medias/upload_all");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find("name=\"file_name\"\r\n\r\nnuvra-drive-write.txt\r\n"),
            std::string::npos);
  // The form field carries the name as raw UTF-8 with its spaces, neither percent-encoded nor
  // replaced.
  EXPECT_NE(sent[1].body.find("name=\"file_name\"\r\n\r\n季度 报告 v1.2.txt\r\n"),
            std::string::npos);
}

TEST(FeishuEnvelopeTest, CodesAndMessages) {
  // Only a non-zero integer code is a refusal. A missing code, a string, a fraction, a body that
  // is no object and 18446744073709551615, which exceeds a signed 64-bit integer, all pass.
  // "message" is used when "msg" is absent; a "msg" of the wrong type hides it and gives the
  // generic text.
  struct Case {
    const char* body;
    const char* expected;  // empty: passes
  } cases[] = {
      {R"({"code":0,"msg":"ok"})", ""},
      {R"([])", ""},
      {R"({"msg":"no code"})", ""},
      {R"({"code":"5"})", ""},
      {R"({"code":1.5,"msg":"fraction"})", ""},
      {R"({"code":18446744073709551615,"msg":"huge"})", ""},
      {R"({"code":99991663,"msg":"token invalid"})",
       "Feishu API L 返回错误 99991663: token invalid"},
      {R"({"code":-1,"message":"negative"})", "Feishu API L 返回错误 -1: negative"},
      {R"({"code":7})", "Feishu API L 返回错误 7: unknown Feishu error"},
      {R"({"code":7,"msg":3,"message":"ignored"})",
       "Feishu API L 返回错误 7: unknown Feishu error"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> refused = check_feishu_response(parse_json(c.body), "L");
    // A pass returns no value, which value_or turns into the empty string that the table uses for
    // passing.
    EXPECT_EQ(refused.value_or(""), c.expected) << c.body;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches
