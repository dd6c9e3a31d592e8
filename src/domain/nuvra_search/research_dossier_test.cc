// The grounding gate's verdicts in order, when a model is asked for a dossier and how its reply
// is read, the dossier with and without one, and the conflicts among results.
#include "domain/nuvra_search/research_dossier.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/nuvra_search/search_outcome.h"
#include "utils/json_writer.h"

namespace nuvra::domain::nuvra_search {
namespace {

namespace bj = boost::json;
using Texts = std::vector<std::string>;

EvidenceCluster gate_cluster(Texts primary, Texts secondary, Texts types, std::string freshness,
                             Texts conflicts = {}) {
  EvidenceCluster c;
  c.primary_evidence_refs = std::move(primary);
  c.secondary_evidence_refs = std::move(secondary);
  c.source_types = std::move(types);
  c.freshness = std::move(freshness);
  c.conflict_evidence_refs = std::move(conflicts);
  return c;
}

SearchPlan dossier_plan(bool fresh = false, bool deep = false) {
  SearchPlan p;
  p.search_mode = deep ? "research" : fresh ? "fresh_news" : "quick";
  p.freshness_required = fresh;
  if (deep) p.deep_research = DeepResearchPlan{};
  return p;
}

NormalizedSearchResult dossier_result(std::string ref, std::string title, std::string snippet) {
  NormalizedSearchResult r;
  r.evidence_ref = std::move(ref);
  r.title = std::move(title);
  r.snippet = std::move(snippet);
  r.url = "https://example.com/" + r.evidence_ref;
  r.source_name = "example.com";
  r.freshness = "dated";
  return r;
}

TEST(ResearchDossier, GroundingGateVerdictsInOrder) {
  SourceQualityScore thin{"a", "media", 0, 0, 0, 0, {"low_content"}};
  using Clusters = std::vector<EvidenceCluster>;
  using Scores = std::vector<SourceQualityScore>;
  struct Case {
    const char* what;
    SearchPlan plan;
    Clusters clusters;
    Scores scores;
    const char* status;
    const char* reason;
  } cases[] = {
      {"no clusters", dossier_plan(), {}, {}, "blocked", "source_evidence_missing"},
      {"empty refs, fresh", dossier_plan(true), {gate_cluster({}, {}, {"media"}, "fresh")}, {},
       "blocked", "fresh_source_unavailable"},
      {"no fresh cluster", dossier_plan(true), {gate_cluster({"a"}, {}, {"media"}, "dated")}, {},
       "blocked", "fresh_source_unavailable"},
      {"fresh blog only", dossier_plan(true), {gate_cluster({}, {"a"}, {"blog"}, "fresh")}, {},
       "degraded", "fresh_primary_source_missing"},
      {"fresh media, thin evidence", dossier_plan(true),
       {gate_cluster({}, {"a"}, {"blog", "media"}, "fresh")}, {thin}, "degraded",
       "evidence_content_missing"},
      {"thin evidence, quick", dossier_plan(), {gate_cluster({}, {"a"}, {"docs"}, "dated")},
       {thin}, "passed", ""},
      {"thin evidence, deep", dossier_plan(false, true),
       {gate_cluster({}, {"a"}, {"docs"}, "dated")}, {thin}, "degraded",
       "evidence_content_missing"},
      {"conflict", dossier_plan(), {gate_cluster({"a"}, {}, {"docs"}, "fresh", {"b"})}, {},
       "blocked", "conflict_unresolved"},
      {"low authority", dossier_plan(),
       {gate_cluster({}, {"a"}, {"blog"}, "dated"), gate_cluster({}, {"b"}, {"forum"}, "dated")},
       {}, "degraded", "low_authority_only"},
      {"one cluster with docs", dossier_plan(),
       {gate_cluster({}, {"a"}, {"blog"}, "dated"),
        gate_cluster({"b"}, {}, {"aggregator", "docs"}, "dated")},
       {}, "passed", ""},
  };
  for (const Case& c : cases) {
    const GroundingGate gate = evaluate_grounding_gate(c.plan, c.clusters, c.scores);
    EXPECT_EQ(gate.status, c.status) << c.what;
    EXPECT_EQ(gate.reason_code.value_or(""), c.reason) << c.what;
    EXPECT_EQ(gate.required_cluster_count, 1u) << c.what;
  }
  const Clusters two = {gate_cluster({"p"}, {"s"}, {"docs"}, "dated"),
                        gate_cluster({}, {"s"}, {"docs"}, "dated")};
  const GroundingGate passed = evaluate_grounding_gate(dossier_plan(), two, {});
  EXPECT_EQ(passed.answer_evidence_refs, (Texts{"p", "s", "s"}));
  EXPECT_EQ(passed.grounded_cluster_count, 2u);
  EXPECT_EQ(passed.message, "Evidence clusters satisfy the grounding gate.");
  const Clusters unreferenced = {gate_cluster({}, {}, {"docs"}, "dated")};
  const GroundingGate empty = evaluate_grounding_gate(dossier_plan(), unreferenced, {});
  EXPECT_EQ(empty.grounded_cluster_count, 0u);
}

TEST(ResearchDossier, SynthesisIsAskedForAndTheReplyRead) {
  std::vector<NormalizedSearchResult> results = {dossier_result("search_result:p:1", "T", "S")};
  SearchPlan plan = dossier_plan();
  SearchProviderResponse response;
  response.detail = bj::object{{"engine", "x"}};
  std::vector<std::string> prompts;
  std::string reply;
  DossierModel model = [&](std::string_view prompt) -> Result<DossierModelReply> {
    prompts.emplace_back(prompt);
    return DossierModelReply{reply, "deepseek", "chat-1"};
  };
  auto ask = [&](bj::value extra) {
    SearchRequest request{.query = "solar"};
    request.extra = std::move(extra);
    return synthesize_ai_dossier(request, plan, results, response, model);
  };
  reply = R"({"overview":"o","provider":"mine"})";
  EXPECT_FALSE(ask(bj::object{{"synthesizeDossierWithAi", false}, {"aiDossier", true}}));
  EXPECT_FALSE(ask(bj::object{{"aiDossier", "yes"}}));
  EXPECT_TRUE(prompts.empty());
  auto made = ask(bj::object{{"aiDossier", true}});
  ASSERT_TRUE(made);
  EXPECT_EQ(json::write(*made),
            R"({"engine":"x","nuvraAiDossier":{"language":"en","overview":"o",)"
            R"("provider":"ai_provider:deepseek/chat-1","status":"ready"}})");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(prompts[0].starts_with("You are Nuvra Search's evidence synthesis layer.\n"));
  EXPECT_NE(prompts[0].find("\n\nQuery: solar\nOutput language: en\nSearch mode: Quick\n"
                            "Provider summary: \nSources:\n[\n  {\n    \"contentType\""),
            std::string::npos)
      << prompts[0];

  struct Case {
    const char* reply;
    bool kept;
  } replies[] = {
      {"```json\n{\"status\":\"draft\"}\n```", true},
      {"Here it is: {\"status\":\"draft\"} hope it helps.", true},
      {"```\n[1]\n```", false},
      {"[1, 2]", false},
      {"   ", false},
      {"no json here", false},
  };
  for (const Case& c : replies) {
    reply = c.reply;
    auto out = ask(bj::object{{"researchDossier", true}});
    EXPECT_EQ(out.has_value(), c.kept) << c.reply;
    if (out) {
      EXPECT_EQ(out->at("nuvraAiDossier").at("status").as_string(), "draft") << c.reply;
    }
  }

  // The provider's own dossier is kept as it is and asks no model.
  prompts.clear();
  response.detail = bj::object{{"dossier", bj::object{{"overview", "own"}}}};
  auto own = ask(bj::object{{"aiDossier", true}});
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, response.detail);
  EXPECT_TRUE(prompts.empty());
}

TEST(ResearchDossier, AssembledWithAndWithoutADossierObject) {
  SearchRequest request{.query = "Solar prices"};
  SearchPlan plan = dossier_plan();
  std::vector<NormalizedSearchResult> one = {dossier_result("r1", "Title one", "  ")};
  ResearchDossier fallback = assemble_research_dossier(request, plan, one, bj::value());
  EXPECT_EQ(fallback.status, "fallback");
  EXPECT_EQ(fallback.overview,
            "Solar prices gathered 1 source; AI synthesis was not available, so downstream "
            "surfaces should treat this as normalized evidence rather than a model-written "
            "dossier.");
  ASSERT_EQ(fallback.key_findings.size(), 1u);
  EXPECT_EQ(fallback.key_findings[0].claim, "Title one");
  EXPECT_EQ(fallback.presentation_hints.headline, "Solar prices");
  EXPECT_EQ(fallback.presentation_hints.sections, Texts{"Title one"});
  EXPECT_FALSE(fallback.provider);
  std::vector<NormalizedSearchResult> none;
  EXPECT_EQ(assemble_research_dossier(request, plan, none, bj::value()).overview,
            "No search evidence was available for Solar prices.");

  std::vector<NormalizedSearchResult> results = {dossier_result("r1", "A", "sa"),
                                                 dossier_result("r2", "B", "sb")};
  results[1].observation = "old";
  const bj::value input = bj::object{
      {"nuvraAiDossier",
       bj::object{{"locale", " de "},
                  {"summary", "Short"},
                  {"model", "m-1"},
                  {"keyFindings",
                   bj::array{bj::object{{"title", "Claim B"},
                                        {"risk", "  "},
                                        {"impact", "big"},
                                        {"evidence_refs", bj::array{"r2", " ", "zz", "r2"}}},
                             bj::object{{"summary", "no claim"}}}},
                  {"presentationHints", bj::object{{"title", "Head"}, {"sections", "x"}}}}}};
  ResearchDossier d = assemble_research_dossier(request, plan, results, input);
  EXPECT_EQ(d.status, "ready");
  EXPECT_EQ(d.language, "de");
  EXPECT_EQ(d.overview, "Short");
  EXPECT_EQ(d.provider, "m-1");
  ASSERT_EQ(d.key_findings.size(), 1u);
  EXPECT_EQ(d.key_findings[0].summary, "Claim B");
  EXPECT_EQ(d.presentation_hints.headline, "Head");
  EXPECT_TRUE(d.presentation_hints.sections.empty());
  EXPECT_EQ(d.evidence_refs, (Texts{"r2", "zz"}));
  EXPECT_FALSE(results[0].claim);
  EXPECT_EQ(results[1].claim, "Claim B");
  EXPECT_EQ(results[1].impact, "big");
  EXPECT_FALSE(results[1].risk);
  EXPECT_FALSE(results[1].observation);
  EXPECT_EQ(results[1].language, "de");
}

TEST(ResearchDossier, ConflictsAmongResults) {
  std::vector<NormalizedSearchResult> results = {
      dossier_result("a", "A", "s"), dossier_result("b", "B", "s"), dossier_result("c", "C", "s")};
  results[1].ranking_signals.duplicate_count = 2;
  results[2].ranking_signals.duplicate_count = 5;
  results[0].freshness = "fresh";
  results[1].freshness = "stale";
  results[2].freshness = "stale";
  results[0].url = "https://www.gov.uk/x";
  results[0].source_name = "gov.uk";
  results[2].url = "https://reuters.com/y";
  results[2].source_name = "reuters.com";
  auto conflicts = detect_evidence_conflicts(results);
  ASSERT_EQ(conflicts.size(), 3u);
  EXPECT_EQ(conflicts[0].reason_code, "duplicate_cluster");
  EXPECT_EQ(conflicts[0].summary, "2 duplicate or syndicated source(s) were grouped.");
  EXPECT_EQ(conflicts[0].evidence_refs, Texts{"b"});
  EXPECT_EQ(conflicts[1].reason_code, "freshness_conflict");
  EXPECT_EQ(conflicts[1].evidence_refs, (Texts{"b", "c"}));
  EXPECT_EQ(conflicts[2].reason_code, "official_secondary_mismatch_check");
  EXPECT_EQ(conflicts[2].evidence_refs, Texts{"c"});

  results[0].freshness = "dated";
  for (auto& r : results) r.ranking_signals.duplicate_count = 0;
  results[0].url = "https://example.com/a";
  results[0].source_name = "example.com";
  EXPECT_TRUE(detect_evidence_conflicts(results).empty());
}

TEST(ResearchDossier, FreshSearchWithoutATimeRangeProviderIsBlockedWhole) {
  SearchRequest request{.query = "today's news"};
  SearchPlan plan = dossier_plan(true);
  SearchTaskProfile profile;
  profile.profile_id = "fresh_news";
  profile.degraded_reasons = {"x"};
  const SearchRunOutcome out = build_fresh_blocked_outcome(request, plan, profile, "brave", false);
  const std::string m = "Fresh/news search requires a configured provider with time-range support.";
  EXPECT_EQ(out.selected_provider_id, "nuvra-search");
  EXPECT_EQ(out.selected_provider_label, "Nuvra Search");
  EXPECT_EQ(json::write(out.provider_response.detail),
            R"({"engine":"not_started","freshnessAdmission":"blocked",)"
            R"("reasonCode":"fresh_source_unavailable"})");
  EXPECT_TRUE(out.hits.empty() && out.results.empty() && out.quality_scores.empty() &&
              out.domain_quality.empty() && out.clusters.empty() && out.conflicts.empty());
  EXPECT_EQ(out.task_profile.degraded_reasons, (Texts{"x", "fresh_source_unavailable"}));
  EXPECT_EQ(build_fresh_blocked_outcome(request, plan, out.task_profile, std::nullopt, true)
                .task_profile.degraded_reasons,
            (Texts{"x", "fresh_source_unavailable"}));
  ASSERT_EQ(out.provider_attempts.size(), 1u);
  EXPECT_EQ(json::write(out.provider_attempts[0]),
            R"({"configured":true,"providerId":"nuvra-search","reason":"fresh_source_unavailable",)"
            R"("selectedReason":"freshness_admission","status":"skipped"})");
  EXPECT_EQ(out.content_digest.status, "blocked");
  EXPECT_EQ(out.content_digest.overview, m);
  EXPECT_EQ(out.content_digest.missing_quality_signals, Texts{"fresh_source_unavailable"});
  EXPECT_EQ(out.research_dossier.language, "en");
  EXPECT_EQ(out.research_dossier.overview, m);
  ASSERT_TRUE(out.verifier.blocker);
  EXPECT_EQ(out.verifier.blocker->message, m);
  EXPECT_EQ(json::write(to_json_value(out.grounding_gate)),
            R"({"answerEvidenceRefs":[],"groundedClusterCount":0,"message":")" + m +
                R"(","reasonCode":"fresh_source_unavailable","requiredClusterCount":1,)"
                R"("status":"blocked"})");
  EXPECT_EQ(out.evidence_layers.owned_core_status, "not_started");
  EXPECT_EQ(out.requested_provider_id, "brave");
  EXPECT_FALSE(out.provider_fallback_enabled);
  EXPECT_EQ(json::write(out.research_record),
            R"({"degradedReasons":["fresh_source_unavailable"],"freshnessAdmission":"blocked",)"
            R"("status":"blocked"})");
  EXPECT_EQ(json::write(out.timings),
            R"({"groundingAndDossierMs":0,"normalizationAndExtractionMs":0,"providerMs":0,)"
            R"("researchVariantsMs":0,"totalMs":0})");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
