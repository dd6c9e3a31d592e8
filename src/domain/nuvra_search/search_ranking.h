// From a run's raw provider hits to its ranked results: addresses made canonical and folded,
// the request's domain filters, cleaned titles and snippets, irrelevant hits dropped, the
// ranking signals, the sort, different sites spread over the first places, numbering and the
// cut; then the pages read for the top results folded in.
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
#include "utils/time.h"

namespace nuvra::domain::nuvra_search {

// ASCII words of two or more letters or digits, lower-cased, and the neighbouring pairs of
// every run of two or more CJK ideographs.
std::set<std::string> query_token_set(std::string_view text);

// The share of the tokens found in the text, and their number; a token of one or two ASCII
// characters must be a whole word of the text.
std::pair<double, std::size_t> query_match_ratio(const std::set<std::string>& tokens,
                                                 std::string_view text);

// A query of Japanese or Chinese characters, or of at most three words, finds every text
// relevant; a longer one needs two of its words (a plural "s" ignored) in the text.
bool is_relevant_to_query(std::string_view query, std::string_view text);

double result_rank_score(const NormalizedSearchResult& result, const SearchPlan& plan);

// Never fails; the first result's duplicate count holds the hits folded as duplicates.
std::vector<NormalizedSearchResult> normalize_search_hits(
    const SearchRequest& request, const SearchPlan& plan, std::string_view provider_id,
    std::span<const SearchHit> hits, std::span<const DomainQualityRecord> domain_quality,
    Timestamp now);

// Pages by result position (from 0), in position order; positions past the list are skipped.
// The order of the results is kept.
void attach_extracted_pages(std::vector<NormalizedSearchResult>& results, const SearchPlan& plan,
                            std::span<const std::pair<std::size_t, ExtractedPage>> pages,
                            Timestamp now);

}  // namespace nuvra::domain::nuvra_search
