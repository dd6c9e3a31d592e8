// Quality assessment of one web search evidence item before the search capability ranks and
// summarises it: its kind of source, its quality flags and four scores between 0 and 1.
// Pure computation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/nuvra_search/search_records.h"

namespace nuvra::commands::chat {

// The records are the search feature's own.
using domain::nuvra_search::ExtractedPage;
using domain::nuvra_search::NormalizedSearchResult;
using domain::nuvra_search::RankingSignals;
using domain::nuvra_search::SearchHit;
using domain::nuvra_search::SourceQualityScore;

// Compact JSON objects with every key present, in the order above (a free JSON value would be
// written with its keys sorted); numbers that are not finite are written as null.
std::string search_result_to_json(const SearchHit& result);
std::string search_evidence_to_json(const NormalizedSearchResult& evidence);

// The kind of source ("aggregator", "official", ...) of a lower-cased source name and URL, or
// none. The domain lists belong to the search feature.
using SourceTypeClassifier =
    std::function<std::optional<std::string>(std::string_view source_name, std::string_view url)>;

// The search feature's domain classifier; none when it knows the source as "unknown".
std::optional<std::string> classify_source_type(std::string_view source_name, std::string_view url);

SourceQualityScore assess_evidence_quality(
    const NormalizedSearchResult& item, bool freshness_required,
    const SourceTypeClassifier& classify = classify_source_type);

}  // namespace nuvra::commands::chat
