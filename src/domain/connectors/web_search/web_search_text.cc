// The records' JSON, provider error texts, HTML text cleaning, terms, and the page, feed and
// Instant Answer parsers.
#include <algorithm>
#include <cstdlib>
#include <set>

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

WebSearchHit builtin_hit(std::string title, std::string url, std::string snippet,
                         std::string_view kind, std::string_view engine) {
  WebSearchHit hit;
  hit.title = std::move(title);
  hit.url = std::move(url);
  hit.snippet = std::move(snippet);
  hit.source = "nuvra-search";
  hit.metadata = bj::object{{"engine", engine}, {"fallback", true}, {"kind", kind}};
  return hit;
}

// The trimmed text of the first child element of that name; none when empty.
std::optional<std::string> child_text(const pugi::xml_node& item, const char* name) {
  pugi::xml_node child = item.child(name);
  if (!child) return std::nullopt;
  std::string_view text = trim(child.text().get());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Feed items in document order; none for a body that is no XML or declares a document type.
template <typename Builder>
std::vector<WebSearchHit> parse_feed(std::string_view body, Builder build) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_doctype);
  if (!parsed) return {};
  for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_doctype) return {};
  }
  std::vector<WebSearchHit> hits;
  for (const pugi::xpath_node& found : doc.select_nodes("//item")) {
    if (std::optional<WebSearchHit> hit = build(found.node())) hits.push_back(std::move(*hit));
  }
  return dedupe_hits_by_url(std::move(hits));
}

struct ItemTexts {
  std::string link;
  std::string title;
  std::string snippet;
  std::optional<std::string> pub_date;
};

std::optional<ItemTexts> item_texts(const pugi::xml_node& item) {
  std::optional<std::string> link = child_text(item, "link");
  if (!link) return std::nullopt;
  ItemTexts t;
  t.title = clean_html_text(child_text(item, "title").value_or(*link));
  t.snippet = clean_html_text(child_text(item, "description").value_or(""));
  t.pub_date = child_text(item, "pubDate");
  t.link = std::move(*link);
  return t;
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

bj::value web_search_hit_json(const WebSearchHit& hit) {
  return bj::object{{"score", hit.score ? bj::value(*hit.score) : bj::value(nullptr)},
                    {"title", hit.title},
                    {"url", hit.url},
                    {"snippet", hit.snippet},
                    {"publishedAt", optional_text(hit.published_at)},
                    {"source", optional_text(hit.source)},
                    {"metadata", hit.metadata}};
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

std::string decode_html_entities(std::string_view text) {
  std::string out(text);
  const auto replace_all = [&out](std::string_view from, std::string_view to) {
    std::string next;
    std::size_t at = 0;
    while (true) {
      const std::size_t found = out.find(from, at);
      if (found == std::string::npos) break;
      next.append(out, at, found - at);
      next.append(to);
      at = found + from.size();
    }
    next.append(out, at, std::string::npos);
    out = std::move(next);
  };
  replace_all("&amp;", "&");
  replace_all("&quot;", "\"");
  replace_all("&#39;", "'");
  replace_all("&#x27;", "'");
  replace_all("&lt;", "<");
  replace_all("&gt;", ">");
  replace_all("&nbsp;", " ");
  static const RE2 numeric("&#(x?[0-9A-Fa-f]+);");
  std::string decoded;
  re2::StringPiece input(out);
  re2::StringPiece digits;
  std::size_t copied = 0;
  while (RE2::FindAndConsume(&input, numeric, &digits)) {
    const std::size_t match_end = static_cast<std::size_t>(input.data() - out.data());
    const std::size_t match_start = static_cast<std::size_t>(digits.data() - out.data()) - 2;
    decoded.append(out, copied, match_start - copied);
    std::string_view d(digits.data(), digits.size());
    const bool hex = d.starts_with('x');
    if (hex) d.remove_prefix(1);
    std::uint64_t value = 0;
    bool valid = !d.empty();
    for (char c : d) {
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
      if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
      if (v < 0) {
        valid = false;
        break;
      }
      value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(v);
      if (value > 0xFFFFFFFFull) {
        valid = false;
        break;
      }
    }
    if (valid && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
      append_utf8(decoded, static_cast<char32_t>(value));
    } else {
      decoded.append(out, match_start, match_end - match_start);
    }
    copied = match_end;
  }
  decoded.append(out, copied, std::string::npos);
  return decoded;
}

std::string clean_html_text(std::string_view html) {
  static const RE2 tag("(?is)<[^>]+>");
  std::string stripped(html);
  RE2::GlobalReplace(&stripped, tag, " ");
  return join_words(split_white_space(decode_html_entities(stripped)));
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

std::vector<std::string> search_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::string piece;
  const auto flush = [&] {
    if (!piece.empty()) terms.push_back(stem_term(piece));
    piece.clear();
  };
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      piece += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      piece += c;
    } else {
      flush();
    }
  }
  flush();
  return terms;
}

std::vector<WebSearchHit> dedupe_hits_by_url(std::vector<WebSearchHit> hits) {
  std::vector<WebSearchHit> kept;
  std::set<std::string> seen;
  for (WebSearchHit& hit : hits) {
    if (seen.insert(hit.url).second) kept.push_back(std::move(hit));
  }
  return kept;
}

void add_transport_metadata(WebSearchResponse& response, std::int64_t elapsed_ms) {
  if (!response.metadata.is_object()) response.metadata = bj::object();
  response.metadata.as_object()["transport"] =
      bj::object{{"clientReuse", "shared_process"}, {"httpElapsedMs", elapsed_ms}};
}

std::vector<WebSearchHit> parse_bing_feed(std::string_view body, std::string_view engine) {
  return parse_feed(body, [engine](const pugi::xml_node& item) -> std::optional<WebSearchHit> {
    std::optional<ItemTexts> t = item_texts(item);
    if (!t) return std::nullopt;
    WebSearchHit hit =
        builtin_hit(std::move(t->title), std::move(t->link), std::move(t->snippet), "web", engine);
    if (engine == "bing-rss") {
      hit.metadata["indexedAt"] = optional_text(t->pub_date);
    } else {
      hit.published_at = t->pub_date;
      hit.metadata["indexedAt"] = nullptr;
    }
    return hit;
  });
}

std::vector<WebSearchHit> parse_google_news_feed(std::string_view body) {
  return parse_feed(body, [](const pugi::xml_node& item) -> std::optional<WebSearchHit> {
    std::optional<ItemTexts> t = item_texts(item);
    if (!t) return std::nullopt;
    WebSearchHit hit = builtin_hit(std::move(t->title), std::move(t->link), std::move(t->snippet),
                                   "news", "google-news-rss");
    hit.published_at = t->pub_date;
    bj::value publisher_url = nullptr;
    bj::value publisher_name = nullptr;
    if (pugi::xml_node source = item.child("source")) {
      std::string_view url = trim(source.attribute("url").value());
      if (!url.empty()) publisher_url = bj::string(url);
      std::string_view name = trim(source.text().get());
      if (!name.empty()) publisher_name = bj::string(name);
    }
    hit.metadata["publisherName"] = std::move(publisher_name);
    hit.metadata["publisherUrl"] = std::move(publisher_url);
    return hit;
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
