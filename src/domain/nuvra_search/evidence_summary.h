// What a run's ranked and scored results condense into: topic clusters with primary, secondary
// and conflicting evidence, a short digest, and per-domain quality counters. Pure.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "domain/nuvra_search/search_records.h"

namespace nuvra::domain::nuvra_search {

// In order of first appearance.
std::vector<EvidenceCluster> build_evidence_clusters(std::span<const NormalizedSearchResult> results,
                                                     std::span<const SourceQualityScore> scores);
ContentDigest build_content_digest(std::span<const NormalizedSearchResult> results,
                                   std::span<const SourceQualityScore> scores,
                                   std::span<const EvidenceCluster> clusters);
// One record per source name, in order of first appearance, stamped with the time it was made.
std::vector<DomainQualityRecord> build_domain_quality_records(
    std::string_view scope_kind, std::string_view scope_id,
    std::span<const NormalizedSearchResult> results, std::span<const SourceQualityScore> scores);

}  // namespace nuvra::domain::nuvra_search
