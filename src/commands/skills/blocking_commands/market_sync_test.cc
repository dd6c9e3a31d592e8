// The market refresh against loopback stand-ins of its sources: which OpenClaw way is taken,
// the ClawHub items, the report lines and what is cached, the cache shortcut and fill lease,
// and the fallbacks when every source is down.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <fmt/core.h>

#include "commands/skills/blocking_commands/blocking_test_fixture.h"
#include "commands/skills/blocking_commands/market_sync.h"
#include "testing/fake_oauth_server.h"
#include "testing/record_cases.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::commands::skills::blocking_commands {
namespace {

namespace bj = boost::json;
using nuvra::testing::OAuthScriptedReply;

OAuthScriptedReply json_reply(std::string body, int status = 200) {
  return {status, "application/json", std::move(body)};
}

class MarketSyncTest : public testing::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    endpoints_.maker_host = server_.origin() + "/maker";
    endpoints_.raw_host = server_.origin() + "/raw";
    endpoints_.api_host = server_.origin() + "/api";
    endpoints_.clawhub_host = server_.origin() + "/claw";
  }
  static std::string lines_of(const SkillTemplateSyncReport& r) {
    std::string out;
    for (const auto& l : r.source_reports) {
      out += l.source.substr(0, l.source.find(':')) + "|" + (l.success ? "ok" : "no") + "|" +
             std::to_string(l.count) + ";";
    }
    return out;
  }
  std::string claw_label() const { return "127.0.0.1"; }
  MarketEndpoints endpoints_;
  nuvra::testing::FakeOAuthServer server_;
};

TEST(SkillTemplateSyncReportRecord, EveryKeyRequiredAndWrittenInOrder) {
  const std::string entry = R"({"source":"cache","success":true,"message":"m","count":3})";
  const auto report = [](std::string_view total, std::string_view reports) {
    return fmt::format(R"({{"ranAt":"t","force":false,"usedCache":true,"totalTemplates":{},"sourceReports":{}}})",
                       total, reports);
  };
  nuvra::testing::expect_record_cases<SkillTemplateSyncReport>({
      {report("0", "[]"), ""},
      {report("4294967295", "[" + entry + "]"), ""},
      {R"({"ranAt":"","force":true,"usedCache":false,"totalTemplates":1,"sourceReports":[],"extra":{"x":[null]}})", ""},
      {R"(["t",false,false,0,[["openclaw/skills",false,"boom",0]]])", ""},
      {report("4294967296", "[]"), "invalid value: integer `4294967296`, expected u32"},
      {report("-1", "[]"), "invalid value: integer `-1`, expected u32"},
      {report("3.0", "[]"), "invalid type: floating point `3.0`, expected u32"},
      {R"({"ranAt":"t","usedCache":true,"totalTemplates":0,"sourceReports":[]})", "missing field `force`"},
      {R"({"ranAt":"t","force":null,"usedCache":true,"totalTemplates":0,"sourceReports":[]})",
       "invalid type: null, expected a boolean"},
      {report("0", "null"), "invalid type: null, expected a sequence"},
      {report("0", R"([{"source":"cache","success":true,"count":3}])"), "missing field `message`"},
      {report("0", R"([{"source":"cache","success":true,"message":null,"count":3}])"),
       "invalid type: null, expected a string"},
      {report("0", R"([{"source":"cache","success":true,"message":"m","count":3,"skip":[1,2]}])"), ""},
      {report("0", R"([{"source":"cache","success":true,"message":"m","count":4294967296}])"),
       "invalid value: integer `4294967296`, expected u32"},
      {report("0", R"([{"source":"cache","success":1,"message":"m","count":0}])"),
       "invalid type: integer `1`, expected a boolean"},
      {R"(["t",false,false,0])", "invalid length 4, expected struct SkillTemplateSyncReport with 5 elements"},
  });
  // Only a text read sees a key twice, and anything after the report fails it.
  for (const std::string& text : std::vector<std::string>{
           R"({"ranAt":"t","ranAt":"u","force":false,"usedCache":true,"totalTemplates":0,"sourceReports":[]})",
        report("0", R"([{"source":"a","source":"b","success":true,"message":"m","count":0}])"),
        report("0", "[]") + " x"}) {
    EXPECT_FALSE(from_json_text<SkillTemplateSyncReport>(text)) << text;
  }
  const SkillTemplateSyncReport read = from_json_text<SkillTemplateSyncReport>(report("3", "[" + entry + "]")).value();
  EXPECT_EQ(to_json_text(read), report("3", "[" + entry + "]"));
  EXPECT_EQ(to_json_text(SkillTemplateSyncReport{}),
            R"({"ranAt":"","force":false,"usedCache":false,"totalTemplates":0,"sourceReports":[]})");
}

TEST_F(MarketSyncTest, MakerIndexAndClawHubAreMergedCachedAndThenServedFromTheCache) {
  server_.route(
      "/maker/skills/index.json",
      json_reply(R"([{"id":"openclaw-a","name":"A","description":"","category":"c","tags":[],)"
                 R"("heatScore":90,"recommended":false,"installCount":0,"updatedAt":"2026-01-01",)"
                 R"("repoUrl":"https://github.com/openclaw/skills.git","repoSubdir":"skills/x/a"}])"));
  server_.route("/claw/api/skills",
                json_reply(R"({"data":[{"slug":"Web Tool","repo":"https://github.com/o/r",)"
                           R"("downloads":1000}]})"));
  auto synced = sync_skills_market_index(false, endpoints_);
  ASSERT_TRUE(synced) << synced.error().text();
  const auto& [list, report] = *synced;
  EXPECT_FALSE(report.used_cache);
  EXPECT_EQ(report.total_templates, list.size());
  // The ClawHub item is listed twice (under "data" and in the member walk): merged to one.
  EXPECT_EQ(lines_of(report), "openclaw/skills|ok|1;127.0.0.1|ok|2;");
  const auto has = [&](std::string_view id) {
    return std::any_of(list.begin(), list.end(),
                       [&](const SkillTemplate& t) { return t.id == id; });
  };
  EXPECT_TRUE(has("openclaw-a"));
  EXPECT_TRUE(has("clawhub-web-tool"));
  EXPECT_TRUE(has("nuvra-video-shorts"));
  EXPECT_TRUE(server_.requests_to("/raw/openclaw/skills/main/market_index.json").empty());
  EXPECT_EQ(server_.requests_to("/claw/api/skills")[0].header("User-Agent"), "Nuvra/1.1");
  auto stored = read_market_sync_report();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->total_templates, list.size());

  // Fresh now: the next refresh sends nothing; forcing fetches again.
  const std::size_t asked = server_.requests().size();
  auto cached = sync_skills_market_index(false, endpoints_);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->second.used_cache);
  EXPECT_EQ(lines_of(cached->second), "cache|ok|" + std::to_string(cached->first.size()) + ";");
  EXPECT_EQ(server_.requests().size(), asked);
  auto forced = sync_skills_market_index(true, endpoints_);
  ASSERT_TRUE(forced);
  EXPECT_GT(server_.requests().size(), asked);
  EXPECT_FALSE(forced->second.used_cache);
}

TEST_F(MarketSyncTest, UnreadableMakerIndexFallsToTheStaticIndexThenTheWalk) {
  server_.route("/maker/skills/index.json", json_reply("not json"));
  server_.route("/raw/openclaw/skills/main/market_index.json", json_reply("[]", 404));
  server_.route("/claw/api/skills", json_reply("{}", 503));
  server_.route("/api/repos/openclaw/skills/contents/skills",
                json_reply(R"([{"name":"README.md","path":"skills/README.md","type":"file"},)"
                           R"({"name":"alice","path":"skills/alice","type":"dir"},)"
                           R"({"name":"solo","path":"skills/solo","type":"dir"}])"));
  server_.route(
      "/api/repos/openclaw/skills/contents/skills/alice",
      json_reply(R"([{"name":"web_search","path":"skills/alice/web_search","type":"dir"}])"));
  server_.route("/api/repos/openclaw/skills/contents/skills/solo", json_reply("[]", 500));
  const std::string md = base64_encode("---\nversion: 2\ndescription: Finds pages\n---\nbody\n");
  server_.route("/api/repos/openclaw/skills/contents/skills/alice/web_search/SKILL.md",
                json_reply(R"({"content":")" + md.substr(0, 8) + "\\n" + md.substr(8) + R"("})"));
  server_.route("/api/repos/openclaw/skills/contents/skills/solo/SKILL.md",
                json_reply(R"({"content":"@@@"})"));
  auto synced = sync_skills_market_index(true, endpoints_);
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_EQ(lines_of(synced->second), "openclaw/skills|ok|1;127.0.0.1|ok|0;");
  const auto found =
      std::find_if(synced->first.begin(), synced->first.end(),
                   [](const SkillTemplate& t) { return t.id == "openclaw-alice-web-search"; });
  ASSERT_NE(found, synced->first.end());
  EXPECT_EQ(found->name, "Web Search");
  EXPECT_EQ(found->description, "Finds pages");
  EXPECT_EQ(found->version, "2");
  EXPECT_EQ(found->tags, (std::vector<std::string>{"OpenClaw", "Official", "alice"}));
  EXPECT_EQ(found->repo_subdir, "skills/alice/web_search");
  EXPECT_EQ(found->archive_url, "https://codeload.github.com/openclaw/skills/tar.gz/main");
  EXPECT_EQ(server_.requests_to("/api/repos/openclaw/skills/contents/skills")[0].header("Accept"),
            "application/vnd.github+json");
}

TEST_F(MarketSyncTest, EverySourceDownAnswersFromTheCacheElseTheBuiltInList) {
  server_.route("/api/repos/openclaw/skills/contents/skills", json_reply("{}", 403));
  auto builtin = sync_skills_market_index(true, endpoints_);
  ASSERT_TRUE(builtin) << builtin.error().text();
  EXPECT_FALSE(builtin->second.used_cache);
  EXPECT_EQ(builtin->first, builtin_skill_templates());
  ASSERT_EQ(builtin->second.source_reports.size(), 3u);
  EXPECT_EQ(builtin->second.source_reports[0].message,
            "请求 OpenClaw Skills 目录失败: HTTP 403 Forbidden");
  EXPECT_EQ(builtin->second.source_reports[2].source, "builtin-fallback");

  SkillTemplate kept;
  kept.id = "kept";
  kept.name = "Kept";
  ASSERT_TRUE(write_skills_market_cache({kept}));
  auto fallback = sync_skills_market_index(true, endpoints_);
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->second.used_cache);
  EXPECT_EQ(fallback->second.source_reports.back().source, "cache-fallback");
  ASSERT_FALSE(fallback->first.empty());
  EXPECT_EQ(fallback->first[0].id, "kept");
}

TEST_F(MarketSyncTest, ClawHubItemsAndRepositoryAddresses) {
  struct Case {
    std::string item;
    std::optional<std::string> id;
    std::uint32_t heat = 0;
    bool recommended = false;
  };
  const std::vector<Case> cases = {
      {R"({"slug":"a","repo":"https://github.com/o/r","downloads":1})", "clawhub-a", 1},
      {R"({"slug":"a","repo":"https://github.com/o/r","downloads":10})", "clawhub-a", 22},
      {R"({"slug":"a","repo":"https://github.com/o/r","downloads":99})", "clawhub-a", 44},
      {R"({"slug":"a","repo":"https://github.com/o/r","downloads":100})", "clawhub-a", 44, true},
      {R"({"slug":"a","repo":"https://github.com/o/r","downloads":100000})", "clawhub-a", 100,
       true},
      {R"({"slug":"a"})", std::nullopt},
      {R"({"slug":"网页","repo":"https://github.com/o/r"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    auto t = clawhub_template(json::parse(c.item)->as_object(), "2026-01-01");
    ASSERT_EQ(t.has_value(), c.id.has_value());
    if (!t) continue;
    EXPECT_EQ(t->id, *c.id);
    EXPECT_EQ(t->heat_score, c.heat);
    EXPECT_EQ(t->recommended, c.recommended);
  }
  auto tagged = clawhub_template(
      json::parse(R"({"slug":"t","repo":"https://github.com/o/r/","tags":["a"," ",3],)"
                  R"("mirrorArchiveUrls":["a"," ",3],"gitRef":"  "})")
          ->as_object(),
      "2026-01-01");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->tags, (std::vector<std::string>{"a", " "}));
  EXPECT_EQ(tagged->mirror_archive_urls, (std::vector<std::string>{"a"}));
  EXPECT_EQ(tagged->description, "来自 ClawHub 的技能模板");
  EXPECT_EQ(tagged->updated_at, "2026-01-01");
  EXPECT_EQ(tagged->archive_url, "https://codeload.github.com/o/r/tar.gz/main");

  EXPECT_EQ(parse_github_repo_url("https://github.com/o/r.git/")->web_url,
            "https://github.com/o/r");
  EXPECT_EQ(parse_github_repo_url(" https://github.com/o/r// ")->repo, "r");
  EXPECT_FALSE(parse_github_repo_url("https://github.com/onlyowner"));
  EXPECT_EQ(github_archive_url("https://github.com/o/r", "  "),
            "https://codeload.github.com/o/r/tar.gz/main");

  std::vector<const bj::object*> objects;
  const bj::value twice = *json::parse(R"({"data":[{"slug":"a"},{"slug":"b"}]})");
  collect_json_objects(twice, objects);
  EXPECT_EQ(objects.size(), 4u);
}

}  // namespace
}  // namespace nuvra::commands::skills::blocking_commands
