// What a run's ranked and scored results condense to: evidence clusters by topic, a short
// digest of the evidence, and per-domain quality rows for the search corpus.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "domain/nuvra_search/search_records.h"

namespace nuvra::domain::nuvra_search {

// 0.3 authority + 0.25 freshness + 0.2 originality + 0.25 query match.
double weighted_source_quality(const SourceQualityScore& score);

// In order of first appearance; never fails.
std::vector<EvidenceCluster> build_evidence_clusters(
    std::span<const NormalizedSearchResult> results, std::span<const SourceQualityScore> scores);

ContentDigest build_content_digest(std::span<const NormalizedSearchResult> results,
                                   std::span<const SourceQualityScore> scores,
                                   std::span<const EvidenceCluster> clusters);

// One row a publisher domain, in order of first appearance; `lastSeenAt` is the time a row is
// made.
std::vector<DomainQualityRecord> build_domain_quality_records(
    std::string_view scope_kind, std::string_view scope_id,
    std::span<const NormalizedSearchResult> results, std::span<const SourceQualityScore> scores);

}  // namespace nuvra::domain::nuvra_search
