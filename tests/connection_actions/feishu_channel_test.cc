// Feishu and Notion connections from outside, through head-less nuvra_desktop: the Feishu check
// with a fake lark-cli first on PATH, a discovery from the configured chats, the tool's listing
// and the Open API (a scripted loopback host), and a send into a discovered chat once granted and
// approved; the document and Drive actions on granted resources, with their token fetches and
// the Open API's refusals, and the Open API listing's own rules (skipped domains, root folders,
// page sizes, titles, paging); a Notion discovery with a workspace search. No app secret or
// token in any answer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/json_keys.h"
#include "utils/hash.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace sv = domain::connectors::secret_vault;

constexpr std::string_view kAppSecret = "feishu-desktop-app-secret-9";

class FeishuDesktopTest : public testing::DesktopChannelTest {
 protected:
  FeishuDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    const auto bin = temp_path() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "lark-cli") << R"(#!/bin/sh
case "$*" in
  "auth status") echo '{"identity":"user-default"}'; exit 0 ;;
  "wiki spaces --output json") echo '{"data":{"items":[{"space_id":"wsp_cli","name":"CLI wiki"}]}}' ;;
  *) exit 3 ;;
esac
)";
    ::chmod((bin / "lark-cli").c_str(), 0755);
    env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  }
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
    sv::reset_connection_vault_session_for_testing();
  }
  void save(bj::object config) {
    auto saved = call(0, "save_config", bj::object{{"config", std::move(config)}});
    ASSERT_TRUE(saved && saved->at("ok").as_bool());
  }
  // The Feishu channel with the test app, its domain the fake unless another one is given.
  void save_feishu_channel(std::optional<bj::value> domain = std::nullopt) {
    bj::object channel{{"enabled", true}, {"appId", "cli_desktop"}, {"appSecret", kAppSecret}};
    channel["domain"] = domain ? *domain : bj::value(fake_.origin());
    if (channel["domain"].is_null()) channel.erase("domain");
    save(bj::object{{"channels", bj::object{{"feishu", std::move(channel)}}}});
  }
  // A resource of the channel with these actions, each granted on it.
  void grant_resource(std::string id, std::string kind, std::string source_ref,
                      bj::array capabilities) {
    ok("connection_upsert_resource",
       bj::object{{"input", bj::object{{"id", id},
                                       {"instanceId", "channel:feishu"},
                                       {"kind", std::move(kind)},
                                       {"displayName", "Granted " + id},
                                       {"capabilityIds", capabilities},
                                       {"sourceRef", std::move(source_ref)}}}});
    for (const bj::value& capability : capabilities) {
      ok("connection_upsert_grant",
         bj::object{{"input", bj::object{{"instanceId", "channel:feishu"},
                                         {"resourceId", id},
                                         {"capabilityId", capability},
                                         {"scopeKind", "capability"},
                                         {"scopeId", capability}}}});
    }
  }
  bj::value discover(std::string instance, bj::array domains, bool persist,
                     std::optional<std::string> query = std::nullopt) {
    bj::object input{
        {"instanceId", instance}, {"domains", std::move(domains)}, {"persist", persist}};
    if (query) input["query"] = *query;
    return ok("connection_discover_resources", bj::object{{"input", std::move(input)}});
  }
  testing::FakeOAuthServer fake_;
};

TEST_F(FeishuDesktopTest, CheckDiscoverAndSendIntoADiscoveredChat) {
  start_desktop();
  save(bj::object{{"channels", bj::object{{"feishu", bj::object{{"enabled", true},
                                                                {"appId", "cli_desktop"},
                                                                {"appSecret", kAppSecret},
                                                                {"domain", fake_.origin()},
                                                                {"testChatId", "oc_team"}}}}}});
  const bj::value tested =
      ok("connection_test_instance", bj::object{{"instanceId", "channel:feishu"}});
  ASSERT_TRUE(tested.is_object()) << bj::serialize(tested);
  const bj::value& result = tested.at("lastTestResult");
  EXPECT_EQ(result.at("message"),
            "Feishu adapter configuration is ready, and lark-cli auth is available.");
  EXPECT_EQ(result.at("detailJson").at("checks").at("larkCliAuth"), "authenticated");

  // Shown only: the Open API listing runs beside the configured chat and the tool's wiki.
  fake_.script("/open-apis/auth/v3/app_access_token/internal",
               {200, "application/json", R"({"code":0,"app_access_token":"app-1"})"});
  fake_.script("/open-apis/wiki/v2/spaces",
               {200, "application/json",
                R"({"code":0,"data":{"items":[{"space_id":"wsp_api","name":"API wiki"}]}})"});
  const bj::value shown = discover("channel:feishu", bj::array{"message", "wiki"}, false);
  ASSERT_TRUE(shown.is_object()) << bj::serialize(shown);
  EXPECT_EQ(shown.at("status"), "success") << bj::serialize(shown);
  EXPECT_EQ(shown.at("message"), "Discovered 3 Feishu resources from OpenAPI.");
  std::vector<std::string> ids;
  for (const bj::value& r : shown.at("resources").as_array())
    ids.emplace_back(r.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"discovered:channel-feishu:message:oc_team",
                                           "discovered:channel-feishu:wiki:wsp_cli",
                                           "discovered:channel-feishu:wiki:wsp_api"}));
  EXPECT_EQ(fake_.requests_to("/open-apis/wiki/v2/spaces").size(), 1u);
  EXPECT_EQ(bj::serialize(shown).find(kAppSecret), std::string::npos);
  // The discovery answers in its own key order, each resource in its record's; the adapter's
  // details, a free value, sorted.
  EXPECT_EQ(testing::keys_of(shown),
            (std::vector<std::string>{"schemaVersion", "instanceId", "connectorId", "status",
                                      "message", "discoveredCount", "resources", "detailJson"}));
  const std::vector<std::string> resource_keys = testing::keys_of(shown.at("resources").at(0));
  ASSERT_GE(resource_keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(resource_keys.begin(), resource_keys.begin() + 4),
            (std::vector<std::string>{"schemaVersion", "id", "instanceId", "connectorId"}));
  EXPECT_TRUE(testing::sorted_at_every_level(shown.at("detailJson")));

  // Stored: two kinds and no query skip the Open API; the chat is stored as a resource.
  const bj::value stored = discover("channel:feishu", bj::array{"message", "wiki"}, true);
  EXPECT_EQ(stored.at("detailJson").at("remoteDiscovery"), "skipped");
  EXPECT_EQ(fake_.requests_to("/open-apis/wiki/v2/spaces").size(), 1u);
  ok("connection_upsert_grant",
     bj::object{{"input", bj::object{{"instanceId", "channel:feishu"},
                                     {"resourceId", "discovered:channel-feishu:message:oc_team"},
                                     {"capabilityId", "message.send"},
                                     {"scopeKind", "capability"},
                                     {"scopeId", "message.send"}}}});
  fake_.script("/open-apis/auth/v3/tenant_access_token/internal",
               {200, "application/json", R"({"code":0,"tenant_access_token":"ten-1"})"});
  fake_.script("/open-apis/im/v1/messages",
               {200, "application/json", R"({"code":0,"data":{"message_id":"om_1"}})"});
  bj::object input{{"text", "Release is out"},
                   {"writeIntent",
                    bj::object{{"reason", "r"},
                               {"confirmed", true},
                               {"riskAccepted", true},
                               {"approval", bj::object{{"status", "approved"}, {"id", "ap-f"}}}}}};
  const bj::value sent =
      ok("connection_execute_capability",
         bj::object{{"input",
                     bj::object{{"capabilityId", "message.send"},
                                {"inputJson", std::move(input)},
                                {"invocationContext",
                                 bj::object{{"caller", "workflow"}, {"idempotencyKey", "f1"}}}}}});
  ASSERT_TRUE(sent.is_object()) << bj::serialize(sent);
  EXPECT_EQ(sent.at("outputJson").at("messageId"), "om_1") << bj::serialize(sent);
  // The action's result in its record's order, its output and details sorted.
  const std::vector<std::string> sent_keys = testing::keys_of(sent);
  ASSERT_GE(sent_keys.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(sent_keys.begin(), sent_keys.begin() + 7),
            (std::vector<std::string>{"schemaVersion", "capabilityId", "route", "status", "message",
                                      "outputJson", "detailJson"}));
  EXPECT_TRUE(testing::sorted_at_every_level(sent.at("outputJson")));
  EXPECT_TRUE(testing::sorted_at_every_level(sent.at("detailJson")));
  auto posts = fake_.requests_to("/open-apis/im/v1/messages");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(bj::parse(posts[0].body).at("receive_id"), "oc_team");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer ten-1");
}

// One row: the action on one granted resource, what the loopback Open API answers (in order),
// and either the refusal text or what the completed result must hold.
struct FeishuActionCase {
  std::string name;
  std::string capability;
  std::string resource;
  bj::object input;
  std::vector<std::pair<std::string, testing::OAuthScriptedReply>> replies;
  std::string error;  // "" for a completed action
  std::function<void(const bj::value& result)> check;
};

TEST_F(FeishuDesktopTest, DocumentAndDriveActionsOnGrantedResources) {
  start_desktop();
  save_feishu_channel();
  ok("connection_get_instance", bj::object{{"instanceId", "channel:feishu"}});
  grant_resource("feishu-doc", "document", "https://tenant.feishu.cn/docx/doxAbc?from=wiki#part",
                 bj::array{"document.read", "document.write"});
  grant_resource("feishu-doc-readonly", "document", "feishu/doc/doxRead/",
                 bj::array{"document.read"});
  grant_resource("feishu-file", "drive", "feishu/drive/boxFile", bj::array{"drive.file.read"});
  grant_resource("feishu-folder", "drive", "feishu/drive/fldRoot", bj::array{"drive.file.write"});

  const std::string app_token_path = "/open-apis/auth/v3/app_access_token/internal";
  const std::string doc = "/open-apis/docx/v1/documents/doxAbc";
  const std::string download = "/open-apis/drive/v1/files/boxFile/download";
  const std::string upload = "/open-apis/drive/v1/medias/upload_all";
  const auto json_reply = [](int status, std::string body) {
    return testing::OAuthScriptedReply{status, "application/json", std::move(body)};
  };
  const auto app_token = [&](std::string token) {
    return std::pair{app_token_path,
                     json_reply(200, R"({"code":0,"app_access_token":")" + token + "\"}")};
  };
  const bj::object approved{
      {"reason", "r"},
      {"confirmed", true},
      {"riskAccepted", true},
      {"approval", bj::object{{"status", "approved"}, {"id", "ap-feishu"}}}};
  const auto write_input = [&](bj::object input) {
    input["writeIntent"] = approved;
    return input;
  };
  const auto last = [&](const std::string& path) {
    auto seen = fake_.requests_to(path);
    EXPECT_FALSE(seen.empty()) << path;
    return seen.empty() ? testing::OAuthRecordedRequest{} : seen.back();
  };

  const std::vector<FeishuActionCase> cases = {
      {"read: a docx link names the document, the token comes from data, blocks are counted",
       "document.read",
       "feishu-doc",
       {},
       {{app_token_path, json_reply(200, R"({"code":0,"data":{"app_access_token":"app-d"}})")},
        {doc + "/raw_content", json_reply(200, R"({"code":0,"data":{"content":"Hello\nWorld"}})")},
        {doc, json_reply(200, R"({"code":0,"data":{"document":{"title":"Plan","revision_id":7}}})")},
        {doc + "/blocks",
         json_reply(200, R"({"code":0,"data":{"items":[{"block_type":1},{"block_type":31},)"
                         R"({"block_type":27},{"block_type":2},{"block_type":"2"}]}})")}},
       "",
       [&](const bj::value& r) {
         const bj::value& out = r.at("outputJson");
         EXPECT_EQ(out.at("docToken"), "doxAbc");
         EXPECT_EQ(out.at("content"), "Hello\nWorld");
         EXPECT_EQ(out.at("title"), "Plan");
         EXPECT_EQ(out.at("revisionId"), 7);
         EXPECT_EQ(out.at("blockCount"), 5);
         EXPECT_EQ(out.at("blockTypes"),
                   bj::parse(R"({"Image":1,"Other":1,"Page":1,"Table":1,"Text":1})"));
         EXPECT_EQ(out.at("hint"),
                   "This document contains Image, Table which are not included in plain text. "
                   "Use structured block read next.");
         EXPECT_EQ(r.at("message"), "Feishu document.read completed.");
         const bj::value& detail = r.at("detailJson");
         EXPECT_EQ(detail.at("credentialSource"), "app_access_token");
         EXPECT_EQ(detail.at("transport"), "feishu-open-api");
         EXPECT_EQ(detail.at("domain"), bj::value(fake_.origin()));
         EXPECT_EQ(detail.at("accountId"), "default");
         EXPECT_FALSE(detail.as_object().contains("endpoint"));
         EXPECT_FALSE(detail.as_object().contains("writeOperation"));
         EXPECT_EQ(last(doc + "/raw_content").header("Authorization"), "Bearer app-d");
         EXPECT_EQ(last(app_token_path).body,
                   R"({"app_id":"cli_desktop","app_secret":"feishu-desktop-app-secret-9"})");
         EXPECT_EQ(last(app_token_path).header("Authorization"), "");
       }},
      {"read: failed metadata and block listings leave the read whole",
       "document.read",
       "feishu-doc",
       {{"docToken", " https://tenant.feishu.cn/docx/doxAbc/edit "}},
       {app_token("app-e"),
        {doc + "/raw_content", json_reply(200, R"({"code":0,"data":{}})")},
        {doc, {500, "text/html", "<html>oops</html>"}},
        {doc + "/blocks", json_reply(200, R"({"code":1254005,"msg":"no access"})")}},
       "",
       [&](const bj::value& r) {
         const bj::value& out = r.at("outputJson");
         EXPECT_EQ(out.at("content"), "");
         EXPECT_EQ(out.at("title"), nullptr);
         EXPECT_EQ(out.at("revisionId"), nullptr);
         EXPECT_EQ(out.at("blockCount"), 0);
         EXPECT_EQ(out.at("blockTypes"), bj::object{});
         EXPECT_EQ(out.at("hint"), nullptr);
       }},
      {"read: a trailing slash on the granted reference still names the document",
       "document.read",
       "feishu-doc-readonly",
       {},
       {app_token("app-f"),
        {"/open-apis/docx/v1/documents/doxRead/raw_content",
         json_reply(200, R"({"code":0,"data":{"content":"ro"}})")},
        {"/open-apis/docx/v1/documents/doxRead", json_reply(404, R"({"code":404})")},
        {"/open-apis/docx/v1/documents/doxRead/blocks", json_reply(404, R"({"code":404})")}},
       "",
       [&](const bj::value& r) { EXPECT_EQ(r.at("outputJson").at("docToken"), "doxRead"); }},
      {"read: another document than the granted one", "document.read", "feishu-doc",
       {{"docToken", "doxOther"}}, {}, "Feishu document token must match the granted resource.",
       nullptr},
      {"read: the Open API's refusal names the request", "document.read", "feishu-doc", {},
       {app_token("app-g"),
        {doc + "/raw_content", json_reply(200, R"({"code":99991672,"msg":"scope missing"})")}},
       "Feishu API " + fake_.origin() + doc + "/raw_content 返回错误 99991672: scope missing",
       nullptr},
      {"read: an error page is a parse failure, not an HTTP one", "document.read", "feishu-doc",
       {}, {app_token("app-h"), {doc + "/raw_content", {502, "text/html", "<html>bad</html>"}}},
       "解析 Feishu API 响应失败: ", nullptr},
      {"token: a top-level member that is no text wins over data", "document.read", "feishu-doc",
       {},
       {{app_token_path,
         json_reply(200, R"({"code":0,"app_access_token":5,"data":{"app_access_token":"x"}})")}},
       "Feishu app_access_token 响应缺少 token", nullptr},
      {"token: a refusal without a message", "document.read", "feishu-doc", {},
       {{app_token_path, json_reply(200, R"({"code":10003})")}},
       "Feishu API app_access_token 返回错误 10003: unknown Feishu error", nullptr},
      {"token: an HTTP failure with a JSON body", "document.read", "feishu-doc", {},
       {{app_token_path, json_reply(400, R"({})")}},
       "Feishu app_access_token HTTP 失败: 400 Bad Request", nullptr},
      {"write: paragraphs appended at the end of the document", "document.write", "feishu-doc",
       write_input({{"text", "A\n\n\n\nB"}}),
       {app_token("app-w"),
        {doc + "/blocks/doxAbc/children",
         json_reply(200, R"({"code":0,"data":{"children":[{"block_id":"blk1"},{"x":1},)"
                         R"({"text":{"block_id":"blk2"}}]}})")}},
       "",
       [&](const bj::value& r) {
         const auto sent = last(doc + "/blocks/doxAbc/children");
         EXPECT_EQ(sent.target, doc + "/blocks/doxAbc/children?document_revision_id=-1");
         EXPECT_EQ(sent.header("Authorization"), "Bearer app-w");
         EXPECT_EQ(
             bj::parse(sent.body),
             bj::parse(R"({"children":[)"
                       R"({"block_type":2,"text":{"elements":[{"text_run":{"content":"A"}}]}},)"
                       R"({"block_type":2,"text":{"elements":[{"text_run":{"content":"B"}}]}}],)"
                       R"("index":-1})"));
         const bj::value& out = r.at("outputJson");
         EXPECT_EQ(out.at("mode"), "append");
         EXPECT_EQ(out.at("parentBlockId"), "doxAbc");
         EXPECT_EQ(out.at("blocksAdded"), 2);
         EXPECT_EQ(out.at("blockIds"), bj::parse(R"(["blk1","blk2"])"));
         EXPECT_EQ(out.at("textLength"), 6);
         const bj::value& detail = r.at("detailJson");
         EXPECT_EQ(detail.at("endpoint"), "docx.v1.document.block.children.create");
         EXPECT_EQ(detail.at("writeOperation"), true);
         EXPECT_EQ(detail.at("approvalRequired"), true);
       }},
      {"write: replace is refused before any request", "document.write", "feishu-doc",
       write_input({{"text", "x"}, {"mode", "replace"}}), {},
       "document.write currently supports append mode only.", nullptr},
      {"drive read: the file inline, named by its download", "drive.file.read", "feishu-file",
       {},
       {app_token("app-r"),
        {download,
         {200, "text/csv; charset=utf-8", "a,b\n1,2\n", {},
          {{"Content-Disposition", "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.csv"}}}}},
       "",
       [&](const bj::value& r) {
         const bj::value& out = r.at("outputJson");
         EXPECT_EQ(out.at("fileToken"), "boxFile");
         EXPECT_EQ(out.at("fileName"), "报告.csv");
         EXPECT_EQ(out.at("mimeType"), "text/csv; charset=utf-8");
         EXPECT_EQ(out.at("sizeBytes"), 8);
         EXPECT_EQ(out.at("sha256"), bj::value(sha256_hex_of_bytes("a,b\n1,2\n")));
         EXPECT_EQ(out.at("dataBase64"), bj::value(base64_encode("a,b\n1,2\n")));
         EXPECT_EQ(out.at("previewText"), "a,b\n1,2\n");
         EXPECT_EQ(out.at("truncated"), false);
         EXPECT_EQ(r.at("detailJson").at("endpoint"), "drive.v1.file.download");
         EXPECT_EQ(r.at("detailJson").at("maxBytes"), 8388608);
         EXPECT_EQ(last(download).header("Authorization"), "Bearer app-r");
       }},
      {"drive read: no disposition keeps the granted name, a PDF has no preview",
       "drive.file.read", "feishu-file", {{"maxBytes", 0}},
       {app_token("app-s"), {download, {200, "application/pdf", "%PDF-1.7"}}}, "",
       [&](const bj::value& r) {
         EXPECT_EQ(r.at("outputJson").at("fileName"), "Granted feishu-file");
         EXPECT_EQ(r.at("outputJson").at("previewText"), nullptr);
         EXPECT_EQ(r.at("detailJson").at("maxBytes"), 8388608);
       }},
      {"drive read: a negative limit is the ceiling, a type with a non-ASCII byte is none",
       "drive.file.read", "feishu-file", {{"maxBytes", -5}},
       {app_token("app-n"), {download, {200, "text/plain; name=\xC3\xA9", "plain"}}}, "",
       [&](const bj::value& r) {
         EXPECT_EQ(r.at("outputJson").at("mimeType"), nullptr);
         EXPECT_EQ(r.at("outputJson").at("previewText"), nullptr);
         EXPECT_EQ(r.at("detailJson").at("maxBytes"), 8388608);
       }},
      {"drive read: a limit written as text is the ceiling too", "drive.file.read",
       "feishu-file", {{"max_bytes", "4"}},
       {app_token("app-o"), {download, {200, "application/octet-stream", "0123456789"}}}, "",
       [&](const bj::value& r) {
         EXPECT_EQ(r.at("outputJson").at("sizeBytes"), 10);
         EXPECT_EQ(r.at("detailJson").at("maxBytes"), 8388608);
       }},
      {"drive read: an announced length above the limit", "drive.file.read", "feishu-file",
       {{"maxBytes", 4}},
       {app_token("app-t"), {download, {200, "application/octet-stream", "0123456789"}}},
       "Feishu drive file is too large for inline read: 10 bytes > 4 bytes.", nullptr},
      {"drive read: a refusal as JSON", "drive.file.read", "feishu-file", {},
       {app_token("app-u"), {download, json_reply(404, R"({"code":5,"msg":"not found"})")}},
       "Feishu API download 返回错误 5: not found", nullptr},
      {"drive read: a server error without a body", "drive.file.read", "feishu-file", {},
       {app_token("app-v"), {download, {500, "text/plain", ""}}},
       "Feishu API HTTP 失败: 500 Internal Server Error", nullptr},
      {"drive write: text uploaded into the granted folder", "drive.file.write", "feishu-folder",
       write_input({{"text", "  hello  "}}),
       {app_token("app-x"), {upload, json_reply(200, R"({"code":0,"data":{"file_token":"boxNew"}})")}},
       "",
       [&](const bj::value& r) {
         const auto sent = last(upload);
         EXPECT_EQ(sent.header("Authorization"), "Bearer app-x");
         EXPECT_TRUE(sent.header("Content-Type").starts_with("multipart/form-data; boundary="));
         std::vector<std::size_t> at;
         for (std::string_view part :
              {"name=\"file_name\"\r\n\r\nnuvra-drive-write.txt\r\n",
               "name=\"parent_type\"\r\n\r\nexplorer\r\n", "name=\"parent_node\"\r\n\r\nfldRoot\r\n",
               "name=\"size\"\r\n\r\n5\r\n",
               "name=\"file\"; filename=\"nuvra-drive-write.txt\"\r\nContent-Type: text/plain; "
               "charset=utf-8\r\n\r\nhello\r\n"}) {
           at.push_back(sent.body.find(part));
           EXPECT_NE(at.back(), std::string::npos) << part;
         }
         EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
         const bj::value& out = r.at("outputJson");
         EXPECT_EQ(out.at("fileToken"), "boxNew");
         EXPECT_EQ(out.at("parentToken"), "fldRoot");
         EXPECT_EQ(out.at("fileName"), "nuvra-drive-write.txt");
         EXPECT_EQ(out.at("mimeType"), "text/plain; charset=utf-8");
         EXPECT_EQ(out.at("sizeBytes"), 5);
         EXPECT_EQ(out.at("sha256"), bj::value(sha256_hex_of_bytes("hello")));
         EXPECT_EQ(out.at("textLength"), 5);
         EXPECT_EQ(r.at("detailJson").at("endpoint"), "drive.v1.media.upload_all");
         EXPECT_EQ(r.at("detailJson").at("approvalRequired"), true);
       }},
      {"drive write: a reply without a file token still completes", "drive.file.write",
       "feishu-folder", write_input({{"dataBase64", base64_encode("xyz")}, {"text", "t"}}),
       {app_token("app-y"), {upload, json_reply(200, R"({"code":0,"data":{}})")}}, "",
       [&](const bj::value& r) {
         EXPECT_EQ(r.at("outputJson").at("fileToken"), "unknown");
         EXPECT_EQ(r.at("outputJson").at("textLength"), nullptr);
         EXPECT_EQ(r.at("outputJson").at("sizeBytes"), 3);
       }},
      {"drive write: a content type that is no media type", "drive.file.write", "feishu-folder",
       write_input({{"text", "x"}, {"mimeType", "not a mime"}}), {app_token("app-z")},
       "Feishu drive upload content type 无效: not a mime", nullptr},
      {"drive write: a path in the file name", "drive.file.write", "feishu-folder",
       write_input({{"text", "x"}, {"fileName", "reports/a.txt"}}), {},
       "Feishu drive file name contains unsupported characters.", nullptr},
  };
  int key = 0;
  for (const FeishuActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = fake_.requests().size();
    for (const auto& [path, reply] : c.replies) fake_.script(path, reply);
    const bj::value args{
        {"input",
         bj::object{{"capabilityId", c.capability},
                    {"resourceRefs", bj::array{c.resource}},
                    {"inputJson", c.input},
                    {"invocationContext", bj::object{{"caller", "workflow"},
                                                     {"idempotencyKey",
                                                      "feishu-" + std::to_string(++key)}}}}}};
    std::string error;
    const std::optional<bj::value> result = answered("connection_execute_capability", args, error);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << error;
      EXPECT_EQ(result->at("status"), "completed") << bj::serialize(*result);
      c.check(*result);
      EXPECT_EQ(bj::serialize(*result).find(kAppSecret), std::string::npos);
    } else {
      EXPECT_FALSE(result) << bj::serialize(result.value_or(nullptr));
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(error.find(kAppSecret), std::string::npos) << error;
    }
    // Every scripted answer was asked for, and no further request was made.
    EXPECT_EQ(fake_.requests().size() - before, c.replies.size());
  }
}

// The channel's domain setting picks the Open API base: "lark" (trimmed, exact) the Lark one, an
// http(s) address itself without its trailing "/", anything else the Feishu one. Both bases
// are settings; here they are two paths of the loopback fake.
TEST_F(FeishuDesktopTest, TheDomainSettingPicksTheOpenApiBase) {
  env_.set("NUVRA_ENDPOINT_FEISHU_OPEN_API", fake_.origin() + "/feishu-base");
  env_.set("NUVRA_ENDPOINT_LARK_OPEN_API", fake_.origin() + "/lark-base");
  env_.set("NUVRA_FEISHU_DOMAIN_OF_TEST", "lark");
  start_desktop();
  save_feishu_channel(bj::value(nullptr));
  ok("connection_get_instance", bj::object{{"instanceId", "channel:feishu"}});
  grant_resource("feishu-file", "drive", "feishu/drive/boxFile", bj::array{"drive.file.read"});
  struct Case {
    std::optional<bj::value> domain;
    std::string base;  // the path prefix the requests arrive under
    std::string reported;
  } cases[] = {
      {std::nullopt, "/feishu-base", "feishu"},
      {bj::value(" lark "), "/lark-base", "lark"},
      {bj::value("LARK"), "/feishu-base", "LARK"},
      {bj::value("feishu"), "/feishu-base", "feishu"},
      // Like the app's id and secret, the domain may name an environment variable.
      {bj::value{{"source", "env"}, {"id", "NUVRA_FEISHU_DOMAIN_OF_TEST"}}, "/lark-base", "lark"},
      {bj::value(fake_.origin() + "/own///"), "/own", fake_.origin() + "/own///"},
  };
  int key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain ? bj::serialize(*c.domain) : "no domain");
    save_feishu_channel(c.domain ? *c.domain : bj::value(nullptr));
    fake_.script(c.base + "/open-apis/auth/v3/app_access_token/internal",
                 {200, "application/json", R"({"code":0,"app_access_token":"app-b"})"});
    fake_.script(c.base + "/open-apis/drive/v1/files/boxFile/download",
                 {200, "text/plain", "x"});
    const std::size_t before = fake_.requests().size();
    const bj::value read = ok(
        "connection_execute_capability",
        bj::object{{"input", bj::object{{"capabilityId", "drive.file.read"},
                                        {"resourceRefs", bj::array{"feishu-file"}},
                                        {"inputJson", bj::object{}},
                                        {"invocationContext",
                                         bj::object{{"caller", "workflow"},
                                                    {"idempotencyKey",
                                                     "base-" + std::to_string(++key)}}}}}});
    ASSERT_TRUE(read.is_object());
    EXPECT_EQ(read.at("status"), "completed") << bj::serialize(read);
    EXPECT_EQ(read.at("detailJson").at("domain"), bj::value(c.reported));
    const auto seen = fake_.requests();
    ASSERT_EQ(seen.size() - before, 2u);
    EXPECT_EQ(seen[before].target, c.base + "/open-apis/auth/v3/app_access_token/internal");
    EXPECT_EQ(seen[before + 1].target, c.base + "/open-apis/drive/v1/files/boxFile/download");
  }
}

// The Open API listing through the discovery command: each row one discovery of the given
// domains and options against scripted answers; what it lists and what it asks for.
struct FeishuListingCase {
  std::string name;
  bj::object input;
  std::vector<std::pair<std::string, testing::OAuthScriptedReply>> replies;
  std::function<void(const bj::value& found)> check;
};

TEST_F(FeishuDesktopTest, OpenApiListingRules) {
  start_desktop();
  save_feishu_channel();
  const std::string token_path = "/open-apis/auth/v3/app_access_token/internal";
  const auto json_reply = [](std::string body) {
    return testing::OAuthScriptedReply{200, "application/json", std::move(body)};
  };
  const std::pair<std::string, testing::OAuthScriptedReply> token{
      token_path, json_reply(R"({"code":0,"app_access_token":"app-l"})")};
  const std::string root = "/open-apis/drive/explorer/v2/root_folder/meta";
  const std::string files = "/open-apis/drive/v1/files";
  const std::string spaces = "/open-apis/wiki/v2/spaces";
  const auto openapi = [](const bj::value& found) -> const bj::array& {
    return found.at("detailJson").at("openapi").as_array();
  };
  // The Open API's own resources (the signed-in tool lists its wiki beside them).
  const auto listed = [](const bj::value& found) {
    bj::array out;
    for (const bj::value& r : found.at("resources").as_array()) {
      if (r.at("metadataJson").at("discoverySource") == "feishu-open-api") out.push_back(r);
    }
    return out;
  };
  const auto ids = [&](const bj::value& found) {
    std::vector<std::string> out;
    for (const bj::value& r : listed(found)) out.emplace_back(r.at("id").as_string());
    return out;
  };
  const auto targets = [&](const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests_to(path)) out.push_back(r.target);
    return out;
  };
  const std::vector<FeishuListingCase> cases = {
      {"tasks and messages are skipped after the token, an unknown name is passed over",
       {{"domains", bj::array{"task", "message", "sheets"}}},
       {token},
       [&](const bj::value& found) {
         ASSERT_EQ(openapi(found).size(), 2u) << bj::serialize(found);
         for (const bj::value& report : openapi(found)) {
           EXPECT_EQ(report.at("status"), "skipped");
           EXPECT_EQ(report.at("message"),
                     "This domain still uses config/lark-cli/manual discovery in this phase.");
           EXPECT_EQ(report.at("credentialSource"), "app_access_token");
         }
         EXPECT_EQ(openapi(found).at(0).at("domain"), "task");
         EXPECT_TRUE(found.at("detailJson").at("pagination").as_array().empty());
       }},
      {"docs and files share the root folder, each domain keeping its own items",
       {{"domains", bj::array{"doc", "drive"}}, {"pageSize", 0}},
       {token,
        {root, json_reply(R"({"code":0,"data":{"token":"fldRoot"}})")},
        {files, json_reply(R"({"code":0,"data":{"files":[{"token":"dox1","name":"Doc 1",)"
                           R"("type":"docx"},{"token":"box1","name":"Sheet.xlsx","type":"file"}]}})")},
        {root, json_reply(R"({"code":0,"data":{"meta":{"folder_token":"fldRoot"}}})")},
        {files, json_reply(R"({"code":0,"data":{"files":[{"token":"dox1","name":"Doc 1",)"
                           R"("type":"docx"},{"token":"box1","name":"Sheet.xlsx","type":"file"}]}})")}},
       [&](const bj::value& found) {
         EXPECT_EQ(ids(found), (std::vector<std::string>{"discovered:channel-feishu:doc:dox1",
                                                         "discovered:channel-feishu:drive:box1"}));
         EXPECT_EQ(targets(files),
                   (std::vector<std::string>{files + "?folder_token=fldRoot&page_size=1",
                                             files + "?folder_token=fldRoot&page_size=1"}));
         const bj::array resources = listed(found);
         ASSERT_FALSE(resources.empty());
         const bj::value& first = resources.at(0);
         EXPECT_EQ(first.at("kind"), "document");
         EXPECT_EQ(first.at("sourceRef"), "feishu/doc/dox1");
         const bj::value& meta = first.at("metadataJson");
         EXPECT_EQ(meta.at("raw").at("parentRef"), "fldRoot");
         EXPECT_EQ(meta.at("raw").at("endpoint"), "drive.v1.file.list");
         EXPECT_EQ(meta.at("permissions").at("requiredOAuthScopes"),
                   bj::parse(R"(["docx:document","docx:document:readonly","offline_access"])"));
         const bj::value& report = openapi(found).at(1);
         EXPECT_EQ(report.at("domain"), "drive");
         EXPECT_EQ(report.at("itemCount"), 2);
         EXPECT_EQ(report.at("resourceCount"), 1);
         EXPECT_EQ(report.at("parentRef"), "fldRoot");
       }},
      {"a root folder without a token fails its domain only",
       {{"domains", bj::array{"drive", "calendar"}}, {"pageSize", 500}},
       {token,
        {root, json_reply(R"({"code":0,"data":{}})")},
        {"/open-apis/calendar/v4/calendars",
         json_reply(R"({"code":0,"data":{"calendar_list":[],"items":[{"calendar_id":"cal1",)"
                    R"("summary":"Team"}],"has_more":false}})")}},
       [&](const bj::value& found) {
         EXPECT_EQ(openapi(found).at(0).at("status"), "error");
         EXPECT_EQ(openapi(found).at(0).at("message"),
                   "Feishu root folder meta 响应缺少 folder token，请手动输入 parentRef。");
         EXPECT_EQ(ids(found),
                   (std::vector<std::string>{"discovered:channel-feishu:calendar:cal1"}));
         EXPECT_EQ(targets("/open-apis/calendar/v4/calendars"),
                   (std::vector<std::string>{"/open-apis/calendar/v4/calendars?page_size=100"}));
         EXPECT_FALSE(openapi(found).at(1).as_object().contains("parentRef"));
       }},
      {"a wiki space without a name is titled by the label and its id",
       {{"domains", bj::array{"wiki"}}},
       {token, {spaces, json_reply(R"({"code":0,"data":{"items":[{"name":" ","space_id":7}]}})")}},
       [&](const bj::value& found) {
         const bj::array resources = listed(found);
         ASSERT_EQ(resources.size(), 1u) << bj::serialize(found);
         EXPECT_EQ(resources.at(0).at("displayName"), "Wiki space 7");
         EXPECT_EQ(targets(spaces).back(), spaces + "?page_size=20");
       }},
      {"a space's nodes, the space id kept inside its path segment",
       {{"domains", bj::array{"wiki"}}, {"parentRef", " 7/../../x "}},
       {token,
        // The fake answers by the decoded path; the target it was sent is checked below.
        {spaces + "/7/../../x/nodes",
         json_reply(R"({"code":0,"data":{"items":[{"node_token":"wik1","title":"Node"}]}})")}},
       [&](const bj::value& found) {
         EXPECT_EQ(ids(found), (std::vector<std::string>{"discovered:channel-feishu:wiki:wik1"}));
         EXPECT_EQ(fake_.requests().back().target,
                   spaces + "/7%2F%2E%2E%2F%2E%2E%2Fx/nodes?page_size=20");
         EXPECT_EQ(openapi(found).at(0).at("endpoint"), "wiki.v2.space.node.list");
         EXPECT_EQ(openapi(found).at(0).at("parentRef"), "7/../../x");
       }},
      {"all pages: a failing second page drops the first page's resources",
       {{"domains", bj::array{"wiki"}}, {"persist", true}},
       {token,
        {spaces, json_reply(R"({"code":0,"data":{"items":[{"space_id":"s1","name":"One"}],)"
                            R"("has_more":true,"page_token":"p2"}})")},
        {spaces, {500, "application/json", R"({"code":1,"msg":"busy"})"}}},
       [&](const bj::value& found) {
         EXPECT_EQ(targets(spaces).back(), spaces + "?page_size=20&page_token=p2");
         ASSERT_EQ(openapi(found).size(), 1u) << bj::serialize(found);
         EXPECT_EQ(openapi(found).at(0).at("status"), "error");
         EXPECT_EQ(openapi(found).at(0).at("message"), "Feishu API HTTP 失败: 500 Internal Server Error");
         EXPECT_TRUE(found.at("detailJson").at("pagination").as_array().empty());
         for (const std::string& id : ids(found)) EXPECT_EQ(id.find(":wiki:s1"), std::string::npos);
       }},
      {"all pages stop where more is promised but no token comes",
       {{"domains", bj::array{"wiki"}}, {"persist", true}},
       {token,
        {spaces, json_reply(R"({"code":0,"data":{"items":[{"space_id":"s1","name":"One"}],)"
                            R"("has_more":true}})")}},
       [&](const bj::value& found) {
         EXPECT_EQ(found.at("detailJson").at("pagination").as_array().size(), 1u);
         EXPECT_EQ(found.at("detailJson").at("pagination").at(0).at("hasMore"), true);
       }},
      {"an explicit page token reads that one page, all pages or not",
       {{"domains", bj::array{"wiki"}}, {"persist", true}, {"pageToken", " p5 "}},
       {token,
        {spaces, json_reply(R"({"code":0,"data":{"items":[],"has_more":true,"page_token":"p6"}})")}},
       [&](const bj::value& found) {
         EXPECT_EQ(targets(spaces).back(), spaces + "?page_size=20&page_token=p5");
         const bj::value& page = found.at("detailJson").at("pagination").at(0);
         EXPECT_EQ(page.at("pageToken"), "p5");
         EXPECT_EQ(page.at("nextPageToken"), "p6");
       }},
  };
  for (const FeishuListingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = fake_.requests().size();
    for (const auto& [path, reply] : c.replies) fake_.script(path, reply);
    bj::object input = c.input;
    input["instanceId"] = "channel:feishu";
    if (!input.contains("persist")) input["persist"] = false;
    const bj::value found =
        ok("connection_discover_resources", bj::object{{"input", std::move(input)}});
    ASSERT_TRUE(found.is_object()) << bj::serialize(found);
    c.check(found);
    EXPECT_EQ(fake_.requests().size() - before, c.replies.size()) << bj::serialize(found);
    EXPECT_EQ(bj::serialize(found).find(kAppSecret), std::string::npos);
  }
}

TEST_F(FeishuDesktopTest, NotionDiscoveryFindsConfiguredAndSearchedPages) {
  start_desktop();
  save(bj::object{
      {"appConnections",
       bj::object{
           {"notion", bj::object{{"apiToken", "secret_notion_desktop"},
                                 {"baseUrl", fake_.origin()},
                                 {"pages", bj::array{"0123456789abcdef0123456789abcdef"}}}}}}});
  fake_.script("/v1/search",
               {200, "application/json",
                R"({"results":[{"object":"page","id":"fedcba98-7654-3210-fedc-ba9876543210",)"
                R"("properties":{"t":{"type":"title","title":[{"plain_text":"Roadmap"}]}}},)"
                // A database and a page in the trash are hits, never resources.
                R"({"object":"database","id":"aaaaaaaa-7654-3210-fedc-ba9876543210",)"
                R"("title":[{"plain_text":"Road db"}]},)"
                R"({"object":"page","id":"bbbbbbbb-7654-3210-fedc-ba9876543210","in_trash":true,)"
                R"("properties":{"t":{"type":"title","title":[{"plain_text":"Old road"}]}}}],)"
                R"("has_more":false,"next_cursor":null})"});
  const bj::value found = discover("app:notion", bj::array{"page"}, true, "road");
  ASSERT_TRUE(found.is_object()) << bj::serialize(found);
  EXPECT_EQ(found.at("status"), "success") << bj::serialize(found);
  EXPECT_EQ(found.at("message"), "Discovered 2 Notion pages.");
  EXPECT_EQ(found.at("resources").as_array().size(), 2u);
  EXPECT_EQ(found.at("resources").at(1).at("displayName"), "Roadmap");
  EXPECT_EQ(bj::serialize(found).find("Old road"), std::string::npos);
  EXPECT_EQ(bj::serialize(found).find("Road db"), std::string::npos);
  auto searches = fake_.requests_to("/v1/search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(bj::parse(searches[0].body).at("query"), "road");
  EXPECT_EQ(searches[0].header("Authorization"), "Bearer secret_notion_desktop");
  EXPECT_EQ(bj::serialize(found).find("secret_notion_desktop"), std::string::npos);
  // The stored pages are the instance's resources now.
  const bj::value listed = ok("connection_list_resources",
                              bj::object{{"query", bj::object{{"instanceId", "app:notion"}}}});
  EXPECT_GE(listed.as_array().size(), 2u) << bj::serialize(listed);
}

}  // namespace
}  // namespace nuvra
