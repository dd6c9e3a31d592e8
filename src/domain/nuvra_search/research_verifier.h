// The research checks near the end of a search: the verifier's evidence counts and first
// blocker, the research record with its rounds, and the evidence layers of the sources the
// program owns for the search.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/nuvra_search/search_plan.h"
#include "domain/nuvra_search/search_records.h"

namespace nuvra::domain::nuvra_search {

// A type satisfies itself; "research" also satisfies "official".
bool source_type_satisfies(std::string_view required, std::string_view actual);

// The distinct source types other than "unknown", first seen first.
std::vector<std::string> distinct_source_types(std::span<const SourceQualityScore> scores);

// The publisher families of the results whose scores make them primary evidence; results and
// scores are paired by position.
void primary_evidence_domains(std::span<const NormalizedSearchResult> results,
                              std::span<const SourceQualityScore> scores, bool freshness_required,
                              std::set<std::string>& domains);

ResearchVerifier build_research_verifier(const SearchPlan& plan,
                                         std::span<const NormalizedSearchResult> results,
                                         std::span<const SourceQualityScore> scores,
                                         std::span<const EvidenceConflict> conflicts);

boost::json::array build_research_rounds(const boost::json::value& variant_attempts,
                                         const SearchPlan& plan,
                                         std::span<const NormalizedSearchResult> results);

boost::json::object build_research_record(const boost::json::value& variants,
                                          const SearchPlan& plan, std::uint64_t read_count,
                                          std::uint64_t deduped_count,
                                          std::span<const NormalizedSearchResult> results,
                                          std::span<const SourceQualityScore> scores,
                                          std::span<const EvidenceConflict> conflicts,
                                          const ResearchVerifier& verifier);

// The searchable text of one private index entry: its two texts and its tags, one space apart.
std::string private_index_entry_text(std::string_view first, std::string_view second,
                                     std::span<const std::string> tags);

// How many entries, in index order and at most 8, share a query token with the request's
// query; 0 for a query without tokens.
std::uint32_t private_index_count(const SearchRequest& request,
                                  std::span<const std::string> entry_texts);

struct EvidenceLayers {
  std::string owned_core_status;
  std::vector<OwnedSource> owned_sources;
  std::vector<std::string> source_graph_refs;
  std::string research_dossier_ref;
  std::vector<boost::json::value> external_provider_diagnostics;
};
NUVRA_RECORD(EvidenceLayers, "EvidenceLayers", field("ownedCoreStatus", &T::owned_core_status),
             field("ownedSources", &T::owned_sources),
             field("sourceGraphRefs", &T::source_graph_refs),
             field("researchDossierRef", &T::research_dossier_ref),
             field("externalProviderDiagnostics", &T::external_provider_diagnostics))

EvidenceLayers build_evidence_layers(const SearchPlan& plan, std::string_view provider_id,
                                     std::span<const NormalizedSearchResult> results,
                                     std::span<const boost::json::value> attempts,
                                     std::uint32_t private_count);

}  // namespace nuvra::domain::nuvra_search
