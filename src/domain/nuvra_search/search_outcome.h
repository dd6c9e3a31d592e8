// Everything one run of the web search capability produced, as the outcome normalisation
// shapes it into the capability's output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/nuvra_search/research_verifier.h"
#include "domain/nuvra_search/search_plan.h"
#include "domain/nuvra_search/search_records.h"

namespace nuvra::domain::nuvra_search {

// The corpus scope of a run, and what the run reads from the corpus before searching.
struct CorpusScope {
  std::string scope_kind, scope_id, organization_id;
  friend bool operator==(const CorpusScope&, const CorpusScope&) = default;
};

struct ReusableDossier {
  std::string dossier_ref, topic, bounded_summary, updated_at;
  std::vector<std::string> source_graph_refs, answer_evidence_refs;
};

struct CorpusContext {
  std::vector<DomainQualityRecord> domain_quality;
  std::vector<std::string> source_graph_refs;
  std::optional<ReusableDossier> reusable_dossier;
};

struct SearchRunOutcome {
  SearchRequest request;
  SearchPlan plan;
  std::string selected_provider_id, selected_provider_label;
  SearchProviderResponse provider_response;
  std::vector<SearchHit> hits;
  std::vector<NormalizedSearchResult> results;
  SearchTaskProfile task_profile;
  std::vector<boost::json::value> provider_attempts;
  std::vector<SourceQualityScore> quality_scores;
  std::vector<DomainQualityRecord> domain_quality;
  std::vector<EvidenceCluster> clusters;
  ContentDigest content_digest;
  ResearchDossier research_dossier;
  std::vector<EvidenceConflict> conflicts;
  ResearchVerifier verifier;
  GroundingGate grounding_gate;
  EvidenceLayers evidence_layers;
  std::optional<std::string> requested_provider_id;
  boost::json::object research_record;
  boost::json::object timings;
  bool provider_fallback_enabled = true;
};

// The whole blocked answer of a fresh/news search that no provider with time-range support can
// serve; nothing is searched.
SearchRunOutcome build_fresh_blocked_outcome(const SearchRequest& request, const SearchPlan& plan,
                                             const SearchTaskProfile& profile,
                                             const std::optional<std::string>& requested_provider,
                                             bool provider_fallback_enabled);

}  // namespace nuvra::domain::nuvra_search
