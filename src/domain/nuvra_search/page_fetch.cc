#include "domain/nuvra_search/page_fetch.h"

#include <atomic>
#include <cstdlib>

#include <boost/url/parse.hpp>

#include "domain/connectors/database/address_policy.h"
#include "domain/nuvra_search/provider_route.h"
#include "domain/nuvra_search/source_urls.h"
#include "utils/text.h"

namespace nuvra::domain::nuvra_search {
namespace {

namespace db = connectors::database;
using utils::http_client::HttpExchange;
using utils::http_client::HttpRequest;

std::atomic<bool> loopback_allowed{false};

ExtractedPage not_read(std::string status, std::string error) {
  ExtractedPage page;
  page.status = std::move(status);
  page.error = std::move(error);
  return page;
}

bool readable_content_type(std::string_view ct) {
  return ct.empty() || ct.find("text/html") != std::string_view::npos ||
         ct.find("text/plain") != std::string_view::npos ||
         ct.find("application/xhtml") != std::string_view::npos;
}

std::string header_content_type(const HttpExchange& exchange) {
  auto value = exchange.header("content-type");
  if (!value) return "";
  for (char c : *value) {
    if (c != '\t' &&
        (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)) {
      return "";
    }
  }
  return ascii_lowercase(*value);
}

// Process tests serve result pages on loopback under names they list in
// NUVRA_SEARCH_PAGE_TEST_PUBLIC_HOSTS; an address literal never passes this way.
bool listed_test_page_host(std::string_view host) {
  const char* listed = std::getenv("NUVRA_SEARCH_PAGE_TEST_PUBLIC_HOSTS");
  if (listed == nullptr || host.find_first_not_of("0123456789.:") == std::string_view::npos) {
    return false;
  }
  std::string_view list(listed);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (trim(list.substr(0, comma)) == host) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The addresses the host may be reached at, pinned for the request, or none when any of them
// is not public (or, in tests, loopback).
std::optional<std::vector<std::string>> public_pins(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host(parsed->encoded_host());
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::uint16_t port = parsed->has_port()
                                 ? parsed->port_number()
                                 : (parsed->scheme_id() == boost::urls::scheme::https ? 443 : 80);
  if (listed_test_page_host(host)) {
    return std::vector<std::string>{std::string(parsed->encoded_host()) + ":" +
                                    std::to_string(port) + ":127.0.0.1"};
  }
  std::vector<db::DatabaseAddress> addresses;
  if (auto literal = db::parse_ip_literal(host, port)) {
    addresses.push_back(*literal);
  } else {
    auto looked = db::lookup_host(host, port, std::chrono::milliseconds(2000));
    if (!looked || looked->empty()) return std::nullopt;
    addresses = std::move(*looked);
  }
  std::string joined;
  for (const db::DatabaseAddress& a : addresses) {
    if (db::is_forbidden_database_address(a)) return std::nullopt;
    const db::DatabaseNetworkClass kind = db::classify_database_address(a);
    const bool allowed = kind == db::DatabaseNetworkClass::kPublic ||
                         (kind == db::DatabaseNetworkClass::kLocal && loopback_allowed.load());
    if (!allowed) return std::nullopt;
    if (!joined.empty()) joined += ',';
    joined += a.text.find(':') != std::string::npos ? "[" + a.text + "]" : a.text;
  }
  return std::vector<std::string>{std::string(parsed->encoded_host()) + ":" + std::to_string(port) +
                                  ":" + joined};
}

}  // namespace

void allow_loopback_pages_for_testing(bool allow) { loopback_allowed = allow; }

ExtractedPage fetch_search_page(std::string_view url, const SearchPageClient& client) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return not_read("skipped", "unsupported URL scheme");
  }
  if (is_feed_wrapper_url(url)) {
    return not_read("skipped", "feed wrapper keeps its published snippet as evidence");
  }
  auto pins = public_pins(url);
  if (!pins) return not_read("skipped", "non-public address");

  HttpRequest request;
  request.url = std::string(url);
  request.user_agent = std::string(kPageUserAgent);
  request.timeout = client.timeout;
  request.pool = client.pool;
  request.resolve = std::move(*pins);
  HttpExchange exchange(std::move(request));
  if (auto started = exchange.start(); !started) {
    return not_read("failed", "fetch failed: " + started.error().message);
  }
  if (exchange.status() < 200 || exchange.status() > 299) {
    return not_read("failed", "HTTP " + std::to_string(exchange.status()));
  }
  const std::string content_type = header_content_type(exchange);
  if (!readable_content_type(content_type)) {
    return not_read("skipped", "unsupported content type: " + content_type);
  }
  // Reading stops at the kept size, so a huge page never fills memory.
  std::string body;
  while (body.size() < kMaxPageBodyBytes) {
    auto piece = exchange.read_some();
    if (!piece) return not_read("failed", "read failed: " + piece.error().message);
    if (!*piece) break;
    body += **piece;
  }
  if (body.size() > kMaxPageBodyBytes) body.resize(kMaxPageBodyBytes);
  return extract_page(utf8_lossy(body), content_type);
}

Result<SearchPageClient> build_search_page_client() {
  auto pool = utils::http_client::HttpConnectionPool::create({});
  if (!pool) return fail(std::move(pool).error());
  return SearchPageClient{std::move(*pool), std::chrono::milliseconds(4000)};
}

std::vector<PageTask> spawn_page_fetches(std::span<const NormalizedSearchResult> results,
                                         const SearchPageClient& client) {
  std::vector<PageTask> tasks;
  tasks.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    tasks.emplace_back(i, std::async(std::launch::async, [url = results[i].url, client] {
                         return fetch_search_page(url, client);
                       }));
  }
  return tasks;
}

std::vector<std::pair<std::size_t, ExtractedPage>> pages_for_unavailable_client(
    std::span<const NormalizedSearchResult> results, std::string_view client_error) {
  std::vector<std::pair<std::size_t, ExtractedPage>> pages;
  for (std::size_t i = 0; i < results.size(); ++i) {
    pages.emplace_back(
        i, not_read("failed", "extract client unavailable: " + std::string(client_error)));
  }
  return pages;
}

ProviderTaskOutcome run_search_provider_task(std::string provider_id, std::string text,
                                             std::size_t position, SearchRequest request,
                                             boost::json::value context) {
  ProviderTaskOutcome out{std::move(text), std::move(provider_id), position,
                          fail("connection_provider_unavailable: provider")};
  std::optional<WebSearchProviderEntry> provider = find_web_search_provider(out.provider_id);
  if (!provider) {
    out.outcome =
        fail("connection_provider_unavailable: provider {} is not registered", out.provider_id);
  } else if (!provider->search) {
    out.outcome =
        fail("connection_provider_unavailable: provider {} cannot search", out.provider_id);
  } else {
    out.outcome = provider->search(context, request);
  }
  return out;
}

}  // namespace nuvra::domain::nuvra_search
