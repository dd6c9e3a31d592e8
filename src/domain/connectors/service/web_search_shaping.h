// Three list passes over web search results ("score", "title", "url", "snippet",
// "publishedAt", "source", "metadata"), each keeping the order of what it keeps: the tag of a
// research variant, URL de-duplication and the query-term filter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

namespace nuvra::domain::connectors::service {

// ASCII lower-cased runs of letters and digits.
std::vector<std::string> web_search_tokens(std::string_view text);

// Each result's metadata (an object, else a new one) gains "queryVariant" and
// "researchVariant": true.
boost::json::array tag_research_variant_results(boost::json::array results, std::string_view query);
// The first result of each exact "url" text.
boost::json::array dedupe_results_by_url(boost::json::array results);
// The results whose title, snippet and URL mention at least `minimum` of the terms; a term of
// more than three bytes also matches the tokens it begins.
boost::json::array filter_results_by_query_terms(boost::json::array results,
                                                 const std::vector<std::string>& terms,
                                                 std::size_t minimum);

}  // namespace nuvra::domain::connectors::service
