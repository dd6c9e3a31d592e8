// The research verifier's blockers in their order, the rounds and research record, the private
// index count and the owned evidence layers.
#include "domain/nuvra_search/research_verifier.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_writer.h"

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;

NormalizedSearchResult verified_result(std::string ref, std::string source,
                                       std::string freshness = "dated") {
  NormalizedSearchResult r;
  r.evidence_ref = std::move(ref);
  r.title = "Title " + r.evidence_ref;
  r.url = "https://" + source + "/" + r.evidence_ref;
  r.source_name = std::move(source);
  r.snippet = std::string(40, 's');
  r.freshness = std::move(freshness);
  return r;
}

SourceQualityScore verified_score(std::string ref, std::string type) {
  SourceQualityScore s;
  s.evidence_ref = std::move(ref);
  s.source_type = std::move(type);
  s.query_match_score = 0.5;
  return s;
}

SearchPlan verified_plan(std::string mode, bool deep = false) {
  SearchPlan p;
  p.query = "Solar panel prices?";
  p.search_mode = std::move(mode);
  if (deep) p.deep_research = DeepResearchPlan{};
  return p;
}

std::string blocker_of(const ResearchVerifier& v) {
  return v.blocker ? v.blocker->reason_code : std::string("none");
}

TEST(ResearchVerifier, BlockersInTheirOrder) {
  using Results = std::vector<NormalizedSearchResult>;
  using Scores = std::vector<SourceQualityScore>;
  const Results two_families = {verified_result("a", "one.org"), verified_result("b", "two.org")};
  struct Case {
    const char* what;
    SearchPlan plan;
    Results results;
    Scores scores;
    std::vector<EvidenceConflict> conflicts;
    const char* status;
    const char* blocker;
  } cases[] = {
      {"quick", verified_plan("quick"), two_families, {}, {}, "not_required", "none"},
      {"no results", verified_plan("research"), {}, {}, {}, "blocked", "source_evidence_missing"},
      {"one publisher without a deep plan",
       verified_plan("research"),
       {verified_result("a", "one.org"), verified_result("b", "one.org"),
        verified_result("c", "www.one.org")},
       {},
       {},
       "passed",
       "none"},
      {"official met by research",
       [] {
         SearchPlan p = verified_plan("research", true);
         p.deep_research->minimum_evidence_count = 2;
         p.deep_research->required_source_types = {"official"};
         return p;
       }(),
       two_families,
       {verified_score("a", "research"), verified_score("b", "docs")},
       {},
       "passed",
       "none"},
      {"a required type missing",
       [] {
         SearchPlan p = verified_plan("research", true);
         p.deep_research->required_source_types = {"media"};
         return p;
       }(),
       two_families,
       {verified_score("a", "research"), verified_score("b", "docs")},
       {},
       "blocked",
       "required_source_type_missing"},
      {"one source type",
       verified_plan("research", true),
       two_families,
       {verified_score("a", "docs"), verified_score("b", "docs")},
       {},
       "blocked",
       "source_diversity_missing"},
      {"one research-grade family",
       verified_plan("research", true),
       two_families,
       {verified_score("a", "docs"), verified_score("b", "blog")},
       {},
       "blocked",
       "research_grade_source_missing"},
      {"freshness conflict",
       verified_plan("research", true),
       two_families,
       {verified_score("a", "docs"), verified_score("b", "media")},
       {EvidenceConflict{"freshness_conflict", "s", {"a", "b"}}},
       "blocked",
       "conflict_unresolved"},
      {"fresh required",
       [] {
         SearchPlan p = verified_plan("research");
         p.freshness_required = true;
         return p;
       }(),
       two_families,
       {},
       {},
       "blocked",
       "fresh_source_missing"},
  };
  for (const Case& c : cases) {
    const ResearchVerifier v = build_research_verifier(c.plan, c.results, c.scores, c.conflicts);
    EXPECT_EQ(v.status, c.status) << c.what;
    EXPECT_EQ(blocker_of(v), c.blocker) << c.what;
    if (v.blocker) {
      EXPECT_TRUE(v.blocker->recoverable) << c.what;
    }
  }
  const ResearchVerifier quick = build_research_verifier(verified_plan("quick"), two_families,
                                                         {}, {});
  EXPECT_EQ(json::write(to_json_value(quick)),
            R"({"blocker":null,"evidenceRefCount":0,"freshEvidenceCount":0,)"
            R"("researchGradeSourceFamilyCount":0,"sourceFamilyCount":0,"sourceTypeCount":0,)"
            R"("status":"not_required"})");
  const std::vector<SourceQualityScore> mixed = {
      verified_score("a", "docs"), verified_score("b", "media"), verified_score("x", "unknown")};
  const ResearchVerifier counted =
      build_research_verifier(verified_plan("research", true), two_families, mixed, {});
  EXPECT_EQ(counted.source_family_count, 2u);
  EXPECT_EQ(counted.source_type_count, 2u);
  EXPECT_EQ(counted.research_grade_source_family_count, 2u);
}

TEST(ResearchVerifier, RoundsAndTheResearchRecord) {
  SearchPlan plan = verified_plan("research", true);
  plan.provider_preference = {"brave"};
  std::vector<NormalizedSearchResult> results = {verified_result("a", "one.org"),
                                                 verified_result("b", "two.org")};
  results[0].extracted = ExtractedPage{.status = "ready"};
  const bj::value attempts = bj::array{
      bj::object{{"query", "q2"}, {"providerId", "tavily"}, {"hitCount", 4}},
      bj::object{{"status", "failed"}, {"hitCount", -3}},
      bj::object{{"query", "q4"}},
  };
  auto rounds = build_research_rounds(attempts, plan, results);
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(json::write(rounds[0]),
            R"({"degradedReasons":[],"evidenceRefs":["a","b"],"provider":"brave",)"
            R"("purpose":"primary_query","query":"Solar panel prices?","readCount":1,)"
            R"("resultCount":2,"round":1})");
  EXPECT_EQ(rounds[1].at("provider").as_string(), "tavily");
  EXPECT_EQ(rounds[1].at("resultCount").to_number<std::uint64_t>(), 4u);
  EXPECT_EQ(rounds[2].at("purpose").as_string(), "conflict_or_gap_check");
  EXPECT_EQ(rounds[2].at("query").as_string(), "follow-up");
  EXPECT_EQ(rounds[2].at("resultCount").to_number<std::uint64_t>(), 0u);
  EXPECT_EQ(json::write(rounds[2].at("degradedReasons")), R"(["search failed"])");

  // Nothing tried: a planned second round, unless the plan allows a single round.
  auto planned = build_research_rounds(bj::value(), plan, results);
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_EQ(planned[1].at("query").as_string(), "Solar panel prices? evidence");
  EXPECT_EQ(json::write(planned[1].at("degradedReasons")), R"(["follow_up_not_executed"])");
  plan.deep_research->max_rounds = 1;
  EXPECT_EQ(build_research_rounds(bj::value(), plan, results).size(), 1u);
  plan.deep_research->max_rounds = 3;

  const bj::value variants = bj::object{{"status", "degraded"},
                                        {"mode", "old"},
                                        {"degradedReasons", bj::array{"slow"}},
                                        {"variantAttempts", attempts}};
  const ResearchVerifier verifier{"passed", 2, 0, 1, 2, 1, std::nullopt};
  std::vector<EvidenceConflict> conflicts = {{"duplicate_cluster", "s", {"a"}}};
  std::vector<SourceQualityScore> scores = {verified_score("a", "docs")};
  scores[0].quality_flags = {"date_missing"};
  bj::object record =
      build_research_record(variants, plan, 1, 3, results, scores, conflicts, verifier);
  EXPECT_EQ(record.at("mode").as_string(), "research");
  EXPECT_EQ(record.at("dedupedCount").to_number<std::uint64_t>(), 3u);
  EXPECT_EQ(record.at("conflictCheck").at("status").as_string(), "needs_review");
  EXPECT_EQ(record.at("conflictCheck").at("conflictCount").to_number<std::uint64_t>(), 1u);
  EXPECT_EQ(record.at("steps").as_array().size(), 3u);
  EXPECT_EQ(json::write(record.at("sourceQuality")),
            R"({"flaggedCount":1,"sourceCount":1,"sourceTypes":["docs"]})");
  EXPECT_EQ(record.at("deep").at("status").as_string(), "degraded");
  EXPECT_EQ(record.at("deep").at("roundCount").to_number<std::uint64_t>(), 3u);
  EXPECT_EQ(json::write(record.at("deep").at("degradedReasons")), R"(["slow"])");
  EXPECT_EQ(json::write(record.at("synthesisEvidenceRefs")), R"(["a","b"])");

  // Outside research mode the variants record comes back as it was.
  EXPECT_EQ(build_research_record(variants, verified_plan("quick"), 1, 3, results, scores,
                                  conflicts, verifier),
            variants.get_object());
}

TEST(ResearchVerifier, PrivateIndexAndEvidenceLayers) {
  operations::OperationsDocumentEntry pricing;
  pricing.title = "Solar pricing";
  pricing.path = "/data/docs/pricing.md";
  operations::OperationsDocumentEntry tagged;
  tagged.title = "Notes";
  tagged.path = "/data/docs/notes.md";
  tagged.tags = {"panel", "misc"};
  operations::OperationsDocumentEntry other;
  other.title = "Wind";
  other.path = "/data/docs/wind.md";
  std::vector<operations::OperationsDocumentEntry> entries = {pricing, tagged, other};
  EXPECT_EQ(private_index_count(SearchRequest{.query = "solar panel"}, entries), 2u);
  EXPECT_EQ(private_index_count(SearchRequest{.query = "a"}, entries), 0u);
  std::vector<operations::OperationsDocumentEntry> many(12, pricing);
  EXPECT_EQ(private_index_count(SearchRequest{.query = "solar"}, many), 8u);

  std::vector<NormalizedSearchResult> results;
  for (int i = 0; i < 7; ++i) results.push_back(verified_result(std::to_string(i), "same.org"));
  results[1].extracted = ExtractedPage{.status = "failed"};
  results[3].extracted = ExtractedPage{.status = "ready", .preview = std::string(400, 'p')};
  results[6].extracted = ExtractedPage{.status = "ready"};
  const std::vector<bj::value> attempts = {bj::object{{"providerId", "nuvra-search"}},
                                           bj::object{{"providerId", "brave"}, {"x", 1}},
                                           bj::object{{"providerId", 3}}};
  EvidenceLayers layers =
      build_evidence_layers(verified_plan("research"), "nuvra-search", results, attempts, 20);
  ASSERT_EQ(layers.owned_sources.size(), 8u);
  EXPECT_EQ(layers.owned_sources[0].source_kind, "private_index");
  EXPECT_EQ(layers.owned_sources[0].token_estimate, 240u);
  EXPECT_EQ(layers.owned_sources[1].source_kind, "nuvra_fallback");
  EXPECT_EQ(layers.owned_sources[5].source_kind, "nuvra_fallback");
  EXPECT_EQ(layers.owned_sources[6].evidence_ref, "web_cache:1");
  EXPECT_EQ(layers.owned_sources[7].evidence_ref, "web_cache:3");
  EXPECT_EQ(layers.owned_sources[7].token_estimate, 100u);
  EXPECT_EQ(layers.owned_core_status, "ready");
  EXPECT_EQ(layers.source_graph_refs, std::vector<std::string>{"source_graph:same.org"});
  EXPECT_EQ(layers.research_dossier_ref, "research_dossier:research:solar-panel-prices");
  ASSERT_EQ(layers.external_provider_diagnostics.size(), 1u);
  EXPECT_EQ(json::write(layers.external_provider_diagnostics[0]), R"({"providerId":"brave","x":1})");

  EvidenceLayers empty = build_evidence_layers(verified_plan("quick"), "brave", {}, {}, 0);
  EXPECT_EQ(empty.owned_core_status, "blocked");
  EXPECT_TRUE(empty.owned_sources.empty());
  EXPECT_EQ(build_evidence_layers(verified_plan("quick"), "brave", {}, {}, 1).owned_core_status,
            "ready");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
