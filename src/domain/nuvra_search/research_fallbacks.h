// What a research dossier falls back to when the model gave no usable overview: lists taken
// straight from the search results.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/nuvra_search/search_records.h"

namespace nuvra::domain::nuvra_search {

// The non-empty evidence references among the first `limit` records (the limit counts
// records, not references), unchanged.
std::vector<std::string> first_evidence_refs(std::span<const NormalizedSearchResult> records,
                                             std::size_t limit);
// The titles that are not blank among the first `limit` records, as stored.
std::vector<std::string> first_result_titles(std::span<const NormalizedSearchResult> records,
                                             std::size_t limit);
// The first present text that is not blank, trimmed.
std::optional<std::string> first_non_blank_text(std::span<const std::optional<std::string>> texts);
// One finding per record of the first `limit`: its summary, claim, snippet or title as the
// claim (the title as stored when all are blank), its snippet as the summary, its reference.
std::vector<KeyFinding> fallback_key_findings(std::span<const NormalizedSearchResult> records,
                                                    std::size_t limit);

}  // namespace nuvra::domain::nuvra_search
