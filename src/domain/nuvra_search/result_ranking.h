// A search run's raw hits turned into ranked results: canonical addresses without repeats,
// the request's domain filters, cleaned titles and snippets, relevance to the query, four
// ranking signals, a spread over sites, and the pages read afterwards folded in. Pure.
#pragma once

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/nuvra_search/search_plan.h"
#include "domain/nuvra_search/search_records.h"

namespace nuvra::domain::nuvra_search {

// Lower-cased ASCII words of two or more characters and every neighbouring pair of a run of
// CJK characters.
std::set<std::string> query_token_set(std::string_view text);
// The share of the tokens found in the text, and their number.
std::pair<double, std::size_t> query_match_ratio(const std::set<std::string>& tokens,
                                                 std::string_view text);
bool is_relevant_to_query(std::string_view query, std::string_view text);
double result_rank_score(const NormalizedSearchResult& result, const SearchPlan& plan);

// Never fails; at most `request.max_results` results, ranked and numbered from 1.
std::vector<NormalizedSearchResult> normalize_search_hits(
    const SearchRequest& request, const SearchPlan& plan, std::string_view provider_id,
    std::span<const SearchHit> hits, std::span<const DomainQualityRecord> domain_quality);

// Each page by the zero-based position of its result; positions past the list are skipped.
// The order of the results is kept.
void attach_extracted_pages(std::vector<NormalizedSearchResult>& results, const SearchPlan& plan,
                            std::span<const std::pair<std::size_t, ExtractedPage>> pages);

}  // namespace nuvra::domain::nuvra_search
