// The research verifier's blockers, the research record's rounds and the evidence layers.
#include "domain/nuvra_search/research_verifier.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;

// Without deep the deep_research field stays unset, so a test that writes through
// plan.deep_research must pass true here. The minimum of 2 equals the size of two_sites, which
// lets the deep cases get as far as the later checks.
SearchPlan verifier_plan(std::string mode, bool deep = false, bool fresh = false) {
  SearchPlan p;
  p.query = "Solar panel prices?";
  p.search_mode = std::move(mode);
  p.freshness_required = fresh;
  if (deep) {
    p.deep_research = DeepResearchPlan{};
    p.deep_research->minimum_evidence_count = 2;
  }
  return p;
}

// The ref goes into the URL, so two results of one source still differ. The default freshness is
// dated, not fresh, which is what makes the fresh-needed case block.
NormalizedSearchResult verifier_result(std::string ref, std::string source,
                                       std::string freshness = "dated") {
  NormalizedSearchResult r;
  r.evidence_ref = std::move(ref);
  r.source_name = source;
  r.url = "https://" + source + "/" + r.evidence_ref;
  r.title = "Title " + r.evidence_ref;
  r.snippet = "a snippet of some words";
  r.freshness = std::move(freshness);
  return r;
}

// In these tests a match of 0.5 is enough for a media or official score to count as research-grade
// evidence; a case that needs a weaker source passes a lower number.
SourceQualityScore verifier_score(std::string ref, std::string type, double match = 0.5) {
  SourceQualityScore s;
  s.evidence_ref = std::move(ref);
  s.source_type = std::move(type);
  s.query_match_score = match;
  return s;
}

std::optional<std::string> blocker_of(const ResearchVerifier& v) {
  return v.blocker ? std::optional<std::string>(v.blocker->reason_code) : std::nullopt;
}

TEST(ResearchVerifier, TheFirstBlockerThatHolds) {
  const std::vector<NormalizedSearchResult> one_site = {verifier_result("r1", "a.com"),
                                                        verifier_result("r2", "a.com"),
                                                        verifier_result("r3", "a.com")};
  const std::vector<NormalizedSearchResult> two_sites = {verifier_result("r1", "a.com"),
                                                         verifier_result("r2", "b.org")};
  // Differs from primary only in the official score's match, 0.1 against 0.5. That leaves one
  // research-grade family instead of two, while types and publishers are still diverse.
  const std::vector<SourceQualityScore> mixed = {verifier_score("r1", "media"),
                                                 verifier_score("r2", "official", 0.1)};
  const std::vector<SourceQualityScore> primary = {verifier_score("r1", "media"),
                                                   verifier_score("r2", "official")};
  const std::vector<EvidenceConflict> freshness = {{"freshness_conflict", "s", {}}};
  // With a single media score this plan lacks the official type and also has just one source type;
  // the expected code shows that the required type is checked before diversity.
  SearchPlan requiring = verifier_plan("research", true);
  requiring.deep_research->required_source_types = {"official"};
  // An unset blocker means the verifier must pass. The input of a new case has to get through the
  // checks that come earlier, or their code is reported instead of its own.
  struct Case {
    const char* name;
    SearchPlan plan;
    std::vector<NormalizedSearchResult> results;
    std::vector<SourceQualityScore> scores;
    std::vector<EvidenceConflict> conflicts;
    std::optional<std::string> blocker;
  } cases[] = {
      {"no results", verifier_plan("research"), {}, {}, {}, "source_evidence_missing"},
      {"one publisher, no deep plan", verifier_plan("research"), one_site, {}, {}, std::nullopt},
      {"fresh needed", verifier_plan("research", false, true), one_site, {}, {},
       "fresh_source_missing"},
      {"required official", requiring, two_sites, {verifier_score("r1", "media")}, {},
       "required_source_type_missing"},
      {"research satisfies official", requiring, two_sites,
       {verifier_score("r1", "media"), verifier_score("r2", "research")}, {}, std::nullopt},
      {"one type", verifier_plan("research", true), two_sites,
       {verifier_score("r1", "media"), verifier_score("r2", "media")}, {},
       "source_diversity_missing"},
      {"one family", verifier_plan("research", true), one_site,
       {verifier_score("r1", "media"), verifier_score("r2", "docs")}, {},
       "source_family_diversity_missing"},
      {"one research-grade family", verifier_plan("research", true), two_sites, mixed, {},
       "research_grade_source_missing"},
      {"freshness conflict", verifier_plan("research", true), two_sites, primary, freshness,
       "conflict_unresolved"},
      {"all good", verifier_plan("research", true), two_sites, primary, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const ResearchVerifier v = build_research_verifier(c.plan, c.results, c.scores, c.conflicts);
    EXPECT_EQ(blocker_of(v), c.blocker) << c.name;
    EXPECT_EQ(v.status, c.blocker ? "blocked" : "passed") << c.name;
    if (v.blocker) {
      EXPECT_TRUE(v.blocker->recoverable);
    }
  }
  // Quick mode is given the freshness conflict that blocks a deep research plan, and still reports
  // no blocker. The counts stay zero although two scored results are passed in.
  const ResearchVerifier quick =
      build_research_verifier(verifier_plan("quick"), two_sites, primary, freshness);
  EXPECT_EQ(quick.status, "not_required");
  EXPECT_EQ(quick.evidence_ref_count + quick.source_family_count, 0u);
  EXPECT_FALSE(quick.blocker);
  const ResearchVerifier good =
      build_research_verifier(verifier_plan("research", true), two_sites, primary, {});
  EXPECT_EQ(good.evidence_ref_count, 2u);
  EXPECT_EQ(good.source_type_count, 2u);
  EXPECT_EQ(good.source_family_count, 2u);
  EXPECT_EQ(good.research_grade_source_family_count, 2u);
}

TEST(ResearchRecord, RoundsFromAttemptsAndThePlannedFollowUp) {
  SearchPlan plan = verifier_plan("research", true);
  // Three rounds hold the primary query and two of the three attempts below, so q4 is cut off.
  plan.deep_research->max_rounds = 3;
  plan.provider_preference = {"brave"};
  std::vector<NormalizedSearchResult> results = {verifier_result("r1", "a.com")};
  results[0].extracted = ExtractedPage{.status = "ready"};
  const bj::value attempts = bj::parse(R"([
      {"query":"q2","providerId":"tavily","hitCount":4,"status":"ok"},
      {"status":"failed"},
      {"query":"q4"}])");
  // Round 1 comes from the plan and the results, and its readCount of 1 from the ready page. The
  // second attempt has only a status, which shows the defaults: the query becomes follow-up, the
  // provider nuvra-search and the hit count 0, and the failed status turns into a degraded reason.
  const bj::array rounds = build_research_rounds(attempts, plan, results);
  EXPECT_EQ(rounds, bj::parse(R"([
      {"round":1,"purpose":"primary_query","query":"Solar panel prices?","provider":"brave",
       "resultCount":1,"readCount":1,"degradedReasons":[],"evidenceRefs":["r1"]},
      {"round":2,"purpose":"follow_up_query","query":"q2","provider":"tavily","resultCount":4,
       "readCount":0,"degradedReasons":[],"evidenceRefs":[]},
      {"round":3,"purpose":"conflict_or_gap_check","query":"follow-up","provider":"nuvra-search",
       "resultCount":0,"readCount":0,"degradedReasons":["search failed"],"evidenceRefs":[]}])"));
  // With no attempts recorded, a follow-up is still listed when the plan has room for one, marked
  // as not executed; its query is the plan's query with one word added. A limit of one round
  // leaves no room for it.
  const bj::array planned = build_research_rounds(bj::value(), plan, results);
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_EQ(planned[1].at("query"), "Solar panel prices? evidence");
  EXPECT_EQ(planned[1].at("degradedReasons"), bj::array{"follow_up_not_executed"});
  plan.deep_research->max_rounds = 1;
  EXPECT_EQ(build_research_rounds(bj::value(), plan, results).size(), 1u);

  // Outside research the variants record is given back as it was.
  const bj::value variants = bj::parse(R"({"status":"degraded","degradedReasons":["x"]})");
  EXPECT_EQ(build_research_record(variants, verifier_plan("quick"), 1, 0, results, {}, {}, {}),
            variants.as_object());
  // Back to three rounds, since the limit of one set above would remove the planned follow-up that
  // makes roundCount 2 below.
  plan.deep_research->max_rounds = 3;
  const ResearchVerifier verifier = build_research_verifier(plan, results, {}, {});
  const std::vector<SourceQualityScore> scores = {verifier_score("r1", "media")};
  const std::vector<EvidenceConflict> conflicts = {{"freshness_conflict", "s", {"r1"}}};
  const bj::object record =
      build_research_record(variants, plan, 1, 2, results, scores, conflicts, verifier);
  EXPECT_EQ(record.at("mode"), "research");
  EXPECT_EQ(record.at("dedupedCount"), 2);
  EXPECT_EQ(record.at("conflictCheck").at("status"), "needs_review");
  EXPECT_EQ(record.at("steps").as_array().size(), 2u);
  EXPECT_EQ(record.at("sourceQuality").at("sourceTypes"), bj::array{"media"});
  // With a passing verifier, the degraded status below cannot come from a blocker. Its one reason,
  // x, is carried over from the variants record; the reason on the unexecuted follow-up round is
  // not added to it.
  ASSERT_EQ(verifier.status, "passed");
  EXPECT_EQ(record.at("deep").at("status"), "degraded");
  EXPECT_EQ(record.at("deep").at("roundCount"), 2);
  EXPECT_EQ(record.at("deep").at("degradedReasons"), bj::array{"x"});
  EXPECT_EQ(record.at("synthesisEvidenceRefs"), bj::array{"r1"});
}

TEST(PrivateIndex, EntriesSharingAQueryToken) {
  const std::vector<std::string> tags = {"energy", "光伏组件"};
  EXPECT_EQ(private_index_entry_text("Solar plan", "docs/solar.md", tags),
            "Solar plan docs/solar.md energy 光伏组件");
  SearchRequest request;
  request.query = "solar 光伏";
  std::vector<std::string> entries = {"Solar plan docs/solar.md energy",
                                      "Budget docs/budget.md finance", "组件 光伏 价格", "SOLAR"};
  // Entry 1 shares solar, entry 3 shares 光伏 and entry 4 shares solar once its case is folded; the
  // budget entry shares nothing.
  EXPECT_EQ(private_index_count(request, entries), 3u);
  entries.assign(12, "solar notes");
  EXPECT_EQ(private_index_count(request, entries), 8u);
  request.query = "a b";  // no tokens
  EXPECT_EQ(private_index_count(request, entries), 0u);
}

TEST(EvidenceLayers, OwnedSourcesGraphAndDossierRef) {
  std::vector<NormalizedSearchResult> results;
  for (int i = 1; i <= 7; ++i) results.push_back(verifier_result("r" + std::to_string(i), "a.com"));
  // r6 has a page that failed and r7 one that is ready. Both are expected as web_cache sources, so
  // the page's presence counts here and not its status.
  results[5].extracted = ExtractedPage{.status = "failed"};
  results[6].extracted = ExtractedPage{.status = "ready", .preview = "page preview text"};
  const std::vector<bj::value> attempts = {bj::parse(R"({"providerId":"nuvra-search"})"),
                                           bj::parse(R"({"providerId":"brave","status":"failed"})")};
  // Seven results give five nuvra_fallback sources, after one private_index source that stands for
  // the whole private count.
  const EvidenceLayers layers =
      build_evidence_layers(verifier_plan("research"), "nuvra-search", results, attempts, 20);
  std::vector<std::string> kinds;
  for (const OwnedSource& s : layers.owned_sources) kinds.push_back(s.source_kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"private_index", "nuvra_fallback", "nuvra_fallback",
                                             "nuvra_fallback", "nuvra_fallback", "nuvra_fallback",
                                             "web_cache", "web_cache"}));
  // The 20 private entries give 240 tokens, 12 for each.
  EXPECT_EQ(layers.owned_sources[0].token_estimate, 240u);
  EXPECT_EQ(layers.owned_sources[6].evidence_ref, "web_cache:r6");
  EXPECT_EQ(layers.owned_core_status, "ready");
  EXPECT_EQ(layers.source_graph_refs, std::vector<std::string>{"source_graph:a.com"});
  // Mode and query make up the reference: the query is lower-cased, its spaces become hyphens and
  // the question mark goes.
  EXPECT_EQ(layers.research_dossier_ref, "research_dossier:research:solar-panel-prices");
  // The attempt by nuvra-search is the program's own, so just the other provider is left as
  // external.
  ASSERT_EQ(layers.external_provider_diagnostics.size(), 1u);
  EXPECT_EQ(layers.external_provider_diagnostics[0].at("providerId"), "brave");
  EXPECT_EQ(build_evidence_layers(verifier_plan("quick"), "brave", {}, {}, 0).owned_core_status,
            "blocked");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
