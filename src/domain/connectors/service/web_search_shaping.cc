// Web search result shaping.
#include "domain/connectors/service/web_search_shaping.h"

#include <algorithm>

#include <boost/json.hpp>

namespace nuvra::domain::connectors::service {
namespace {

// Reshapes a list of search hits in two independent passes, each taking the list by value and
// returning it in its original order. One pass stamps a query onto the metadata of the hits it is
// given; the other splits a hit's text into words and keeps the hit when enough terms match some
// word.
bool term_matches(std::string_view term, std::string_view token) {
  return term == token || (term.size() > 3 && token.starts_with(term));
}

}  // namespace

WebSearchHits tag_research_variant_results(WebSearchHits results, std::string_view query) {
  for (web_search::WebSearchHit& hit : results) {
    hit.metadata.query_variant = std::string(query);
    hit.metadata.research_variant = true;
  }
  return results;
}

WebSearchHits filter_results_by_query_terms(WebSearchHits results,
                                            const std::vector<std::string>& terms,
                                            std::size_t minimum) {
  WebSearchHits kept;
  for (web_search::WebSearchHit& hit : results) {
    // The joining spaces keep the last word of one field from fusing with the first word of the
    // next.
    const std::vector<std::string> tokens =
        web_search::ascii_words(hit.title + " " + hit.snippet + " " + hit.url);
    // Terms are counted, not tokens, so a repeated word adds nothing, while a term listed twice
    // counts twice. A minimum of 0 keeps every hit.
    const std::size_t mentioned = std::count_if(terms.begin(), terms.end(), [&](const auto& term) {
      return std::any_of(tokens.begin(), tokens.end(),
                         [&](const std::string& token) { return term_matches(term, token); });
    });
    if (mentioned >= minimum) kept.push_back(std::move(hit));
  }
  return kept;
}

}  // namespace nuvra::domain::connectors::service
