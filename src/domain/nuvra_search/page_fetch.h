// Reading result pages for the evidence of a search: the shared page client, the fetch under
// its limits, the page record every outcome becomes, and the tasks a search run waits on (one
// page each, or one research variant's provider search).
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/nuvra_search/search_plan.h"
#include "domain/nuvra_search/search_records.h"
#include "utils/error.h"
#include "utils/http_client/http_client.h"

namespace nuvra::domain::nuvra_search {

inline constexpr std::size_t kMaxPageBodyBytes = 768000;
inline constexpr std::string_view kPageUserAgent = "Mozilla/5.0 Nuvra/SearchExtract";

// One per search call, shared by its page fetches.
struct SearchPageClient {
  std::shared_ptr<utils::http_client::HttpConnectionPool> pool;
  std::chrono::milliseconds timeout{4000};
};

// Loopback, private and link-local hosts are not fetched: a planted result must not read the
// user's own network. Tests serving pages on loopback turn this on (process tests list the host
// names that stand for loopback in NUVRA_SEARCH_PAGE_TEST_PUBLIC_HOSTS).
void allow_loopback_pages_for_testing(bool allow);

// Never fails: a page not read carries its status ("skipped", "failed") and error.
ExtractedPage fetch_search_page(std::string_view url, const SearchPageClient& client);

// The client of one search call: the page user agent, a 4-second limit per page.
Result<SearchPageClient> build_search_page_client();

// One running page fetch per result to read, in rank order, each with its result's position.
using PageTask = std::pair<std::size_t, std::future<ExtractedPage>>;
std::vector<PageTask> spawn_page_fetches(std::span<const NormalizedSearchResult> results,
                                         const SearchPageClient& client);
// Without a client no page is fetched: each result gets a failed page.
std::vector<std::pair<std::size_t, ExtractedPage>> pages_for_unavailable_client(
    std::span<const NormalizedSearchResult> results, std::string_view client_error);

// One provider search of a research variant; the text, provider id and position come back as
// given so that the caller can put outcomes back in variant order.
struct ProviderTaskOutcome {
  std::string text, provider_id;
  std::size_t position = 0;
  Result<SearchProviderResponse> outcome;
};
ProviderTaskOutcome run_search_provider_task(std::string provider_id, std::string text,
                                             std::size_t position, SearchRequest request,
                                             boost::json::value context);

}  // namespace nuvra::domain::nuvra_search
