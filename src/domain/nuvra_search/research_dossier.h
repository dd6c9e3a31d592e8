// The research dossier of a run: taken from a model-written dossier object when the dossier
// input carries one, else assembled from the results; a model's key findings are copied back
// into the results they cite.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/nuvra_search/search_plan.h"
#include "domain/nuvra_search/search_records.h"

namespace nuvra::domain::nuvra_search {

// The first of "/nuvraAiDossier", "/aiDossier", "/researchDossier", "/dossier" that is an
// object.
const boost::json::object* find_dossier_object(const boost::json::value& input);

// The request's language, else the plan's, else "zh-CN" for a query with CJK ideographs, else
// "en".
std::string resolve_dossier_language(const SearchRequest& request, const SearchPlan& plan);

std::string fallback_dossier_overview(const SearchRequest& request, std::size_t result_count);

std::optional<KeyFinding> key_finding_from_json(const boost::json::value& element);
KeyFinding key_finding_from_result(const NormalizedSearchResult& result);

ResearchDossier assemble_research_dossier(const SearchRequest& request, const SearchPlan& plan,
                                          std::vector<NormalizedSearchResult>& results,
                                          const boost::json::value& dossier_input);

}  // namespace nuvra::domain::nuvra_search
