// MCP registry entries and their install options.
#include "commands/mcp/registry_sources.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>

#include <boost/json.hpp>
#include <boost/url/url.hpp>

#include "domain/connectors/oauth/oauth_http.h"
#include "domain/install_settings/install_settings.h"
#include "domain/shared_helpers/mcp_install_options.h"
#include "storage/cache_store.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "utils/time.h"

#include "utils/text.h"

namespace nuvra::commands::mcp {
namespace {

namespace bj = boost::json;

// Turns the replies of two MCP registries into one common listing and decides when the network or
// a stored copy answers. A fetch from the official registry goes straight to the network, one page
// at a time, and nothing is stored. A fetch from GitHub prefers a complete cache less than a day
// old; otherwise it loads the first page and leaves the remaining ones to a background refresh,
// which writes the whole listing to the cache. One atomic flag keeps that refresh from running
// twice at once. Entry parsing is tolerant: a malformed entry or field is dropped and the rest of
// the listing survives.
constexpr std::string_view kGithubSite = "https://github.com";

// Gives null for a value that is not an object, so lookups can be chained over untrusted shapes
// without checking each level. The pointer refers into `v` and lives no longer than it.
const bj::value* member(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

// Among the keys, the first whose value is text decides (a blank one yields nothing).
std::optional<std::string> text_of(const bj::value& v,
                                   std::initializer_list<std::string_view> keys) {
  return domain::shared_helpers::json_object_first_str_of_keys(v, keys);
}

// A missing member and one of another type both read as an empty array, so callers can loop
// without a check. The empty array is static because a reference to it is returned.
const bj::array& array_of(const bj::value& v, std::string_view key) {
  static const bj::array kEmpty;
  const bj::value* m = member(v, key);
  return m != nullptr && m->is_array() ? m->get_array() : kEmpty;
}

// Unlike text_of, a false or non-boolean value under one key does not end the search; the next key
// is still tried. Text such as "true" does not count.
bool is_true(const bj::value& v, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const bj::value* m = member(v, key);
    if (m != nullptr && m->is_bool() && m->get_bool()) return true;
  }
  return false;
}

// Yields nothing unless the address starts with a lower-case http or https scheme and the type
// names a known transport. The caller then leaves this remote out and keeps the others.
std::optional<McpRegistryInstallOption> remote_option(const bj::value& remote) {
  auto url = text_of(remote, {"url"});
  if (!url || !(url->starts_with("https://") || url->starts_with("http://"))) return std::nullopt;
  // One lookup over both keys: a blank "type" names no transport and "transport_type" is not
  // asked then.
  auto type = text_of(remote, {"type", "transport_type"});
  if (!type) return std::nullopt;
  auto transport = domain::shared_helpers::parse_mcp_transport_kind(*type);
  if (!transport) return std::nullopt;
  McpRegistryInstallOption o;
  o.kind = "remote";
  o.transport = *transport;
  o.url = std::move(url);
  // A header needs the user's input when it is marked required or when its value holds a "{"
  // placeholder, as in "Bearer {token}". One such header sets the flag for the whole option.
  for (const bj::value& header : array_of(remote, "headers")) {
    const auto value = text_of(header, {"value"});
    if (is_true(header, {"isRequired", "is_required"}) ||
        (value && value->find('{') != std::string::npos)) {
      o.requires_header = true;
    }
  }
  return o;
}

// The part both registries share. Without a "server" member or a name there is no entry, so once
// this succeeds the callers may dereference the "server" member unchecked.
std::optional<McpRegistryServer> common_entry(const bj::value& entry, std::string source) {
  const bj::value* server = member(entry, "server");
  if (server == nullptr) return std::nullopt;
  auto name = text_of(*server, {"name"});
  if (!name) return std::nullopt;
  McpRegistryServer s;
  s.id = *name;
  s.source = std::move(source);
  s.description = text_of(*server, {"description"}).value_or("");
  s.install_options = registry_install_options(*server);
  return s;
}

std::optional<std::string> repository_url(const bj::value& server) {
  const bj::value* repository = member(server, "repository");
  return repository != nullptr ? text_of(*repository, {"url"}) : std::nullopt;
}

}  // namespace

// Keeps what follows the last slash, then strips the endings before the leading "mcp-". The order
// matters for stacked endings: "acme/mcp-files-mcp-mcp-server" becomes "mcp-files-mcp", then
// "mcp-files", then "files".
std::string registry_display_name(std::string_view name) {
  std::string_view s = name;
  if (const auto slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  while (s.ends_with("-mcp-server")) s.remove_suffix(std::string_view("-mcp-server").size());
  while (s.ends_with("-mcp")) s.remove_suffix(std::string_view("-mcp").size());
  while (s.starts_with("mcp-")) s.remove_prefix(std::string_view("mcp-").size());
  return std::string(s);
}

std::vector<McpRegistryInstallOption> registry_install_options(const bj::value& server) {
  std::vector<McpRegistryInstallOption> out;
  // Compares with the last option kept only, so a run of equal options collapses to one while A,
  // B, A stays three. Remotes are added first and therefore come before packages.
  const auto add = [&](std::optional<McpRegistryInstallOption> o) {
    if (o && (out.empty() || !(out.back() == *o))) out.push_back(std::move(*o));
  };
  for (const bj::value& remote : array_of(server, "remotes")) add(remote_option(remote));
  for (const bj::value& package : array_of(server, "packages")) {
    add(domain::shared_helpers::registry_package_install_option(package));
  }
  return out;
}

// Builds on common_entry and adds what GitHub reports under "x-github". When that member is
// missing, an empty object stands in for it, so each lookup finds nothing and the name and
// repository fall back to the server document.
std::optional<McpRegistryServer> parse_github_registry_entry(const bj::value& entry) {
  auto s = common_entry(entry, "github");
  if (!s) return std::nullopt;
  const bj::value& server = *member(entry, "server");
  static const bj::value kEmpty = bj::object();
  const bj::value* x = member(entry, "x-github");
  const bj::value& github = x != nullptr ? *x : kEmpty;
  s->display_name = text_of(github, {"display_name"}).value_or(registry_display_name(s->id));
  if (auto owner = text_of(github, {"name_with_owner"})) {
    s->repository_url = std::string(kGithubSite) + "/" + *owner;
  } else {
    s->repository_url = repository_url(server);
  }
  s->avatar_url = text_of(github, {"owner_avatar_url"});
  // Boost.JSON keeps a parsed integer as int64 when it fits and as uint64 above that, so both
  // kinds are accepted. A negative or non-integer count leaves the stars unset.
  if (const bj::value* stars = member(github, "stargazer_count"); stars != nullptr) {
    if (stars->is_uint64()) s->stars = stars->get_uint64();
    if (stars->is_int64() && stars->get_int64() >= 0) {
      s->stars = static_cast<std::uint64_t>(stars->get_int64());
    }
  }
  for (const bj::value& topic : array_of(github, "topics")) {
    // The limit counts accepted topics; values that are not text are passed over and use up no
    // place.
    if (s->topics.size() == 6) break;
    if (topic.is_string()) s->topics.emplace_back(topic.get_string());
  }
  // True when packages were declared but neither they nor the remotes gave an option. A server
  // that declares no packages is not marked.
  s->needs_lookup = s->install_options.empty() && !array_of(server, "packages").empty();
  return s;
}

// Prefers the server's title and otherwise shortens its name. Stars and topics are not filled in
// for this source.
std::optional<McpRegistryServer> parse_official_registry_entry(const bj::value& entry) {
  auto s = common_entry(entry, "official");
  if (!s) return std::nullopt;
  const bj::value& server = *member(entry, "server");
  s->display_name = text_of(server, {"title"}).value_or(registry_display_name(s->id));
  s->repository_url = repository_url(server);
  return s;
}

namespace {

constexpr std::string_view kLogTarget = "nuvra::commands::mcp::registry_sources";
// Counts the first page too, so a refresh asks for at most 19 more.
constexpr int kPageLimit = 20;
// Set by start_github_registry_refresh and cleared when the refresh ends or could not be started.
// While it is set, further starts are turned down.
std::atomic<bool> g_refresh_running{false};

namespace http = utils::http_client;

// Connect within 10 s, answer within 60 s, through the installer's proxy when one is set. A
// proxy that does not read as a proxy address is left out and the registry is asked directly.
http::HttpRequest registry_request(std::string url) {
  http::HttpRequest r;
  r.url = std::move(url);
  r.connect_timeout = std::chrono::seconds(10);
  r.timeout = std::chrono::seconds(60);
  const auto proxy = domain::install_settings::load_install_proxy_settings();
  if (proxy.proxy && !trim(*proxy.proxy).empty()) {
    if (auto address = domain::connectors::oauth::normalize_proxy_address(*proxy.proxy)) {
      r.http_proxy = *address;
      r.https_proxy = *address;
    }
  }
  r.headers = {{"User-Agent", "Nuvra"}, {"Accept", "application/json"}};
  return r;
}

// Used when writing, hence the wording of the warning. read_registry_cache builds the same key
// itself, so a change to the namespace, key or scope has to be made in both places or written
// entries will not be found.
std::optional<storage::CacheKey> registry_cache_key() {
  auto scope = storage::local_cache_scope();
  if (!scope) {
    NUVRA_LOG_WARN(kLogTarget, "[MCP Registry] cache write failed: {}", scope.error().text());
    return std::nullopt;
  }
  return storage::CacheKey{std::string(kMcpRegistryCacheNamespace),
                           std::string(kMcpRegistryCacheKey), *scope};
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(nuvra::now().time_since_epoch()).count();
}

constexpr std::string_view kGithubPrefix = "GitHub MCP registry: ";
constexpr std::string_view kOfficialPrefix = "MCP registry: ";

// One GET with the registry headers: a failed exchange, a status outside 2xx and a body that is
// not JSON each fail with the registry's prefix.
Result<bj::value> registry_get(std::string url, std::string_view prefix) {
  const http::HttpReply reply = http::fetch(registry_request(std::move(url)));
  // A status of 0 without a recorded failure also means that no HTTP answer came, and it needs a
  // message of its own.
  if (reply.failure || reply.status == 0) {
    return fail("{}{}", prefix,
                reply.failure ? reply.failure->message : std::string("no response"));
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail("{}HTTP {}", prefix, http::http_status_text(reply.status));
  }
  auto body = json::parse(reply.body);
  if (!body) return fail("{}{}", prefix, body.error().text());
  return std::move(*body);
}

// The first key holding text decides, and a blank text yields nothing. A blank cursor therefore
// ends the paging just like an absent one.
std::optional<std::string> first_text_of(const bj::value& body,
                                         std::initializer_list<std::string_view> keys) {
  const bj::value* metadata = member(body, "metadata");
  if (metadata == nullptr) return std::nullopt;
  return text_of(*metadata, keys);
}

// Appends the later pages to the servers already in `input`, following the cursor until there is
// none or the page limit is reached. One failed page fails the whole call, so a listing with a gap
// is not handed on for caching.
Result<GithubRegistryRefreshInput> fetch_remaining_pages(GithubRegistryRefreshInput input) {
  int pages = 1;
  const std::string base = github_mcp_registry_base();
  while (input.cursor && pages < kPageLimit) {
    boost::urls::url url(base + "/v0/servers");
    // The parameter list percent-encodes what it is given, so a cursor with reserved characters
    // arrives intact.
    url.params().append({"limit", "100"});
    url.params().append({"cursor", *input.cursor});
    auto body = registry_get(std::string(url.buffer()), kGithubPrefix);
    if (!body) return fail(body.error());
    // Cleared before the body is read: if the body is not an object, the loop ends here and does
    // not ask for the same page again.
    input.cursor.reset();
    if (body->is_object()) {
      for (const bj::value& entry : array_of(*body, "servers")) {
        if (auto server = parse_github_registry_entry(entry)) {
          input.servers.push_back(std::move(*server));
        }
      }
      input.cursor = first_text_of(*body, {"next_cursor", "nextCursor"});
    }
    ++pages;
  }
  return input;
}

}  // namespace

// The environment variable is read on each call, and a blank value counts as unset. Trailing
// slashes are removed because the callers append "/v0/servers".
std::string github_mcp_registry_base() {
  std::string base = "https://api.mcp.github.com";
  if (const char* set = std::getenv("NUVRA_ENDPOINT_GITHUB_MCP_REGISTRY");
      set != nullptr && !trim(set).empty()) {
    base = std::string(trim(set));
  }
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Best effort: every failure is logged and none is returned, so a listing just fetched still
// reaches the user when it cannot be stored.
void write_registry_cache(const McpRegistryCache& cache) {
  const std::string bytes = to_json_text(cache);
  auto key = registry_cache_key();
  if (!key) return;
  auto store = storage::open_cache_store();
  if (!store) {
    NUVRA_LOG_WARN(kLogTarget, "[MCP Registry] cache write failed: {}", store.error().text());
    return;
  }
  const std::string tags[] = {"mcp-registry"};
  if (Status done = storage::cache_commit(**store, *key, bytes, tags, now_seconds()); !done) {
    NUVRA_LOG_WARN(kLogTarget, "[MCP Registry] cache write failed: {}", done.error().text());
  }
}

// Any failure, from opening the store to reading the JSON, looks like an absent cache, and the
// caller then goes to the network.
std::optional<McpRegistryCache> read_registry_cache() {
  auto store = storage::open_cache_store();
  auto scope = storage::local_cache_scope();
  if (!store || !scope) return std::nullopt;
  const storage::CacheKey key{std::string(kMcpRegistryCacheNamespace),
                              std::string(kMcpRegistryCacheKey), *scope};
  auto hit = storage::cache_lookup(**store, key, now_seconds());
  // Only a miss is turned down here. Whether the entry is recent enough is for
  // is_github_cache_fresh to decide, so an old one stays available as the offline fallback.
  if (!hit || hit->freshness == storage::CacheFreshness::kMiss) return std::nullopt;
  auto cache = from_json_text<McpRegistryCache>(hit->bytes);
  if (!cache) return std::nullopt;
  return std::move(*cache);
}

void refresh_github_registry(GithubRegistryRefreshInput input) {
  // Taken before `input` is moved away on the next line. It is the total reported with the first
  // page.
  const std::optional<std::uint32_t> total = input.total;
  auto listed = fetch_remaining_pages(std::move(input));
  if (listed) {
    NUVRA_LOG_INFO(kLogTarget, "[MCP Registry] GitHub list cached: {} servers",
                   listed->servers.size());
    // Marked complete, which lets the next fetch answer from the cache alone. The time is that of
    // the end of the refresh, not of the first page.
    write_registry_cache({now_rfc3339(), true, total, std::move(listed->servers)});
  } else {
    NUVRA_LOG_WARN(kLogTarget, "[MCP Registry] GitHub full refresh failed: {}",
                   listed.error().text());
  }
  // Reached on success and on failure alike, and only after the cache write. A return added above
  // this line would leave the flag set and block further refreshes until the process restarts.
  g_refresh_running.store(false);
}

bool start_github_registry_refresh(GithubRegistryRefreshInput input) {
  // The exchange tests and sets the flag in one step, so of two simultaneous callers only one sees
  // false and goes on.
  if (g_refresh_running.exchange(true)) return false;
  const bool started = runtime::Runtime::shared().spawn(
      "mcp_registry_github_refresh",
      [input = std::move(input)]() mutable { refresh_github_registry(std::move(input)); });
  // The task that would clear the flag will not run, so it has to be cleared here.
  if (!started) g_refresh_running.store(false);
  return started;
}

// Follows the same rules as the GitHub address, with its own variable and default;
// mcp_registry_resolve uses it as well.
std::string official_mcp_registry_base() {
  std::string base = "https://registry.modelcontextprotocol.io";
  if (const char* set = std::getenv("NUVRA_ENDPOINT_OFFICIAL_MCP_REGISTRY");
      set != nullptr && !trim(set).empty()) {
    base = std::string(trim(set));
  }
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Filters, sorts and then cuts, in that order, so the limit keeps the matches with the most stars.
// `total` is passed through as reported and does not shrink with the search.
McpRegistryListing build_github_listing(std::vector<McpRegistryServer> servers,
                                        const std::optional<std::string>& search,
                                        std::optional<std::uint32_t> total, bool partial,
                                        bool from_cache, std::optional<std::string> notice_key) {
  const std::string q = lowercase_unicode(trim(search.value_or("")));
  if (!q.empty()) {
    // A plain substring test, so "d/ni" finds "d/nine". `q` is already lower case; each text is
    // lowered here to match.
    const auto has = [&](std::string_view text) {
      return lowercase_unicode(text).find(q) != std::string::npos;
    };
    std::erase_if(servers, [&](const McpRegistryServer& s) {
      return !(has(s.id) || has(s.display_name) || has(s.description) ||
               std::any_of(s.topics.begin(), s.topics.end(), has));
    });
  }
  // Stable, so servers with equal stars stay in the registry's order. Unknown stars rank as 0.
  std::stable_sort(servers.begin(), servers.end(),
                   [](const McpRegistryServer& a, const McpRegistryServer& b) {
                     return a.stars.value_or(0) > b.stars.value_or(0);
                   });
  if (servers.size() > 120) servers.resize(120);
  return {"github", std::move(servers), std::nullopt, total, partial, from_cache,
          std::move(notice_key)};
}

// Fresh means complete and less than 86,400 seconds, one day, old. A time that cannot be parsed
// counts as stale, and one in the future as fresh, since its age is negative.
bool is_github_cache_fresh(const McpRegistryCache& cache) {
  if (!cache.complete) return false;
  std::string text = cache.fetched_at;
  // A space or a lower-case "t" between date and time reads like "T".
  if (text.size() > 10 && (text[10] == ' ' || text[10] == 't')) text[10] = 'T';
  auto fetched = parse_rfc3339(text);
  if (!fetched) return false;
  return nuvra::now() - *fetched < std::chrono::seconds(86'400);
}

namespace {

Result<McpRegistryListing> fetch_official(const std::optional<std::string>& search,
                                          const std::optional<std::string>& cursor) {
  boost::urls::url url(official_mcp_registry_base() + "/v0/servers");
  url.params().append({"limit", "60"});
  url.params().append({"version", "latest"});
  // A blank search is left out altogether, whereas the cursor below is sent whenever the caller
  // gave one, even an empty one.
  if (search && !trim(*search).empty()) url.params().append({"search", std::string(trim(*search))});
  if (cursor) url.params().append({"cursor", *cursor});
  NUVRA_TRY_LET(bj::value body, registry_get(std::string(url.buffer()), kOfficialPrefix));
  McpRegistryListing out;
  out.source = "official";
  // Ids seen on this page: the first entry with an id wins. The set is local, so a repeat on a
  // later page is not noticed here.
  std::set<std::string> seen;
  if (body.is_object()) {
    for (const bj::value& entry : array_of(body, "servers")) {
      auto server = parse_official_registry_entry(entry);
      // The order of the tests matters: an entry that did not parse is skipped before its id is
      // read.
      if (!server || !seen.insert(server->id).second) continue;
      out.servers.push_back(std::move(*server));
    }
    out.next_cursor = first_text_of(body, {"nextCursor", "next_cursor"});
  }
  return out;
}

// Tries a fresh cache first, then the network, then a cache of any age if the network fails. It is
// read before the request because three of the branches below need it.
Result<McpRegistryListing> fetch_github(const std::optional<std::string>& search, bool force) {
  std::optional<McpRegistryCache> cached = read_registry_cache();
  if (cached && !force && is_github_cache_fresh(*cached)) {
    return build_github_listing(cached->servers, search, cached->total, false, true, std::nullopt);
  }
  boost::urls::url url(github_mcp_registry_base() + "/v0/servers");
  url.params().append({"limit", "100"});
  auto body = registry_get(std::string(url.buffer()), kGithubPrefix);
  if (!body) {
    NUVRA_LOG_WARN(kLogTarget, "[MCP Registry] {}", body.error().text());
    // The network error reaches the user only when there is nothing stored. Otherwise the stored
    // listing is shown with a notice, marked partial if it was not complete.
    if (!cached) return fail(body.error());
    return build_github_listing(cached->servers, search, cached->total, !cached->complete, true,
                                std::string("mcp.registry.offlineCache"));
  }
  std::vector<McpRegistryServer> servers;
  std::optional<std::string> next;
  std::optional<std::uint32_t> total;
  if (body->is_object()) {
    for (const bj::value& entry : array_of(*body, "servers")) {
      if (auto server = parse_github_registry_entry(entry)) servers.push_back(std::move(*server));
    }
    next = first_text_of(*body, {"next_cursor", "nextCursor"});
    if (const bj::value* metadata = member(*body, "metadata")) {
      const bj::value* count = member(*metadata, "total");
      // A total that does not fit 32 bits is left unset, not truncated. Both integer kinds are
      // tested because the parser stores an ordinary positive count as int64.
      if (count != nullptr && count->is_uint64() && count->get_uint64() <= UINT32_MAX) {
        total = static_cast<std::uint32_t>(count->get_uint64());
      } else if (count != nullptr && count->is_int64() && count->get_int64() >= 0 &&
                 count->get_int64() <= INT64_C(4294967295)) {
        total = static_cast<std::uint32_t>(count->get_int64());
      }
    }
  }
  // Without a cursor the first page is the whole listing, so it can be cached at once and no
  // refresh is needed. The servers are copied into the cache and only then moved into the result.
  if (!next) {
    write_registry_cache({now_rfc3339(), true, total, servers});
    return build_github_listing(std::move(servers), search, total, false, false, std::nullopt);
  }
  // A complete but stale or bypassed cache is shown in preference to the new first page alone;
  // what the refresh stores appears on a later fetch. Only the refresh needs the new servers here,
  // so they are moved.
  if (cached && cached->complete) {
    (void)start_github_registry_refresh({std::move(servers), next, total});
    return build_github_listing(cached->servers, search, cached->total, false, true, std::nullopt);
  }
  (void)start_github_registry_refresh({servers, next, total});
  // With no complete cache, the first page is shown and marked partial. The refresh above received
  // a copy because these servers are still needed. If a refresh was already running, its refusal
  // is ignored and this page is returned all the same.
  return build_github_listing(std::move(servers), search, total, true, false, std::nullopt);
}

}  // namespace

// Only the official source uses the cursor and only GitHub uses force; the other source silently
// ignores each. The source name must match exactly.
Result<McpRegistryListing> mcp_registry_fetch(const std::string& source,
                                              const std::optional<std::string>& search,
                                              const std::optional<std::string>& cursor,
                                              bool force) {
  if (source == "official") return fetch_official(search, cursor);
  if (source == "github") return fetch_github(search, force);
  return fail("Unknown MCP registry source: {}", source);
}

Result<std::vector<McpRegistryInstallOption>> mcp_registry_resolve(std::string_view id) {
  // The id goes into the path as a single segment, so its slash must be encoded: " io.acme/x y "
  // becomes "io.acme%2Fx+y".
  const std::string address = official_mcp_registry_base() + "/v0/servers/" +
                              form_encode(trim(id)) + "/versions/latest";
  NUVRA_TRY_LET(bj::value body, registry_get(address, kOfficialPrefix));
  const bj::value* server = member(body, "server");
  // The reply may wrap the server document in "server" or be that document itself. A body that is
  // neither yields an empty list, because missing arrays read as empty.
  return registry_install_options(server != nullptr ? *server : body);
}

}  // namespace nuvra::commands::mcp
