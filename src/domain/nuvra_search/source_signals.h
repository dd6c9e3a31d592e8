// What kind of site a source comes from, with its authority prior, and how good its domain has
// proved: the weights research-grade search gives its sources.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/nuvra_search/search_plan.h"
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
// A docs, media, official or research source with no flag "aggregator", "low_content" or
// "fetch_failed" (in strict mode "date_missing" too).
bool is_research_grade_source(const SourceQualityScore& score, bool strict);
// A research-grade source (strict when freshness is required) that matches the query enough.
bool is_primary_evidence_candidate(const SourceQualityScore& score, bool freshness_required);
void push_unique_text(std::vector<std::string>& list, std::string_view text);

// An offered kind of source meets a required one when they are equal; an official source also
// stands in for a required research source, never the other way round. (The research verifier's
// own coverage test, `source_type_satisfies`, lets a research source stand in for an official
// one.)
bool source_kind_satisfies(std::string_view offered, std::string_view required);

// The `evidenceRef` of the first result that has one that is not blank.
std::optional<std::string> first_evidence_ref(std::span<const NormalizedSearchResult> results);
// "source_graph:" and the result's source name, one per result, repeats kept.
std::vector<std::string> source_graph_refs(std::span<const NormalizedSearchResult> results);

// The kind of source ("aggregator", "official", ...) of a lower-cased source name and URL, or
// none for one not known.
using SourceTypeClassifier =
    std::function<std::optional<std::string>(std::string_view source_name, std::string_view url)>;
// The source classification, with "unknown" as none.
std::optional<std::string> known_source_type(std::string_view source_name, std::string_view url);

// One result's kind of source, quality flags and four scores; never fails. A score that is not
// a number stays one.
SourceQualityScore assess_search_source(const NormalizedSearchResult& result,
                                        bool freshness_required,
                                        const SourceTypeClassifier& classify = known_source_type);
SourceQualityScore assess_search_source(const NormalizedSearchResult& result,
                                        const SearchPlan& plan);

}  // namespace nuvra::domain::nuvra_search
