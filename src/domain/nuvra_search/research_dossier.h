// How far a search run's evidence carries an answer: the grounding gate, the optional dossier a
// text model writes from the best results, the research dossier itself (which copies its key
// findings back into the results they cite), the conflicts among the results, and the blocked
// answer a fresh search gets when no provider can restrict results to a time range.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/nuvra_search/search_plan.h"
#include "domain/nuvra_search/search_records.h"
#include "utils/error.h"

namespace nuvra::domain::nuvra_search {

GroundingGate evaluate_grounding_gate(const SearchPlan& plan,
                                      std::span<const EvidenceCluster> clusters,
                                      std::span<const SourceQualityScore> scores);

// The runtime text model's reply with the provider and model of the route that answered.
struct DossierModelReply {
  std::string text, provider_id, model;
};
using DossierModel = std::function<Result<DossierModelReply>(std::string_view prompt)>;

// The request's language, else the plan's, else "zh-CN" for a query with CJK ideographs, else
// "en".
std::string resolve_dossier_language(const SearchRequest& request, const SearchPlan& plan);
// The first of "/nuvraAiDossier", "/aiDossier", "/researchDossier", "/dossier" that is an object.
const boost::json::object* find_dossier_object(const boost::json::value& input);
std::string dossier_prompt(const SearchRequest& request, const SearchPlan& plan,
                           std::span<const NormalizedSearchResult> results,
                           const SearchProviderResponse& response);
// None when no synthesis was asked for or it failed; the provider's own dossier is kept as it
// is and asks no model.
std::optional<boost::json::value> synthesize_ai_dossier(
    const SearchRequest& request, const SearchPlan& plan,
    std::span<const NormalizedSearchResult> results, const SearchProviderResponse& response,
    const DossierModel& model);

std::string fallback_dossier_overview(const SearchRequest& request, std::size_t result_count);
std::optional<KeyFinding> key_finding_from_json(const boost::json::value& element);
KeyFinding key_finding_from_result(const NormalizedSearchResult& result);
ResearchDossier assemble_research_dossier(const SearchRequest& request, const SearchPlan& plan,
                                          std::vector<NormalizedSearchResult>& results,
                                          const boost::json::value& dossier_input);

std::vector<EvidenceConflict> detect_evidence_conflicts(
    std::span<const NormalizedSearchResult> results);

// The first `n` results as the model sees them: evidence ref, title, snippet, URL, source name,
// publication time (null when absent), freshness and content type.
std::vector<boost::json::object> evidence_items(std::span<const NormalizedSearchResult> results,
                                                std::size_t n);

}  // namespace nuvra::domain::nuvra_search
