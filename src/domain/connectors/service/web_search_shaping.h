// Two list passes over web search results, each keeping the order of what it keeps: the tag of
// a research variant and the query-term filter. The exact-URL de-duplication is the web
// search adapter's `dedupe_hits_by_url`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connectors/web_search/web_search.h"

namespace nuvra::domain::connectors::service {

using WebSearchHits = std::vector<web_search::WebSearchHit>;

// Each result's metadata gains "queryVariant" and "researchVariant": true.
WebSearchHits tag_research_variant_results(WebSearchHits results, std::string_view query);
// The results whose title, snippet and URL mention at least `minimum` of the terms; a term of
// more than three bytes also matches the tokens it begins.
WebSearchHits filter_results_by_query_terms(WebSearchHits results,
                                            const std::vector<std::string>& terms,
                                            std::size_t minimum);

}  // namespace nuvra::domain::connectors::service
