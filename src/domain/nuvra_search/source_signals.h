// What kind of site a source comes from, with its authority prior, and how good its domain has
// proved: the weights research-grade search gives its sources.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/nuvra_search/search_records.h"

namespace nuvra::domain::nuvra_search {

// The host equals an entry or ends with "." and the entry; compared as given.
bool host_in_domain_list(std::string_view host, std::span<const std::string_view> list);
// Tool directories, podcast and news aggregators, search engines.
bool is_aggregator_domain(std::string_view host);
// ("official", 0.35), ("docs", 0.25), ("media", 0.2), ... or none.
std::optional<std::pair<std::string, double>> source_kind_by_domain(std::string_view host,
                                                                    std::string_view url);
// The larger of `base` and the scores of the domain's rows.
double domain_quality_score(std::span<const DomainQualityRecord> rows, std::string_view domain,
                            double base);
bool is_primary_evidence_candidate(const SourceQualityScore& score, bool freshness_required);
void push_unique_text(std::vector<std::string>& list, std::string_view text);

}  // namespace nuvra::domain::nuvra_search
