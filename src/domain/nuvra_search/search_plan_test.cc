// The web.search request, its plan and task profile for the inputs the callers send.
#include "domain/nuvra_search/search_plan.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;

// Checks the path from JSON text to request, plan and task profile through tables of inputs and
// expected values. The helper here parses the text and builds the request, and the tests hand its
// result to plan_search and, for profiles, to select_search_task_profile with that same request. A
// failed parse is recorded with the offending JSON and yields an empty request, so the remaining
// rows of a table still run. Two tests also compare the whole written JSON, which fixes key order
// and the form of empty values.
SearchRequest request(std::string_view json) {
  auto parsed = json::parse(json);
  EXPECT_TRUE(parsed) << json;
  auto r = parse_web_search_request(parsed ? *parsed : bj::value());
  EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error().text());
  return r ? *r : SearchRequest{};
}

TEST(SearchRequestTest, KeysAliasesAndClamps) {
  EXPECT_EQ(request(R"({"q":"  tide tables  "})").query, "tide tables");
  EXPECT_EQ(request(R"({"query":"   ","q":"x"})").query, "x");
  // Calls the parser directly, since the helper would record the expected error as a test failure.
  EXPECT_EQ(parse_web_search_request(bj::object{{"limit", 3}}).error().text(),
            "web.search 需要非空的 query 字段");
  // The first key present decides even when its value is unusable: the text "5" under limit gives
  // the default 8, although maxResults holds a valid 5. Zero is raised to 1 and 100 cut to 25,
  // while -3 falls back to 8 instead of being raised to 1.
  struct Case {
    const char* json;
    std::uint32_t max_results;
  } limits[] = {
      {R"({"q":"x","limit":"5","maxResults":5})", 8},
      {R"({"q":"x","topK":0})", 1},
      {R"({"q":"x","limit":100})", 25},
      {R"({"q":"x","max_results":-3})", 8},
      {R"({"q":"x","maxResults":12})", 12},
  };
  for (const Case& c : limits) EXPECT_EQ(request(c.json).max_results, c.max_results) << c.json;

  // A number of days is accepted only where it fits a named period: 7 becomes "week", while 14
  // leaves the recency unset.
  EXPECT_EQ(request(R"({"q":"x","recency":7})").recency, "week");
  EXPECT_EQ(request(R"({"q":"x","recency":14})").recency, std::nullopt);
  // The short form is matched after trimming and without regard to case, and reaches the plan as 7
  // days.
  EXPECT_EQ(plan_search(request(R"({"q":"x","timeRange":" PW "})")).recency_days, 7u);
  // Domain lists behave differently from safe_search: include_domains holds no usable text, so the
  // next alias, allowDomains, is read, and its number 2 is skipped while " a.com " is trimmed.
  SearchRequest r = request(
      R"({"q":"x","include_domains":[1," "],"allowDomains":[" a.com ",2],"blockDomains":["b"],)"
      R"("safeSearch":"yes","safe_search":true,"extra":{"mode":"deep"}})");
  EXPECT_EQ(r.include_domains, std::vector<std::string>{"a.com"});
  EXPECT_EQ(r.exclude_domains, std::vector<std::string>{"b"});
  EXPECT_EQ(r.safe_search, std::nullopt);  // the first existing key is no boolean
  EXPECT_EQ(r.extra, (bj::object{{"mode", "deep"}}));
  // Without an "extra" key the whole input serves as extra, the query key included.
  EXPECT_EQ(request(R"({"q":"x","n":1})").extra, (bj::object{{"n", 1}, {"q", "x"}}));
}

TEST(SearchRequestTest, SlideRequestsSearchTheirTopic) {
  // A two-letter topic such as "AI" is taken out, but for the single letter "A" the marker "主题是"
  // stays in the query. In the English row the slide words and the page count go while the gap of
  // three spaces remains, so the expected text must keep those spaces.
  struct Case {
    const char* query;
    const char* searched;
  } cases[] = {
      {"做一个PPT，主题是人工智能的未来，10页", "人工智能的未来"},
      {"PPT主题是AI", "AI"},
      {"帮我做一个介绍公司的PPT", "帮我做一个介绍公司的PPT"},
      {"PPT主题是A，需要10页", "主题是A"},
      {"make a presentation about solar power, 10 slides, include icons",
       "make a   about solar power include icons"},
      {"plain question", "plain question"},
  };
  for (const Case& c : cases) EXPECT_EQ(presentation_topic_query(c.query), c.searched) << c.query;
}

TEST(SearchPlanTest, ModesVariantsRegionsAndDeepResearch) {
  // The original query comes first among the variants. In the deep row each usable source type
  // adds one variant ahead of "q analysis", and the blank type adds none.
  struct Case {
    const char* json;
    const char* mode;
    std::vector<std::string> variants;
    std::optional<std::uint32_t> recency;
    bool deep;
  } cases[] = {
      {R"({"q":"latest AI news today"})", "fresh_news", {"latest AI news today"}, 1, false},
      {R"({"q":"人工智能 新闻"})",
       "fresh_news",
       {"人工智能 新闻", "latest AI news", "latest 人工智能 新闻"},
       std::nullopt,
       false},
      {R"({"q":"compare A and B"})",
       "research",
       {"compare A and B", "compare A and B analysis", "compare A and B comparison"},
       std::nullopt,
       false},
      {R"({"q":"q","extra":{"mode":"Deep","maxRounds":0,"maxReadResults":2,)"
       R"("requiredSourceTypes":["docs"," ","forum"]}})",
       "research",
       {"q", "q official documentation", "q professional community discussion", "q analysis"},
       std::nullopt,
       true},
      {R"({"q":"weather in Oslo"})", "quick", {"weather in Oslo"}, std::nullopt, false},
      {R"({"q":"Weather","recency":"day"})", "fresh_news", {"Weather", "latest Weather"}, 1, false},
  };
  for (const Case& c : cases) {
    const SearchPlan plan = plan_search(request(c.json));
    EXPECT_EQ(plan.search_mode, c.mode) << c.json;
    EXPECT_EQ(plan.query_variants, c.variants) << c.json;
    EXPECT_EQ(plan.recency_days, c.recency) << c.json;
    // Freshness follows the recency window, not the mode: "人工智能 新闻" is planned as fresh_news with
    // no window, so freshness is not required.
    EXPECT_EQ(plan.freshness_required, c.recency.has_value()) << c.json;
    EXPECT_EQ(plan.deep_research.has_value(), c.deep) << c.json;
  }
  const SearchPlan deep =
      plan_search(request(R"({"q":"q","extra":{"mode":"Deep","maxRounds":0,"maxReadResults":2,)"
                          R"("requiredSourceTypes":["docs"," ","forum"]}})"));
  // Shows the lower limits at work, with maxRounds 0 written as 1 and maxReadResults 2 as 3. A
  // missing recency is written as null, not left out.
  EXPECT_EQ(to_json_text(deep),
            R"({"query":"q","queryVariants":["q","q official documentation",)"
            R"("q professional community discussion","q analysis"],"language":"en-US",)"
            R"("region":"US","recencyDays":null,"freshnessRequired":false,)"
            R"("contentTypes":["web","news","docs"],"searchMode":"research",)"
            R"("providerPreference":["tavily","brave","nuvra-managed","nuvra-search"],)"
            R"("deepResearch":{"status":"planned","researchQuestion":"q","maxRounds":1,)"
            R"("maxReadResults":3,"followUpQueryBudget":2,"minimumEvidenceCount":4,)"
            R"("requiredSourceTypes":["docs","forum"]}})");
  // Here the query's own words switch on deep research, as no mode is given, and an empty source
  // list is replaced by the defaults.
  EXPECT_EQ(plan_search(request(R"({"q":"deep market study","extra":{"requiredSourceTypes":[]}})"))
                .deep_research->required_source_types,
            (std::vector<std::string>{"official", "media"}));

  // The region comes from the second part of the language tag, upper-cased; a bare "en" has none.
  EXPECT_EQ(plan_search(request(R"({"q":"x","lang":"pt_br"})")).region, "BR");
  EXPECT_EQ(plan_search(request(R"({"q":"x","lang":"en"})")).region, std::nullopt);
  const SearchPlan chinese = plan_search(request(R"({"q":"天气"})"));
  EXPECT_EQ(chinese.language, "zh-CN");
  EXPECT_EQ(chinese.region, "CN");
}

TEST(SearchTaskProfileTest, FirstMatchingRowDecides) {
  // Row order matters for queries that fit several profiles: "project deliverables docs" must stay
  // project_private although it also mentions docs. The "Project" scope reaches the same profile
  // whatever the query says.
  struct Case {
    const char* json;
    const char* profile;
    bool private_first;
  } cases[] = {
      {R"({"q":"project deliverables docs"})", "project_private", true},
      {R"({"q":"anything","extra":{"scope":"Project"}})", "project_private", true},
      {R"({"q":"github changelog"})", "technical_docs", false},
      {R"({"q":"breaking news"})", "fresh_news", false},
      {R"({"q":"compare A and B"})", "research_compare", false},
      {R"({"q":"weather"})", "quick_lookup", false},
  };
  for (const Case& c : cases) {
    const SearchRequest r = request(c.json);
    const SearchTaskProfile p = select_search_task_profile(r, plan_search(r));
    EXPECT_EQ(p.profile_id, c.profile) << c.json;
    EXPECT_EQ(p.private_corpus_first, c.private_first) << c.json;
  }
  // An empty reason list is written as [], so readers of the JSON can count on the key.
  const SearchRequest news = request(R"({"q":"news today"})");
  EXPECT_EQ(to_json_text(select_search_task_profile(news, plan_search(news))),
            R"({"profileId":"fresh_news","selectionReason":"Fresh/news recency intent was )"
            R"(detected.","requiredSourceTypes":["media","official"],"privateCorpusFirst":false,)"
            R"("freshnessRequired":true,"degradedReasons":[]})");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
