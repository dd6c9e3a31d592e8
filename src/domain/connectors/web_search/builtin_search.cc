// The built-in keyless search: Bing RSS (web or news), Google News RSS for news and research
// queries, DuckDuckGo's HTML page, all at once, merged; DuckDuckGo's Instant Answer API only
// when all of them come back empty. One 12-second budget bounds the whole search.
#include <atomic>
#include <cstdlib>
#include <future>
#include <set>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/web_search/web_search.h"
#include "utils/blocking_future.h"
#include "utils/http_client/http_client.h"
#include "utils/http_client/runtime_stop.h"
#include "utils/json_reader.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::web_search {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;
using Clock = std::chrono::steady_clock;

// Bounds a single request. The first engines run side by side, so their round takes about 8
// seconds at worst; an Instant Answer request after it could add 8 more, which is why the total
// needs its own budget.
constexpr std::chrono::seconds kRequestTimeout{8};
// Atomic because a test may change it while a search on another thread reads it.
std::atomic<std::int64_t> g_budget_ms{12000};

std::string endpoint(const char* variable, std::string_view published) {
  const char* set = std::getenv(variable);
  std::string base =
      set != nullptr && !is_blank(set) ? std::string(trim(set)) : std::string(published);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Reports that these request fields have no effect here: the engine URLs in this namespace carry
// neither domain lists, safe search nor a time range.
bj::object unsupported_flags() {
  return bj::object{{"excludeDomains", false},
                    {"includeDomains", false},
                    {"safeSearch", false},
                    {"timeRange", false}};
}

// Expects a URL without a query part, since the first pair is joined with "?" and later ones with
// "&". Keys and values are both form-encoded, so an "&" in the user's query cannot start a new
// parameter.
std::string with_query(std::string url,
                       const std::vector<std::pair<std::string, std::string>>& pairs) {
  char sep = '?';
  for (const auto& [k, v] : pairs) {
    url += sep;
    sep = '&';
    url += form_encode(k) + "=" + form_encode(v);
  }
  return url;
}

Result<http::HttpReply> engine_get(const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& headers) {
  http::HttpRequest request;
  request.url = url;
  request.user_agent = "Mozilla/5.0 Nuvra/DefaultSearch";
  request.timeout = kRequestTimeout;
  request.headers = headers;
  // A search left behind by its caller still ends with the program.
  end_with_the_runtimes_stop(request);
  // All engines draw on one shared client; if it cannot be had, the search fails here before
  // anything is sent.
  NUVRA_TRY_ASSIGN(request.pool, nuvra_search_shared_http_client());
  return http::fetch(request);
}

// One engine's answer, or its failure text (the merge leaves failed engines out).
struct EngineTexts {
  // Prefix for a failure that came before any status, such as a refused connection.
  std::string_view send;
  // Prefix for a failure after the status had arrived, while the body was being read.
  std::string_view body;
  // Prefix for a reply outside 200 to 299; the status code is appended.
  std::string_view status;
};

// The failure is checked before the status, because a body that broke off can still carry a 200.
// Status 0 separates a request that got no reply from one that failed midway.
Result<std::string> engine_body(const http::HttpReply& reply, const EngineTexts& texts) {
  if (reply.failure && reply.status == 0) {
    return fail("{}{}", texts.send, reply.failure->message);
  }
  if (reply.failure) return fail("{}{}", texts.body, reply.failure->message);
  if (reply.status < 200 || reply.status > 299) return fail("{}{}", texts.status, reply.status);
  // A feed in another charset must not carry broken bytes into the results' JSON.
  return utf8_lossy(reply.body);
}

void cut(std::vector<WebSearchHit>& hits, std::uint32_t limit) {
  // The size test matters: resize alone would pad a short list with empty hits.
  if (hits.size() > limit) hits.resize(limit);
}

std::vector<std::pair<std::string, std::string>> plain_headers(const WebSearchRequest& request) {
  return {{"accept-language", accept_language_for(request.locale)},
          {"cache-control", "no-cache"},
          {"pragma", "no-cache"}};
}

}  // namespace

Result<WebSearchResponse> fetch_bing_rss(const WebSearchRequest& request) {
  // The news test picks the path, the engine label and whether the hits are filtered, so it is
  // made once and kept.
  const bool news = is_news_query(request);
  const std::string engine = news ? "bing-news-rss" : "bing-rss";
  std::vector<std::pair<std::string, std::string>> pairs{{"q", request.query}, {"format", "rss"}};
  // Simplified and traditional Chinese locales add setlang, cc and mkt; for others the list is
  // empty and accept-language is the only language hint.
  for (auto& p : bing_locale_params(request.locale)) pairs.push_back(std::move(p));
  const std::string url =
      with_query(endpoint("NUVRA_ENDPOINT_BING_SEARCH", "https://www.bing.com") +
                     (news ? "/news/search" : "/search"),
                 pairs);
  NUVRA_TRY_LET(http::HttpReply reply, engine_get(url, plain_headers(request)));
  NUVRA_TRY_LET(
      std::string body,
      engine_body(reply,
                  {"Nuvra Search RSS fallback request failed: ", "读取 Nuvra Search RSS 响应失败: ",
                   "Nuvra Search RSS fallback returned "}));
  WebSearchResponse out;
  out.results = parse_bing_feed(body, engine);
  // Filtering comes before the cut, so that dropped hits do not use up the limit: of 10 hits with
  // 4 off topic and a limit of 5, 5 remain instead of perhaps 2. News results are taken as the
  // feed gives them.
  if (!news) out.results = filter_by_query_terms(request.query, std::move(out.results));
  cut(out.results, request.max_results);
  out.metadata = bj::object{
      {"credentialRequired", false},
      {"engine", engine},
      {"fallback", true},
      {"note",
       "Nuvra built-in RSS fallback. Use Tavily or Brave for higher-volume API-backed search."},
      {"supports", unsupported_flags()}};
  return out;
}

// Results are cut to the limit but not filtered by query terms, as with Bing's news feed.
Result<WebSearchResponse> fetch_google_news_rss(const WebSearchRequest& request) {
  const GoogleNewsLocale l = google_news_locale(request.locale);
  const std::string url =
      with_query(endpoint("NUVRA_ENDPOINT_GOOGLE_NEWS", "https://news.google.com") + "/rss/search",
                 {{"q", request.query}, {"hl", l.hl}, {"gl", l.gl}, {"ceid", l.ceid}});
  NUVRA_TRY_LET(http::HttpReply reply,
                engine_get(url, {{"accept-language", accept_language_for(request.locale)}}));
  NUVRA_TRY_LET(
      std::string body,
      engine_body(reply,
                  {"Nuvra Search Google News RSS request failed: ",
                   "读取 Nuvra Search Google News RSS 响应失败: ",
                   "Nuvra Search Google News RSS returned "}));
  WebSearchResponse out;
  out.results = parse_google_news_feed(body);
  cut(out.results, request.max_results);
  out.metadata = bj::object{{"credentialRequired", false},
                            {"engine", "google-news-rss"},
                            {"fallback", true},
                            {"supports", unsupported_flags()}};
  return out;
}

Result<WebSearchResponse> fetch_duckduckgo_html(const WebSearchRequest& request) {
  const std::string url = with_query(
      endpoint("NUVRA_ENDPOINT_DUCKDUCKGO_HTML", "https://html.duckduckgo.com") + "/html/",
      {{"q", request.query}, {"kl", duckduckgo_region(request.locale)}});
  NUVRA_TRY_LET(const http::HttpReply reply, engine_get(url, plain_headers(request)));
  NUVRA_TRY_LET(std::string body, engine_body(reply, {"Nuvra Search HTML fallback request failed: ",
                                                      "读取 Nuvra Search HTML 响应失败: ",
                                                      "Nuvra Search HTML fallback returned "}));
  WebSearchResponse out;
  out.results = parse_duckduckgo_html(body);
  cut(out.results, request.max_results);
  // A challenge page can arrive with a 2xx status and so pass engine_body. It is reported only
  // when no hits were parsed; a page with results counts as "ok" even if it contains a marker.
  const bool challenge = out.results.empty() && is_duckduckgo_challenge(reply.status, body);
  out.metadata = bj::object{
      {"credentialRequired", false},
      {"engine", "duckduckgo-html"},
      {"engineStatus", challenge ? "rate_limited_challenge" : "ok"},
      {"fallback", true},
      {"note", "Nuvra built-in fallback. Use Tavily or Brave for higher-volume API-backed search."},
      {"supports", unsupported_flags()}};
  return out;
}

namespace {

// Unlike the other fetchers, this one can fill the answer as well as the hits, and its failures
// reach the caller of the search instead of being dropped in a merge.
Result<WebSearchResponse> fetch_instant_answer(const WebSearchRequest& request) {
  const std::string url = with_query(
      endpoint("NUVRA_ENDPOINT_DUCKDUCKGO_API", "https://api.duckduckgo.com") + "/",
      {{"q", request.query}, {"format", "json"}, {"no_html", "1"}, {"skip_disambig", "1"}});
  http::HttpRequest get;
  get.url = url;
  get.user_agent = "Mozilla/5.0 Nuvra/DefaultSearch";
  get.timeout = kRequestTimeout;
  NUVRA_TRY_ASSIGN(get.pool, nuvra_search_shared_http_client());
  const http::HttpReply reply = http::fetch(get);
  if (reply.failure) {
    // Status 0 means that no reply came, so the error names the request phase; otherwise the body
    // failed.
    return fail(provider_request_error(
        "Nuvra Search", reply.status == 0 ? "request" : "response_body", *reply.failure));
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail(provider_status_error("Nuvra Search", reply.status));
  }
  auto parsed = json::parse(utf8_lossy(reply.body));
  // A body that is not JSON does not fail the search. It is wrapped as {"raw": ...}, which has no
  // AbstractText and therefore gives no answer.
  const bj::value document =
      parsed ? std::move(*parsed) : bj::value(bj::object{{"raw", reply.body}});
  WebSearchResponse out;
  out.results = parse_instant_answer(document);
  cut(out.results, request.max_results);
  // Valid JSON may still be an array or a scalar, so the object check is needed before looking up
  // a key.
  if (const bj::object* o = document.if_object()) {
    if (const bj::value* a = o->if_contains("AbstractText");
        a && a->is_string() && !is_blank(a->as_string())) {
      out.answer = std::string(trim(a->as_string()));
    }
  }
  out.metadata = bj::object{
      {"credentialRequired", false},
      {"engine", "duckduckgo-instant-answer"},
      {"fallback", true},
      {"note", "Nuvra built-in fallback. Use Tavily or Brave for broader ranked search results."},
      {"supports", unsupported_flags()}};
  return out;
}

Result<WebSearchResponse> run_builtin_engines(const WebSearchRequest& request) {
  std::vector<std::future<Result<WebSearchResponse>>> running;
  // std::async copies the request into each task, so the tasks share no request data. The async
  // policy starts them at once; a deferred task would run only inside get(), one after another.
  running.push_back(std::async(std::launch::async, fetch_bing_rss, request));
  if (wants_news_engine(request)) {
    running.push_back(std::async(std::launch::async, fetch_google_news_rss, request));
  }
  running.push_back(std::async(std::launch::async, fetch_duckduckgo_html, request));
  std::vector<WebSearchResponse> answered;
  // Results are collected in launch order, not in order of completion, which keeps the merged
  // order stable between runs: Bing, then Google News, then DuckDuckGo. Each get() blocks, so the
  // round lasts as long as its slowest engine.
  for (auto& engine : running) {
    Result<WebSearchResponse> r = engine.get();
    // A failed engine is simply left out; if all of them fail, the merge gets an empty list and
    // yields no hits.
    if (r) answered.push_back(std::move(*r));
  }
  WebSearchResponse merged = merge_engine_responses(request, answered);
  // During shutdown the empty merge is returned as it is, so that no new request begins.
  if (!merged.results.empty() || runtime::Runtime::shared().stopping()) return merged;
  return fetch_instant_answer(request);
}

// Only text is folded, so word must already be lower case.
bool lower_contains(std::string_view text, std::string_view word) {
  return ascii_lowercase(text).find(word) != std::string::npos;
}

std::string locale_key(const std::optional<std::string>& locale) {
  return locale ? ascii_lowercase(*locale) : std::string();
}

// kEnglish and kOther are treated alike except by duckduckgo_region, which derives a region from
// an unlisted locale.
enum class LocaleFamily { kSimplified, kTraditional, kEnglish, kOther };
LocaleFamily family(const std::optional<std::string>& locale) {
  const std::string l = locale_key(locale);
  // Whole tags are compared after lowercasing: "zh-CN" matches here, while a tag such as "en-GB"
  // is in none of the lists and becomes kOther.
  if (l == "zh" || l == "zh-cn" || l == "zh_hans") return LocaleFamily::kSimplified;
  if (l == "zh-tw" || l == "zh_hant") return LocaleFamily::kTraditional;
  if (l == "en" || l == "en-us") return LocaleFamily::kEnglish;
  return LocaleFamily::kOther;
}

// The search resumes behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty, since an empty pattern matches at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

// Applies to the whole process until set again. A search reads it once, when it begins to wait.
void set_builtin_search_budget_for_testing(std::chrono::milliseconds budget) {
  g_budget_ms = budget.count();
}

std::string accept_language_for(const std::optional<std::string>& locale) {
  switch (family(locale)) {
    case LocaleFamily::kSimplified:
      return "zh-CN,zh;q=0.9";
    case LocaleFamily::kTraditional:
      return "zh-TW,zh;q=0.9";
    // No locale, English and every unlisted locale all ask for US English.
    default:
      return "en-US,en;q=0.9";
  }
}

std::vector<std::pair<std::string, std::string>> bing_locale_params(
    const std::optional<std::string>& locale) {
  switch (family(locale)) {
    case LocaleFamily::kSimplified:
      return {{"setlang", "zh-Hans"}, {"cc", "CN"}, {"mkt", "zh-CN"}};
    case LocaleFamily::kTraditional:
      return {{"setlang", "zh-Hant"}, {"cc", "TW"}, {"mkt", "zh-TW"}};
    default:
      return {};
  }
}

// DuckDuckGo's kl value puts the region before the language, the reverse of a locale tag.
std::string duckduckgo_region(const std::optional<std::string>& locale) {
  switch (family(locale)) {
    case LocaleFamily::kSimplified:
      return "cn-zh";
    case LocaleFamily::kTraditional:
      return "tw-zh";
    case LocaleFamily::kEnglish:
      return "us-en";
    case LocaleFamily::kOther:
      break;
  }
  const std::string l = locale_key(locale);
  // A tag shorter than five characters, such as "fr", has no room for a two-letter language, a
  // separator and a two-letter region, so the search uses "wt-wt", DuckDuckGo's code for no
  // region. An absent locale is an empty string and ends here too.
  if (l.size() < 5) return "wt-wt";
  const std::size_t sep = l.find_first_of("-_");
  if (sep == std::string::npos) return l + "-" + l;
  // "fr-CA" arrives as "fr-ca" and becomes "ca-fr". Parts after the second are dropped: "fr-ca-x"
  // gives "ca-fr" as well.
  const std::string language = l.substr(0, sep);
  std::string region = l.substr(sep + 1);
  region = region.substr(0, region.find_first_of("-_"));
  return region + "-" + language;
}

// The three values must agree with one another, as ceid repeats the country and the language;
// change them together.
GoogleNewsLocale google_news_locale(const std::optional<std::string>& locale) {
  switch (family(locale)) {
    case LocaleFamily::kSimplified:
      return {"zh-CN", "CN", "CN:zh-Hans"};
    case LocaleFamily::kTraditional:
      return {"zh-TW", "TW", "TW:zh-Hant"};
    default:
      return {"en-US", "US", "US:en"};
  }
}

bool is_news_query(const WebSearchRequest& request) {
  // A substring test, so "newsletter" counts as a news query too. The Chinese word is matched as
  // it stands because ASCII folding does not touch it.
  return lower_contains(request.query, "news") || request.query.find("新闻") != std::string::npos;
}

// A news query qualifies whatever the mode. Otherwise a research mode is required and the query
// must not look like a search for documentation or code: in "deep" mode "climate policy"
// qualifies, "react docs" does not.
bool wants_news_engine(const WebSearchRequest& request) {
  if (is_news_query(request)) return true;
  boost::system::error_code ec;
  const bj::value* mode = request.options.find_pointer("/mode", ec);
  // The second spelling is read only if /mode is absent; a /mode of the wrong type or with another
  // value is not rescued by /researchMode.
  if (mode == nullptr) mode = request.options.find_pointer("/researchMode", ec);
  if (mode == nullptr || !mode->is_string()) return false;
  const std::string m = ascii_lowercase(mode->as_string());
  if (m != "deep" && m != "research" && m != "deep_research") return false;
  const std::string q = ascii_lowercase(request.query);
  return q.find("docs") == std::string::npos && q.find("documentation") == std::string::npos &&
         q.find("github") == std::string::npos && request.query.find("文档") == std::string::npos;
}

// Drops hits that share too few words with the query. When the query gives no usable words, the
// hits come back untouched, as there is nothing to judge them by.
std::vector<WebSearchHit> filter_by_query_terms(std::string_view query,
                                                std::vector<WebSearchHit> hits) {
  std::size_t i = 0;
  while (i < query.size()) {
    const char32_t c = next_utf8_scalar(query, i);
    // The range runs from Japanese kana to the end of the basic Chinese ideographs. The terms
    // below come from ASCII words, so for such a query they would miss its main content and could
    // throw out good hits; a single such character turns the filter off.
    if (c >= 0x3040 && c <= 0x9FFF) return hits;
  }
  // Built once, on first use; C++ makes that initialization safe across threads, and the set is
  // only read afterwards.
  static const std::set<std::string, std::less<>> kStop = [] {
    std::set<std::string, std::less<>> words;
    for (const std::string& w : split_white_space(
             "the and for with what how why are was were does about from into that this these "
             "those your you can should which who when where vs versus latest news analysis "
             "comparison official source sources independent reporting documentation of in on "
             "to a an or is it by at as be")) {
      words.insert(w);
    }
    return words;
  }();
  std::vector<std::string> keys;
  for (const std::string& piece : ascii_words(query)) {
    const bool has_digit = piece.find_first_of("0123456789") != std::string::npos;
    // Words of one or two characters are mostly noise unless they hold a digit: "go" is dropped,
    // "k8" is kept.
    if (kStop.contains(piece) || (piece.size() <= 2 && !has_digit)) continue;
    std::string term = stem_term(piece);
    // Repeated terms are stored once, so a repeated word neither raises the required count nor is
    // matched twice.
    if (std::find(keys.begin(), keys.end(), term) == keys.end()) keys.push_back(std::move(term));
  }
  if (keys.empty()) return hits;
  // Up to three distinct terms need one match, four or more need two. A long query thus cannot be
  // satisfied by one common word, while a short one is not over-filtered.
  const std::size_t required = keys.size() < 4 ? 1 : 2;
  std::vector<WebSearchHit> kept;
  for (WebSearchHit& hit : hits) {
    const std::vector<std::string> tokens =
        search_terms(fmt::format("{} {} {}", hit.title, hit.snippet, hit.url));
    std::size_t matched = 0;
    for (const std::string& key : keys) {
      for (const std::string& token : tokens) {
        // Prefix matching is for keys longer than three characters: the key "rust" accepts the
        // token "rustacean", but "ios" needs an exact "ios".
        if (token == key || (key.size() > 3 && token.starts_with(key))) {
          ++matched;
          // Leaving after the first matching token counts each key at most once per hit, so
          // matched is the number of different keys found, not of occurrences.
          break;
        }
      }
    }
    if (matched >= required) kept.push_back(std::move(hit));
  }
  return kept;
}

bool is_duckduckgo_challenge(long status, std::string_view page) {
  // 202 lies within the range that engine_body accepts, so it has to be recognized here; the two
  // markers catch challenge pages sent with another status.
  return status == 202 || page.find("anomaly-modal") != std::string_view::npos ||
         page.find("challenge-form") != std::string_view::npos;
}

// "today AI news" becomes "latest AI news", and "今天AI新闻" becomes "最新人工智能新闻". Other queries only
// have their punctuation and spacing normalized.
std::string rewrite_builtin_query(std::string_view query) {
  std::string q(query);
  const std::string lower = ascii_lowercase(q);
  if (lower.find("today") != std::string::npos && lower.find("news") != std::string::npos) {
    std::vector<std::string> kept;
    for (std::string& w : split_white_space(q)) {
      // Only the bare word is removed, in any letter case; "today's" stays in the query.
      if (ascii_lowercase(w) != "today") kept.push_back(std::move(w));
    }
    const std::string rest = join_words(kept);
    if (!rest.empty()) q = "latest " + rest;
  } else if (q.find("今天") != std::string::npos && q.find("新闻") != std::string::npos) {
    // Only the first occurrence is replaced, and the branch condition guarantees that find
    // succeeds.
    q.replace(q.find("今天"), std::string_view("今天").size(), "最新");
    q = replace_all(std::move(q), "AI", "人工智能");
  }
  // Full-width marks become spaces so that the words around them separate; the final split and
  // join then collapses runs of white space and trims the ends.
  for (std::string_view mark : {"，", "：", "；", "、"}) q = replace_all(std::move(q), mark, " ");
  return join_words(split_white_space(q));
}

WebSearchResponse merge_engine_responses(const WebSearchRequest& request,
                                         const std::vector<WebSearchResponse>& engines) {
  // The limit grows with the number of engines that answered: 10 results asked of 3 engines allow
  // 30 merged hits. The product is computed in 64 bits, and max keeps the factor at 1 for an empty
  // list.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(request.max_results) * std::max<std::size_t>(engines.size(), 1);
  WebSearchResponse merged;
  std::vector<WebSearchHit> all;
  bj::array names;
  bj::array counts;
  for (const WebSearchResponse& e : engines) {
    all.insert(all.end(), e.results.begin(), e.results.end());
    // The first engine in list order that has an answer supplies it; later answers are ignored.
    if (!merged.answer && e.answer) merged.answer = e.answer;
    const bj::object* meta = e.metadata.if_object();
    const bj::value* engine = meta ? meta->if_contains("engine") : nullptr;
    // An engine without a name in its metadata still contributes its hits, but is left out of both
    // name and count lists.
    if (engine == nullptr || !engine->is_string()) continue;
    names.push_back(*engine);
    // hitCount is taken before duplicates are removed, so the counts may add up to more than the
    // merged results.
    bj::object entry{{"engine", *engine}, {"hitCount", e.results.size()}};
    if (const bj::value* status = meta->if_contains("engineStatus");
        status && !(status->is_string() && status->as_string() == "ok")) {
      entry["status"] = *status;
    }
    counts.emplace_back(std::move(entry));
  }
  // Deduplication runs before the limit is applied, so duplicates do not take places from distinct
  // hits.
  merged.results = dedupe_hits_by_url(std::move(all));
  if (merged.results.size() > limit) merged.results.resize(limit);
  merged.metadata = bj::object{{"credentialRequired", false},
                               {"engine", "nuvra-native-multi-source"},
                               {"engineHitCounts", std::move(counts)},
                               {"engines", std::move(names)},
                               {"fallback", true},
                               {"supports", unsupported_flags()}};
  return merged;
}

// The unnamed config parameter is there to fit the signature shared by the registry's backends;
// this search needs no credentials.
Result<WebSearchResponse> builtin_web_search(const WebSearchRequest& request, const bj::value&) {
  WebSearchRequest rewritten = request;
  rewritten.query = rewrite_builtin_query(request.query);
  // Taken before the work is queued, so the reported duration includes any wait for a thread.
  const auto start = Clock::now();
  // The engines run as blocking work of the shared runtime that a search past its budget leaves
  // behind: each request there is still bounded by its own time-out, and the program's stop
  // ends them and awaits the rest.
  std::future<Result<WebSearchResponse>> answer = run_blocking_future(
      "builtin_web_search",
      [rewritten = std::move(rewritten)] { return run_builtin_engines(rewritten); });
  // A time-out discards the results of engines that had already finished, since they are merged
  // only inside the task.
  if (answer.wait_for(std::chrono::milliseconds(g_budget_ms.load())) != std::future_status::ready) {
    return fail("connection_provider_timeout: Nuvra Search exceeded its total request budget");
  }
  NUVRA_TRY_LET(WebSearchResponse response, answer.get());
  add_transport_metadata(
      response,
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return response;
}

}  // namespace nuvra::domain::connectors::web_search
