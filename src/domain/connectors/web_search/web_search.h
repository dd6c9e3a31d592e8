// Web search backends behind the one web.search operation: the built-in keyless search over
// public result pages and feeds ("nuvra-search"), the managed search of the product's cloud
// ("nuvra-managed"), Tavily (served by the provider pool) and Brave; their shared records,
// text helpers, parsers and the fixed registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::utils::http_client {
class HttpConnectionPool;
struct HttpFailure;
}  // namespace nuvra::utils::http_client

namespace nuvra::domain::connectors::web_search {

struct WebSearchRequest {
  std::string query;
  std::vector<std::string> include_domains;
  std::vector<std::string> exclude_domains;
  std::optional<std::string> locale;
  std::optional<std::string> time_range;
  boost::json::value options;
  std::uint32_t max_results = 8;
  std::optional<bool> safe_search;
};

// A hit's metadata: every member a source or a later pass may set, written in this order,
// absent ones left out. Fields rather than a JSON object, so that a hit costs no table and
// no key allocations; a parse makes hundreds of them.
struct WebSearchHitMetadata {
  // A member that may be absent, or present holding a text or null.
  using NullableText = std::optional<std::optional<std::string>>;
  std::optional<std::string> engine;
  std::optional<bool> fallback;
  std::optional<std::string> kind;
  NullableText indexed_at;
  NullableText publisher_name;
  NullableText publisher_url;
  std::optional<std::string> query_variant;
  std::optional<bool> research_variant;
};
// {"engine", "fallback", "kind", "indexedAt", "publisherName", "publisherUrl",
// "queryVariant", "researchVariant"}: the present members, in that order.
boost::json::object web_search_hit_metadata_json(const WebSearchHitMetadata& metadata);
// "site:" + the filter as given, one term of a keyed search query.
std::string site_filter_term(std::string_view filter);

struct WebSearchHit {
  std::optional<double> score;
  std::string title;
  std::string url;
  std::string snippet;
  std::optional<std::string> published_at;
  std::optional<std::string> source;
  WebSearchHitMetadata metadata;
};

struct WebSearchResponse {
  std::vector<WebSearchHit> results;
  std::optional<std::string> answer;
  boost::json::value metadata;
};

boost::json::value web_search_hit_json(const WebSearchHit& hit);
boost::json::value web_search_response_json(const WebSearchResponse& response);

// The first of the three pointers that names an array with at least one non-blank string: its
// strings trimmed, in order, blank ones and non-strings left out (duplicates and case kept).
std::vector<std::string> first_string_list_at_pointers(const boost::json::value& input,
                                                       std::string_view first,
                                                       std::string_view second,
                                                       std::string_view third);
// A topic of at least two characters once trimmed that is not the bare word "ppt" or
// "presentation" (ASCII letters compared without case).
bool is_usable_search_topic(std::string_view text);

// From a web.search input: "web.search 需要非空的 query 字段" without a query.
Result<WebSearchRequest> parse_web_search_request(const boost::json::value& input);

// "{code}: {provider} failed during {stage}" for a transport failure.
std::string provider_request_error(std::string_view provider, std::string_view stage,
                                   const utils::http_client::HttpFailure& failure);
// "{code}: {provider} returned HTTP {status}".
std::string provider_status_error(std::string_view provider, long status);

// The words between runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view text);
std::string join_words(const std::vector<std::string>& words);

std::string decode_html_entities(std::string_view text);
// Tags become spaces, entities are decoded, white space collapses.
std::string clean_html_text(std::string_view html);
std::string stem_term(std::string_view word);
// The runs of ASCII letters and digits, lower-cased; everything else separates.
std::vector<std::string> ascii_words(std::string_view text);
std::vector<std::string> search_terms(std::string_view text);
std::vector<WebSearchHit> dedupe_hits_by_url(std::vector<WebSearchHit> hits);
// Adds {"transport": {"httpElapsedMs", "clientReuse"}} to the response metadata.
void add_transport_metadata(WebSearchResponse& response, std::int64_t elapsed_ms);

// Feed, page and Instant Answer parsers: they never fail, they find fewer hits.
std::vector<WebSearchHit> parse_bing_feed(std::string_view body, std::string_view engine);
std::vector<WebSearchHit> parse_google_news_feed(std::string_view body);
std::vector<WebSearchHit> parse_duckduckgo_html(std::string_view body);
std::vector<WebSearchHit> parse_instant_answer(const boost::json::value& document);

// The built-in search's request shaping and merge.
std::string accept_language_for(const std::optional<std::string>& locale);
std::vector<std::pair<std::string, std::string>> bing_locale_params(
    const std::optional<std::string>& locale);
std::string duckduckgo_region(const std::optional<std::string>& locale);
struct GoogleNewsLocale {
  std::string hl, gl, ceid;
};
GoogleNewsLocale google_news_locale(const std::optional<std::string>& locale);
bool is_news_query(const WebSearchRequest& request);
bool wants_news_engine(const WebSearchRequest& request);
std::vector<WebSearchHit> filter_by_query_terms(std::string_view query,
                                                std::vector<WebSearchHit> hits);
bool is_duckduckgo_challenge(long status, std::string_view page);
std::string rewrite_builtin_query(std::string_view query);
WebSearchResponse merge_engine_responses(const WebSearchRequest& request,
                                         const std::vector<WebSearchResponse>& engines);

// The three keyless sources of the built-in search, each on its own: the results (cut to the
// request's maximum) with the source's metadata, or the source's own failure text. Their hosts
// are NUVRA_ENDPOINT_BING_SEARCH, NUVRA_ENDPOINT_DUCKDUCKGO_HTML and
// NUVRA_ENDPOINT_GOOGLE_NEWS when set.
Result<WebSearchResponse> fetch_bing_rss(const WebSearchRequest& request);
Result<WebSearchResponse> fetch_duckduckgo_html(const WebSearchRequest& request);
Result<WebSearchResponse> fetch_google_news_rss(const WebSearchRequest& request);

// The searches of the three backends this program runs itself.
Result<WebSearchResponse> builtin_web_search(const WebSearchRequest& request,
                                             const boost::json::value& config);
Result<WebSearchResponse> managed_web_search(const WebSearchRequest& request,
                                             const boost::json::value& config);
Result<WebSearchResponse> brave_web_search(const WebSearchRequest& request,
                                           const boost::json::value& config);

// Tavily's search endpoint: "appConnections.tavily" gives the key and the base URL (Tavily's own
// origin, or NUVRA_ENDPOINT_TAVILY, when it names none).
Result<WebSearchResponse> tavily_search_exchange(const WebSearchRequest& request,
                                                 const boost::json::value& config);
std::optional<std::string> read_tavily_api_key(const boost::json::value& config);
// The one client of every search of a provider in the process (idle connections kept 90 s, TCP
// keep-alive every 30 s), built on first use; a failed build answers every later search with
// "connection_provider_unavailable: <provider> HTTP client could not be initialized".
Result<std::shared_ptr<utils::http_client::HttpConnectionPool>> tavily_shared_http_client();
Result<std::shared_ptr<utils::http_client::HttpConnectionPool>> brave_shared_http_client();
Result<std::shared_ptr<utils::http_client::HttpConnectionPool>> nuvra_search_shared_http_client();
Result<std::shared_ptr<utils::http_client::HttpConnectionPool>>
nuvra_managed_search_shared_http_client();
std::optional<WebSearchHit> map_tavily_result(const boost::json::value& value);
boost::json::object tavily_request_body(const WebSearchRequest& request);

std::optional<std::string> managed_search_api_key(const boost::json::value& config);
const boost::json::object* find_brave_config(const boost::json::value& config);
std::optional<std::string> read_brave_api_key(const boost::json::value& config);
std::optional<WebSearchHit> managed_result_hit(const boost::json::value& value);
std::optional<WebSearchHit> brave_result_hit(const boost::json::value& value);

struct WebSearchBackend {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::vector<std::string_view> tags;
  std::string_view kind;  // "built-in", "managed-cloud" or "api-key"
  bool credential_required = false;
  std::function<Result<WebSearchResponse>(const WebSearchRequest&, const boost::json::value&)>
      search;
  std::function<bool(const boost::json::value& config)> available;
};
// A local backend's identity; its search and availability are the registry's.
struct LocalWebSearchBackend {
  std::string_view id;
  std::string_view display_name;
  std::string_view description;
  std::vector<std::string_view> tags;
  std::string_view credential_kind;
};
// The local backends the registries list after the built-in ones: exactly Tavily.
std::vector<LocalWebSearchBackend> local_web_search_backends();
// nuvra-search, nuvra-managed, the local backends (tavily), brave: a new list each call.
std::vector<WebSearchBackend> web_search_backends();
std::optional<WebSearchBackend> find_web_search_backend(std::string_view id);

// The web.search capability itself (Nuvra Search) sits above the connectors; the program's
// wiring installs it. The connection executor and the provider pool's Tavily runtime run every
// web search through it.
struct SearchCapabilityRequest {
  std::string capability_id = "web.search";
  std::string connection_provider_id;
  std::string scope_kind, scope_id;
};
struct SearchOutcome {
  std::string status;  // "ready" or "blocked"
  std::string summary;
  boost::json::value output;
  boost::json::value metadata;
};
using SearchCapability = Result<SearchOutcome> (*)(const SearchCapabilityRequest& request,
                                                   const boost::json::value& input,
                                                   const boost::json::value& provider_context);
void install_search_capability(SearchCapability capability);
// The installed capability's outcome; without one "web_search_unavailable: Nuvra Search is not
// installed in this program".
Result<SearchOutcome> run_search_capability(const SearchCapabilityRequest& request,
                                            const boost::json::value& input,
                                            const boost::json::value& provider_context);

// Tests: the built-in search's whole budget in place of 12 s.
void set_builtin_search_budget_for_testing(std::chrono::milliseconds budget);

}  // namespace nuvra::domain::connectors::web_search
