/*
 * Builds plain lists of references, titles and findings from the leading search results, without
 * changing them. The list functions share one helper that cuts the records to the limit before
 * anything is filtered, so skipped records are not made up for by later ones.
 */
#include "domain/nuvra_search/research_fallbacks.h"

#include <algorithm>

#include "utils/text.h"

namespace nuvra::domain::nuvra_search {

namespace {

std::span<const NormalizedSearchResult> first(std::span<const NormalizedSearchResult> records,
                                          std::size_t limit) {
  // span::first with a count above the size is undefined, so the limit is capped here and callers
  // may pass any number.
  return records.first(std::min(limit, records.size()));
}

}  // namespace

std::vector<std::string> first_evidence_refs(std::span<const NormalizedSearchResult> records,
                                             std::size_t limit) {
  std::vector<std::string> out;
  for (const NormalizedSearchResult& r : first(records, limit))
    if (!r.evidence_ref.empty()) out.push_back(r.evidence_ref);
  return out;
}

std::vector<std::string> first_result_titles(std::span<const NormalizedSearchResult> records,
                                             std::size_t limit) {
  std::vector<std::string> out;
  for (const NormalizedSearchResult& r : first(records, limit))
    if (!is_blank(r.title)) out.push_back(r.title);
  return out;
}

std::optional<std::string> first_non_blank_text(std::span<const std::optional<std::string>> texts) {
  for (const std::optional<std::string>& text : texts)
    if (text && !is_blank(*text)) return std::string(trim(*text));
  return std::nullopt;
}

std::vector<KeyFinding> fallback_key_findings(std::span<const NormalizedSearchResult> records,
                                                    std::size_t limit) {
  std::vector<KeyFinding> out;
  for (const NormalizedSearchResult& r : first(records, limit)) {
    // The order is the preference. With a blank summary and the claim " the claim ", the finding
    // gets "the claim"; the untrimmed title stands in when all four are blank.
    const std::optional<std::string> candidates[] = {r.summary, r.claim, r.snippet, r.title};
    KeyFinding finding;
    finding.claim = first_non_blank_text(candidates).value_or(r.title);
    finding.summary = r.snippet;
    finding.evidence_refs = {r.evidence_ref};
    out.push_back(std::move(finding));
  }
  return out;
}

}  // namespace nuvra::domain::nuvra_search
