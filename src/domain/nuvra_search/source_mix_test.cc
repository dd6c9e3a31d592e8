/*
 * Checks the edges at which one source changes class or rank, using records built by `scored` and
 * plans that differ in one setting. The first-seen functions share a caller's set across calls, so
 * in those tests the order of the lines is part of the check. Expected research scores are written
 * out as sums, which shows the share of each weight.
 */
#include "domain/nuvra_search/source_mix.h"

#include <cmath>

#include <gtest/gtest.h>

#include "utils/json_reader.h"

namespace nuvra::domain::nuvra_search {
namespace {

// Arguments run authority, freshness, originality, match. The evidence reference and source type
// keep their defaults, so a test that needs them sets them afterwards.
SourceQualityScore scored(double a, double f, double o, double q,
                          std::vector<std::string> flags = {}) {
  SourceQualityScore s;
  s.authority_score = a;
  s.freshness_score = f;
  s.originality_score = o;
  s.query_match_score = q;
  s.quality_flags = std::move(flags);
  return s;
}

TEST(SourceMix, QueryVariantsAndFirstSeenSourceTypes) {
  EXPECT_EQ(source_type_query_variant("docs", "  rust async ", false),
            "rust async official documentation");
  EXPECT_EQ(source_type_query_variant("forum", "异步", true), "异步 专业社区讨论");
  // A blank query trims to nothing, but the joining space stays, hence the leading space in the
  // result.
  EXPECT_EQ(source_type_query_variant("research", "   ", false), " research paper");
  // Codes are compared with case, so "Docs" is not a known one.
  EXPECT_FALSE(source_type_query_variant("Docs", "x", false));
  std::set<std::string> seen;
  std::vector<std::string> yielded;
  // The set drops the second "blog", and "unknown" is refused by name; "Unknown" differs in case
  // and so passes as a type of its own.
  for (const char* type : {"blog", "unknown", "blog", "Unknown", "media"}) {
    SourceQualityScore s;
    s.source_type = type;
    if (auto t = distinct_known_source_type(s, seen)) yielded.push_back(*t);
  }
  EXPECT_EQ(yielded, (std::vector<std::string>{"blog", "Unknown", "media"}));
}

TEST(SourceMix, StrongAndWeakByScoreThenFlags) {
  struct Case {
    SourceQualityScore record;
    bool strong;
    bool weak;
  };
  const Case cases[] = {
      {scored(1, 1, 1, 0), true, false},  // 0.75
      {scored(1, 1, 1, 0, {"low_content"}), false, true},
      {scored(1, 1, 1, 0, {"date_missing"}), true, true},
      {scored(0.4, 0.4, 0.4, 0.4), false, true},  // 0.4
      {scored(0.42, 0.42, 0.42, 0.42), false, false},
      {scored(std::nan(""), 1, 1, 1), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_strong_quality_source(c.record), c.strong) << quality_score(c.record);
    EXPECT_EQ(is_weak_quality_source(c.record), c.weak) << quality_score(c.record);
  }
  // A score of exactly 0.68 is strong.
  SourceQualityScore edge = scored(0, 0, 0, 0);
  // Authority alone is set, at weight 0.3, so the total comes back to about 0.68. Rounding could
  // land on either side, so the next check derives its expected answer from the computed score.
  edge.authority_score = 0.68 / 0.3;
  EXPECT_EQ(quality_score(edge) >= 0.68, is_strong_quality_source(edge));
}

TEST(SourceMix, ProvidersDomainsAndSecondarySources) {
  // Exactly one spelling of the built-in id is excluded. A number, a missing key and a bare string
  // are not external either, so entries of the wrong shape do not count.
  for (const auto& [json, external] : std::vector<std::pair<std::string, bool>>{
           {R"({"providerId":"tavily"})", true},
           {R"({"providerId":"Nuvra-Search"})", true},
           {R"({"providerId":"nuvra-search"})", false},
           {R"({"providerId":3})", false},
           {R"({})", false},
           {R"("tavily")", false}}) {
    EXPECT_EQ(is_external_provider_source(*json::parse(json)), external) << json;
  }
  EXPECT_EQ(link_domain("https://www.www.example.com/a"), "example.com");
  EXPECT_EQ(link_domain("not a link"), "web");
  EXPECT_EQ(link_domain("https://www./x"), "");
  std::set<std::string> seen;
  EXPECT_EQ(source_graph_domain_key("https://www.example.com/a", seen), "source_graph:example.com");
  EXPECT_FALSE(source_graph_domain_key("https://example.com/b", seen));
  // Links without a host share the key for "web", so the next one yields nothing although its text
  // is different.
  EXPECT_EQ(source_graph_domain_key("mailto:someone", seen), "source_graph:web");
  EXPECT_FALSE(source_graph_domain_key("also not a link", seen));
  // The empty domain has not been seen before, so it is refused for being empty.
  EXPECT_FALSE(source_graph_domain_key("https://www./x", seen));
  EXPECT_TRUE(is_secondary_source("www.reuters.com", "https://www.reuters.com/world/a"));
  EXPECT_FALSE(is_secondary_source("arxiv.org", "https://arxiv.org/abs/1"));
  EXPECT_FALSE(is_secondary_source("", "not a link"));
}

// The research weights: authority 2 and match 0.5 in research mode, freshness 2 when it is
// required and 0.6 otherwise, and the kind's bonus, harsher on opinion when freshness counts.
TEST(SourceMix, ResearchSourceScoreAndOrder) {
  SearchPlan quick;
  SearchPlan research;
  research.mode = SearchMode::kResearch;
  SearchPlan fresh;
  fresh.freshness_required = true;
  auto source = [](std::string kind) {
    // The four scores differ from one another, so a score read from the wrong field shows in the
    // total. Freshness 0.25 adds 0.15 at weight 0.6 and 0.5 at weight 2.
    SourceQualityScore s = scored(0.5, 0.25, 0.125, 1.0);
    s.source_type = std::move(kind);
    return s;
  };
  struct Case {
    const char* kind;
    const SearchPlan* plan;
    double score;
  };
  // 0.125 + 1.0 * match weight + 0.5 * authority weight + 0.25 * freshness weight + bonus.
  const Case cases[] = {
      {"unknown", &quick, 0.125 + 1.0 + 0.5 + 0.15},
      {"docs", &quick, 0.125 + 1.0 + 0.5 + 0.15 + 0.35},
      {"official", &research, 0.125 + 0.5 + 1.0 + 0.15 + 0.35},
      {"research", &fresh, 0.125 + 1.0 + 0.5 + 0.5 + 0.35},
      {"media", &quick, 0.125 + 1.0 + 0.5 + 0.15 + 0.25},
      {"blog", &quick, 0.125 + 1.0 + 0.5 + 0.15 - 0.05},
      {"forum", &fresh, 0.125 + 1.0 + 0.5 + 0.5 - 0.15},
      {"aggregator", &quick, 0.125 + 1.0 + 0.5 + 0.15 - 0.35},
      {"aggregator", &fresh, 0.125 + 1.0 + 0.5 + 0.5 - 0.65},
      {"Docs", &quick, 0.125 + 1.0 + 0.5 + 0.15},
  };
  for (const Case& c : cases) {
    // The tolerance absorbs rounding: weights such as 0.6 have no exact binary form.
    EXPECT_NEAR(research_source_score(source(c.kind), *c.plan), c.score, 1e-12) << c.kind;
  }
  // The better kind gets the later reference. Docs scores 2.125 and blog 1.725, so this order can
  // come only from the scores, not from "b" against "a".
  SourceQualityScore docs = source("docs");
  docs.evidence_ref = "b";
  SourceQualityScore blog = source("blog");
  blog.evidence_ref = "a";
  EXPECT_TRUE(research_source_before(docs, blog, quick));
  EXPECT_FALSE(research_source_before(blog, docs, quick));
  // A score that is not a number ties with anything: the evidence reference decides.
  SourceQualityScore broken = source("docs");
  // One NaN part makes the whole weighted sum NaN, whatever the other scores are.
  broken.authority_score = std::nan("");
  broken.evidence_ref = "c";
  EXPECT_TRUE(research_source_before(docs, broken, quick));
  EXPECT_FALSE(research_source_before(broken, docs, quick));
  EXPECT_TRUE(research_source_before(blog, broken, quick));
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
