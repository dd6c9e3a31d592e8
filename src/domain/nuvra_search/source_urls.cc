/*
 * Brings URLs, host patterns, query text and fetched pages into fixed forms that can be compared,
 * used as keys or stored. The URL functions trim their input, parse it with Boost.URL and answer
 * unparsable text with a fallback value instead of an error. Text helpers walk whole UTF-8
 * characters but keep only ASCII letters and digits. `extract_page` joins the two sides: it clips
 * page text and passes the page's own canonical link through `canonical_url_form`. No state is
 * kept between calls.
 */
#include "domain/nuvra_search/source_urls.h"

#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <vector>

#include "domain/nuvra_search/page_text.h"
#include "domain/nuvra_search/source_signals.h"
#include "utils/query_params.h"
#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra::domain::nuvra_search {
namespace {

constexpr std::string_view kFeedWrapperHost = "news.google.com";
// Counted in characters, not bytes, so text in any script gets the same room.
constexpr std::size_t kMaxPageChars = 1800;

std::string_view without_www(std::string_view host) {
  if (host.starts_with("www.")) host.remove_prefix(4);
  return host;
}

// The parts are views, so the text they point into must live until this returns.
std::string join(const std::vector<std::string_view>& parts, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < parts.size() && i < limit; ++i) {
    if (i) out += ' ';
    out.append(parts[i]);
  }
  return out;
}

// What the WHATWG serialisation does beyond the parse: a special scheme's default (or empty)
// port is dropped and its empty path is written "/".
void serialize_as_web_url(boost::urls::url& url) {
  namespace bu = boost::urls;
  const bu::scheme id = url.scheme_id();
  std::string_view default_port;
  if (id == bu::scheme::http || id == bu::scheme::ws) default_port = "80";
  if (id == bu::scheme::https || id == bu::scheme::wss) default_port = "443";
  if (id == bu::scheme::ftp) default_port = "21";
  // A file URL has no default port to drop, yet it still belongs to the special schemes whose
  // empty path is written "/".
  const bool special = !default_port.empty() || id == bu::scheme::file;
  // Schemes such as mailto, and URLs without an authority, are left as they are.
  if (!special || !url.has_authority()) return;
  if (url.has_port() && (url.port().empty() || url.port() == default_port)) url.remove_port();
  if (url.encoded_path().empty()) url.set_path_absolute(true);
}

// Takes a whole code point, so a caller may narrow an accepted one to `char` without loss.
bool ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string canonical_url_form(std::string_view raw) {
  const std::string_view text = trim(raw);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::string(text);
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  url.set_encoded_host(ascii_lowercase(url.encoded_host()));
  if (url.has_authority() && !url.encoded_host().empty()) {
    const std::string host_key = ascii_lowercase(without_www(url.encoded_host()));
    std::vector<std::string> segments;
    for (auto s : url.encoded_segments()) segments.emplace_back(s);
    // Starting at the size means "not found", which makes the test after the loop false when no
    // segment repeats the host.
    std::size_t found = segments.size();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (ascii_lowercase(without_www(segments[i])) == host_key) {
        found = i;
        break;
      }
    }
    // Something must follow the repeated host. If it is the last segment, or there is none, the
    // path stays untouched, doubled segments included.
    if (found + 1 < segments.size()) {
      segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(found));
      std::vector<std::string> kept;
      for (std::string& s : segments) {
        // Only neighbours are merged, so "/x/y/x" keeps both of its "x" segments.
        if (!kept.empty() && kept.back() == s) continue;
        kept.push_back(std::move(s));
      }
      std::string path;
      for (const std::string& s : kept) path += "/" + s;
      // A bare "/" is set as an absolute empty path; set as text it comes out "/./".
      if (path.empty() || path == "/") {
        url.set_encoded_path("");
        url.set_path_absolute(true);
      } else {
        url.set_encoded_path(path);
      }
    }
  }
  if (url.has_query()) {
    std::string query;
    for (auto param : url.params()) {
      if (!keep_non_tracking_param(param.key)) continue;
      if (!query.empty()) query += '&';
      // A key without a value still gets its "=", so "?a" and "?a=" end up the same.
      query += param.key + "=" + (param.has_value ? param.value : std::string());
    }
    // The old query goes first, so when every parameter was dropped no lone "?" remains.
    url.remove_query();
    if (!query.empty()) url.set_query(query);
  }
  url.remove_fragment();
  serialize_as_web_url(url);
  return std::string(url.buffer());
}

// Text without a usable host maps to "web", whereas `normalize_domain` returns an empty string in
// that case.
std::string publisher_domain(std::string_view raw) {
  auto parsed = boost::urls::parse_uri(trim(raw));
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "web";
  return ascii_lowercase(without_www(parsed->encoded_host()));
}

std::string normalize_domain(std::string_view pattern) {
  std::string_view rest = trim(pattern);
  // Each prefix is tried once and in this order, so "site:*.Example.com/x" is reduced to
  // "Example.com/x". That has no scheme, fails to parse as a URI and ends as "example.com" in the
  // code below.
  for (std::string_view prefix : {"site:", "*.", "www."}) {
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  if (auto parsed = boost::urls::parse_uri(rest)) {
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return "";
    return ascii_lowercase(without_www(parsed->encoded_host()));
  }
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  }
  rest = rest.substr(0, rest.find('/'));
  return ascii_lowercase(without_www(rest));
}

bool host_matches_domain(std::string_view host, std::string_view domain) {
  // `normalize_domain` returns an empty string for a pattern without a host; this makes such a
  // pattern match nothing, even an empty host.
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool is_feed_wrapper_url(std::string_view raw) {
  auto parsed = boost::urls::parse_uri(trim(raw));
  if (!parsed || !parsed->has_authority()) return false;
  return ascii_lowercase(parsed->encoded_host()) == kFeedWrapperHost &&
         std::string_view(parsed->encoded_path()).starts_with("/rss/articles/");
}

std::string classify_source_type(std::string_view source_name, std::string_view url) {
  auto kind = source_kind_by_domain(ascii_lowercase(source_name), ascii_lowercase(url));
  return kind ? kind->first : "unknown";
}

std::string ascii_word_text(std::string_view text) {
  std::string spaced;
  for (std::size_t i = 0; i < text.size();) {
    // Moves `i` past a whole character, which is why the loop has no step of its own. A three-byte
    // character gives one space, not three.
    const char32_t c = next_utf8_scalar(text, i);
    spaced += ascii_alnum(c) ? static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) : ' ';
  }
  return collapse_white_space(spaced);
}

std::string first_words_key(std::string_view text) {
  // Held in a named string because the split words are views into it.
  const std::string lower = ascii_lowercase(text);
  return join(split_white_space_words(lower), 12);
}

std::string search_topic_key(std::string_view query) {
  std::string key = first_words_key(query);
  // Blank queries share the key "general" instead of an empty one.
  return key.empty() ? "general" : key;
}

std::string collapse_whitespace(std::string_view text) { return collapse_white_space(text); }

// "Rust 1.80: What's new?" becomes "rust-1-80-what-s-new". The replacement repeats because one
// pass over a long run of dashes can leave another pair behind.
std::string slug_text(std::string_view text) {
  std::string slug;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    slug += ascii_alnum(c) ? static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) : '-';
  }
  while (slug.find("--") != std::string::npos) replace_all(slug, "--", "-");
  const std::size_t first = slug.find_first_not_of('-');
  // Text without an ASCII letter or digit is all dashes here and gives an empty slug; `first`
  // would be no valid position below.
  if (first == std::string::npos) return "";
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  // The slug is pure ASCII by now, so a cut at 48 bytes cannot split a character.
  if (slug.size() > 48) slug.resize(48);
  return slug;
}

std::uint32_t token_estimate(std::string_view text) {
  const std::size_t chars = char_count(text);
  // Rounds up at four characters per token: 33 characters give 9. The clamp then lifts an empty
  // text to 8 and holds anything above 1920 characters at 480.
  const std::size_t tokens = (chars + 3) / 4;
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(tokens, 8, 480));
}

std::string clip_page_text(std::string_view text) {
  std::string_view t = trim(text);
  // Exactly 1800 characters are kept whole; longer text is cut with a limit of 1799.
  if (char_count(t) > kMaxPageChars) return std::string(truncate_chars(t, kMaxPageChars - 1));
  return std::string(t);
}

ExtractedPage extract_page(std::string_view body, std::string_view content_type) {
  const std::string ct = ascii_lowercase(content_type);
  ExtractedPage page;
  // Returns before the body is looked at, so a PDF carries a status and an error but no preview.
  if (ct.find("pdf") != std::string::npos) {
    page.status = "skipped";
    page.content_type = "pdf";
    page.error = "pdf extraction is not available in Nuvra Search v1";
    return page;
  }
  page.status = "ready";
  page.content_type = std::string(content_type);
  if (ct.find("text/plain") != std::string::npos || ct.find("markdown") != std::string::npos) {
    page.preview = clip_page_text(body);
    return page;
  }
  // Only this copy loses elements. The metadata below is read from the untouched body, since a
  // JSON-LD script, for one, would be gone from the copy.
  std::string stripped(body);
  for (std::string_view element : {"script", "style", "nav", "footer", "header", "aside"}) {
    // The flags ignore case and let "." cross line breaks. The lazy match stops at the first
    // closing tag, and the word boundary keeps "nav" from matching a longer tag name.
    const RE2 re("(?is)<" + std::string(element) + "\\b[^>]*>.*?</" + std::string(element) + ">");
    // A space takes the element's place so that the words on either side do not run together.
    if (re.ok()) RE2::GlobalReplace(&stripped, re, " ");
  }
  // Takes the first option that is present, even if its text is empty, so the order of each list
  // below is its priority.
  auto first = [](std::initializer_list<std::optional<std::string>> options) {
    for (const auto& o : options) {
      if (o) return o;
    }
    return std::optional<std::string>();
  };
  page.title = first({html_meta_content(body, "property", "og:title"), html_title(body)});
  page.description = first({html_meta_content(body, "name", "description"),
                            html_meta_content(body, "property", "og:description")});
  page.published_at =
      first({html_meta_content(body, "property", "article:published_time"),
             html_meta_content(body, "name", "date"), html_meta_content(body, "name", "pubdate")});
  page.updated_at = first({html_meta_content(body, "property", "article:modified_time"),
                           html_meta_content(body, "name", "lastmod"),
                           html_meta_content(body, "name", "updated")});
  page.author = first({html_meta_content(body, "name", "author"),
                       html_meta_content(body, "property", "article:author")});
  page.site_name = html_meta_content(body, "property", "og:site_name");
  if (auto canonical = html_canonical_url(body))
    page.canonical_url = canonical_url_form(*canonical);
  const std::string lower = ascii_lowercase(body);
  page.schema_org_detected = lower.find("application/ld+json") != std::string::npos;
  // Both quote styles are looked for, in a lower-cased body, because markup may use either one and
  // any case.
  page.open_graph_detected = lower.find("property=\"og:") != std::string::npos ||
                             lower.find("property='og:") != std::string::npos;
  // Tags are removed before clipping, so the limit is spent on readable text and not on markup.
  page.preview = clip_page_text(html_to_text(stripped));
  return page;
}

}  // namespace nuvra::domain::nuvra_search
