// How far a run's evidence carries an answer: the grounding gate over its evidence clusters,
// and the conflicts among its results that a synthesis must handle.
#pragma once

#include <span>
#include <vector>

#include "domain/nuvra_search/search_plan.h"
#include "domain/nuvra_search/search_records.h"

namespace nuvra::domain::nuvra_search {

// The answer references are every cluster's primary then secondary references, whatever the
// verdict.
GroundingGate evaluate_grounding_gate(const SearchPlan& plan,
                                      std::span<const EvidenceCluster> clusters,
                                      std::span<const SourceQualityScore> scores);

// Grouped duplicates, fresh against stale sources, official against secondary sources.
std::vector<EvidenceConflict> detect_evidence_conflicts(
    std::span<const NormalizedSearchResult> results);

}  // namespace nuvra::domain::nuvra_search
