// Evidence clusters by topic, the content digest and per-domain quality rows.
#include "domain/nuvra_search/evidence_digest.h"
#include "domain/nuvra_search/source_urls.h"

#include <cmath>

#include <gtest/gtest.h>

namespace nuvra::domain::nuvra_search {
namespace {

// The address is put together before source and ref are moved into the record; after those moves
// their text could no longer be relied on.
NormalizedSearchResult digest_result(std::string title, std::string ref, std::string freshness,
                                     std::string source = "example.com") {
  NormalizedSearchResult r;
  r.title = std::move(title);
  r.url = "https://" + source + "/" + ref;
  r.source_name = std::move(source);
  r.evidence_ref = std::move(ref);
  r.freshness = std::move(freshness);
  return r;
}

SourceQualityScore digest_score(std::string ref, std::string type, double quality,
                                std::vector<std::string> flags = {}) {
  // Every part at the same value gives that weighted quality.
  return SourceQualityScore{std::move(ref), std::move(type), quality, quality, quality, quality,
                            std::move(flags)};
}

// The first four titles differ only in capitals and must share one topic; the fifth has no title
// and forms a cluster of its own.
TEST(EvidenceClusters, TopicsFreshnessAndConflicts) {
  const std::vector<NormalizedSearchResult> results = {
      digest_result("Solar Panels Prices 2025 Europe", "r1", "dated"),
      digest_result("solar panels prices 2025 europe", "r2", "fresh"),
      digest_result("Solar panels prices 2025 Europe", "r3", "dated"),
      digest_result("Solar panels prices 2025 Europe", "r4", "stale"),
      digest_result("", "r5", "unknown"),
  };
  // Only r1 and r2 are scored, so the types of r3, r4 and r5 come from the classifier.
  const std::vector<SourceQualityScore> scores = {digest_score("r1", "official", 0.9, {"date_missing"}),
                                                  digest_score("r2", "media", 0.5, {"duplicate"})};
  const std::vector<EvidenceCluster> clusters = build_evidence_clusters(results, scores);
  ASSERT_EQ(clusters.size(), 2u);
  const EvidenceCluster& solar = clusters[0];
  EXPECT_EQ(solar.cluster_id, "evidence_cluster:solar-panels-prices-2025-europe");
  // The summary keeps the first title as written, although the topic key ignores capitals.
  EXPECT_EQ(solar.claim_summary, "Solar Panels Prices 2025 Europe");
  EXPECT_EQ(solar.freshness, "fresh");
  EXPECT_EQ(solar.primary_evidence_refs, std::vector<std::string>{"r1"});
  EXPECT_EQ(solar.secondary_evidence_refs, (std::vector<std::string>{"r2", "r3", "r4"}));
  // r1 opens the cluster as dated and r2 lifts it to fresh. After that r3 is in conflict for being
  // less fresh, and r4 for being stale.
  EXPECT_EQ(solar.conflict_evidence_refs, (std::vector<std::string>{"r3", "r4"}));
  EXPECT_EQ(solar.quality_flags, (std::vector<std::string>{"date_missing", "duplicate"}));
  EXPECT_EQ(solar.source_types[0], "official");
  // No title: the address's slug is the topic.
  EXPECT_EQ(clusters[1].topic, slug_text("https://example.com/r5"));
}

TEST(ContentDigest, BucketsMixAndSummaries) {
  std::vector<NormalizedSearchResult> results = {
      digest_result("A", "r1", "fresh"), digest_result("B", "r2", "dated"),
      digest_result("C", "r3", "stale"), digest_result("D", "r4", "unknown")};
  // The count sits on a single result, yet the duplicate summary must report 2, because it adds up
  // counts and not results.
  results[0].ranking_signals.duplicate_count = 2;
  // Each score tests one bucket rule: r1 is strong, r2 passes 0.68 but is held back by
  // low_content, r3 needs review only for its missing date, and r4 falls below 0.42.
  const std::vector<SourceQualityScore> scores = {
      digest_score("r1", "official", 0.9),
      digest_score("r2", "media", 0.7, {"low_content"}),
      digest_score("r3", "media", 0.5, {"date_missing"}),
      digest_score("r4", "blog", 0.3),
  };
  const std::vector<EvidenceCluster> clusters = build_evidence_clusters(results, scores);
  const ContentDigest d = build_content_digest(results, scores, clusters);
  EXPECT_EQ(d.status, "ready");
  // r2 is a key source although it isn't strong, since key sources are chosen by quality alone and
  // flags play no part.
  EXPECT_EQ(d.key_source_refs, (std::vector<std::string>{"r1", "r2"}));
  ASSERT_EQ(d.quality_buckets.size(), 2u);
  EXPECT_EQ(d.quality_buckets[0].label, "strong");
  EXPECT_EQ(d.quality_buckets[0].evidence_refs, std::vector<std::string>{"r1"});
  EXPECT_EQ(d.quality_buckets[1].label, "needs_review");
  EXPECT_EQ(d.quality_buckets[1].evidence_refs, (std::vector<std::string>{"r2", "r3", "r4"}));
  ASSERT_EQ(d.source_mix.size(), 3u);
  // The mix is sorted by type name, so blog comes first though its score is last.
  EXPECT_EQ(d.source_mix[0].source_type, "blog");
  EXPECT_EQ(d.source_mix[1].source_type, "media");
  EXPECT_EQ(d.source_mix[1].count, 2u);
  EXPECT_EQ(d.overview, "4 result(s), 2 key source(s), 3 source type(s).");
  // The conflict is r3, which is stale and alone in its cluster.
  EXPECT_EQ(d.cluster_summary, "4 evidence cluster(s), 1 conflict cluster(s).");
  EXPECT_EQ(d.duplicate_summary, "2 duplicate or syndicated result(s) grouped.");
  // The 2 unknown are r4 and the stale r3, which has no count of its own.
  EXPECT_EQ(d.freshness_summary, "1 fresh, 1 dated, 2 unknown.");
  EXPECT_EQ(d.missing_quality_signals, (std::vector<std::string>{"low_content", "date_missing"}));

  // Without a strong score the first three results are the key sources.
  const std::vector<SourceQualityScore> weak = {digest_score("r1", "blog", 0.1)};
  // r2 and r3 have no score in this call, which shows that the fallback reads the results and not
  // the scores.
  EXPECT_EQ(build_content_digest(results, weak, clusters).key_source_refs,
            (std::vector<std::string>{"r1", "r2", "r3"}));
  // Scores and clusters are passed on purpose: with no results they must not reach the digest.
  const ContentDigest empty = build_content_digest({}, scores, clusters);
  EXPECT_EQ(empty.status, "empty");
  EXPECT_EQ(empty.overview, "No displayable search evidence was available.");
  EXPECT_EQ(empty.cluster_summary, "No evidence clusters were available.");
  EXPECT_TRUE(empty.quality_buckets.empty());
  EXPECT_EQ(empty.duplicate_summary, "");
}

TEST(DomainQualityRecords, CountersPerDomain) {
  std::vector<NormalizedSearchResult> results = {
      digest_result("A", "r1", "fresh", "a.example"), digest_result("B", "r2", "dated", "a.example"),
      digest_result("C", "r3", "unknown", "b.example"),
      digest_result("D", "r4", "unknown", "b.example")};
  // r1 has a date only on its extracted page, which is enough to count as dated. r2 has a failed
  // page and no date at all.
  results[0].extracted = ExtractedPage{.status = "ready", .published_at = "2025-01-01"};
  results[1].extracted = ExtractedPage{.status = "failed"};
  results[2].published_at = "2025-01-02";
  // r4 has no score, so its duplicate count alone must mark it as syndicated; r2 below is the
  // reverse case, with the flag and a count of zero.
  results[3].ranking_signals.duplicate_count = 1;
  const std::vector<SourceQualityScore> scores = {
      digest_score("r1", "media", 0.4), digest_score("r2", "media", 0.8, {"syndicated"}),
      digest_score("r3", "media", std::nan(""))};
  const auto rows = build_domain_quality_records("organization", "default", results, scores);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].domain, "a.example");
  EXPECT_EQ(rows[0].scope_kind, "organization");
  EXPECT_EQ(rows[0].scope_id, "default");
  // The higher of 0.4 and 0.8. Exact comparison works because the value is copied, not calculated.
  EXPECT_EQ(rows[0].authority_score, 0.8);
  EXPECT_EQ(rows[0].fetch_success_count, 1u);
  EXPECT_EQ(rows[0].fetch_failure_count, 1u);
  EXPECT_EQ(rows[0].date_present_count, 1u);
  EXPECT_EQ(rows[0].date_missing_count, 1u);
  EXPECT_EQ(rows[0].syndication_count, 1u);
  EXPECT_EQ(rows[0].user_trusted_count, 0u);
  // The time itself can't be predicted, so only the UTC offset at its end is checked.
  EXPECT_TRUE(rows[0].last_seen_at.ends_with("+00:00")) << rows[0].last_seen_at;
  EXPECT_EQ(rows[1].authority_score, 0.0);  // a score that is no number is ignored
  // r3 has a date on the result itself, and r4 has none.
  EXPECT_EQ(rows[1].date_present_count, 1u);
  EXPECT_EQ(rows[1].date_missing_count, 1u);
  EXPECT_EQ(rows[1].syndication_count, 1u);
  // Neither result of this domain has an extracted page, so no fetch is counted either way.
  EXPECT_EQ(rows[1].fetch_success_count + rows[1].fetch_failure_count, 0u);
}

}  // namespace
}  // namespace nuvra::domain::nuvra_search
