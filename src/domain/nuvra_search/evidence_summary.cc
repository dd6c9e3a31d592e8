/*
 * Condenses search results and their quality scores into clusters by topic, a digest of counts and
 * summary sentences, and one quality row per source name. Results are joined to scores through
 * evidence_ref, and a result without a score is still clustered and counted. The clusters are
 * built first and handed to the digest, which reads them only to count them and their conflicts.
 * The builders share no state and leave their inputs unchanged. Clusters and rows appear in the
 * order in which the results first bring them up, so reordering the results changes the output.
 */
#include "domain/nuvra_search/evidence_summary.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "domain/nuvra_search/source_mix.h"
#include "domain/nuvra_search/source_urls.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_search {
namespace {

// Keeps the order of first appearance, which a set would lose.
void add_unique(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// Returns a pointer into the caller's scores, so it must not outlive them. Null means no score
// carries the result's evidence_ref; callers have to check for it.
const SourceQualityScore* score_of(const NormalizedSearchResult& result,
                                   std::span<const SourceQualityScore> scores) {
  for (const SourceQualityScore& s : scores) {
    if (s.evidence_ref == result.evidence_ref) return &s;
  }
  return nullptr;
}

bool has_flag(const SourceQualityScore& score, std::string_view flag) {
  return std::find(score.quality_flags.begin(), score.quality_flags.end(), flag) !=
         score.quality_flags.end();
}

}  // namespace

std::vector<EvidenceCluster> build_evidence_clusters(std::span<const NormalizedSearchResult> results,
                                                     std::span<const SourceQualityScore> scores) {
  std::vector<EvidenceCluster> clusters;
  for (const NormalizedSearchResult& r : results) {
    std::string key = first_words_key(r.title);
    // A title that yields no key falls back to the address, so untitled results from different
    // pages aren't lumped together under an empty topic.
    if (key.empty()) key = slug_text(r.url);
    const SourceQualityScore* score = score_of(r, scores);
    const std::string type =
        score != nullptr ? score->source_type : classify_source_type(r.source_name, r.url);
    auto found = std::find_if(clusters.begin(), clusters.end(),
                              [&](const EvidenceCluster& c) { return c.topic == key; });
    if (found == clusters.end()) {
      EvidenceCluster fresh;
      fresh.cluster_id = "evidence_cluster:" + slug_text(key);
      fresh.topic = key;
      fresh.freshness = r.freshness;
      fresh.claim_summary = r.title;
      clusters.push_back(std::move(fresh));
      // The iterator from the search can't be used after push_back, which may move the whole
      // vector, so it is set again to the new last element.
      found = clusters.end() - 1;
    }
    EvidenceCluster& c = *found;
    add_unique(c.source_types, type);
    if (score != nullptr) {
      for (const std::string& flag : score->quality_flags) add_unique(c.quality_flags, flag);
    }
    // These three types count as primary evidence; every other type, including one the classifier
    // picked, goes to the secondary list.
    const bool primary = type == "docs" || type == "official" || type == "research";
    add_unique(primary ? c.primary_evidence_refs : c.secondary_evidence_refs, r.evidence_ref);
    // Stale is tested first, so a stale result is a conflict whatever the cluster's state, even as
    // its only member. The next test depends on results already seen: dated then fresh gives no
    // conflict, but fresh then dated puts the dated one in conflict. Once fresh, a cluster stays
    // fresh.
    if (r.freshness == "stale") {
      add_unique(c.conflict_evidence_refs, r.evidence_ref);
    } else if (c.freshness == "fresh" && r.freshness != "fresh") {
      add_unique(c.conflict_evidence_refs, r.evidence_ref);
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
  // Only the status and two sentences are filled in here; scores and clusters are not looked at,
  // even if they hold entries.
  if (results.empty()) {
    d.status = "empty";
    d.overview = "No displayable search evidence was available.";
    d.cluster_summary = "No evidence clusters were available.";
    return d;
  }
  d.status = "ready";
  for (const SourceQualityScore& s : scores) {
    // The cap keeps the first five that qualify in score order, so a better source further down is
    // not considered.
    if (d.key_source_refs.size() >= 5) break;
    if (quality_score(s) >= 0.68) d.key_source_refs.push_back(s.evidence_ref);
  }
  // A digest with results but no source at 0.68 or above points to the first three results
  // instead. An empty ref is skipped without a fourth result taking its place.
  if (d.key_source_refs.empty()) {
    for (std::size_t i = 0; i < results.size() && i < 3; ++i) {
      if (!results[i].evidence_ref.empty()) d.key_source_refs.push_back(results[i].evidence_ref);
    }
  }
  QualityBucket strong{"strong", {}}, needs_review{"needs_review", {}};
  for (const SourceQualityScore& s : scores) {
    // The two tests are independent of each other, so this loop doesn't force a source into
    // exactly one bucket.
    if (is_strong_quality_source(s)) strong.evidence_refs.push_back(s.evidence_ref);
    if (is_weak_quality_source(s)) needs_review.evidence_refs.push_back(s.evidence_ref);
  }
  d.quality_buckets = {std::move(strong), std::move(needs_review)};
  std::vector<std::string> types;
  for (const SourceQualityScore& s : scores) types.push_back(s.source_type);
  // Sorting puts equal types side by side, so the loop below needs to compare only with the last
  // entry. For media, blog, media it sees blog, media, media and produces blog 1 and media 2.
  std::sort(types.begin(), types.end());
  for (const std::string& t : types) {
    if (d.source_mix.empty() || d.source_mix.back().source_type != t) d.source_mix.push_back({t, 0});
    ++d.source_mix.back().count;
  }
  d.overview = fmt::format("{} result(s), {} key source(s), {} source type(s).", results.size(),
                           d.key_source_refs.size(), d.source_mix.size());
  const auto conflicted = std::count_if(clusters.begin(), clusters.end(), [](const auto& c) {
    return !c.conflict_evidence_refs.empty();
  });
  d.cluster_summary = fmt::format("{} evidence cluster(s), {} conflict cluster(s).",
                                  clusters.size(), conflicted);
  std::uint64_t duplicates = 0;
  std::size_t fresh = 0, dated = 0;
  for (const NormalizedSearchResult& r : results) {
    duplicates += r.ranking_signals.duplicate_count;
    if (r.freshness == "fresh") ++fresh;
    if (r.freshness == "dated") ++dated;
  }
  d.duplicate_summary = duplicates > 0
                            ? fmt::format("{} duplicate or syndicated result(s) grouped.", duplicates)
                            : "No duplicate clusters detected.";
  // Whatever is neither fresh nor dated is reported as unknown, stale results included. With 4
  // results, 1 fresh and 1 dated, that leaves 2.
  d.freshness_summary =
      fmt::format("{} fresh, {} dated, {} unknown.", fresh, dated, results.size() - fresh - dated);
  // Gathers every distinct flag found on the scores, in order of first appearance, without picking
  // out particular ones.
  for (const SourceQualityScore& s : scores) {
    for (const std::string& flag : s.quality_flags) add_unique(d.missing_quality_signals, flag);
  }
  return d;
}

std::vector<DomainQualityRecord> build_domain_quality_records(
    std::string_view scope_kind, std::string_view scope_id,
    std::span<const NormalizedSearchResult> results, std::span<const SourceQualityScore> scores) {
  std::vector<DomainQualityRecord> records;
  for (const NormalizedSearchResult& r : results) {
    auto found = std::find_if(records.begin(), records.end(),
                              [&](const DomainQualityRecord& d) { return d.domain == r.source_name; });
    if (found == records.end()) {
      DomainQualityRecord fresh;
      fresh.scope_kind = std::string(scope_kind);
      fresh.scope_id = std::string(scope_id);
      fresh.domain = r.source_name;
      // Stamped when the row is created; later results for the same domain leave it alone.
      fresh.last_seen_at = format_rfc3339(nuvra::now());
      records.push_back(std::move(fresh));
      found = records.end() - 1;
    }
    DomainQualityRecord& d = *found;
    const SourceQualityScore* score = score_of(r, scores);
    // The row keeps its highest authority score. NaN is left out, so a domain with no usable score
    // stays at the record's initial value.
    if (score != nullptr && !std::isnan(score->authority_score)) {
      d.authority_score = std::max(d.authority_score, score->authority_score);
    }
    // One date is enough, whether it comes from the search result or from its extracted page, so
    // each result adds to exactly one of the two date counters.
    const bool dated = r.published_at.has_value() || (r.extracted && r.extracted->published_at);
    if (r.extracted) {
      ++(r.extracted->status == "ready" ? d.fetch_success_count : d.fetch_failure_count);
    }
    ++(dated ? d.date_present_count : d.date_missing_count);
    // Either sign of syndication suffices, and a result adds 1 even if both are present or its
    // duplicate count is larger.
    if (r.ranking_signals.duplicate_count != 0 || (score != nullptr && has_flag(*score, "syndicated"))) {
      ++d.syndication_count;
    }
  }
  return records;
}

}  // namespace nuvra::domain::nuvra_search
