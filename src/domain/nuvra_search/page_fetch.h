// Reading one result page for the evidence of a search: the shared page client, the fetch
// under its limits, and the page record every outcome becomes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "domain/nuvra_search/search_records.h"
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
// user's own network. Tests serving pages on loopback turn this on.
void allow_loopback_pages_for_testing(bool allow);

// Never fails: a page not read carries its status ("skipped", "failed") and error.
ResearchPageExtraction fetch_search_page(std::string_view url, const SearchPageClient& client);

}  // namespace nuvra::domain::nuvra_search
