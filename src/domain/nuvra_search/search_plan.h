// A web.search input made into the request, the plan of the run (mode, language, recency,
// content types, provider preference, deep research, query variants) and the task profile.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::nuvra_search {

// Carries a web search from untyped JSON to a typed description of the run.
// parse_web_search_request yields a SearchRequest or an error, plan_search derives a SearchPlan
// from that request, and select_search_task_profile takes both, so the calls run in that order.
// The plan, its deep research settings and the profile are plain values whose NUVRA_RECORD lists
// give the written keys, so a new member stays out of the JSON until it is listed there.
struct SearchRequest {
  std::string query;
  // Ranking reads an empty include list as no restriction, and a domain matching both lists is
  // dropped.
  std::vector<std::string> include_domains, exclude_domains;
  std::optional<std::string> language, recency;
  // The input's own "extra" object, or the whole input when it has none.
  boost::json::value extra;
  std::uint32_t max_results = 8;
  // Empty means no boolean was given, which is distinct from an explicit false.
  std::optional<bool> safe_search;
};

enum class SearchMode { kQuick, kFreshNews, kResearch };
std::string_view search_mode_text(SearchMode mode);

struct DeepResearchSettings {
  std::string status = "planned";
  std::string research_question;
  std::uint32_t max_rounds = 3;
  std::uint32_t max_read_results = 8;
  std::uint32_t follow_up_query_budget = 2;
  std::uint32_t minimum_evidence_count = 4;
  std::vector<std::string> required_source_types;
};
NUVRA_RECORD(DeepResearchSettings, "DeepResearchSettings", field("status", &T::status),
             field("researchQuestion", &T::research_question), field("maxRounds", &T::max_rounds),
             field("maxReadResults", &T::max_read_results),
             field("followUpQueryBudget", &T::follow_up_query_budget),
             field("minimumEvidenceCount", &T::minimum_evidence_count),
             field("requiredSourceTypes", &T::required_source_types))

struct SearchPlan {
  std::string query;
  std::vector<std::string> query_variants;
  std::string language;
  std::optional<std::string> region;
  std::optional<std::uint32_t> recency_days;
  // Ranking raises the weight of freshness from 0.6 to 2.0 when this is set and drops front pages,
  // so it changes which results survive as well as their order.
  bool freshness_required = false;
  std::vector<std::string> content_types;
  // Ranking compares this text, not `mode`, with "research" and "quick"; the two must agree, and a
  // renamed mode needs those comparisons changed too.
  std::string search_mode;
  std::vector<std::string> provider_preference;
  // Absent unless the run is deep. Mode "research" alone does not imply it: "compare A and B" is
  // planned as research without these settings.
  std::optional<DeepResearchSettings> deep_research;
  // `search_mode` as a value; not written.
  SearchMode mode = SearchMode::kQuick;
};
NUVRA_RECORD(SearchPlan, "SearchPlan", field("query", &T::query),
             field("queryVariants", &T::query_variants), field("language", &T::language),
             field("region", &T::region), field("recencyDays", &T::recency_days),
             field("freshnessRequired", &T::freshness_required),
             field("contentTypes", &T::content_types), field("searchMode", &T::search_mode),
             field("providerPreference", &T::provider_preference),
             field("deepResearch", &T::deep_research))

struct SearchTaskProfile {
  std::string profile_id, selection_reason;
  std::vector<std::string> required_source_types;
  bool private_corpus_first = false, freshness_required = false;
  std::vector<std::string> degraded_reasons;
};
NUVRA_RECORD(SearchTaskProfile, "SearchTaskProfile", field("profileId", &T::profile_id),
             field("selectionReason", &T::selection_reason),
             field("requiredSourceTypes", &T::required_source_types),
             field("privateCorpusFirst", &T::private_corpus_first),
             field("freshnessRequired", &T::freshness_required),
             field("degradedReasons", &T::degraded_reasons))

// The first pointer whose value is a string with text after trimming, trimmed.
std::optional<std::string> first_trimmed_text_at(const boost::json::value& value,
                                                 std::initializer_list<std::string_view> pointers);
// A slide request's topic ("做一个PPT，主题是人工智能的未来" searches "人工智能的未来").
std::string presentation_topic_query(std::string_view query);
std::vector<std::string> default_required_source_types(std::string_view lower,
                                                       std::string_view query);

// Fails only without a query: "web.search 需要非空的 query 字段".
Result<SearchRequest> parse_web_search_request(const boost::json::value& input);
SearchPlan plan_search(const SearchRequest& request);
// The request is needed beside the plan because its `extra` can decide the profile, as a "scope"
// of "Project" does.
SearchTaskProfile select_search_task_profile(const SearchRequest& request, const SearchPlan& plan);

}  // namespace nuvra::domain::nuvra_search
