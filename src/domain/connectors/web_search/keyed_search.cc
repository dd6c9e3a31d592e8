// The two searches with a key: the product cloud's managed search and the Brave Search API.
#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/web_search/web_search.h"
#include "utils/cloud_deployment.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::web_search {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;
using Clock = std::chrono::steady_clock;

// One limit of 12 seconds is set on the managed, Brave and Tavily requests alike, so changing it
// here moves all three.
constexpr std::chrono::seconds kKeyedTimeout{12};

// Looks up a JSON pointer without throwing: a missing path or a step through a non-container sets
// the error code and gives null. The result points into v, so v must outlive it.
const bj::value* at(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

// Treats a missing value, a non-string and a blank string the same, as nullopt. Callers can
// therefore use a returned text without testing it for emptiness, unlike the result of
// trimmed_string.
std::optional<std::string> trimmed_text_at(const bj::value& v, std::string_view pointer) {
  const bj::value* found = at(v, pointer);
  if (found == nullptr || !found->is_string() || is_blank(found->as_string())) return std::nullopt;
  return std::string(trim(found->as_string()));
}

// Picks the origin in a fixed order: the configured text, then the environment variable, then the
// published address. A configured value wins even when it is empty, so callers must turn blank
// settings into nullopt first.
std::string base_url(std::optional<std::string> configured, const char* variable,
                     std::string_view published) {
  std::string base;
  if (configured) {
    base = *configured;
  } else if (const char* set = std::getenv(variable); set != nullptr && !is_blank(set)) {
    // A variable that is set but blank is passed over and the published address is used.
    base = std::string(trim(set));
  } else {
    base = std::string(published);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The steady clock keeps the measure valid when the system time is changed during a request.
// Fractions of a millisecond are dropped.
std::int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A string that is blank comes back as an empty string, not as nullopt; nullopt means the member
// is missing or holds another type. Callers that need a real text must also test for empty.
std::optional<std::string> trimmed_string(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(trim(v->as_string()));
}

// A hit needs a non-blank "url"; a blank or missing "title" is the url.
std::optional<WebSearchHit> hit_with_url_and_title(const bj::object& o) {
  std::optional<std::string> url = trimmed_string(o, "url");
  if (!url || url->empty()) return std::nullopt;
  WebSearchHit hit;
  std::optional<std::string> title = trimmed_string(o, "title");
  // The title is settled before the url is moved out on the next line, because the fallback still
  // reads *url.
  hit.title = title && !title->empty() ? *title : *url;
  hit.url = std::move(*url);
  return hit;
}

// Maps the spellings of a time range to the four freshness codes sent to Brave, ignoring case and
// outer white space: " Week " gives "pw". An unrecognised range gives nullopt, and the search then
// runs without a freshness filter instead of failing.
std::optional<std::string> brave_freshness(const std::optional<std::string>& range) {
  if (!range) return std::nullopt;
  const std::string r = ascii_lowercase(trim(*range));
  // The longest accepted spellings, "today" and "month", have five characters, so longer text
  // cannot match. A longer alias added below would need this bound raised.
  if (r.empty() || r.size() > 5) return std::nullopt;
  for (std::string_view d : {"d", "pd", "day", "24h", "today"})
    if (r == d) return "pd";
  for (std::string_view w : {"w", "pw", "7d", "week"})
    if (r == w) return "pw";
  for (std::string_view m : {"m", "pm", "30d", "month"})
    if (r == m) return "pm";
  for (std::string_view y : {"y", "py", "year"})
    if (r == y) return "py";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> managed_search_api_key(const bj::value& config) {
  return trimmed_text_at(config, "/appConnections/nuvra-managed/apiKey");
}

// Returns nullopt for a value that is not an object or has no usable url, which lets the caller
// skip one bad entry and keep the others.
std::optional<WebSearchHit> managed_result_hit(const bj::value& value) {
  const bj::object* o = value.if_object();
  // A filled result here also proves that o is not null, which is what makes the later reads
  // through *o valid.
  std::optional<WebSearchHit> started = o ? hit_with_url_and_title(*o) : std::nullopt;
  if (!started) return std::nullopt;
  WebSearchHit hit = std::move(*started);
  hit.snippet = trimmed_string(*o, "snippet").value_or("");
  // Blank dates and sources stay unset, so a reader of the hit sees them as absent, while a
  // missing snippet becomes an empty string.
  if (auto p = trimmed_string(*o, "publishedAt"); p && !p->empty()) hit.published_at = p;
  if (auto s = trimmed_string(*o, "source"); s && !s->empty()) hit.source = s;
  hit.metadata = {.engine = "nuvra-managed", .kind = "web"};
  return hit;
}

// Posts the query to the managed endpoint and needs two signs of success: a 2xx status and an
// integer code of zero inside the JSON reply. Without a key it fails before any request is built.
Result<WebSearchResponse> managed_web_search(const WebSearchRequest& request,
                                             const bj::value& config) {
  std::optional<std::string> key = managed_search_api_key(config);
  if (!key) {
    return fail(
        "connection_provider_unavailable: Nuvra Managed Search Cloud access is unavailable");
  }
  const std::string base =
      base_url(trimmed_text_at(config, "/appConnections/nuvra-managed/baseUrl"),
               "NUVRA_ENDPOINT_NUVRA_CLOUD", cloud_origin());
  // Only the query and the limit are unconditional. The locale, time range and domain lists are
  // left out when unset or empty, so they are not sent as null or as empty arrays.
  bj::object body{{"query", request.query}, {"limit", request.max_results}};
  if (request.locale) body["locale"] = *request.locale;
  if (request.time_range) body["timeRange"] = *request.time_range;
  if (!request.include_domains.empty()) {
    body["includeDomains"] =
        bj::array(request.include_domains.begin(), request.include_domains.end());
  }
  if (!request.exclude_domains.empty()) {
    body["excludeDomains"] =
        bj::array(request.exclude_domains.begin(), request.exclude_domains.end());
  }
  http::HttpRequest post;
  post.method = "POST";
  post.url = base + "/api/cloud/search";
  post.timeout = kKeyedTimeout;
  post.headers = {{"Authorization", "Bearer " + *key}, {"Content-Type", "application/json"}};
  post.body = json::write(bj::value(std::move(body)));
  NUVRA_TRY_ASSIGN(post.pool, nuvra_managed_search_shared_http_client());
  // The clock starts after the connection pool has been obtained, so building the pool on first
  // use does not count towards the elapsed time.
  const auto start = Clock::now();
  const http::HttpReply reply = http::fetch(post);
  // A failure with status 0 is reported as stage "request"; one that already has a status is
  // reported as "response_body", since the reply had begun by then.
  if (reply.failure) {
    return fail(provider_request_error(
        "Nuvra Managed Search", reply.status == 0 ? "request" : "response_body", *reply.failure));
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail(provider_status_error("Nuvra Managed Search", reply.status));
  }
  auto parsed = json::parse(utf8_lossy(reply.body));
  if (!parsed) {
    return fail("connection_provider_invalid_response: Nuvra Managed Search returned invalid JSON");
  }
  const bj::value* code = at(*parsed, "/code");
  // Both integer kinds of the JSON library are accepted. A missing code, a string "0" or a
  // floating-point zero counts as failure.
  const bool success = code != nullptr && ((code->is_int64() && code->as_int64() == 0) ||
                                           (code->is_uint64() && code->as_uint64() == 0));
  if (!success) {
    const bj::value* message = at(*parsed, "/message");
    // Two known messages select a more precise error code; any other message, or none, keeps
    // "connection_provider_unavailable". The service's own message text is not passed on to the
    // caller.
    std::string_view error = "connection_provider_unavailable";
    if (message && message->is_string()) {
      if (message->as_string() == "managed_search_upstream_auth_failed") {
        error = "connection_provider_auth_failed";
      } else if (message->as_string() == "managed_search_rate_limited") {
        error = "connection_provider_rate_limited";
      }
    }
    return fail("{}: Nuvra Managed Search", error);
  }
  WebSearchResponse out;
  // A successful reply without a results array gives an empty result list, not an error. Entries
  // that map to no hit are dropped and the rest keep their order.
  if (const bj::value* results = at(*parsed, "/data/results"); results && results->is_array()) {
    for (const bj::value& r : results->as_array()) {
      if (auto hit = managed_result_hit(r)) out.results.push_back(std::move(*hit));
    }
  }
  out.metadata = bj::object{{"engine", "nuvra-managed"}};
  add_transport_metadata(out, elapsed_ms(start));
  return out;
}

// The first location that holds an object wins, even if that object is empty: {} under
// appConnections.brave hides a filled section under connectors.brave. The pointer borrows from
// config and is valid only as long as config is.
const bj::object* find_brave_config(const bj::value& config) {
  for (std::string_view pointer :
       {"/appConnections/brave", "/connectors/brave", "/connections/brave", "/integrations/brave",
        "/apps/brave", "/brave"}) {
    if (const bj::value* v = at(config, pointer); v && v->is_object()) return &v->as_object();
  }
  return nullptr;
}

std::optional<std::string> read_brave_api_key(const bj::value& config) {
  const bj::object* o = find_brave_config(config);
  if (o == nullptr) return std::nullopt;
  // Pointer lookup works on a value, not on an object, so the section is copied into one. The
  // returned key is a string of its own and does not depend on this copy.
  const bj::value section(*o);
  for (std::string_view pointer :
       {"/apiKey", "/api_key", "/subscriptionToken", "/subscription_token", "/token", "/secret",
        "/auth/apiKey", "/credentials/apiKey"}) {
    // A blank entry does not end the search: with a blank apiKey and a filled token, the token is
    // used.
    if (auto key = trimmed_text_at(section, pointer)) return key;
  }
  return std::nullopt;
}

std::optional<WebSearchHit> brave_result_hit(const bj::value& value) {
  const bj::object* o = value.if_object();
  std::optional<WebSearchHit> started = o ? hit_with_url_and_title(*o) : std::nullopt;
  if (!started) return std::nullopt;
  WebSearchHit hit = std::move(*started);
  hit.snippet = trimmed_string(*o, "description").value_or("");
  // A description under 80 bytes is lengthened with the first string in extra_snippets, and no
  // further ones: "Short text" and "More detail" give "Short text More detail". The outer trim
  // removes the leading space that an empty description would leave.
  if (hit.snippet.size() < 80) {
    if (const bj::value* extra = o->if_contains("extra_snippets"); extra && extra->is_array()) {
      for (const bj::value& e : extra->as_array()) {
        if (!e.is_string()) continue;
        hit.snippet = std::string(trim(fmt::format("{} {}", hit.snippet, trim(e.as_string()))));
        break;
      }
    }
  }
  std::optional<std::string> age = trimmed_string(*o, "page_age");
  // The fallback applies when page_age is missing or not a string. A blank page_age counts as
  // present, so age is not read and the date stays unset.
  if (!age) age = trimmed_string(*o, "age");
  if (age && !age->empty()) hit.published_at = age;
  hit.source = "brave";
  hit.metadata = {.engine = "brave-web-search", .kind = "web"};
  return hit;
}

std::string site_filter_term(std::string_view filter) { return "site:" + std::string(filter); }

// Builds a GET request whose filters travel in the query text and URL parameters. The key and the
// base URL come from the same configuration section, because both are found through
// find_brave_config.
Result<WebSearchResponse> brave_web_search(const WebSearchRequest& request,
                                           const bj::value& config) {
  std::optional<std::string> key = read_brave_api_key(config);
  if (!key) return fail("Brave Search API key 未配置 (appConnections.brave.apiKey)");
  const bj::object* section = find_brave_config(config);
  std::optional<std::string> configured_base;
  // The temporary value lives until the end of this statement, and trimmed_text_at returns its own
  // copy of the text, so nothing keeps pointing into it.
  if (section != nullptr) configured_base = trimmed_text_at(bj::value(*section), "/baseUrl");
  const std::string base =
      base_url(configured_base, "NUVRA_ENDPOINT_BRAVE_SEARCH", "https://api.search.brave.com");
  // Domain filters become search operators. The query "rust" with a.com and b.com included and
  // c.com excluded turns into "rust (site:a.com OR site:b.com) -site:c.com". The brackets keep the
  // OR among the sites, apart from the query words.
  std::string q = request.query;
  if (!request.include_domains.empty() || !request.exclude_domains.empty()) {
    if (!request.include_domains.empty()) {
      std::string sites;
      for (const std::string& d : request.include_domains) {
        if (!sites.empty()) sites += " OR ";
        sites += site_filter_term(d);
      }
      q += " (" + sites + ")";
    }
    for (const std::string& d : request.exclude_domains) q += " -" + site_filter_term(d);
  }
  // The count is capped at 20, so a request for 50 results sends 20. Safe search has three states:
  // unset sends "moderate", true "strict" and false "off".
  std::vector<std::pair<std::string, std::string>> pairs{
      {"q", q},
      {"count", std::to_string(std::min<std::uint32_t>(request.max_results, 20))},
      {"safesearch", !request.safe_search   ? "moderate"
                     : *request.safe_search ? "strict"
                                            : "off"}};
  if (request.locale) {
    pairs.emplace_back("search_lang", *request.locale);
    // The country is what follows the first dash: "en-US" adds country=US, while "en" adds no
    // country.
    if (auto dash = request.locale->find('-'); dash != std::string::npos) {
      pairs.emplace_back("country", request.locale->substr(dash + 1));
    }
  }
  if (auto fresh = brave_freshness(request.time_range)) pairs.emplace_back("freshness", *fresh);
  if (const bj::object* options = request.options.if_object()) {
    // Three option names are let through, and only with string values. Other options are ignored
    // silently, so a caller cannot override q or count this way.
    for (const auto& member : *options) {
      const std::string_view k = member.key();
      if ((k == "result_filter" || k == "spellcheck" || k == "units") &&
          member.value().is_string()) {
        pairs.emplace_back(std::string(k), std::string(member.value().as_string()));
      }
    }
  }
  std::string url = base + "/res/v1/web/search";
  // The first pair is joined with a question mark and later ones with an ampersand. Names and
  // values are both encoded, which keeps spaces, colons and ampersands in the query from breaking
  // the URL.
  char sep = '?';
  for (const auto& [k, v] : pairs) {
    url += sep;
    sep = '&';
    url += form_encode(k) + "=" + form_encode(v);
  }
  http::HttpRequest get;
  get.url = url;
  get.timeout = kKeyedTimeout;
  get.accept_gzip = true;
  get.headers = {{"X-Subscription-Token", *key}, {"Accept", "application/json"}};
  NUVRA_TRY_ASSIGN(get.pool, brave_shared_http_client());
  const auto start = Clock::now();
  const http::HttpReply reply = http::fetch(get);
  if (reply.failure) {
    return fail(provider_request_error(
        "Brave Search", reply.status == 0 ? "request" : "response_body", *reply.failure));
  }
  // An absent header becomes null, so rateLimit in the metadata has the same four members for any
  // reply. Present values stay text and are not converted to numbers.
  const auto header = [&](std::string_view name) {
    std::optional<std::string_view> v = reply.header(name);
    return v ? bj::value(bj::string(*v)) : bj::value(nullptr);
  };
  bj::object rate{{"limit", header("x-ratelimit-limit")},
                  {"policy", header("x-ratelimit-policy")},
                  {"remaining", header("x-ratelimit-remaining")},
                  {"reset", header("x-ratelimit-reset")}};
  auto parsed = json::parse(utf8_lossy(reply.body));
  // A body that does not parse is wrapped in an object instead of failing the search. The wrapper
  // has no /web/results, so a 2xx reply with such a body yields a response with no hits.
  const bj::value body = parsed ? std::move(*parsed) : bj::value(bj::object{{"raw", reply.body}});
  if (reply.status < 200 || reply.status > 299) {
    return fail(provider_status_error("Brave Search", reply.status));
  }
  WebSearchResponse out;
  if (const bj::value* results = at(body, "/web/results"); results && results->is_array()) {
    for (const bj::value& r : results->as_array()) {
      if (auto hit = brave_result_hit(r)) out.results.push_back(std::move(*hit));
    }
  }
  const bj::object* o = body.if_object();
  const bj::value* echo = at(body, "/query/original");
  // The discussions, news and videos members are flags that tell whether the reply had such a
  // section; their contents are not copied. A missing query echo is written as null.
  out.metadata = bj::object{{"discussions", o && o->contains("discussions")},
                            {"news", o && o->contains("news")},
                            {"queryEcho", echo ? *echo : bj::value(nullptr)},
                            {"rateLimit", std::move(rate)},
                            {"videos", o && o->contains("videos")}};
  add_transport_metadata(out, elapsed_ms(start));
  return out;
}

// Reads one fixed location, unlike the Brave lookup with its list of places. The extra test for
// empty is needed because trimmed_string returns a blank key as an empty string.
std::optional<std::string> read_tavily_api_key(const bj::value& config) {
  const bj::value* section = at(config, "/appConnections/tavily");
  if (section == nullptr || !section->is_object()) return std::nullopt;
  std::optional<std::string> key = trimmed_string(section->as_object(), "apiKey");
  if (!key || key->empty()) return std::nullopt;
  return key;
}

std::optional<WebSearchHit> map_tavily_result(const bj::value& value) {
  const bj::object* o = value.if_object();
  std::optional<WebSearchHit> started = o ? hit_with_url_and_title(*o) : std::nullopt;
  if (!started) return std::nullopt;
  WebSearchHit hit = std::move(*started);
  hit.snippet = trimmed_string(*o, "content").value_or("");
  // The score is set only from a JSON number, whether integer or floating point; a numeric string
  // leaves it unset, so no score can be told from a score of zero.
  if (const bj::value* score = o->if_contains("score"); score && score->is_number()) {
    hit.score = score->to_number<double>();
  }
  std::optional<std::string> published = trimmed_string(*o, "published_date");
  if (published && !published->empty()) hit.published_at = std::move(published);
  hit.source = "tavily";
  hit.metadata = {.engine = "tavily-search", .kind = "web"};
  return hit;
}

// A time range changes more than one member: "week" sends time_range "week", turns on the
// published-date filter and, unless the options name a topic, sets the topic to "news".
bj::object tavily_request_body(const WebSearchRequest& request) {
  bj::object body;
  body["query"] = request.query;
  body["max_results"] = request.max_results;
  body["include_answer"] = true;
  body["include_published_date"] = true;
  if (request.time_range) body["filter_by_published_date"] = true;
  const bj::object* options = request.options.if_object();
  const bj::value* depth = options ? options->if_contains("search_depth") : nullptr;
  // The depth and topic options are copied with whatever JSON type the caller gave, without a
  // check here.
  body["search_depth"] = depth ? *depth : bj::value("basic");
  if (const bj::value* topic = options ? options->if_contains("topic") : nullptr) {
    body["topic"] = *topic;
  } else if (request.time_range) {
    body["topic"] = "news";
  }
  const auto texts = [](const std::vector<std::string>& list) {
    bj::array out;
    for (const std::string& item : list) out.emplace_back(item);
    return out;
  };
  if (!request.include_domains.empty()) body["include_domains"] = texts(request.include_domains);
  if (!request.exclude_domains.empty()) body["exclude_domains"] = texts(request.exclude_domains);
  if (request.time_range) body["time_range"] = *request.time_range;
  return body;
}

namespace {

using SharedPool = std::expected<std::shared_ptr<http::HttpConnectionPool>, std::string>;

// Built once for the process; a failure is remembered and answers every later search with the
// provider's message. It lives until the process exits, past every static that libcurl may
// still need.
const SharedPool* build_shared_search_pool() {
  return new SharedPool(http::HttpConnectionPool::create(
      {.idle_limit = std::chrono::seconds(90), .keep_alive = std::chrono::seconds(30)}));
}

// Turns the remembered failure into a fixed text naming the provider; the stored error itself is
// not included. On success the caller gets its own shared reference to the pool.
Result<std::shared_ptr<http::HttpConnectionPool>> shared_pool_or(const SharedPool& pool,
                                                                 std::string_view provider) {
  if (!pool) {
    return fail("connection_provider_unavailable: {} HTTP client could not be initialized",
                provider);
  }
  return *pool;
}

}  // namespace

// Each of the four accessors has its own static, so providers do not share idle connections. C++
// runs the initialiser once even when several threads arrive together, and the others wait for it.
Result<std::shared_ptr<http::HttpConnectionPool>> tavily_shared_http_client() {
  static const SharedPool* const kPool = build_shared_search_pool();
  return shared_pool_or(*kPool, "Tavily");
}

Result<std::shared_ptr<http::HttpConnectionPool>> brave_shared_http_client() {
  static const SharedPool* const kPool = build_shared_search_pool();
  return shared_pool_or(*kPool, "Brave Search");
}

Result<std::shared_ptr<http::HttpConnectionPool>> nuvra_search_shared_http_client() {
  static const SharedPool* const kPool = build_shared_search_pool();
  return shared_pool_or(*kPool, "Nuvra Search");
}

Result<std::shared_ptr<http::HttpConnectionPool>> nuvra_managed_search_shared_http_client() {
  static const SharedPool* const kPool = build_shared_search_pool();
  return shared_pool_or(*kPool, "Nuvra Managed Search");
}

// Streams the reply in pieces through an exchange instead of fetching it whole, which allows the
// status to be judged before the body is read.
Result<WebSearchResponse> tavily_search_exchange(const WebSearchRequest& request,
                                                 const bj::value& config) {
  std::optional<std::string> key = read_tavily_api_key(config);
  if (!key) return fail("Tavily API key 未配置 (appConnections.tavily.apiKey)");
  std::optional<std::string> configured_base;
  if (const bj::value* section = at(config, "/appConnections/tavily");
      section && section->is_object()) {
    configured_base = trimmed_string(section->as_object(), "baseUrl");
    // A blank setting must be cleared here. Left as an empty string it would win inside base_url,
    // and the request would go to "/search" with no host.
    if (configured_base && configured_base->empty()) configured_base.reset();
  }
  const std::string base =
      base_url(configured_base, "NUVRA_ENDPOINT_TAVILY", "https://api.tavily.com");
  http::HttpRequest post;
  post.method = "POST";
  post.url = base + "/search";
  post.timeout = kKeyedTimeout;
  post.headers = {{"Authorization", "Bearer " + *key}, {"Content-Type", "application/json"}};
  post.body = json::write(tavily_request_body(request));
  NUVRA_TRY_ASSIGN(post.pool, tavily_shared_http_client());
  const auto start = Clock::now();
  // The exchange takes over the request, so post must not be used after this line.
  http::HttpExchange exchange(std::move(post));
  if (auto started = exchange.start(); !started) {
    return fail(provider_request_error("Tavily", "request", started.error()));
  }
  // A refused search's body says nothing the status does not.
  if (exchange.status() < 200 || exchange.status() > 299) {
    return fail(provider_status_error("Tavily", exchange.status()));
  }
  std::string raw;
  for (;;) {
    // A read has three outcomes: an error ends the search and discards the pieces gathered so far,
    // an empty optional marks the end of the body, and anything else is appended.
    auto piece = exchange.read_some();
    if (!piece) return fail(provider_request_error("Tavily", "response_body", piece.error()));
    if (!*piece) break;
    raw += **piece;
  }
  // Taken before parsing, so the reported time covers the exchange and the reading of the body but
  // not the JSON work.
  const std::int64_t elapsed = elapsed_ms(start);
  auto parsed = json::parse(utf8_lossy(raw));
  if (!parsed) return fail("connection_provider_invalid_response: Tavily returned invalid JSON");
  WebSearchResponse out;
  // Valid JSON that is not an object leaves o null. The code below then yields no hits, no answer
  // and null or false metadata, not an error.
  const bj::object* o = parsed->if_object();
  // A missing member is copied as null, which keeps the metadata keys present whatever the reply
  // contained.
  const auto copied = [&](std::string_view member) {
    const bj::value* v = o ? o->if_contains(member) : nullptr;
    return v ? *v : bj::value(nullptr);
  };
  if (const bj::value* results = o ? o->if_contains("results") : nullptr;
      results && results->is_array()) {
    for (const bj::value& r : results->as_array()) {
      if (auto hit = map_tavily_result(r)) out.results.push_back(std::move(*hit));
    }
  }
  if (o) {
    // The request asks for an answer, but the reply may lack one or hold null or blank text; the
    // answer then stays unset.
    std::optional<std::string> answer = trimmed_string(*o, "answer");
    if (answer && !answer->empty()) out.answer = std::move(answer);
  }
  out.metadata = bj::object{{"responseTime", copied("response_time")},
                            {"queryEcho", copied("query")},
                            {"imagesIncluded", o != nullptr && o->contains("images")},
                            {"followUpQuestions", copied("follow_up_questions")}};
  add_transport_metadata(out, elapsed);
  return out;
}

}  // namespace nuvra::domain::connectors::web_search
