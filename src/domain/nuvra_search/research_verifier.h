// The last pure steps of a search run: whether research-grade evidence was found, the record of
// the research rounds, how much of the private document index matches, and the evidence the
// program owns for the run.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/nuvra_search/search_plan.h"
#include "domain/nuvra_search/search_records.h"
#include "domain/operations/document_index.h"
#include "utils/record.h"

namespace nuvra::domain::nuvra_search {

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

// A required type is met by itself, and "official" also by "research".
bool source_type_satisfies(std::string_view required, std::string_view actual);
// The source types other than "unknown", first seen first.
std::vector<std::string> distinct_source_types(std::span<const SourceQualityScore> scores);
// The publisher families (registrable domains) of the results whose paired score is primary
// evidence; results and scores are paired by position.
std::set<std::string> primary_evidence_domains(std::span<const NormalizedSearchResult> results,
                                               std::span<const SourceQualityScore> scores,
                                               bool freshness_required);

ResearchVerifier build_research_verifier(const SearchPlan& plan,
                                         std::span<const NormalizedSearchResult> results,
                                         std::span<const SourceQualityScore> scores,
                                         std::span<const EvidenceConflict> conflicts);
std::vector<boost::json::object> build_research_rounds(
    const boost::json::value& variant_attempts, const SearchPlan& plan,
    std::span<const NormalizedSearchResult> results);
boost::json::object build_research_record(const boost::json::value& variants_record,
                                          const SearchPlan& plan, std::uint64_t read_count,
                                          std::uint64_t deduped_count,
                                          std::span<const NormalizedSearchResult> results,
                                          std::span<const SourceQualityScore> scores,
                                          std::span<const EvidenceConflict> conflicts,
                                          const ResearchVerifier& verifier);
// Entries of the operations document index whose title, path and tags share a token with the
// query, counted up to 8. The caller passes no entries when the index cannot be read.
std::uint32_t private_index_count(const SearchRequest& request,
                                  std::span<const operations::OperationsDocumentEntry> entries);
EvidenceLayers build_evidence_layers(const SearchPlan& plan, std::string_view provider_id,
                                     std::span<const NormalizedSearchResult> results,
                                     std::span<const boost::json::value> attempts,
                                     std::uint32_t private_count);

}  // namespace nuvra::domain::nuvra_search
