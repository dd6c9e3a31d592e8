// Page text extraction and page media candidates.
#include "domain/connectors/adapters/browser_automation/page_text.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <re2/re2.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace bj = boost::json;

namespace {

// Turns a fetched body into a window of readable text plus a list of the media the page shows,
// using regular expressions instead of a parsed tree. A body takes one of three routes: parsed
// JSON, plain text, or HTML whose title, cleaned text and media are pulled out separately. Text
// from each route ends in the same windowing step, which counts characters and not bytes. Media
// are collected from the untouched HTML, metadata before body tags, through one gate that
// resolves, filters, deduplicates and caps them. A last pass over that list improves the preview
// labels, so it has to run once the list is complete.
constexpr std::uint64_t kDefaultWindow = 8000;
// Requested windows are clamped to 512 through 8000, so the default is also the upper limit: 100
// becomes 512 and 20000 becomes 8000.
constexpr std::uint64_t kMinWindow = 512;
constexpr std::size_t kTitleChars = 300;
// Serves two checks: the least an article or main block needs to replace the full text, and the
// least a non-JSON page needs to be returned at all.
constexpr std::size_t kLeastPageChars = 200;
constexpr std::size_t kMaxMedia = 20;
// Both labels also act as markers, since the last pass of extract_page_media finds previews and
// skips links by comparing alt with them. They must stay within the 120 characters that
// push_media_candidate keeps, or the cut copy would no longer compare equal.
constexpr std::string_view kPreviewLabel = "page preview, usually the largest copy";
constexpr std::string_view kDownloadLabel = "download link, usually the full-size original";

// Makes one pass from left to right and does not look again at text it has inserted. The searched
// string must not be empty, because the position advances by its length.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (true) {
    const std::size_t j = text.find(from, i);
    if (j == std::string::npos) break;
    out.append(text, i, j - i);
    out.append(to);
    i = j + from.size();
  }
  out.append(text, i, std::string::npos);
  text = std::move(out);
}

// The replacement is an RE2 rewrite string, in which a backslash followed by a digit stands for a
// captured group, so literal backslashes would need escaping.
void replace_pattern(std::string& text, const std::string& pattern, std::string_view with) {
  RE2 re(pattern);
  RE2::GlobalReplace(&text, re, re2::StringPiece(with.data(), with.size()));
}

// Matches an element from its opening tag to the nearest closing tag, across lines and in either
// case. The word boundary keeps "header" from matching a longer name such as "headers". A block
// that is never closed does not match and stays in the text.
std::string block_pattern(std::string_view tag) {
  return "(?is)<" + std::string(tag) + "\\b[^>]*>.*?</" + std::string(tag) + "\\s*>";
}

// Byte offsets of each character start, plus the end.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  while (i < text.size()) {
    starts.push_back(i);
    next_utf8_scalar(text, i);
  }
  starts.push_back(text.size());
  return starts;
}

std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(truncate_chars(text, n));
}

// The content type decides first. Otherwise the doctype must open the body, while an html tag may
// stand anywhere in the inspected head.
bool is_html(std::string_view content_type, std::string_view body) {
  if (content_type.find("html") != std::string_view::npos) return true;
  // The first 200 bytes when they end on a character boundary (a body of exactly 200 bytes
  // is all head); otherwise the whole body.
  std::string_view head = body;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so a cut in front of it would split
  // that character. The size test comes first because it makes index 200 valid.
  if (body.size() > 200 && (static_cast<unsigned char>(body[200]) & 0xC0) != 0x80) {
    head = body.substr(0, 200);
  }
  const std::string lower = ascii_lowercase(head);
  return lower.starts_with("<!doctype html") || lower.find("<html") != std::string::npos;
}

// Needs an absolute URL with a scheme; a relative one gives nullopt. The result owns its text and
// does not depend on the argument's storage.
std::optional<boost::urls::url> parse_page_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  return boost::urls::url(*parsed);
}

// The single way into the media list, which keeps its entries unique by resolved URL, limited to
// http and https, and at most kMaxMedia long. Values that fail a check are dropped silently.
void push_media_candidate(std::vector<PageMediaCandidate>& list, const boost::urls::url& base,
                          std::string_view value, std::optional<std::string> label,
                          std::string kind) {
  if (list.size() >= kMaxMedia || value.starts_with("data:")) return;
  auto ref = boost::urls::parse_uri_reference(value);
  if (!ref) return;
  boost::urls::url resolved;
  if (!boost::urls::resolve(base, *ref, resolved)) return;
  // The scheme is checked after resolving, because a relative reference such as "/a.jpg" only gets
  // one from the base.
  const std::string scheme = ascii_lowercase(resolved.scheme());
  if (scheme != "http" && scheme != "https") return;
  std::string url(resolved.buffer());
  for (const PageMediaCandidate& c : list) {
    // The first entry for a URL wins and keeps its label and kind, so the order in which callers
    // push decides which label survives.
    if (c.url == url) return;
  }
  if (label) *label = first_chars(*label, 120);
  list.push_back(PageMediaCandidate{std::move(label), std::move(kind), std::move(url)});
}

// Reads a width or height written as plain digits with an optional "px": "1px" gives 1, while
// "50%" or "auto" gives nullopt.
std::optional<std::uint64_t> small_dimension(std::string_view tag, std::string_view name) {
  std::optional<std::string> value = html_attribute(tag, name);
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (v.ends_with("px")) v.remove_suffix(2);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Eighteen digits always fit in 64 bits, so the conversion below cannot overflow. A longer
  // number counts as unknown, not as small.
  if (v.size() > 18) return std::nullopt;
  return std::strtoull(std::string(v).c_str(), nullptr, 10);
}

std::string_view link_extension_kind(std::string_view href) {
  // Query and fragment are cut first, so "/song.mp3?x=1" is judged by "mp3". The comparison is
  // case-sensitive, and an empty result means no known media extension.
  const std::size_t cut = href.find_first_of("?#");
  std::string_view path = href.substr(0, cut);
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = path.substr(dot + 1);
  for (std::string_view e : {"jpeg", "webp", "avif", "tiff", "jpg", "png", "gif", "tif"}) {
    if (ext == e) return "image";
  }
  for (std::string_view e : {"webm", "m3u8", "mp4", "mov", "m4v"}) {
    if (ext == e) return "video";
  }
  for (std::string_view e : {"flac", "mp3", "m4a", "wav", "ogg"}) {
    if (ext == e) return "audio";
  }
  return {};
}

}  // namespace

std::string decode_basic_entities(std::string_view text) {
  // Replacements run in table order, so the place of "&amp;" matters: "&amp;lt;" first becomes
  // "&lt;" and a later entry turns that into "<". Entities outside the table stay as written.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kEntities = {{
      {"&nbsp;", " "},
      {"&amp;", "&"},
      {"&quot;", "\""},
      {"&#39;", "'"},
      {"&#039;", "'"},
      {"&apos;", "'"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&mdash;", "\u2014"},
      {"&ndash;", "\u2013"},
      {"&hellip;", "\u2026"},
      {"&rsquo;", "\u2019"},
      {"&lsquo;", "\u2018"},
      {"&rdquo;", "\u201d"},
      {"&ldquo;", "\u201c"},
  }};
  std::string out(text);
  for (const auto& [from, to] : kEntities) replace_all(out, from, to);
  return out;
}

// Collapses each run of white space inside a line to one space, trims both line ends and drops
// blank lines, so the result has no empty lines and no newline at either end.
std::string normalize_whitespace(std::string_view text) {
  std::string out;
  std::size_t line_start = 0;
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    std::string collapsed;
    bool pending_space = false;
    std::size_t i = 0;
    while (i < line.size()) {
      const std::size_t start = i;
      const char32_t c = next_utf8_scalar(line, i);
      if (is_unicode_white_space(c)) {
        // A space is only remembered here and written when another character follows. Leading
        // space is ignored because nothing has been collected yet, and trailing space is never
        // written.
        pending_space = !collapsed.empty();
        continue;
      }
      if (pending_space) collapsed.push_back(' ');
      pending_space = false;
      collapsed.append(line.substr(start, i - start));
    }
    if (!collapsed.empty()) {
      if (!out.empty()) out.push_back('\n');
      out += collapsed;
    }
    line_start = line_end + 1;
  }
  return out;
}

std::string html_fragment_to_text(std::string_view html) {
  std::string text(html);
  // Line-ending tags must become newlines before the next step, which turns every remaining tag
  // into a space. Entities are decoded after that, so an escaped "&lt;b&gt;" survives as text, and
  // white space comes last to absorb the spaces both steps leave.
  replace_pattern(text, "(?i)<(?:br\\s*/?|/p|/div|/li|/h[1-6]|/tr|/section|/blockquote)\\s*>",
                  "\n");
  replace_pattern(text, "(?s)<[^>]*>", " ");
  return normalize_whitespace(decode_basic_entities(text));
}

ReaderPage make_reader_page(std::string url, std::optional<std::string> title,
                            std::string_view text, std::optional<std::uint64_t> offset,
                            std::optional<std::uint64_t> max_chars) {
  const std::vector<std::size_t> starts = char_starts(text);
  const std::uint64_t total = starts.size() - 1;
  // An offset past the end is moved to the end and yields an empty page, not an error. This also
  // keeps the index into starts valid.
  const std::uint64_t start = std::min<std::uint64_t>(offset.value_or(0), total);
  const std::uint64_t window =
      max_chars ? std::clamp<std::uint64_t>(*max_chars, kMinWindow, kDefaultWindow)
                : kDefaultWindow;
  const std::uint64_t end = std::min<std::uint64_t>(total, start + window);
  ReaderPage page;
  page.url = std::move(url);
  page.title = std::move(title);
  page.content = std::string(text.substr(starts[start], starts[end] - starts[start]));
  page.offset = start;
  page.total_chars = total;
  // With 10000 characters, offset 0 ends at 8000 and is truncated; offset 8000 would reach 16000,
  // so it ends at 10000 and is not. Passing next_offset back as offset continues without gap or
  // overlap.
  page.truncated = start + window < total;
  page.next_offset = end;
  return page;
}

std::expected<ReaderPage, ReaderError> extract_page_text(std::string url,
                                                         std::string_view content_type,
                                                         std::string_view body,
                                                         std::optional<std::uint64_t> offset,
                                                         std::optional<std::uint64_t> max_chars) {
  // A parsed JSON answer returns from here, before the minimum length check, so even a tiny one is
  // accepted. Its content is windowed while the json field holds the whole value. A body that does
  // not parse falls through to the text routes.
  if (content_type.find("json") != std::string_view::npos) {
    if (Result<bj::value> parsed = json::parse(body)) {
      ReaderPage page =
          make_reader_page(std::move(url), std::nullopt, trim(body), offset, max_chars);
      page.json = std::move(*parsed);
      return page;
    }
  }
  const bool html = is_html(content_type, body);
  std::string text;
  std::optional<std::string> title;
  if (!html) {
    text = normalize_whitespace(body);
  } else {
    std::string raw_title;
    // The title is read from the raw body because it may sit inside a block that is removed below,
    // such as a header.
    if (RE2::PartialMatch(re2::StringPiece(body.data(), body.size()),
                          RE2("(?is)<title[^>]*>(.*?)</title>"), &raw_title)) {
      std::string cleaned_title = normalize_whitespace(decode_basic_entities(raw_title));
      if (!cleaned_title.empty()) title = first_chars(cleaned_title, kTitleChars);
    }
    std::string cleaned(body);
    for (std::string_view tag : {"script", "style", "noscript", "template", "svg", "nav", "header",
                                 "footer", "aside", "form"}) {
      // A space replaces the block so that the words on either side do not run together.
      replace_pattern(cleaned, block_pattern(tag), " ");
    }
    const std::string full = html_fragment_to_text(cleaned);
    text = full;
    for (std::string_view tag : {"article", "main"}) {
      std::string group;
      // The greedy group runs from the first opening tag to the last closing one, so several
      // articles count as one candidate together with the text between them.
      const std::string pattern =
          "(?is)<" + std::string(tag) + "\\b[^>]*>(.*)</" + std::string(tag) + "\\s*>";
      if (!RE2::PartialMatch(cleaned, RE2(pattern), &group)) continue;
      std::string candidate = html_fragment_to_text(group);
      // The block replaces the full text only if it has at least 200 characters and at least half
      // of the full text's bytes. A 1200-byte article in a 2000-byte page qualifies; a 900-byte
      // one does not. Article is tried before main.
      if (char_count(candidate) >= kLeastPageChars && candidate.size() * 2 >= full.size()) {
        text = std::move(candidate);
        break;
      }
    }
  }
  if (char_count(text) < kLeastPageChars) {
    return std::unexpected(ReaderError{"The page has almost no text without JavaScript.",
                                       "web_http_page_needs_browser", true});
  }
  // The URL is copied here, not moved, because the media step still needs it as the base. Media
  // come from the whole body, so they are the same for every window.
  ReaderPage page = make_reader_page(url, std::move(title), text, offset, max_chars);
  if (html) page.media = extract_page_media(body, url);
  return page;
}

std::optional<std::string> html_attribute(std::string_view tag, std::string_view name) {
  // The white space required before the name keeps "src" from matching inside "data-src". The
  // three groups hold the double-quoted, single-quoted and bare forms; a group that takes no part
  // ends up empty.
  const RE2 re("(?is)\\s" + RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())) +
               "\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))");
  std::string dq, sq, bare;
  if (!RE2::PartialMatch(re2::StringPiece(tag.data(), tag.size()), re, &dq, &sq, &bare)) {
    return std::nullopt;
  }
  std::string value(trim(!dq.empty() ? dq : !sq.empty() ? sq : bare));
  // A blank attribute is reported as missing, which lets callers fall back to another attribute.
  if (value.empty()) return std::nullopt;
  replace_all(value, "&amp;", "&");
  return value;
}

// Splits one srcset entry into its URL and its size: "a.jpg 640w" gives 640 and "a.jpg 2x" gives
// 2. A missing or unreadable size counts as 1, and a blank entry gives an empty URL.
std::pair<std::string, double> parse_srcset_candidate(std::string_view entry) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t piece_start = std::string_view::npos;
  while (i < entry.size()) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(entry, i);
    if (is_unicode_white_space(c)) {
      if (piece_start != std::string_view::npos)
        pieces.push_back(entry.substr(piece_start, start - piece_start));
      piece_start = std::string_view::npos;
    } else if (piece_start == std::string_view::npos) {
      piece_start = start;
    }
  }
  if (piece_start != std::string_view::npos) pieces.push_back(entry.substr(piece_start));
  std::string url = pieces.empty() ? std::string() : std::string(pieces[0]);
  double descriptor = 1.0;
  if (pieces.size() > 1) {
    std::string d(pieces[1]);
    while (!d.empty() && (d.back() == 'w' || d.back() == 'x')) d.pop_back();
    char* end = nullptr;
    const double value = d.empty() ? 0 : std::strtod(d.c_str(), &end);
    // The number counts only if strtod consumed the whole piece; otherwise the descriptor stays at
    // 1.
    if (!d.empty() && end == d.c_str() + d.size()) descriptor = value;
  }
  return {std::move(url), descriptor};
}

std::string media_url_family_key(std::string_view url) {
  // The query is cut before looking for the last slash, since it may contain slashes itself. URLs
  // that differ only after that slash share a key.
  const std::size_t mark = url.find_first_of("?#");
  const std::string_view before = url.substr(0, mark);
  const std::size_t slash = before.rfind('/');
  if (slash == std::string_view::npos) return std::string(before);
  return std::string(before.substr(0, slash));
}

std::vector<PageMediaCandidate> extract_page_media(std::string_view html,
                                                   std::string_view page_url) {
  std::vector<PageMediaCandidate> list;
  const std::optional<boost::urls::url> base = parse_page_url(page_url);
  if (!base) return list;

  const RE2 meta_re("(?is)(<meta\\b[^>]*>)");
  re2::StringPiece rest(html.data(), html.size());
  std::string tag;
  // Each match moves rest past the tag just read, so the loop ends when no meta tag remains. These
  // entries go in first and therefore keep the preview label if the body shows the same URL.
  while (RE2::FindAndConsume(&rest, meta_re, &tag)) {
    std::optional<std::string> key = html_attribute(tag, "property");
    if (!key) key = html_attribute(tag, "name");
    if (!key) continue;
    std::string kind;
    if (*key == "og:image" || *key == "og:image:url" || *key == "og:image:secure_url" ||
        *key == "twitter:image") {
      kind = "image";
    } else if (*key == "og:video" || *key == "og:video:url" || *key == "og:video:secure_url") {
      kind = "video";
    } else {
      continue;
    }
    if (std::optional<std::string> content = html_attribute(tag, "content")) {
      push_media_candidate(list, *base, *content, std::string(kPreviewLabel), kind);
    }
  }

  std::string cleaned(html);
  for (std::string_view t : {"nav", "header", "footer", "aside", "noscript"}) {
    replace_pattern(cleaned, block_pattern(t), " ");
  }
  const RE2 body_re("(?is)(<(img|video|source|a)\\b[^>]*>)");
  const RE2 download_re("(?i)\\sdownload(\\s|=|>)|(aria-label|title)\\s*=\\s*[\"'][^\"']*download");
  // From here rest points into cleaned, which must not change while the loop below runs.
  rest = re2::StringPiece(cleaned);
  std::string name;
  while (RE2::FindAndConsume(&rest, body_re, &tag, &name)) {
    if (name == "img") {
      bool pixel = false;
      for (std::string_view dim : {"width", "height"}) {
        std::optional<std::uint64_t> v = small_dimension(tag, dim);
        // One known dimension of 0, 1 or 2 is enough to treat the image as a tracking pixel or
        // spacer; a missing or unreadable one does not count.
        if (v && *v < 3) pixel = true;
      }
      if (pixel) continue;
      std::optional<std::string> url;
      std::optional<std::string> srcset = html_attribute(tag, "srcset");
      if (!srcset) srcset = html_attribute(tag, "data-srcset");
      if (srcset) {
        double best = 0;
        std::size_t i = 0;
        while (i <= srcset->size()) {
          std::size_t j = srcset->find(',', i);
          if (j == std::string::npos) j = srcset->size();
          auto [entry_url, descriptor] =
              parse_srcset_candidate(std::string_view(*srcset).substr(i, j - i));
          // The largest descriptor wins and a tie goes to the later entry: with 1x, 2x, 2x the
          // third is chosen. Blank entries between commas are skipped.
          if (!entry_url.empty() && (!url || descriptor >= best)) {
            url = std::move(entry_url);
            best = descriptor;
          }
          i = j + 1;
        }
      }
      // Lazy-loading pages often keep a placeholder in src, so data-src is asked before it.
      if (!url) url = html_attribute(tag, "data-src");
      if (!url) url = html_attribute(tag, "src");
      if (!url) continue;
      push_media_candidate(list, *base, *url, html_attribute(tag, "alt"), "image");
    } else if (name == "video") {
      if (std::optional<std::string> src = html_attribute(tag, "src")) {
        push_media_candidate(list, *base, *src, std::nullopt, "video");
      }
    } else if (name == "a") {
      std::optional<std::string> href = html_attribute(tag, "href");
      if (!href) continue;
      std::string kind(link_extension_kind(*href));
      // A known extension decides the kind even without a download marker; the marker only turns
      // links with other extensions into files.
      if (kind.empty() && RE2::PartialMatch(tag, download_re)) kind = "file";
      if (kind.empty()) continue;
      push_media_candidate(list, *base, *href, std::string(kDownloadLabel), kind);
    } else {
      std::optional<std::string> type = html_attribute(tag, "type");
      // Source tags also occur in picture and audio elements, so only those with an explicit video
      // type are taken.
      if (!type || type->size() <= 5 || !type->starts_with("video/")) continue;
      if (std::optional<std::string> src = html_attribute(tag, "src")) {
        push_media_candidate(list, *base, *src, std::nullopt, "video");
      }
    }
  }

  // Metadata carries no description, so a preview borrows the alt of an entry in the same
  // directory, giving for example "Hero shot; page preview, usually the largest copy". Without
  // such an entry the plain label stays.
  for (PageMediaCandidate& preview : list) {
    if (preview.alt != kPreviewLabel) continue;
    const std::string key = media_url_family_key(preview.url);
    for (const PageMediaCandidate& other : list) {
      if (other.url == preview.url || !other.alt || *other.alt == kPreviewLabel ||
          *other.alt == kDownloadLabel) {
        continue;
      }
      if (media_url_family_key(other.url) == key) {
        preview.alt = *other.alt + "; " + std::string(kPreviewLabel);
        break;
      }
    }
  }
  return list;
}

bj::value page_media_json(const std::vector<PageMediaCandidate>& media) {
  bj::array out;
  for (const PageMediaCandidate& m : media) {
    // A missing alt is written as null, so each object has the same three keys.
    out.push_back(bj::object{
        {"alt", m.alt ? bj::value(*m.alt) : bj::value(nullptr)}, {"kind", m.kind}, {"url", m.url}});
  }
  return out;
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation
