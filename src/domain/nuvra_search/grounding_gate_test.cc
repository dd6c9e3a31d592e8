// The grounding gate's verdicts in their order, and the conflicts among results.
#include "domain/nuvra_search/grounding_gate.h"

#include <gtest/gtest.h>

namespace nuvra::domain::nuvra_search {
namespace {

// Sets the five fields the gate reads. Topic and identifier keep their defaults because no verdict
// depends on them.
EvidenceCluster gate_cluster(std::string freshness, std::vector<std::string> types,
                             std::vector<std::string> primary, std::vector<std::string> secondary,
                             std::vector<std::string> conflicts = {}) {
  EvidenceCluster c;
  c.freshness = std::move(freshness);
  c.source_types = std::move(types);
  c.primary_evidence_refs = std::move(primary);
  c.secondary_evidence_refs = std::move(secondary);
  c.conflict_evidence_refs = std::move(conflicts);
  return c;
}

SearchPlan gate_plan(bool fresh, bool deep = false) {
  SearchPlan p;
  p.freshness_required = fresh;
  // The gate looks only at whether a deep research plan is present, so a default one is enough.
  if (deep) p.deep_research = DeepResearchPlan{};
  return p;
}

// The numeric scores stay at their defaults: the gate uses only the reference and the flags.
SourceQualityScore gate_score(std::string ref, std::vector<std::string> flags = {}) {
  SourceQualityScore s;
  s.evidence_ref = std::move(ref);
  s.quality_flags = std::move(flags);
  return s;
}

// Each case gets past the checks before the one it is named for, so the table follows the order in
// the gate. A new check there may change the verdict of the cases after it.
TEST(GroundingGate, VerdictsInOrder) {
  // Used both ways: without a freshness demand this dated cluster can pass, and with one it is
  // blocked.
  const std::vector<EvidenceCluster> official = {gate_cluster("dated", {"official"}, {"r1"}, {})};
  // Both clusters hold secondary references only, which shows that a run can pass without primary
  // evidence.
  const std::vector<EvidenceCluster> fresh_media = {
      gate_cluster("fresh", {"media"}, {}, {"r1"}), gate_cluster("dated", {"blog"}, {}, {"r2"})};
  const std::vector<EvidenceCluster> fresh_blog = {gate_cluster("fresh", {"blog"}, {}, {"r1"})};
  // The source is official, so the conflict is the only thing that can stop this run.
  const std::vector<EvidenceCluster> conflicting = {
      gate_cluster("dated", {"official"}, {"r1"}, {}, {"r1"})};
  // Weak types are spread over two clusters because the verdict needs all of them to be weak; one
  // other type in either would let the run pass.
  const std::vector<EvidenceCluster> weak = {gate_cluster("dated", {"blog", "forum"}, {}, {"r1"}),
                                             gate_cluster("dated", {"aggregator"}, {}, {"r2"})};
  // The cluster is fresh and from media, yet has nothing to cite, so the gate must answer as if
  // there were no clusters.
  const std::vector<EvidenceCluster> no_refs = {gate_cluster("fresh", {"media"}, {}, {})};
  // The same thin score degrades the deep run and leaves the quick one passing, so the plan alone
  // makes the difference.
  const std::vector<SourceQualityScore> thin = {gate_score("r1", {"low_content"})};
  struct Case {
    const char* name;
    SearchPlan plan;
    std::vector<EvidenceCluster> clusters;
    std::vector<SourceQualityScore> scores;
    std::string status;
    std::optional<std::string> reason;
  } cases[] = {
      {"nothing", gate_plan(false), {}, {}, "blocked", "source_evidence_missing"},
      {"nothing fresh", gate_plan(true), no_refs, {}, "blocked", "fresh_source_unavailable"},
      {"no fresh cluster", gate_plan(true), official, {}, "blocked", "fresh_source_unavailable"},
      {"fresh blog only", gate_plan(true), fresh_blog, {}, "degraded",
       "fresh_primary_source_missing"},
      {"thin evidence, deep", gate_plan(false, true), official, thin, "degraded",
       "evidence_content_missing"},
      {"thin evidence, quick", gate_plan(false), official, thin, "passed", std::nullopt},
      {"conflict", gate_plan(false), conflicting, {}, "blocked", "conflict_unresolved"},
      {"weak sources", gate_plan(false), weak, {}, "degraded", "low_authority_only"},
      {"fresh media", gate_plan(true), fresh_media, {gate_score("r1")}, "passed", std::nullopt},
  };
  for (const Case& c : cases) {
    const GroundingGate gate = evaluate_grounding_gate(c.plan, c.clusters, c.scores);
    EXPECT_EQ(gate.status, c.status) << c.name;
    EXPECT_EQ(gate.reason_code, c.reason) << c.name;
    // The gate function never assigns this field, so the check pins the default in the struct.
    EXPECT_EQ(gate.required_cluster_count, 1u) << c.name;
  }
  // The same clusters pass here without scores, as the content check is skipped when there are
  // none.
  const GroundingGate passed = evaluate_grounding_gate(gate_plan(true), fresh_media, {});
  EXPECT_EQ(passed.message, "Evidence clusters satisfy the grounding gate.");
  EXPECT_EQ(passed.grounded_cluster_count, 2u);
  // The references follow cluster order and include r2 from the dated blog cluster, which did
  // nothing to earn the verdict.
  EXPECT_EQ(passed.answer_evidence_refs, (std::vector<std::string>{"r1", "r2"}));
  const GroundingGate empty = evaluate_grounding_gate(gate_plan(true), {}, {});
  EXPECT_EQ(empty.message, "Fresh/news search did not find a date-verified source article.");
  // The verdict for missing evidence is returned before the count is set.
  EXPECT_EQ(empty.grounded_cluster_count, 0u);
}

// The host serves as source name and as part of the address, the two inputs from which the source
// type is worked out.
NormalizedSearchResult conflict_result(std::string ref, std::string host, std::string freshness,
                                       std::uint64_t duplicates = 0) {
  NormalizedSearchResult r;
  r.evidence_ref = std::move(ref);
  r.source_name = host;
  r.url = "https://" + host + "/page";
  r.freshness = std::move(freshness);
  r.ranking_signals.duplicate_count = duplicates;
  return r;
}

TEST(EvidenceConflicts, DuplicatesFreshnessAndSecondarySources) {
  // The hosts are chosen for how they are classified: r2 and r3 must come out as secondary kinds,
  // and r4 must not. The stale pair beside the fresh r1 sets off the freshness conflict as well.
  const std::vector<NormalizedSearchResult> results = {
      conflict_result("r1", "who.int", "fresh"), conflict_result("r2", "reuters.com", "stale", 3),
      conflict_result("r3", "myblog.example", "stale", 1),
      conflict_result("r4", "plain.example", "dated")};
  const std::vector<EvidenceConflict> conflicts = detect_evidence_conflicts(results);
  ASSERT_EQ(conflicts.size(), 3u);
  EXPECT_EQ(conflicts[0].reason_code, "duplicate_cluster");
  // The 3 comes from r2 alone. The count of 1 on r3 is neither added nor reported separately.
  EXPECT_EQ(conflicts[0].summary, "3 duplicate or syndicated source(s) were grouped.");
  EXPECT_EQ(conflicts[0].evidence_refs, std::vector<std::string>{"r2"});
  EXPECT_EQ(conflicts[1].reason_code, "freshness_conflict");
  // Lists the stale side only, so the fresh r1 that completes the conflict is missing by design of
  // the check.
  EXPECT_EQ(conflicts[1].evidence_refs, (std::vector<std::string>{"r2", "r3"}));
  EXPECT_EQ(conflicts[2].reason_code, "official_secondary_mismatch_check");
  // The same references as above for a different reason: here r2 and r3 are listed for their
  // source types, not for being stale.
  EXPECT_EQ(conflicts[2].evidence_refs, (std::vector<std::string>{"r2", "r3"}));
  // Nothing to report.
  EXPECT_TRUE(detect_evidence_conflicts(std::vector<NormalizedSearchResult>{
                                            conflict_result("r1", "who.int", "fresh"),
                                            conflict_result("r2", "plain.example", "dated")})
                  .empty());
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
