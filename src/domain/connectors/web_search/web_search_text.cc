// The records' JSON, provider error texts, HTML text cleaning, terms, and the page, feed and
// Instant Answer parsers.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/unordered/unordered_flat_set.hpp>

#include <fmt/core.h>
#include <re2/re2.h>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <pugixml.hpp>

#include "domain/connectors/web_search/web_search.h"
#include "utils/http_client/http_client.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::web_search {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

constexpr std::string_view kDuckDuckGoSite = "duckduckgo.com";

bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

// The source and metadata every hit of the built-in search carries.
void mark_builtin_hit(WebSearchHit& hit, std::string_view kind, std::string_view engine) {
  hit.source = "nuvra-search";
  hit.metadata.engine = std::string(engine);
  hit.metadata.fallback = true;
  hit.metadata.kind = std::string(kind);
}

WebSearchHit builtin_hit(std::string title, std::string url, std::string snippet,
                         std::string_view kind, std::string_view engine) {
  WebSearchHit hit;
  hit.title = std::move(title);
  hit.url = std::move(url);
  hit.snippet = std::move(snippet);
  mark_builtin_hit(hit, kind, engine);
  return hit;
}

// The trimmed text of an element (held by the document); none when it has none.
std::optional<std::string_view> element_text(const pugi::xml_node& element) {
  if (!element) return std::nullopt;
  std::string_view text = trim(element.text().get());
  if (text.empty()) return std::nullopt;
  return text;
}

// The first child element of each name a feed item is read for, found in one pass over the
// item's children rather than one search per name.
struct ItemChildren {
  pugi::xml_node link, title, description, pub_date, source;
};

ItemChildren item_children(const pugi::xml_node& item) {
  ItemChildren c;
  for (pugi::xml_node child = item.first_child(); child; child = child.next_sibling()) {
    const char* name = child.name();
    pugi::xml_node* slot = nullptr;
    switch (name[0]) {
      case 'l':
        slot = std::strcmp(name, "link") == 0 ? &c.link : nullptr;
        break;
      case 't':
        slot = std::strcmp(name, "title") == 0 ? &c.title : nullptr;
        break;
      case 'd':
        slot = std::strcmp(name, "description") == 0 ? &c.description : nullptr;
        break;
      case 'p':
        slot = std::strcmp(name, "pubDate") == 0 ? &c.pub_date : nullptr;
        break;
      case 's':
        slot = std::strcmp(name, "source") == 0 ? &c.source : nullptr;
        break;
      default:
        break;
    }
    if (slot != nullptr && !*slot) *slot = child;
  }
  return c;
}

// Feed items in document order; none for a body that is no XML or declares a document type.
// `build` fills a hit from an item's children, or answers false to leave the item out.
template <typename Builder>
std::vector<WebSearchHit> parse_feed(std::string_view body, Builder build) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_doctype);
  if (!parsed) return {};
  for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_doctype) return {};
  }
  const pugi::xpath_node_set items = doc.select_nodes("//item");
  // Never more hits than items, so the reserved vector never moves the URLs `seen` views.
  std::vector<WebSearchHit> hits;
  hits.reserve(items.size());
  // Repeated links are dropped as they come (the first one stays).
  boost::unordered_flat_set<std::string_view, std::hash<std::string_view>> seen;
  seen.reserve(items.size());
  for (const pugi::xpath_node& found : items) {
    // Built in place: a hit is large, and moving it twice cost more than reading it.
    WebSearchHit& hit = hits.emplace_back();
    if (!build(item_children(found.node()), hit) || seen.contains(hit.url)) {
      hits.pop_back();
      continue;
    }
    seen.insert(hit.url);
  }
  return hits;
}

// The link, title and snippet of a built-in feed hit, and its date; false without a link.
bool read_feed_item(const ItemChildren& c, std::string_view kind, std::string_view engine,
                    WebSearchHit& hit, std::optional<std::string>& date) {
  std::optional<std::string_view> link = element_text(c.link);
  if (!link) return false;
  hit.title = clean_html_text(element_text(c.title).value_or(*link));
  hit.snippet = clean_html_text(element_text(c.description).value_or(""));
  if (std::optional<std::string_view> text = element_text(c.pub_date)) date = std::string(*text);
  hit.url = std::string(*link);
  mark_builtin_hit(hit, kind, engine);
  return true;
}

std::optional<std::string> trimmed_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view t = trim(v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void collect_related(const bj::value& value, std::vector<WebSearchHit>& out) {
  const bj::array* list = value.if_array();
  if (list == nullptr) return;
  for (const bj::value& element : *list) {
    const bj::object* o = element.if_object();
    if (o == nullptr) continue;
    if (const bj::value* topics = o->if_contains("Topics")) {
      collect_related(*topics, out);
      continue;
    }
    std::optional<std::string> url = trimmed_member(*o, "FirstURL");
    if (!url) continue;
    const bj::value* text_value = o->if_contains("Text");
    const std::string text =
        text_value && text_value->is_string() ? std::string(text_value->as_string()) : *url;
    std::size_t at = text.find(" - ");
    std::size_t width = 3;
    if (at == std::string::npos) {
      at = text.find(": ");
      width = 2;
    }
    std::string title;
    std::string snippet;
    if (at != std::string::npos) {
      title = std::string(trim(std::string_view(text).substr(0, at)));
      snippet = std::string(trim(std::string_view(text).substr(at + width)));
    } else {
      title = std::string(trim(text));
    }
    out.push_back(builtin_hit(std::move(title), std::move(*url), std::move(snippet), "topic",
                              "duckduckgo-instant-answer"));
  }
}

// Where a result anchor points: DuckDuckGo's redirect unwrapped, other links normalised.
std::string duckduckgo_target(std::string href) {
  if (href.starts_with("//")) {
    href = "https:" + href;
  } else if (href.starts_with("/")) {
    href = "https://" + std::string(kDuckDuckGoSite) + href;
  }
  auto parsed = boost::urls::parse_absolute_uri(href);
  if (!parsed) return href;
  boost::urls::url url(*parsed);
  if (std::string(url.host()).ends_with(kDuckDuckGoSite)) {
    for (auto param : url.params()) {
      if (param.key == "uddg") return std::string(param.value);
    }
  }
  url.normalize();
  std::string out(url.buffer());
  if (url.encoded_path().empty() && url.has_authority()) {
    // An empty path is written "/", as a browser shows it.
    const std::size_t path_at = url.scheme().size() + 3 + url.encoded_authority().size();
    out.insert(std::min(path_at, out.size()), "/");
  }
  return out;
}

}  // namespace

bj::object web_search_hit_metadata_json(const WebSearchHitMetadata& m) {
  bj::object out;
  const auto text = [&out](std::string_view key, const std::optional<std::string>& value) {
    if (value) out.emplace(key, *value);
  };
  const auto nullable = [&out](std::string_view key,
                               const WebSearchHitMetadata::NullableText& value) {
    if (value) out.emplace(key, optional_text(*value));
  };
  const auto flag = [&out](std::string_view key, std::optional<bool> value) {
    if (value) out.emplace(key, *value);
  };
  text("engine", m.engine);
  flag("fallback", m.fallback);
  text("kind", m.kind);
  nullable("indexedAt", m.indexed_at);
  nullable("publisherName", m.publisher_name);
  nullable("publisherUrl", m.publisher_url);
  text("queryVariant", m.query_variant);
  flag("researchVariant", m.research_variant);
  return out;
}

bj::value web_search_hit_json(const WebSearchHit& hit) {
  return bj::object{{"score", hit.score ? bj::value(*hit.score) : bj::value(nullptr)},
                    {"title", hit.title},
                    {"url", hit.url},
                    {"snippet", hit.snippet},
                    {"publishedAt", optional_text(hit.published_at)},
                    {"source", optional_text(hit.source)},
                    {"metadata", web_search_hit_metadata_json(hit.metadata)}};
}

bj::value web_search_response_json(const WebSearchResponse& response) {
  bj::array results;
  for (const WebSearchHit& hit : response.results) results.push_back(web_search_hit_json(hit));
  return bj::object{{"results", std::move(results)},
                    {"answer", optional_text(response.answer)},
                    {"metadata", response.metadata}};
}

std::string provider_request_error(std::string_view provider, std::string_view stage,
                                   const http::HttpFailure& failure) {
  const std::string_view code = failure.kind == http::HttpFailure::Kind::kTimedOut
                                    ? "connection_provider_timeout"
                                : failure.connect_failed ? "connection_provider_unavailable"
                                                         : "connection_provider_invalid_response";
  return fmt::format("{}: {} failed during {}", code, provider, stage);
}

std::string provider_status_error(std::string_view provider, long status) {
  std::string_view code = "connection_provider_invalid_response";
  if (status == 401 || status == 403) {
    code = "connection_provider_auth_failed";
  } else if (status == 429) {
    code = "connection_provider_rate_limited";
  } else if (status >= 500 && status <= 599) {
    code = "connection_provider_unavailable";
  }
  return fmt::format("{}: {} returned HTTP {}", code, provider, status);
}

namespace {

// The character of "&#...;" digits (hexadecimal after a lower-case x), or none for overflow, hex
// letters without the x, surrogates and values past U+10FFFF.
std::optional<char32_t> numeric_entity(std::string_view digits) {
  const bool hex = digits.starts_with('x');
  if (hex) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(v);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

bool is_entity_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

namespace {

// The entity decoding of `text` appended to `out`.
void decode_entities_into(std::string_view text, std::string& out) {
  if (text.find('&') == std::string_view::npos) {
    out.append(text);
    return;
  }
  // "&amp;" goes first over the whole text, so "&amp;lt;" ends as "<"; no later replacement
  // makes an "&", so the rest is one pass.
  thread_local std::string amp;
  amp.clear();
  for (std::size_t i = text.find("&amp;") == std::string_view::npos ? text.size() : 0;
       i < text.size();) {
    const std::size_t next = std::min(text.find("&amp;", i), text.size());
    amp.append(text.substr(i, next - i));
    if (next == text.size()) break;
    amp += '&';
    i = next + 5;
  }
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"},
      {"&lt;", "<"},    {"&gt;", ">"},  {"&nbsp;", " "}};
  const std::string_view in = amp.empty() ? text : std::string_view(amp);
  out.reserve(out.size() + in.size());
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] != '&') {
      const std::size_t next = std::min(in.find('&', i), in.size());
      out.append(in.substr(i, next - i));
      i = next;
      continue;
    }
    bool replaced = false;
    for (const auto& [entity, by] : kNamed) {
      if (in.compare(i, entity.size(), entity) == 0) {
        out += by;
        i += entity.size();
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    if (i + 1 < in.size() && in[i + 1] == '#') {
      std::size_t j = i + 2;
      if (j < in.size() && in[j] == 'x') ++j;
      while (j < in.size() && is_entity_digit(in[j])) ++j;
      const std::string_view digits = in.substr(i + 2, j - i - 2);
      if (j < in.size() && in[j] == ';' && !digits.empty() && digits != "x") {
        if (std::optional<char32_t> c = numeric_entity(digits)) {
          append_utf8(out, *c);
        } else {
          out.append(in.substr(i, j + 1 - i));
        }
        i = j + 1;
        continue;
      }
    }
    out += in[i++];
  }
}

}  // namespace

std::string decode_html_entities(std::string_view text) {
  std::string out;
  decode_entities_into(text, out);
  return out;
}

namespace {

#if defined(__SSE2__)
// How many of the 16 bytes at `p` stand as they are in the white space pass: printable ASCII
// other than "<" (when tags are stripped), and single spaces between two such bytes. The
// first byte is never a space.
inline std::size_t plain_run16(const char* p, bool tags) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Controls (unsigned <= 0x1f), bytes of longer characters (the sign bit) and "<".
  __m128i special = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v),
                                 _mm_cmplt_epi8(v, _mm_setzero_si128()));
  if (tags) special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(special));
  const unsigned spaces =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
  if (((stops | spaces) & 1u) != 0) return 0;
  // A space stands as it is when a byte that does follows it among the sixteen.
  const unsigned lone = spaces & ~((spaces | stops) >> 1) & 0x7fffu;
  return static_cast<std::size_t>(std::countr_zero(stops | (spaces & ~lone) | 0x10000u));
}
#endif

// White space runs of `d` collapse to one space, none at either end; with `tags`, each tag
// ("<" to the next ">", not "<>") counts as white space.
std::string collapse_white_space(std::string_view d, bool tags) {
  std::string out;
  // Never more bytes out than have been read: every space written stands for at least one
  // byte left out, so sixteen bytes stored at the cursor stay within the input's size.
  out.resize_and_overwrite(d.size(), [d, tags](char* const begin, std::size_t) {
    const char* const s = d.data();
    const std::size_t n = d.size();
    char* w = begin;
    bool gap = false;
    std::size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
      // Up to sixteen bytes that stand as they are, stored as one vector.
      if (i + 16 <= n) {
        if (const std::size_t run = plain_run16(s + i, tags); run > 0) {
          *w = ' ';
          w += gap ? 1 : 0;
          gap = false;
          std::memcpy(w, s + i, 16);
          w += run;
          i += run;
          continue;
        }
      }
#endif
      const unsigned char b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        if (tags && b == '<') {
          const std::size_t close = d.find('>', i + 1);
          if (close != std::string_view::npos && close > i + 1) {
            gap = w != begin;
            i = close + 1;
            continue;
          }
        }
        ++i;
        if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
          gap = w != begin;
          continue;
        }
        if (gap) *w++ = ' ';
        gap = false;
        *w++ = static_cast<char>(b);
        continue;
      }
      // The decoder moves its own copy of the index: were `i` itself passed by reference, it
      // would live in memory through the whole loop, a store and a load for every byte.
      const std::size_t at = i;
      std::size_t next = i;
      const bool white = is_unicode_white_space(next_utf8_scalar(d, next));
      i = next;
      if (white) {
        gap = w != begin;
        continue;
      }
      if (gap) *w++ = ' ';
      gap = false;
      for (std::size_t k = at; k < i; ++k) *w++ = s[k];
    }
    return static_cast<std::size_t>(w - begin);
  });
  return out;
}

}  // namespace

std::string clean_html_text(std::string_view html) {
  // Without entities, tags and white space go in one pass.
  if (html.find('&') == std::string_view::npos) return collapse_white_space(html, true);
  // Tags become one space each, then entities are decoded. The scratch buffers keep their
  // room from call to call.
  thread_local std::string stripped;
  thread_local std::string decoded;
  stripped.clear();
  decoded.clear();
  const bool tags = html.find('<') != std::string_view::npos;
  std::size_t i = tags ? 0 : html.size();
  while (i < html.size()) {
    const std::size_t open = html.find('<', i);
    if (open == std::string_view::npos) {
      stripped.append(html.substr(i));
      break;
    }
    stripped.append(html.substr(i, open - i));
    const std::size_t close = html.find('>', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      stripped += ' ';
      i = close + 1;
    } else {
      stripped += '<';
      i = open + 1;
    }
  }
  const std::string_view plain = tags ? std::string_view(stripped) : html;
  std::string_view d = plain;
  if (plain.find('&') != std::string_view::npos) {
    decode_entities_into(plain, decoded);
    d = decoded;
  }
  return collapse_white_space(d, false);
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    if (is_unicode_white_space(next_utf8_scalar(text, i))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(at, i - at));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string stem_term(std::string_view word) {
  if (word.size() >= 4 && word.ends_with('s') && !word.ends_with("ss")) {
    return std::string(word.substr(0, word.size() - 1));
  }
  return std::string(word);
}

std::vector<std::string> ascii_words(std::string_view text) {
  std::vector<std::string> words;
  std::string piece;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      piece += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      piece += c;
    } else if (!piece.empty()) {
      words.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (!piece.empty()) words.push_back(std::move(piece));
  return words;
}

std::vector<std::string> search_terms(std::string_view text) {
  std::vector<std::string> terms = ascii_words(text);
  for (std::string& t : terms) t = stem_term(t);
  return terms;
}

std::vector<WebSearchHit> dedupe_hits_by_url(std::vector<WebSearchHit> hits) {
  std::vector<WebSearchHit> kept;
  kept.reserve(hits.size());
  // Views of the kept hits' URLs: the reserved vector never moves them.
  std::unordered_set<std::string_view> seen;
  seen.reserve(hits.size());
  for (WebSearchHit& hit : hits) {
    if (seen.contains(hit.url)) continue;
    kept.push_back(std::move(hit));
    seen.insert(kept.back().url);
  }
  return kept;
}

void add_transport_metadata(WebSearchResponse& response, std::int64_t elapsed_ms) {
  if (!response.metadata.is_object()) response.metadata = bj::object();
  response.metadata.as_object()["transport"] =
      bj::object{{"clientReuse", "shared_process"}, {"httpElapsedMs", elapsed_ms}};
}

std::vector<WebSearchHit> parse_bing_feed(std::string_view body, std::string_view engine) {
  const bool web = engine == "bing-rss";
  return parse_feed(body, [engine, web](const ItemChildren& item, WebSearchHit& hit) {
    std::optional<std::string> date;
    if (!read_feed_item(item, "web", engine, hit, date)) return false;
    if (web) {
      hit.metadata.indexed_at.emplace(std::move(date));
    } else {
      hit.metadata.indexed_at.emplace();
      hit.published_at = std::move(date);
    }
    return true;
  });
}

std::vector<WebSearchHit> parse_google_news_feed(std::string_view body) {
  return parse_feed(body, [](const ItemChildren& item, WebSearchHit& hit) {
    if (!read_feed_item(item, "news", "google-news-rss", hit, hit.published_at)) return false;
    hit.metadata.publisher_name.emplace();
    hit.metadata.publisher_url.emplace();
    if (item.source) {
      std::string_view url = trim(item.source.attribute("url").value());
      if (!url.empty()) hit.metadata.publisher_url.emplace(std::string(url));
      std::string_view name = trim(item.source.text().get());
      if (!name.empty()) hit.metadata.publisher_name.emplace(std::string(name));
    }
    return true;
  });
}

std::vector<WebSearchHit> parse_duckduckgo_html(std::string_view body) {
  static const RE2 anchor(
      "(?is)<a[^>]*class=[\"'][^\"']*result__a[^\"']*[\"'][^>]*href=[\"']([^\"']+)[\"'][^>]*>(.*?)"
      "</a>");
  static const RE2 snippet_pattern(
      "(?is)<(?:a|div)[^>]*class=[\"'][^\"']*result__snippet[^\"']*[\"'][^>]*>(.*?)</(?:a|div)>");
  struct Anchor {
    std::size_t start, end;
    std::string title, url;
  };
  std::vector<Anchor> anchors;
  re2::StringPiece input(body.data(), body.size());
  re2::StringPiece whole, href, text;
  while (!input.empty()) {
    re2::StringPiece groups[3];
    if (!anchor.Match(input, 0, input.size(), RE2::UNANCHORED, groups, 3)) break;
    whole = groups[0];
    href = groups[1];
    text = groups[2];
    const std::size_t start = static_cast<std::size_t>(whole.data() - body.data());
    const std::size_t end = start + whole.size();
    input.remove_prefix(end - static_cast<std::size_t>(input.data() - body.data()));
    if (whole.empty()) {
      if (input.empty()) break;
      input.remove_prefix(1);
      continue;
    }
    std::string title = clean_html_text(std::string_view(text.data(), text.size()));
    if (title.empty()) continue;
    std::string url =
        duckduckgo_target(decode_html_entities(std::string_view(href.data(), href.size())));
    if (url.empty()) continue;
    anchors.push_back(Anchor{start, end, std::move(title), std::move(url)});
  }
  std::vector<WebSearchHit> hits;
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    const std::size_t from = anchors[i].end;
    const std::size_t to = i + 1 < anchors.size() ? anchors[i + 1].start : body.size();
    re2::StringPiece region(body.data() + from, to - from);
    re2::StringPiece found;
    std::string snippet;
    if (RE2::PartialMatch(region, snippet_pattern, &found)) {
      snippet = clean_html_text(std::string_view(found.data(), found.size()));
    }
    hits.push_back(builtin_hit(std::move(anchors[i].title), std::move(anchors[i].url),
                               std::move(snippet), "web", "duckduckgo-html"));
  }
  return dedupe_hits_by_url(std::move(hits));
}

std::vector<WebSearchHit> parse_instant_answer(const bj::value& document) {
  std::vector<WebSearchHit> hits;
  const bj::object* o = document.if_object();
  if (o == nullptr) return hits;
  if (std::optional<std::string> url = trimmed_member(*o, "AbstractURL")) {
    std::string title = trimmed_member(*o, "Heading").value_or(*url);
    std::string snippet = trimmed_member(*o, "AbstractText").value_or("");
    hits.push_back(builtin_hit(std::move(title), std::move(*url), std::move(snippet), "abstract",
                               "duckduckgo-instant-answer"));
  }
  if (const bj::value* results = o->if_contains("Results")) collect_related(*results, hits);
  if (const bj::value* related = o->if_contains("RelatedTopics")) collect_related(*related, hits);
  return dedupe_hits_by_url(std::move(hits));
}

}  // namespace nuvra::domain::connectors::web_search
