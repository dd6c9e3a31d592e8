// Evidence clusters, content digest and domain quality rows.
#include "domain/nuvra_search/evidence_digest.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "domain/nuvra_search/source_signals.h"
#include "domain/nuvra_search/source_urls.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_search {
namespace {

// Joins a result to its score by evidence_ref; the first match wins. The pointer refers into the
// caller's scores and is valid only as long as they are, and null means the result was not scored.
const SourceQualityScore* score_of(const NormalizedSearchResult& result,
                                   std::span<const SourceQualityScore> scores) {
  for (const SourceQualityScore& s : scores) {
    if (s.evidence_ref == result.evidence_ref) return &s;
  }
  return nullptr;
}

bool has_flag(const SourceQualityScore& score, std::initializer_list<std::string_view> flags) {
  return std::ranges::any_of(score.quality_flags, [&](const std::string& f) {
    return std::ranges::find(flags, std::string_view(f)) != flags.end();
  });
}

}  // namespace

// The weights add up to 1, so the result stays on the scale of the parts. Authority 0.9, freshness
// 0.8, originality 0.5 and query match 0.6 give 0.27 + 0.2 + 0.1 + 0.15 = 0.72, which passes the
// 0.68 bar used in the digest.
double weighted_source_quality(const SourceQualityScore& s) {
  return 0.3 * s.authority_score + 0.25 * s.freshness_score + 0.2 * s.originality_score +
         0.25 * s.query_match_score;
}

std::vector<EvidenceCluster> build_evidence_clusters(
    std::span<const NormalizedSearchResult> results, std::span<const SourceQualityScore> scores) {
  std::vector<EvidenceCluster> clusters;
  for (const NormalizedSearchResult& r : results) {
    std::string key = first_words_key(r.title);
    // Without this fallback all results whose title yields no key would fall into one cluster with
    // an empty topic.
    if (key.empty()) key = slug_text(r.url);
    const SourceQualityScore* score = score_of(r, scores);
    // A score's source type takes precedence; the classifier is asked only for results without a
    // score.
    const std::string type = score ? score->source_type : classify_source_type(r.source_name, r.url);
    auto found = std::ranges::find(clusters, key, &EvidenceCluster::topic);
    if (found == clusters.end()) {
      EvidenceCluster c;
      c.cluster_id = "evidence_cluster:" + slug_text(key);
      c.topic = key;
      c.freshness = r.freshness;
      c.claim_summary = r.title;
      clusters.push_back(std::move(c));
      // push_back may reallocate and invalidate iterators, so the position is taken again before
      // the reference below is bound to it.
      found = std::prev(clusters.end());
    }
    EvidenceCluster& c = *found;
    push_unique_text(c.source_types, type);
    if (score) {
      for (const std::string& flag : score->quality_flags) push_unique_text(c.quality_flags, flag);
    }
    const bool primary = type == "docs" || type == "official" || type == "research";
    push_unique_text(primary ? c.primary_evidence_refs : c.secondary_evidence_refs, r.evidence_ref);
    // Freshness is compared with what the cluster has reached so far, so the order of results
    // matters. For dated, fresh, dated, stale, the second lifts the cluster to fresh and the last
    // two become conflicts, while the first is not revisited. A stale result is a conflict even
    // when it is alone in its cluster.
    if (r.freshness == "stale" || (c.freshness == "fresh" && r.freshness != "fresh")) {
      push_unique_text(c.conflict_evidence_refs, r.evidence_ref);
    } else if (r.freshness == "fresh") {
      c.freshness = "fresh";
    }
  }
  return clusters;
}

ContentDigest build_content_digest(std::span<const NormalizedSearchResult> results,
                                   std::span<const SourceQualityScore> scores,
                                   std::span<const EvidenceCluster> clusters) {
  ContentDigest d;
  // With no results, scores and clusters are ignored, and the buckets, source mix and remaining
  // summaries keep their defaults.
  if (results.empty()) {
    d.status = "empty";
    d.overview = "No displayable search evidence was available.";
    d.cluster_summary = "No evidence clusters were available.";
    return d;
  }
  d.status = "ready";
  for (const SourceQualityScore& s : scores) {
    // Takes the first five that pass in the order of the scores, not the five best.
    if (d.key_source_refs.size() < 5 && weighted_source_quality(s) >= 0.68) {
      push_unique_text(d.key_source_refs, s.evidence_ref);
    }
  }
  // When no score passes, the first three results stand in. One with an empty ref is skipped but
  // still uses up its place among the three.
  if (d.key_source_refs.empty()) {
    for (std::size_t i = 0; i < results.size() && i < 3; ++i) {
      if (!results[i].evidence_ref.empty()) push_unique_text(d.key_source_refs, results[i].evidence_ref);
    }
  }
  QualityBucket strong{"strong", {}}, review{"needs_review", {}};
  for (const SourceQualityScore& s : scores) {
    const double q = weighted_source_quality(s);
    // These flags bar a source from the strong bucket whatever its quality. The buckets are
    // neither exclusive nor complete: 0.9 with date_missing lands in both, and 0.5 without flags
    // lands in neither.
    const bool weak = has_flag(s, {"low_content", "fresh_source_missing", "fetch_failed"});
    if (q >= 0.68 && !weak) push_unique_text(strong.evidence_refs, s.evidence_ref);
    if (q < 0.42 || weak || has_flag(s, {"date_missing"})) {
      push_unique_text(review.evidence_refs, s.evidence_ref);
    }
  }
  d.quality_buckets = {std::move(strong), std::move(review)};
  // The ordered map makes the mix come out sorted by type name, whatever the order of the scores.
  std::map<std::string, std::uint64_t> mix;
  for (const SourceQualityScore& s : scores) ++mix[s.source_type];
  for (const auto& [type, count] : mix) d.source_mix.push_back({type, count});
  d.overview = fmt::format("{} result(s), {} key source(s), {} source type(s).", results.size(),
                           d.key_source_refs.size(), d.source_mix.size());
  const auto conflicts = std::ranges::count_if(
      clusters, [](const EvidenceCluster& c) { return !c.conflict_evidence_refs.empty(); });
  d.cluster_summary = fmt::format("{} evidence cluster(s), {} conflict cluster(s).",
                                  clusters.size(), conflicts);
  std::uint64_t duplicates = 0;
  std::size_t fresh = 0, dated = 0;
  for (const NormalizedSearchResult& r : results) {
    duplicates += r.ranking_signals.duplicate_count;
    fresh += r.freshness == "fresh" ? 1 : 0;
    dated += r.freshness == "dated" ? 1 : 0;
  }
  d.duplicate_summary = duplicates > 0
                            ? fmt::format("{} duplicate or syndicated result(s) grouped.", duplicates)
                            : "No duplicate clusters detected.";
  // The last number is the remainder, so stale results are counted as unknown here.
  d.freshness_summary = fmt::format("{} fresh, {} dated, {} unknown.", fresh, dated,
                                    results.size() - fresh - dated);
  for (const SourceQualityScore& s : scores) {
    for (const std::string& flag : s.quality_flags) push_unique_text(d.missing_quality_signals, flag);
  }
  return d;
}

std::vector<DomainQualityRecord> build_domain_quality_records(
    std::string_view scope_kind, std::string_view scope_id,
    std::span<const NormalizedSearchResult> results, std::span<const SourceQualityScore> scores) {
  std::vector<DomainQualityRecord> rows;
  for (const NormalizedSearchResult& r : results) {
    auto row = std::ranges::find(rows, r.source_name, &DomainQualityRecord::domain);
    if (row == rows.end()) {
      DomainQualityRecord fresh_row;
      fresh_row.scope_kind = std::string(scope_kind);
      fresh_row.scope_id = std::string(scope_id);
      fresh_row.domain = r.source_name;
      fresh_row.last_seen_at = now_rfc3339();
      rows.push_back(std::move(fresh_row));
      row = std::prev(rows.end());
    }
    const SourceQualityScore* score = score_of(r, scores);
    // The row keeps the highest authority seen for the domain. A NaN score is passed over and
    // leaves the row as it was.
    if (score && !std::isnan(score->authority_score)) {
      row->authority_score = std::max(row->authority_score, score->authority_score);
    }
    bool dated = r.published_at.has_value();
    if (r.extracted) {
      // A result without an extracted page counts as neither success nor failure; any status other
      // than ready is a failure.
      ++(r.extracted->status == "ready" ? row->fetch_success_count : row->fetch_failure_count);
      dated = dated || r.extracted->published_at.has_value();
    }
    ++(dated ? row->date_present_count : row->date_missing_count);
    // Counted once a result, however large its duplicate_count is.
    if (r.ranking_signals.duplicate_count != 0 || (score && has_flag(*score, {"syndicated"}))) {
      ++row->syndication_count;
    }
  }
  return rows;
}

}  // namespace nuvra::domain::nuvra_search
