// Clusters by topic and freshness, the digest's buckets and sentences, and the domain counters.
#include "domain/nuvra_search/evidence_summary.h"

#include <limits>

#include <gtest/gtest.h>

#include "utils/time.h"

namespace nuvra::domain::nuvra_search {
namespace {

using Texts = std::vector<std::string>;

NormalizedSearchResult summary_result(std::string ref, std::string title, std::string freshness,
                                      std::string source = "example.com") {
  NormalizedSearchResult r;
  r.evidence_ref = std::move(ref);
  r.title = std::move(title);
  // Reads the stored reference because the parameter has already been moved from, and has to run
  // before source is moved on the next line.
  r.url = "https://" + source + "/" + r.evidence_ref;
  r.source_name = std::move(source);
  r.freshness = std::move(freshness);
  return r;
}

// One number fills all four numeric fields, so a test need not care which of them a threshold
// reads. The braces initialise by position, so the arguments must follow the field order of the
// struct.
SourceQualityScore summary_score(std::string ref, double all, std::string type = "media",
                                 Texts flags = {}) {
  return SourceQualityScore{std::move(ref), std::move(type), all, all, all, all, std::move(flags)};
}

TEST(EvidenceSummary, ClustersFollowTopicsSourceKindsAndFreshness) {
  // r1 to r4 differ only in letter case and must fall into one cluster, whereas r5, r6 and r7 each
  // start their own, which gives the four clusters expected below.
  std::vector<NormalizedSearchResult> results = {
      summary_result("r1", "Solar Panels Prices 2025 Europe", "dated"),
      summary_result("r2", "solar panels prices 2025 europe", "fresh"),
      summary_result("r3", "Solar panels prices 2025 Europe", "dated"),
      summary_result("r4", "Solar panels prices 2025 europe", "stale"),
      summary_result("r5", "", "unknown"),
      summary_result("r6", "太阳能 价格", "unknown"),
      summary_result("r7", "风能 价格", "unknown"),
  };
  // Only r2 is scored. The others show what happens to a result without a score: it becomes
  // secondary evidence, and its source type counts as unknown.
  std::vector<SourceQualityScore> scores = {summary_score("r2", 0.5, "official", {"date_missing"})};
  auto clusters = build_evidence_clusters(results, scores);
  ASSERT_EQ(clusters.size(), 4u);
  const EvidenceCluster& solar = clusters[0];
  EXPECT_EQ(solar.cluster_id, "evidence_cluster:solar-panels-prices-2025-europe");
  EXPECT_EQ(solar.topic, "solar panels prices 2025 europe");
  // The summary keeps the capitals of r1, the first title seen, while the topic is the lowercased
  // form the four titles share.
  EXPECT_EQ(solar.claim_summary, "Solar Panels Prices 2025 Europe");
  // One fresh member is enough here, although r1 and r3 are dated and r4 is stale.
  EXPECT_EQ(solar.freshness, "fresh");
  EXPECT_EQ(solar.primary_evidence_refs, Texts{"r2"});
  EXPECT_EQ(solar.secondary_evidence_refs, (Texts{"r1", "r3", "r4"}));
  // r1 is dated just like r3, yet only r3 and r4, which come after the fresh r2, are listed.
  // Reordering the input could therefore change this expectation.
  EXPECT_EQ(solar.conflict_evidence_refs, (Texts{"r3", "r4"}));
  EXPECT_EQ(solar.source_types, (Texts{"unknown", "official"}));
  EXPECT_EQ(solar.quality_flags, Texts{"date_missing"});
  // An empty title is keyed by the address; CJK titles keep their words but slug to nothing.
  EXPECT_EQ(clusters[1].topic, "https-example-com-r5");
  EXPECT_EQ(clusters[2].cluster_id, "evidence_cluster:");
  EXPECT_EQ(clusters[3].cluster_id, "evidence_cluster:");
  // The two identifiers above are equal, so an identifier cannot serve as a unique key. The topic
  // is what tells such clusters apart.
  EXPECT_NE(clusters[2].topic, clusters[3].topic);
}

TEST(EvidenceSummary, DigestBucketsAndSentences) {
  std::vector<NormalizedSearchResult> results = {summary_result("a", "A", "fresh"),
                                                 summary_result("b", "B", "dated"),
                                                 summary_result("c", "C", "stale")};
  results[1].ranking_signals.duplicate_count = 2;
  std::vector<SourceQualityScore> scores = {summary_score("a", 0.9),
                                            summary_score("b", 0.5, "blog"),
                                            summary_score("c", 0.9, "docs", {"date_missing"})};
  auto clusters = build_evidence_clusters(results, scores);
  ContentDigest d = build_content_digest(results, scores, clusters);
  EXPECT_EQ(d.status, "ready");
  // a and c score 0.9 and count as strong. b at 0.5 does not, and it isn't used to fill up the
  // list once strong sources exist.
  EXPECT_EQ(d.key_source_refs, (Texts{"a", "c"}));
  ASSERT_EQ(d.quality_buckets.size(), 2u);
  EXPECT_EQ(d.quality_buckets[0].label, "strong");
  EXPECT_EQ(d.quality_buckets[0].evidence_refs, (Texts{"a", "c"}));
  // Buckets may overlap and need not cover every result: c is strong but also flagged
  // date_missing, so it appears twice, and the unflagged b at 0.5 appears in neither.
  EXPECT_EQ(d.quality_buckets[1].label, "needs_review");
  EXPECT_EQ(d.quality_buckets[1].evidence_refs, Texts{"c"});
  ASSERT_EQ(d.source_mix.size(), 3u);
  // The mix is sorted by type name (blog, docs, media), not by first appearance, which would put
  // media first.
  EXPECT_EQ(d.source_mix[0].source_type, "blog");
  EXPECT_EQ(d.source_mix[2].source_type, "media");
  EXPECT_EQ(d.overview, "3 result(s), 2 key source(s), 3 source type(s).");
  EXPECT_EQ(d.cluster_summary, "3 evidence cluster(s), 1 conflict cluster(s).");
  EXPECT_EQ(d.duplicate_summary, "2 duplicate or syndicated result(s) grouped.");
  // The stale c is counted under unknown, so the three numbers still add up to the 3 results.
  EXPECT_EQ(d.freshness_summary, "1 fresh, 1 dated, 1 unknown.");
  EXPECT_EQ(d.missing_quality_signals, Texts{"date_missing"});

  // No strong score: the first three results with a reference are the key sources.
  std::vector<SourceQualityScore> weak = {summary_score("a", 0.3)};
  results[0].evidence_ref.clear();
  EXPECT_EQ(build_content_digest(results, weak, {}).key_source_refs, (Texts{"b", "c"}));
  EXPECT_EQ(build_content_digest(results, weak, {}).duplicate_summary,
            "2 duplicate or syndicated result(s) grouped.");
  // The results are changed step by step between calls, so the order of these checks matters: up
  // to here b still carries its count of 2.
  results[1].ranking_signals.duplicate_count = 0;
  EXPECT_EQ(build_content_digest(results, weak, {}).duplicate_summary,
            "No duplicate clusters detected.");

  // Scores and clusters are still passed in, which shows that an empty result list alone decides
  // the empty digest, even for the cluster sentence.
  ContentDigest empty = build_content_digest({}, scores, clusters);
  EXPECT_EQ(empty.status, "empty");
  EXPECT_EQ(empty.overview, "No displayable search evidence was available.");
  EXPECT_EQ(empty.cluster_summary, "No evidence clusters were available.");
  EXPECT_TRUE(empty.key_source_refs.empty() && empty.quality_buckets.empty() &&
              empty.source_mix.empty() && empty.duplicate_summary.empty() &&
              empty.freshness_summary.empty());
}

TEST(EvidenceSummary, DomainRecordsCountFetchesDatesAndSyndication) {
  ManualClock clock(std::chrono::sys_days(std::chrono::year(2026) / 12 / 30));
  // Has to be in place before the records are built, since they are stamped when made. The named
  // variable keeps the fixed clock installed until the test ends.
  ScopedClockForTesting installed(clock);
  std::vector<NormalizedSearchResult> results = {summary_result("a", "A", "fresh"),
                                                 summary_result("b", "B", "unknown"),
                                                 summary_result("c", "C", "unknown", "other.org")};
  // a has its date only on the fetched page, while c has a failed fetch and its date on the result
  // itself. Either place counts as a date being present.
  results[0].extracted = ExtractedPage{.status = "ready", .published_at = "2026-12-29"};
  results[2].extracted = ExtractedPage{.status = "failed"};
  results[2].published_at = "2026-12-01";
  std::vector<SourceQualityScore> scores = {
      summary_score("a", 0.4), summary_score("b", 0.7, "media", {"syndicated"}),
      summary_score("c", std::numeric_limits<double>::quiet_NaN())};
  auto records = build_domain_quality_records("organization", "default", results, scores);
  ASSERT_EQ(records.size(), 2u);
  const DomainQualityRecord& first = records[0];
  EXPECT_EQ(first.scope_kind, "organization");
  EXPECT_EQ(first.scope_id, "default");
  EXPECT_EQ(first.domain, "example.com");
  // The two example.com scores are 0.4 and 0.7. The record holds 0.7, not their mean of 0.55.
  EXPECT_DOUBLE_EQ(first.authority_score, 0.7);
  EXPECT_EQ(first.fetch_success_count, 1u);
  // b has no fetched page at all, so it counts neither as a success nor as a failure.
  EXPECT_EQ(first.fetch_failure_count, 0u);
  EXPECT_EQ(first.date_present_count, 1u);
  EXPECT_EQ(first.date_missing_count, 1u);
  EXPECT_EQ(first.syndication_count, 1u);
  EXPECT_EQ(first.user_trusted_count, 0u);
  EXPECT_EQ(first.last_seen_at, "2026-12-30T00:00:00+00:00");
  const DomainQualityRecord& second = records[1];
  // c was scored NaN. The record must hold a real zero, and a NaN that leaked through would fail
  // this check because it equals nothing.
  EXPECT_EQ(second.authority_score, 0.0);
  EXPECT_EQ(second.fetch_failure_count, 1u);
  EXPECT_EQ(second.date_present_count, 1u);
  EXPECT_EQ(second.syndication_count, 0u);
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
