// What a research dossier falls back to when the model gave no usable overview: lists taken
// straight from the search results.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nuvra::domain::nuvra_search {

// The fields of one normalised search result that the fallbacks read; "claim" and "summary"
// come from a model key finding that cites the result, when one was merged in.
struct SearchResultRecord {
  std::string title;
  std::string snippet;
  std::optional<std::string> claim;
  std::optional<std::string> summary;
  std::string evidence_ref;
};

// One key finding, with the keys the dossier prompt asks the model for.
struct SearchKeyFinding {
  std::string claim;
  std::string summary;
  std::string impact;
  std::string risk;
  std::vector<std::string> evidence_refs;
  std::optional<std::string> observation;
  friend bool operator==(const SearchKeyFinding&, const SearchKeyFinding&) = default;
};

// The non-empty evidence references among the first `limit` records (the limit counts
// records, not references), unchanged.
std::vector<std::string> first_evidence_refs(std::span<const SearchResultRecord> records,
                                             std::size_t limit);
// The titles that are not blank among the first `limit` records, as stored.
std::vector<std::string> first_result_titles(std::span<const SearchResultRecord> records,
                                             std::size_t limit);
// The first present text that is not blank, trimmed.
std::optional<std::string> first_non_blank_text(std::span<const std::optional<std::string>> texts);
// One finding per record of the first `limit`: its summary, claim, snippet or title as the
// claim (the title as stored when all are blank), its snippet as the summary, its reference.
std::vector<SearchKeyFinding> fallback_key_findings(std::span<const SearchResultRecord> records,
                                                    std::size_t limit);

}  // namespace nuvra::domain::nuvra_search
