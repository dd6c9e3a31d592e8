// How recent a source is: the recency a query's own words ask for, a publication date found
// near a publication word or dateline, the freshness status of a date against the request, and
// whether a provider's hits hold a fresh one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/nuvra_search/search_records.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_search {

// 1 for "today" words, 7 for "this/past/last week" or "past 7 days"; none otherwise.
std::optional<std::uint32_t> query_recency_days(std::string_view query);
// "%Y-%m-%d" of the first calendar date in the title and snippet with a publication word or a
// dateline within 96 characters; none when the first candidate is no real date.
std::optional<std::string> published_date_from_text(std::string_view title,
                                                    std::string_view snippet);
// "fresh", "stale", "dated" or "unknown".
std::string freshness_status(const std::optional<std::string>& date_text,
                             std::optional<std::uint32_t> recency_days, bool freshness_required,
                             Timestamp now);
bool freshness_admits(std::span<const SearchHit> hits, std::optional<std::uint32_t> recency_days,
                      bool freshness_required, bool fallback_enabled);

}  // namespace nuvra::domain::nuvra_search
