// The ModelScope MCP market.
#include "commands/mcp/mcp_market.h"

#include <chrono>
#include <cstdlib>

#include <boost/json.hpp>
#include <boost/url/url.hpp>

#include "domain/connectors/oauth/oauth_http.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/mcp/runtime_registry.h"
#include "domain/shared_helpers/selection_routines.h"
#include "invoke/handler_frame.h"
#include "storage/cache_store.h"
#include "storage/read_only_guard.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::mcp {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;
namespace oauth = domain::connectors::oauth;
using domain::mcp::kMcpLogTarget;
using domain::mcp::McpServer;
using domain::mcp::McpTransport;

// Holds no trailing slash because mcp_market_endpoint() appends a path that begins with one;
// origin() strips slashes from an override for the same reason.
constexpr std::string_view kPublishedOrigin = "https://modelscope.cn";
constexpr std::string_view kCacheTag = "mcp-market";
// 43200 seconds are 12 hours. The window is measured against the fetched_at stored inside the
// cached listing, apart from the freshness verdict that the cache store gives.
constexpr std::int64_t kFreshSeconds = 43200;
// Five minutes, well above the 10 s connect and 20 s answer limits of the one request made under
// the lease.
constexpr std::int64_t kLeaseSeconds = 300;
// A market answer larger than this is not a listing.
constexpr std::size_t kBodyLimit = 16 << 20;

// The environment is read on each call. An unset or blank variable leaves the published origin; a
// set one is trimmed and loses all trailing slashes, so a value ending in "//" still joins to the
// path with a single slash.
std::string origin() {
  std::string base(kPublishedOrigin);
  if (const char* set = std::getenv("NUVRA_ENDPOINT_MODELSCOPE");
      set != nullptr && !trim(set).empty()) {
    base = std::string(trim(set));
  }
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Whole seconds since the epoch, the unit in which the cache lookups, commits and leases below are
// given their time.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(nuvra::now().time_since_epoch()).count();
}

// Connect within 10 s, answer within 20 s, the installation's proxies and certificate check.
struct MarketClient {
  oauth::OAuthHttpClient client;
  http::HttpRequest request(std::string method, std::string url) const {
    http::HttpRequest r = client.request(std::move(method), std::move(url));
    r.user_agent = "Nuvra/1.1";
    r.connect_timeout = std::chrono::seconds(10);
    r.timeout = std::chrono::seconds(20);
    r.headers.emplace_back("Accept", "application/json");
    // The token is looked up for each request, and an unset or empty variable sends no
    // Authorization header at all.
    if (const char* token = std::getenv("MODELSCOPE_API_TOKEN"); token != nullptr && *token != 0) {
      r.headers.emplace_back("Authorization", std::string("Bearer ") + token);
    }
    return r;
  }
  // Asking for one byte beyond the limit lets the callers tell a body of exactly 16777216 bytes,
  // which is accepted, from a longer one, which they refuse by checking body_truncated and the
  // size.
  http::HttpReply send(const http::HttpRequest& r) const { return http::fetch(r, kBodyLimit + 1); }
};

Result<MarketClient> build_market_http_client() {
  auto client = oauth::OAuthHttpClient::build(oauth::kMarketClientTexts);
  if (!client) return fail(client.error());
  return MarketClient{std::move(*client)};
}

// Gives nullptr both for a missing key and for a value that is no object, so callers may pass
// unchecked JSON. A key that holds JSON null is present and yields a pointer to that null.
const bj::value* member(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

// A value of another type reads as absent and is not converted: the number 5 under "name" gives
// nullopt, not "5".
std::optional<std::string> text_member(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

std::optional<bool> bool_member(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  if (m == nullptr || !m->is_bool()) return std::nullopt;
  return m->get_bool();
}

// A non-negative integer's low 32 bits.
std::optional<std::uint32_t> count_of(const bj::value* m) {
  if (m == nullptr) return std::nullopt;
  // The cast keeps the value modulo 2^32, so 4294967297 becomes 1. Negative integers and
  // floating-point numbers such as 3.0 match neither branch and give nullopt.
  if (m->is_uint64()) return static_cast<std::uint32_t>(m->get_uint64());
  if (m->is_int64() && m->get_int64() >= 0) return static_cast<std::uint32_t>(m->get_int64());
  return std::nullopt;
}

std::vector<std::string> tags_of(const bj::value& v) {
  std::vector<std::string> out;
  const bj::value* tags = member(v, "tags");
  if (tags == nullptr || !tags->is_array()) return out;
  for (const bj::value& t : tags->get_array()) {
    if (t.is_string()) out.emplace_back(t.get_string());
  }
  return out;
}

// The first present key of the two decides.
const bj::value* either(const bj::value& v, std::string_view a, std::string_view b) {
  // Presence decides, not type: for {"total":null,"Total":9} this returns the null, count_of()
  // then gives nullopt and the listing's total becomes 0.
  const bj::value* m = member(v, a);
  return m != nullptr ? m : member(v, b);
}

// Shapes cached or built-in rows as one complete page, whatever page and size were asked for: the
// eight built-in rows come back with total 8, page_size 8 and page 1. The row flags are
// overwritten because cached rows were stored from a live listing as installable.
McpMarketFetchResult read_only_listing(std::vector<McpMarketServer> servers, bool from_cache,
                                       std::string_view notice_key) {
  for (McpMarketServer& s : servers) {
    s.detail_available = false;
    s.installable = false;
  }
  McpMarketFetchResult out;
  // The count must be taken before servers is moved into the result below; after the move the
  // vector's size can no longer be relied on.
  out.total = static_cast<std::uint32_t>(servers.size());
  out.page_size = out.total;
  out.page = 1;
  out.from_cache = from_cache;
  out.notice_key = std::string(notice_key);
  out.servers = std::move(servers);
  return out;
}

// The comparison is strict: a listing 43199 seconds old is fresh, one of exactly 43200 is not. A
// fetched_at that does not parse counts as old, which leads to a new request rather than an error.
bool younger_than_fresh_window(const McpMarketCache& cache) {
  auto fetched = parse_rfc3339(cache.fetched_at);
  if (!fetched) return false;
  return nuvra::now() - *fetched < std::chrono::seconds(kFreshSeconds);
}

// Fails when the local scope can't be had. read_market_cache() turns that into "no cache", while
// write_market_cache() and mcp_fetch_market() pass the error on.
Result<storage::CacheKey> market_cache_key() {
  auto scope = storage::local_cache_scope();
  if (!scope) return fail(scope.error());
  return storage::CacheKey{std::string(kMcpMarketCacheNamespace), std::string(kMcpMarketCacheKey),
                           *scope};
}

// The market's answer to a listing request, or the failure text to log.
Result<bj::value> send_listing(const MarketClient& client, const bj::object& body) {
  http::HttpRequest request = client.request("PUT", mcp_market_endpoint());
  request.body = bj::serialize(body);
  request.headers.emplace_back("Content-Type", "application/json");
  const http::HttpReply reply = client.send(request);
  // Either sign alone is enough to refuse the answer, so a transfer that reports a status and also
  // a failure is not parsed.
  if (reply.status == 0 || reply.failure) {
    return fail("ModelScope API request failed: {}",
                reply.failure ? reply.failure->message : std::string("no response"));
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail("ModelScope API error: HTTP {}", reply.status);
  }
  if (reply.body_truncated || reply.body.size() > kBodyLimit) {
    return fail("Failed to parse response: the answer exceeds {} bytes", kBodyLimit);
  }
  auto parsed = json::parse(reply.body);
  if (!parsed) return fail("Failed to parse response: {}", parsed.error().text());
  return std::move(*parsed);
}

// Each "/"-separated piece of the id as one encoded path segment; an empty, "." or ".." piece
// would move the request elsewhere on the host.
Result<std::string> detail_url(std::string_view id) {
  // Starts from the listing endpoint and appends to its path: "@anthropic/fetch" adds the two
  // segments "@anthropic" and "fetch" after "servers". An empty id fails on the first pass, as do
  // "/a", "a//b" and "a/", since each holds an empty piece.
  boost::urls::url url(mcp_market_endpoint());
  for (std::string_view rest = id;;) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (piece.empty() || piece == "." || piece == "..") {
      return fail("Detail request failed: invalid server id {}", id);
    }
    url.segments().push_back(piece);
    // Without a slash, substr() above has already taken the whole rest. Going on would compute
    // npos + 1, which wraps to 0, so nothing would be removed and the loop would never end.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(url.buffer());
}

// Reads the answer leniently: a payload that is no object is an error, but missing or mistyped
// fields turn into empty text, zero or nullopt. Even the id may be empty here, unlike in
// parse_market_listing(), which drops such a row.
Result<McpMarketServerDetail> fetch_market_server_detail(const MarketClient& client,
                                                         std::string_view id) {
  auto url = detail_url(id);
  if (!url) return fail(url.error());
  const http::HttpReply reply = client.send(client.request("GET", *url));
  if (reply.status == 0 || reply.failure) {
    return fail("Detail request failed: {}",
                reply.failure ? reply.failure->message : std::string("no response"));
  }
  if (reply.status < 200 || reply.status > 299)
    return fail("Detail API error: HTTP {}", reply.status);
  if (reply.body_truncated || reply.body.size() > kBodyLimit) {
    return fail("Failed to parse details: the answer exceeds {} bytes", kBodyLimit);
  }
  auto root = json::parse(reply.body);
  if (!root) return fail("Failed to parse details: {}", root.error().text());
  // d refers into root, so root must stay alive and unchanged until the fields have been copied
  // out.
  const bj::value& d = market_payload(*root);
  if (!d.is_object()) return fail("Invalid detail response format");
  McpMarketServerDetail out;
  out.id = text_member(d, "id").value_or("");
  out.name = text_member(d, "name").value_or("");
  out.description = text_member(d, "description").value_or("");
  out.tags = tags_of(d);
  out.logo_url = text_member(d, "logo_url");
  out.modelscope_url = text_member(d, "modelscope_url");
  out.view_count = count_of(member(d, "view_count")).value_or(0);
  out.category = text_member(d, "category");
  out.is_hosted = bool_member(d, "is_hosted");
  out.is_verified = bool_member(d, "is_verified");
  out.author = text_member(d, "author");
  out.source_url = text_member(d, "source_url");
  out.readme = text_member(d, "readme");
  out.github_stars = count_of(member(d, "github_stars"));
  // The elements are copied unchecked; build_server_from_market_config() tests the chosen one for
  // being an object. Anything but an array leaves the list empty, which that function reports as
  // no install configuration.
  if (const bj::value* configs = member(d, "server_config"); configs && configs->is_array()) {
    out.server_config.assign(configs->get_array().begin(), configs->get_array().end());
  }
  if (const bj::value* schema = member(d, "env_schema")) out.env_schema = *schema;
  return out;
}

// A row of the built-in list: verified, read-only.
McpMarketServer builtin_row(std::string id, std::string name, std::string description,
                            std::vector<std::string> tags, std::uint32_t views,
                            std::string category) {
  McpMarketServer s = domain::shared_helpers::builtin_mcp_market_server(
      std::move(id), std::move(name), std::move(description), std::move(tags), views,
      std::move(category));
  // Set here as well as in read_only_listing(), so a direct caller of builtin_market_catalog()
  // also gets rows that offer neither details nor installation.
  s.is_verified = true;
  s.detail_available = false;
  s.installable = false;
  return s;
}

}  // namespace

std::string mcp_market_endpoint() { return origin() + "/openapi/v1/mcp/servers"; }

std::vector<McpMarketServer> builtin_market_catalog() {
  return {
      builtin_row("@anthropic/filesystem", "Filesystem",
                  "Read, write, and manage files on the local filesystem",
                  {"file-systems", "official"}, 50000, "file-systems"),
      builtin_row("@anthropic/brave-search", "Brave Search",
                  "Web search using the Brave Search API", {"search", "official"}, 40000, "search"),
      builtin_row("@anthropic/github", "GitHub",
                  "Interact with GitHub repositories, issues, pull requests",
                  {"developer-tools", "official"}, 45000, "developer-tools"),
      builtin_row("@anthropic/sqlite", "SQLite", "Query and manage SQLite databases",
                  {"developer-tools", "database"}, 30000, "developer-tools"),
      builtin_row("@anthropic/puppeteer", "Puppeteer", "Browser automation and web scraping",
                  {"browser-automation", "official"}, 35000, "browser-automation"),
      builtin_row("@anthropic/memory", "Memory", "Persistent memory using a knowledge graph",
                  {"knowledge-and-memory", "official"}, 25000, "knowledge-and-memory"),
      builtin_row("@anthropic/fetch", "Fetch", "Fetch and process web content for AI consumption",
                  {"search", "official"}, 20000, "search"),
      builtin_row("@anthropic/everything", "Everything", "MCP test server for development",
                  {"developer-tools", "testing"}, 15000, "developer-tools"),
  };
}

// The result is a reference into root or root itself, so the caller must keep root alive and must
// not pass a temporary. The first key present wins whatever its type: a null "Data" is returned
// even if "data" holds an object.
const bj::value& market_payload(const bj::value& root) {
  if (const bj::value* data = member(root, "Data")) return *data;
  if (const bj::value* data = member(root, "data")) return *data;
  return root;
}

// Only the id is required. A row without a name shows its id, and one without modelscope_url gets
// a page address derived from the id. The live row is marked installable; read_only_listing()
// takes that back when the row is served from the cache.
std::optional<McpMarketServer> parse_market_listing(const bj::value& element) {
  auto id = text_member(element, "id");
  if (!id) return std::nullopt;
  McpMarketServer s;
  s.name = text_member(element, "name").value_or(*id);
  s.description = text_member(element, "description").value_or("");
  s.tags = tags_of(element);
  s.logo_url = text_member(element, "logo_url");
  s.modelscope_url = text_member(element, "modelscope_url")
                         .value_or(domain::shared_helpers::modelscope_mcp_server_page(*id));
  s.view_count = count_of(member(element, "view_count")).value_or(0);
  s.category = text_member(element, "category");
  s.is_hosted = bool_member(element, "is_hosted");
  s.is_verified = bool_member(element, "is_verified");
  s.detail_available = true;
  s.installable = true;
  // The id is moved last because the fallbacks for the name and the page address above still read
  // it.
  s.id = std::move(*id);
  return s;
}

// Every failure on the way, from the scope to the JSON, ends as nullopt, so a broken store looks
// like an empty one. Any verdict but kMiss is accepted; the age check is left to
// younger_than_fresh_window(), because the fallback after a failed request wants old listings too.
std::optional<McpMarketCache> read_market_cache() {
  auto key = market_cache_key();
  if (!key) return std::nullopt;
  auto store = storage::open_cache_store();
  if (!store) return std::nullopt;
  auto hit = storage::cache_lookup(**store, *key, now_seconds());
  if (!hit || hit->freshness == storage::CacheFreshness::kMiss) return std::nullopt;
  auto cache = from_json_text<McpMarketCache>(hit->bytes);
  if (!cache) return std::nullopt;
  return std::move(*cache);
}

Status write_market_cache(const std::vector<McpMarketServer>& servers) {
  // The stamp is the time of writing, and later reads measure the 12 hours from it.
  const std::string bytes = to_json_text(McpMarketCache{now_rfc3339(), servers});
  auto key = market_cache_key();
  if (!key) return fail(key.error());
  auto store = storage::open_cache_store();
  if (!store) return fail(store.error());
  const std::string tags[] = {std::string(kCacheTag)};
  if (Status done = storage::cache_commit(**store, *key, bytes, tags, now_seconds()); !done) {
    return fail("Failed to write cache: {}", done.error().text());
  }
  return {};
}

// Tries the sources in turn: a fresh cached listing, the market, a cached listing of any age, then
// the built-in rows. A failed market request is therefore no error to the caller; errors come from
// opening the store, making the key, taking the lease or building the client.
Result<McpMarketFetchResult> mcp_fetch_market(const McpMarketFetchInput& input) {
  const std::uint32_t page = input.page.value_or(1);
  const std::uint32_t page_size = input.page_size.value_or(50);
  // force skips this read but not the lease step below, so a forced default listing can still be
  // answered from the cache while another process holds the lease.
  if (!input.force.value_or(false)) {
    if (auto cache = read_market_cache(); cache && younger_than_fresh_window(*cache)) {
      return read_only_listing(std::move(cache->servers), true, "mcp.market.cacheReadonlyNotice");
    }
  }
  // Only this listing is leased and written to the cache. The test looks at whether the optionals
  // are set, not at their text, so an empty search string already makes the request a non-default
  // one.
  const bool default_listing = !input.search && !input.category && page == 1;
  if (default_listing) {
    auto store = storage::open_cache_store();
    if (!store) return fail(store.error());
    auto key = market_cache_key();
    if (!key) return fail(key.error());
    auto held = storage::acquire_cache_lease(**store, *key, now_seconds(), kLeaseSeconds);
    if (!held) return fail(held.error());
    // Another process is filling the listing: what the cache holds will do.
    if (!*held) {
      // A cached listing of any age is accepted here. If there is none, control falls through and
      // this process asks the market as well, without the lease.
      if (auto cache = read_market_cache()) {
        return read_only_listing(std::move(cache->servers), true, "mcp.market.cacheReadonlyNotice");
      }
    }
  }
  auto client = build_market_http_client();
  if (!client) return fail(client.error());

  bj::object filter;
  // An empty category and "all" both send an empty filter object. They still count as a given
  // category above, so the answer to "all" is not cached.
  if (input.category && !input.category->empty() && *input.category != "all") {
    filter["category"] = *input.category;
  }
  bj::object body;
  body["filter"] = std::move(filter);
  body["page_number"] = page;
  body["page_size"] = page_size;
  body["search"] = input.search.value_or("");
  auto answer = send_listing(*client, body);
  if (!answer) {
    NUVRA_LOG_WARN(kMcpLogTarget, "[MCP Market] API failed: {}", answer.error().text());
    // Age no longer matters at this point: a listing from last week is preferred to the built-in
    // rows, and the notice key tells the user interface which of the two it got.
    if (auto cache = read_market_cache()) {
      return read_only_listing(std::move(cache->servers), true, "mcp.market.fallbackCacheNotice");
    }
    return read_only_listing(builtin_market_catalog(), false, "mcp.market.builtinReadonlyNotice");
  }

  McpMarketFetchResult out;
  // payload points into *answer, which has to outlive the loop below.
  const bj::value& payload = market_payload(*answer);
  if (payload.is_object()) {
    const bj::value* total = either(payload, "total", "Total");
    out.total = count_of(total).value_or(0);
    if (const bj::value* list = either(payload, "mcp_server_list", "McpServerList");
        list != nullptr && list->is_array()) {
      for (const bj::value& element : list->get_array()) {
        // Elements without a text id are skipped, while total stays the number the market sent:
        // with total 3 and one bad element, two rows are returned beside a total of 3.
        if (auto server = parse_market_listing(element)) out.servers.push_back(std::move(*server));
      }
    }
  }
  out.page = page;
  out.page_size = page_size;
  if (default_listing) {
    // A failed write is logged and no more, since the live rows are already in hand and can be
    // returned.
    if (Status cached = write_market_cache(out.servers); !cached) {
      NUVRA_LOG_WARN(kMcpLogTarget, "[MCP Market] cache write failed: {}", cached.error().text());
    }
  }
  return out;
}

// Has no fallback: a network, status or parse failure reaches the caller as an error, unlike in
// mcp_fetch_market().
Result<McpMarketServerDetail> mcp_get_market_server_detail(std::string_view server_id) {
  auto client = build_market_http_client();
  if (!client) return fail(client.error());
  return fetch_market_server_detail(*client, server_id);
}

// Builds the record without touching the registry. The caller must hold the registry's lock while
// it collects `taken` and stores the result, or the chosen name may be used by another server
// meanwhile.
Result<McpServer> build_server_from_market_config(
    const McpMarketServerDetail& detail, std::uint64_t config_index,
    const std::map<std::string, std::string>& env_overrides,
    const std::vector<std::string>& taken) {
  if (detail.server_config.empty()) {
    return fail("This server has no available install configuration");
  }
  // The index counts from 0, so with two configurations 1 is the last valid value. The check has
  // to precede the element access below, which does no bounds check itself.
  if (config_index >= detail.server_config.size()) return fail("Config index is out of range");
  const bj::value& config = detail.server_config[config_index];
  if (!config.is_object()) return fail("Invalid config: {}", detail.name);

  McpServer s;
  s.id = domain::mcp::new_mcp_server_id();
  const auto is_taken = [&](const std::string& name) {
    return std::find(taken.begin(), taken.end(), name) != taken.end();
  };
  s.name = detail.name;
  // Tries suffixes from 2 upward until one is free: with "Fetch" and "Fetch-2" taken, the new
  // server becomes "Fetch-3". The suffix is put on the detail's name each time, so suffixes do not
  // pile up.
  for (int n = 2; is_taken(s.name); ++n) s.name = fmt::format("{}-{}", detail.name, n);
  s.description = detail.description;
  const std::optional<std::string> transport = text_member(config, "transport");
  // An absent transport is nullopt, which equals neither text, so the keys decide. The command is
  // tested before the url: a configuration with both becomes stdio, one with a url alone becomes
  // SSE. Any other transport text, "stdio" included, is decided by the keys in the same way.
  if (transport == "streamable-http") {
    s.transport = McpTransport::kStreamableHttp;
  } else if (transport == "sse") {
    s.transport = McpTransport::kSse;
  } else if (member(config, "command") != nullptr) {
    s.transport = McpTransport::kStdio;
  } else if (member(config, "url") != nullptr) {
    s.transport = McpTransport::kSse;
  } else {
    s.transport = McpTransport::kStdio;
  }
  s.command = text_member(config, "command");
  if (const bj::value* args = member(config, "args"); args && args->is_array()) {
    for (const bj::value& a : args->get_array()) {
      if (a.is_string()) s.args.emplace_back(a.get_string());
    }
  }
  s.url = text_member(config, "url");
  s.working_directory = text_member(config, "cwd");
  if (const bj::value* env = member(config, "env"); env && env->is_object()) {
    for (const auto& [name, value] : env->get_object()) {
      if (value.is_string()) s.env[std::string(name)] = std::string(value.get_string());
    }
  }
  for (const auto& [name, value] : env_overrides) {
    // Runs after the configuration's own variables, so an override wins. An empty one is ignored:
    // with KEY=a configured, the override KEY=b gives b, and KEY with empty text leaves a.
    if (!value.empty()) s.env[name] = value;
  }
  s.enabled = true;
  s.added_at = now_rfc3339();
  return s;
}

Result<McpServer> mcp_install_from_market(std::string_view server_id,
                                          std::optional<std::uint64_t> config_index,
                                          const std::map<std::string, std::string>& env_overrides) {
  // Comes first, so that a refused install neither contacts the market nor opens the registry for
  // writing.
  NUVRA_TRY(storage::guard_read_only_write("mcp.install_from_market"));
  auto client = build_market_http_client();
  if (!client) return fail(client.error());
  // The detail is fetched before the registry update starts, so the lock is not held during a
  // network wait.
  auto detail = fetch_market_server_detail(*client, server_id);
  if (!detail) return fail(detail.error());
  McpServer added;
  domain::mcp::McpRegistry saved;
  // The name is chosen under the registry's lock, so two installs never share one.
  NUVRA_TRY(domain::mcp::update_mcp_registry(
      [&](domain::mcp::McpRegistry& registry) -> Result<domain::mcp::RegistryWrite> {
        std::vector<std::string> taken;
        for (const McpServer& s : registry.servers) taken.push_back(s.name);
        // Without a config_index the first configuration is taken. If building fails, the callback
        // returns before the registry has been changed.
        auto built = build_server_from_market_config(*detail, config_index.value_or(0),
                                                     env_overrides, taken);
        if (!built) return fail(built.error());
        added = std::move(*built);
        NUVRA_LOG_INFO(kMcpLogTarget, "[MCP Market] Install: {} ({})", added.name, server_id);
        // Pushes a copy because `added` is also the function's return value. `saved` is taken
        // after this line so that the legacy cleanup below sees the new server too.
        registry.servers.push_back(added);
        saved = registry;
        return domain::mcp::RegistryWrite::kSave;
      }));
  // Works on the copy once the registry update has succeeded. A failure here is logged and the
  // install still counts as done.
  if (auto stripped = domain::mcp::strip_legacy_openclaw_mcp_servers(saved); !stripped) {
    NUVRA_LOG_WARN(kMcpLogTarget, "[MCP] sync failed: {}", stripped.error().text());
  }
  return added;
}

// Network and HTTP failures are recorded in the report's item, so the call itself fails only if
// the client can't be built.
Result<McpMarketConnectivityReport> mcp_test_market_connectivity() {
  auto client = build_market_http_client();
  if (!client) return fail(client.error());
  domain::mcp::McpMarketConnectivityItem item;
  item.source = "ModelScope MCP";
  item.url = mcp_market_endpoint();
  http::HttpRequest request = client->request("PUT", item.url);
  // Asks for a single row, which keeps the answer small while using the same method and address as
  // a real listing.
  request.body = R"({"page_number":1,"page_size":1,"search":""})";
  request.headers.emplace_back("Content-Type", "application/json");
  // A steady clock keeps the latency right when the system time is changed during the request. The
  // measured span covers the whole send(), reading the body included.
  const auto started = std::chrono::steady_clock::now();
  const http::HttpReply reply = client->send(request);
  item.latency_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  // Status 0 means that no HTTP answer came, so status_code is left unassigned. Otherwise a 200
  // after 85 ms reads "OK (85ms)", and a 404 reads "HTTP 404" with success false.
  if (reply.status == 0) {
    item.success = false;
    item.message = reply.failure ? reply.failure->message : std::string("no response");
  } else {
    item.status_code = static_cast<std::uint16_t>(reply.status);
    item.success = reply.status >= 200 && reply.status <= 299;
    item.message = item.success ? fmt::format("OK ({}ms)", item.latency_ms)
                                : fmt::format("HTTP {}", reply.status);
  }
  McpMarketConnectivityReport report;
  report.ran_at = now_rfc3339();
  report.items.push_back(std::move(item));
  return report;
}

// The json_arg entries match the lambda's parameters by position, not by name. Swapping "search"
// and "category" in one list alone would still compile, as both are optional strings. A failed
// registration returns at once and leaves the later commands out of the table.
Status register_mcp_market_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_fetch_market", "mcp_fetch_market",
      [](std::optional<std::string> search, std::optional<std::string> category,
         std::optional<std::uint32_t> page, std::optional<std::uint32_t> page_size,
         std::optional<bool> force) {
        // The braces fill McpMarketFetchInput in its order of declaration; page and page_size
        // share a type, so the compiler would not notice a swap.
        return mcp_fetch_market({std::move(search), std::move(category), page, page_size, force});
      },
      json_arg<std::optional<std::string>>("search"),
      json_arg<std::optional<std::string>>("category"),
      json_arg<std::optional<std::uint32_t>>("page"),
      json_arg<std::optional<std::uint32_t>>("pageSize"), json_arg<std::optional<bool>>("force")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_get_market_server_detail", "mcp_get_market_server_detail",
      [](const std::string& id) { return mcp_get_market_server_detail(id); },
      json_arg<std::string>("serverId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "mcp_install_from_market", "mcp_install_from_market",
      [](const std::string& id, std::optional<std::uint64_t> index,
         std::optional<std::map<std::string, std::string>> env) {
        // A missing envOverrides becomes an empty map, which leaves the configuration's variables
        // as they are; a missing index is passed on and resolved during the install.
        return mcp_install_from_market(id, index,
                                       env.value_or(std::map<std::string, std::string>{}));
      },
      json_arg<std::string>("serverId"), json_arg<std::optional<std::uint64_t>>("configIndex"),
      json_arg<std::optional<std::map<std::string, std::string>>>("envOverrides")));
  return invoke::add_blocking_command(table, "mcp_test_market_connectivity",
                                      "mcp_test_market_connectivity",
                                      [] { return mcp_test_market_connectivity(); });
}

}  // namespace nuvra::commands::mcp
