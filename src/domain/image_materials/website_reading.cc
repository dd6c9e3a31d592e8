/*
 * Reads text, metadata, JSON-LD and picture addresses out of a page's HTML with regular
 * expressions, without building a document tree. Patterns go through a shared cache that widens
 * their white space to Unicode's and keeps the compiled form for later calls. Readers of repeated
 * tags walk the matches in page order and take attributes from each tag's raw text. Picture
 * addresses are also resolved against the page before they join a short list without duplicates.
 */
#include "domain/image_materials/website_reading.h"

#include <map>
#include <mutex>

#include <re2/re2.h>
#include <boost/json.hpp>

#include "domain/image_materials/website_images.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra::domain::image_materials {
namespace {

// Unicode's White_Space characters, as a character class body.
constexpr std::string_view kWhiteSpace =
    R"(\x{09}-\x{0D} \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F})"
    R"(\x{3000})";

// A pattern compiled with "\s" standing for all of Unicode's white space, as the page patterns
// are written.
std::unique_ptr<re2::RE2> compile_page_pattern(std::string_view text) {
  // RE2's own \s covers ASCII white space only. Inside a class the ranges are inserted bare,
  // outside one they get their own brackets, so both [^\s>] and \s* stay valid patterns.
  std::string expanded;
  bool in_class = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == 's') {
        expanded += in_class ? std::string(kWhiteSpace) : "[" + std::string(kWhiteSpace) + "]";
      } else {
        // Other escapes are copied together with their character, so an escaped bracket does not
        // open or close a class.
        expanded.append(text, i, 2);
      }
      ++i;
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      expanded += c;
      // A "]" first in a class (after an optional "^") is a member, not its end.
      if (i + 1 < text.size() && text[i + 1] == '^') expanded += text[++i];
      if (i + 1 < text.size() && text[i + 1] == ']') expanded += text[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    expanded += c;
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  return std::make_unique<re2::RE2>(expanded, options);
}

}  // namespace

// The reference stays valid after the lock is released: entries are never erased, and the map
// holds pointers to the patterns. The key is the text before widening. The lock is held while
// compiling, so two threads cannot compile the same pattern twice.
const re2::RE2& page_pattern(std::string_view text) {
  // The patterns are the fixed ones of the readers and of one attribute name each.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<re2::RE2>, std::less<>> compiled;
  std::lock_guard lock(mutex);
  auto found = compiled.find(text);
  if (found == compiled.end()) {
    found = compiled.emplace(std::string(text), compile_page_pattern(text)).first;
  }
  return *found->second;
}

namespace {

bool contains_key(std::span<const std::string_view> keys, std::string_view key) {
  const std::string lower = ascii_lowercase(key);
  for (std::string_view wanted : keys) {
    if (ascii_lowercase(wanted) == lower) return true;
  }
  return false;
}

// from must not be empty, or the search would not advance. Replaced text is not scanned again, so
// one pass turns "&amp;amp;" into "&amp;" and no further.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t next; (next = text.find(from, at)) != std::string::npos;
       at = next + from.size()) {
    out.append(text, at, next - at).append(to);
  }
  if (at == 0) return;
  out.append(text, at);
  text = std::move(out);
}

std::string replace_matches(std::string_view text, std::string_view regex) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, page_pattern(regex), " ");
  return out;
}

// The first address of a "srcset": the first token of the first piece that has one.
std::optional<std::string> first_srcset_address(std::string_view srcset) {
  std::size_t at = 0;
  // For ", a.jpg 1x, b.jpg 2x" the first piece is empty and skipped, and the second yields a.jpg.
  // The last piece runs to the end of the text, and the next start then lies past its size, which
  // ends the loop.
  while (at <= srcset.size()) {
    const std::size_t comma = std::min(srcset.find(',', at), srcset.size());
    const std::string words = collapse_white_space(srcset.substr(at, comma - at));
    if (!words.empty()) return words.substr(0, words.find(' '));
    at = comma + 1;
  }
  return std::nullopt;
}

}  // namespace

// Group 0 is the whole match, and a group that took no part is a view with null data. The views
// point into text, and the span is reused from match to match. The visitor cannot stop the walk,
// so a caller that wants one result has to ignore the later ones itself.
void for_each_match(const re2::RE2& re, std::string_view text,
                    const std::function<void(std::span<const std::string_view>)>& visit) {
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  std::vector<std::string_view> views(groups.size());
  std::size_t at = 0;
  while (at <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), at, text.size(), re2::RE2::UNANCHORED,
                  groups.data(), static_cast<int>(groups.size()))) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      views[g] = groups[g].data() ? std::string_view(groups[g].data(), groups[g].size())
                                  : std::string_view();
    }
    visit(views);
    const std::size_t end =
        static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    if (end > at) {
      at = end;
    } else {
      // An empty match: step over one whole character.
      std::size_t next = at;
      if (next < text.size()) next_utf8_scalar(text, next);
      at = next > at ? next : at + 1;
    }
  }
}

// Tags go before entities are decoded, so a tag written with &lt; and &gt; survives as visible
// text and the result may contain angle brackets. Each tag becomes a space, which keeps the words
// on either side of it apart. The limit applies after white space is collapsed.
std::string clean_html_text(std::string_view text, std::size_t limit) {
  std::string out = replace_matches(text, R"((?is)<[^>]*>)");
  // In this order: "&amp;lt;" ends as "<".
  for (auto [from, to] : {std::pair{"&nbsp;", " "},
                          {"&#160;", " "},
                          {"&amp;", "&"},
                          {"&quot;", "\""},
                          {"&#39;", "'"},
                          {"&lt;", "<"},
                          {"&gt;", ">"}}) {
    replace_all(out, from, to);
  }
  const std::string joined = collapse_white_space(out);
  return std::string(truncate_chars(joined, limit));
}

// The name must start the text or follow white space or "<", so src is not found inside data-src.
// Double-quoted, single-quoted and bare values have one group each, and the value comes back raw,
// with entities undecoded. alt="" gives an empty string, not nullopt, because its group has
// non-null data.
std::optional<std::string> html_attribute_value(std::string_view tag, std::string_view name) {
  const std::string regex = R"((?is)(?:^|[\s<]))" + re2::RE2::QuoteMeta(std::string(name)) +
                            R"re(\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re";
  const re2::RE2& re = page_pattern(regex);
  re2::StringPiece groups[4];
  if (!re.Match(re2::StringPiece(tag.data(), tag.size()), 0, tag.size(), re2::RE2::UNANCHORED,
                groups, 4)) {
    return std::nullopt;
  }
  for (int g = 1; g <= 3; ++g) {
    if (groups[g].data()) return std::string(groups[g].data(), groups[g].size());
  }
  return std::nullopt;
}

// name wins when a tag has both attributes.
std::optional<std::string> html_meta_key(std::string_view tag) {
  if (auto name = html_attribute_value(tag, "name")) return name;
  return html_attribute_value(tag, "property");
}

std::optional<std::string> html_meta_content(std::string_view html,
                                             std::span<const std::string_view> keys) {
  std::optional<std::string> found;
  bool done = false;
  for_each_match(page_pattern(R"((?is)<meta\b[^>]*>)"), html, [&](auto groups) {
    if (done) return;
    auto key = html_meta_key(groups[0]);
    if (!key || !contains_key(keys, *key)) return;
    auto content = html_attribute_value(groups[0], "content");
    if (!content) return;
    // The first tag with a wanted key and a content attribute decides, even if its text cleans to
    // nothing; later tags are then ignored.
    done = true;
    std::string text = clean_html_text(*content, 500);
    if (!text.empty()) found = std::move(text);
  });
  return found;
}

std::optional<std::string> html_title(std::string_view html) {
  re2::StringPiece groups[2];
  if (!page_pattern(R"((?is)<title[^>]*>(.*?)</title>)")
           .Match(re2::StringPiece(html.data(), html.size()), 0, html.size(), re2::RE2::UNANCHORED,
                  groups, 2)) {
    return std::nullopt;
  }
  std::string title = clean_html_text(std::string_view(groups[1].data(), groups[1].size()), 160);
  if (title.empty()) return std::nullopt;
  return title;
}

// Elements such as scripts are removed whole first, because clean_html_text drops only the tags
// and would keep their source as text. Comments go before the rest, so a script tag inside one
// cannot pair with a later closing tag.
std::string html_page_text(std::string_view html) {
  std::string text(html);
  for (std::string_view hidden :
       {R"((?is)<!--.*?-->)", R"((?is)<script\b[^>]*>.*?</script\s*>)",
        R"((?is)<style\b[^>]*>.*?</style\s*>)", R"((?is)<noscript\b[^>]*>.*?</noscript\s*>)",
        R"((?is)<template\b[^>]*>.*?</template\s*>)", R"((?is)<svg\b[^>]*>.*?</svg\s*>)"}) {
    re2::RE2::GlobalReplace(&text, page_pattern(hidden), " ");
  }
  return clean_html_text(text, 4000);
}

std::vector<boost::json::value> html_json_ld_values(std::string_view html) {
  std::vector<boost::json::value> values;
  for_each_match(
      page_pattern(
          R"((?is)<script\b[^>]*type\s*=\s*["']application/ld\+json["'][^>]*>(.*?)</script>)"),
      html, [&](auto groups) {
        // A block that does not parse is skipped. A block holding an array adds one value, the
        // array itself.
        if (auto value = json::parse(groups[1])) values.push_back(std::move(*value));
      });
  return values;
}

void add_website_image_candidate(std::vector<WebsiteImageCandidate>& list, std::size_t cap,
                                 std::string url, std::string_view alt, std::string_view evidence) {
  if (list.size() >= cap) return;
  // The first entry for a URL keeps its alt text and evidence.
  for (const WebsiteImageCandidate& listed : list) {
    if (listed.url == url) return;
  }
  list.push_back({std::move(url), clean_html_text(alt, 160), std::string(evidence)});
}

// Meta tags are read before img tags, so social previews come first among the 12 places and keep
// their label when the page shows the same picture again. SVG addresses are accepted only from img
// tags.
std::vector<WebsiteImageCandidate> collect_website_image_candidates(std::string_view html,
                                                                    std::string_view page_url) {
  constexpr std::size_t kCap = 12;
  std::vector<WebsiteImageCandidate> list;
  for_each_match(page_pattern(R"((?is)<meta\b[^>]*>)"), html, [&](auto groups) {
    auto key = html_meta_key(groups[0]);
    if (!key) return;
    const std::string lower = ascii_lowercase(*key);
    if (lower != "og:image" && lower != "twitter:image") return;
    auto content = html_attribute_value(groups[0], "content");
    auto url =
        content ? resolve_website_image_url(*content, page_url, /*allow_svg=*/false) : std::nullopt;
    if (!url) return;
    add_website_image_candidate(list, kCap, std::move(*url),
                                html_attribute_value(groups[0], "alt").value_or(""),
                                "Social preview image");
  });
  for_each_match(page_pattern(R"((?is)<img\b[^>]*>)"), html, [&](auto groups) {
    const std::string_view tag = groups[0];
    for (const char* side : {"width", "height"}) {
      if (auto size = html_attribute_value(tag, side); size && trim(*size) == "1") return;
    }
    // Tracking pixels, whatever attribute says so.
    const std::string lower = ascii_lowercase(tag);
    // The whole tag is searched, address and alt text included, so a picture named pixel-art.png
    // is left out too.
    if (lower.find("tracking") != std::string::npos || lower.find("pixel") != std::string::npos) {
      return;
    }
    std::optional<std::string> address;
    std::string_view evidence;
    if (auto srcset = html_attribute_value(tag, "srcset")) {
      address = first_srcset_address(*srcset);
      evidence = "Responsive website image";
    }
    if (!address) {
      address = html_attribute_value(tag, "src");
      evidence = "Website image";
    }
    // Tried only when neither srcset nor src gave an address; the first attribute present wins.
    for (const char* lazy : {"data-src", "data-lazy-src", "data-original"}) {
      if (address) break;
      address = html_attribute_value(tag, lazy);
      evidence = "Lazy-loaded website image";
    }
    if (!address) return;
    auto url = resolve_website_image_url(*address, page_url, /*allow_svg=*/true);
    if (!url) return;
    add_website_image_candidate(list, kCap, std::move(*url),
                                html_attribute_value(tag, "alt").value_or(""), evidence);
  });
  return list;
}

}  // namespace nuvra::domain::image_materials
