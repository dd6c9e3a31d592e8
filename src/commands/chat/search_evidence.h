// Web search evidence items as the chat commands write them, and their quality assessment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/nuvra_search/search_records.h"
#include "domain/nuvra_search/source_signals.h"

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

// The assessment is the search feature's own.
using domain::nuvra_search::assess_search_source;
using domain::nuvra_search::SourceTypeClassifier;

}  // namespace nuvra::commands::chat
