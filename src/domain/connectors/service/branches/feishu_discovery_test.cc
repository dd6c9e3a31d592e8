// The Feishu Open API listing against a scripted loopback Open API: the domains it lists and
// skips, page sizes and page following, drive classes and the root folder, a failing page.
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/service/branches/branch_test_support.h"
#include "domain/connectors/service/branches/feishu_support.h"
#include "testing/fake_oauth_server.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service::branches {
namespace {

namespace bj = boost::json;
using namespace branches::testing;
using nuvra::testing::FakeOAuthServer;

class FeishuListingTest : public nuvra::testing::TestEnvironment {
 protected:
  Result<catalog::FeishuOpenApiListing> list(const std::vector<std::string>& domains,
                                             catalog::ResourceDiscoveryRequest request = {}) {
    fake_.script("/open-apis/auth/v3/app_access_token/internal",
                 {200, "application/json", R"({"code":0,"app_access_token":"app-tok"})"});
    const bj::value config =
        bj::object{{"channels", bj::object{{"feishu", bj::object{{"appId", "cli_1"},
                                                                 {"appSecret", "secret"},
                                                                 {"domain", fake_.origin()}}}}}};
    return discover_feishu_resources(config, "channel:feishu", request, domains);
  }
  void reply(const std::string& path, std::string body, int status = 200) {
    fake_.script(path, {status, "application/json", std::move(body)});
  }
  std::vector<std::string> targets(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests_to(path)) out.push_back(r.target);
    return out;
  }
  FakeOAuthServer fake_;
};

std::string summary_of(const bj::value& v, std::string_view key) {
  const bj::value* m = v.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->as_string()) : json::write(m ? *m : bj::value());
}

TEST_F(FeishuListingTest, WikiAndCalendarAreListedAndUnknownDomainsIgnored) {
  reply("/open-apis/wiki/v2/spaces",
        R"({"code":0,"data":{"items":[{"space_id":"Tok_A.b","name":" Team wiki "},)"
        R"({"name":"no id"}],"has_more":false}})");
  reply("/open-apis/calendar/v4/calendars",
        R"({"code":0,"data":{"calendar_list":[],"items":[{"calendar_id":42,"summary":"   "}]}})");
  auto out = list({"wiki", "calendar", "nothing"});
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->resources.size(), 2u);
  const records::ResourceHandle& wiki = out->resources[0];
  EXPECT_EQ(wiki.id, "discovered:channel-feishu:wiki:tok_a.b");
  EXPECT_EQ(wiki.kind, "wiki");
  EXPECT_EQ(wiki.display_name, "Team wiki");
  EXPECT_EQ(wiki.source_ref, "feishu/wiki/Tok_A.b");
  EXPECT_EQ(wiki.status, "configured");
  const bj::object& meta = wiki.metadata_json.as_object();
  EXPECT_EQ(meta.at("discoverySource"), "feishu-open-api");
  EXPECT_EQ(json::write(meta.at("raw").at("parentRef")), "null");
  EXPECT_EQ(meta.at("raw").at("endpoint"), "wiki.v2.space.list");
  EXPECT_EQ(json::write(meta.at("permissions").at("requiredOAuthScopes")),
            R"(["docx:document:readonly","offline_access","wiki:wiki:readonly"])");
  const records::ResourceHandle& calendar = out->resources[1];
  EXPECT_EQ(calendar.display_name, "Calendar 42");
  EXPECT_EQ(calendar.source_ref, "feishu/calendar/42");
  EXPECT_FALSE(calendar.metadata_json.at("raw").as_object().contains("parentRef"));

  ASSERT_EQ(out->sources.size(), 2u);
  EXPECT_EQ(summary_of(out->sources[0], "itemCount"), "2");
  EXPECT_EQ(summary_of(out->sources[0], "resourceCount"), "1");
  EXPECT_EQ(summary_of(out->sources[0], "credentialSource"), "app_access_token");
  EXPECT_EQ(summary_of(out->sources[1], "endpoint"), "calendar.v4.calendar.list");
  ASSERT_EQ(out->pages.size(), 2u);
  EXPECT_EQ(targets("/open-apis/wiki/v2/spaces"),
            std::vector<std::string>{"/open-apis/wiki/v2/spaces?page_size=20"});
  for (const auto& r : fake_.requests_to("/open-apis/wiki/v2/spaces")) {
    EXPECT_EQ(r.header("authorization"), "Bearer app-tok");
  }
}

TEST_F(FeishuListingTest, MessageAndTaskAreSkippedWithoutARequest) {
  auto out = list({"message", "task"});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->resources.empty());
  ASSERT_EQ(out->sources.size(), 2u);
  EXPECT_EQ(json::write(out->sources[0]),
            R"({"credentialSource":"app_access_token","domain":"message",)"
            R"("message":"This domain still uses config/lark-cli/manual discovery in this phase.",)"
            R"("status":"skipped","transport":"feishu-open-api"})");
  EXPECT_EQ(fake_.requests().size(), 1u);  // the token only
}

TEST_F(FeishuListingTest, PageSizesAreBounded) {
  for (auto [size, expected] : std::vector<std::pair<std::uint32_t, std::string>>{
           {0, "page_size=1"}, {500, "page_size=100"}, {37, "page_size=37"}}) {
    reply("/open-apis/calendar/v4/calendars", R"({"code":0,"data":{"items":[]}})");
    catalog::ResourceDiscoveryRequest request;
    request.page_size = size;
    ASSERT_TRUE(list({"calendar"}, request));
    EXPECT_EQ(targets("/open-apis/calendar/v4/calendars").back(),
              "/open-apis/calendar/v4/calendars?" + expected);
  }
}

TEST_F(FeishuListingTest, FollowingPagesAndAFailingSecondPage) {
  // Followed: two pages, then the failing third drops the whole domain.
  reply("/open-apis/wiki/v2/spaces",
        R"({"code":0,"data":{"items":[{"space_id":"s1","name":"one"}],"page_token":"p2"}})");
  reply("/open-apis/wiki/v2/spaces", R"({"code":99,"msg":"rate limited"})");
  catalog::ResourceDiscoveryRequest follow;
  follow.follow_pages = true;
  auto failed = list({"wiki"}, follow);
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_TRUE(failed->resources.empty());
  EXPECT_TRUE(failed->pages.empty());
  ASSERT_EQ(failed->sources.size(), 1u);
  EXPECT_EQ(summary_of(failed->sources[0], "status"), "error");
  EXPECT_EQ(summary_of(failed->sources[0], "message"),
            "Feishu API " + fake_.origin() +
                "/open-apis/wiki/v2/spaces?page_size=20&page_token=p2 返回错误 99: rate limited");

  // A page token given: exactly one page, even with following on and more to come.
  reply("/open-apis/wiki/v2/spaces",
        R"({"code":0,"data":{"items":[{"space_id":"s3","name":"three"}],"page_token":"p4",)"
        R"("has_more":true}})");
  follow.page_token = " p3 ";
  const std::size_t before = targets("/open-apis/wiki/v2/spaces").size();
  auto one = list({"wiki"}, follow);
  ASSERT_TRUE(one);
  EXPECT_EQ(targets("/open-apis/wiki/v2/spaces").size(), before + 1);
  EXPECT_EQ(targets("/open-apis/wiki/v2/spaces").back(),
            "/open-apis/wiki/v2/spaces?page_size=20&page_token=p3");
  ASSERT_EQ(one->pages.size(), 1u);
  EXPECT_EQ(json::write(one->pages[0]),
            R"({"domain":"wiki","endpoint":"wiki.v2.space.list","hasMore":true,)"
            R"("nextPageToken":"p4","pageSize":20,"pageToken":"p3","parentRef":null,)"
            R"("query":null,"resourceCount":1})");
}

TEST_F(FeishuListingTest, DriveListingClassifiesItemsFromTheRootFolder) {
  reply("/open-apis/drive/explorer/v2/root_folder/meta", R"({"code":0,"data":{"id":"x"}})");
  auto missing = list({"drive"});
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->sources.size(), 1u);
  EXPECT_EQ(summary_of(missing->sources[0], "message"),
            "Feishu root folder meta 响应缺少 folder token，请手动输入 parentRef。");
  EXPECT_TRUE(targets("/open-apis/drive/v1/files").empty());

  const char* files =
      R"({"code":0,"data":{"files":[{"token":"d1","name":"Plan","type":"docx"},)"
      R"({"token":"s1","name":"Sheet","type":"sheet"},{"token":"b1","name":"Base","obj_type":"base"}]}})";
  for (int i = 0; i < 3; ++i) {
    reply("/open-apis/drive/explorer/v2/root_folder/meta",
          R"({"code":0,"data":{"meta":{"folder_token":"fldRoot"}}})");
    reply("/open-apis/drive/v1/files", files);
  }
  auto out = list({"doc", "drive", "bitable"});
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->resources.size(), 3u);
  EXPECT_EQ(out->resources[0].id, "discovered:channel-feishu:doc:d1");
  EXPECT_EQ(out->resources[0].kind, "document");
  EXPECT_EQ(out->resources[1].id, "discovered:channel-feishu:drive:s1");
  EXPECT_EQ(out->resources[2].id, "discovered:channel-feishu:bitable:b1");
  EXPECT_EQ(out->resources[2].metadata_json.at("raw").at("parentRef"), "fldRoot");
  EXPECT_EQ(targets("/open-apis/drive/v1/files").front(),
            "/open-apis/drive/v1/files?folder_token=fldRoot&page_size=20");
  EXPECT_EQ(summary_of(out->sources[0], "itemCount"), "3");
  EXPECT_EQ(summary_of(out->sources[0], "resourceCount"), "1");

  // A parent folder given: no root folder request, the query filters by title.
  reply("/open-apis/drive/v1/files", files);
  catalog::ResourceDiscoveryRequest request;
  request.parent_ref = " fldX ";
  request.query = "PLA";
  const std::size_t roots = targets("/open-apis/drive/explorer/v2/root_folder/meta").size();
  auto filtered = list({"doc"}, request);
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->resources.size(), 1u);
  EXPECT_EQ(filtered->resources[0].display_name, "Plan");
  EXPECT_EQ(targets("/open-apis/drive/explorer/v2/root_folder/meta").size(), roots);
  EXPECT_EQ(targets("/open-apis/drive/v1/files").back(),
            "/open-apis/drive/v1/files?folder_token=fldX&page_size=20");
}

TEST(FeishuUrlTest, QueryPairs) {
  auto url =
      build_feishu_url("https://open.example/x",
                       {{"a", " 1 "}, {"blank", "  "}, {"none", std::nullopt}, {"b", "x y"}});
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://open.example/x?a=1&b=x+y");
  for (std::string_view bad : {"/open-apis/x", "https://open example/x", ""}) {
    auto refused = build_feishu_url(std::string(bad), {});
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().text().starts_with("Feishu API URL 无效: ")) << bad;
  }
}

TEST_F(FeishuListingTest, TokenAndSettingsFailuresEndTheListing) {
  fake_.script("/open-apis/auth/v3/app_access_token/internal",
               {500, "text/html", "<html>down</html>"});
  auto refused = list({"wiki"});  // the scripted 500 answers first
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("解析 Feishu app_access_token 响应失败: "))
      << refused.error().text();
  auto missing = discover_feishu_resources(bj::object(), "channel:feishu", {}, {"wiki"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Feishu channel configuration is missing.");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service::branches
