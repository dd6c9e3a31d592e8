// Small tests the search plan and its quality summary apply to one source at a time: the query
// variant asking for a source type, first-seen source types, strong and weak sources, outside
// providers' entries, source-graph keys by domain and secondary sources.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/nuvra_search/search_plan.h"
#include "domain/nuvra_search/search_records.h"

namespace nuvra::domain::nuvra_search {

// The trimmed query, one space and the type's label (Chinese when `cjk`); nothing for a code
// other than "docs", "media", "forum", "official" and "research".
std::optional<std::string> source_type_query_variant(std::string_view code, std::string_view query,
                                                     bool cjk);

// The record's source type the first time it is seen (the set remembers it); never "unknown".
std::optional<std::string> distinct_known_source_type(const SourceQualityScore& record,
                                                      std::set<std::string>& seen);

// A research source's rank under a plan: research mode weighs authority up and the query match
// down, a freshness requirement weighs freshness up and opinion and aggregator kinds further
// down; higher is better.
double research_source_score(const SourceQualityScore& source, const SearchPlan& plan);
// The research sort: the higher score first; equal scores, or one that is not a number, by the
// smaller evidence reference.
bool research_source_before(const SourceQualityScore& a, const SourceQualityScore& b,
                            const SearchPlan& plan);

// The weighted quality score: 0.3 authority, 0.25 freshness, 0.2 originality, 0.25 match.
double quality_score(const SourceQualityScore& record);
bool is_strong_quality_source(const SourceQualityScore& record);
bool is_weak_quality_source(const SourceQualityScore& record);

// An object whose "providerId" is a string other than the built-in "nuvra-search".
bool is_external_provider_source(const boost::json::value& entry);

// The link's host without any leading "www." (each one), or "web" when it has none.
std::string link_domain(std::string_view url);
// "source_graph:<domain>" the first time a domain is seen.
std::optional<std::string> source_graph_domain_key(std::string_view url,
                                                   std::set<std::string>& seen);
// A blog, media or forum source.
bool is_secondary_source(std::string_view source_name, std::string_view url);

}  // namespace nuvra::domain::nuvra_search
