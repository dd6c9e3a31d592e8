/*
 * Reads a brand's name, description, colours, fonts, logos and page text from a website. The page
 * is fetched first, then stylesheets of its own origin through the client that came with it; their
 * joined text and the HTML go to read_brand_website, which takes nothing but text. Relative links
 * and the origin check are resolved against the page address, so it has to belong to that HTML.
 * For name and description the sources are tried in a fixed order and the first one found stays. A
 * failed page fetch is returned as an error, while a failed stylesheet is passed over.
 */
#include "domain/image_materials/brand_website.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>
#include <boost/json.hpp>
#include <boost/url.hpp>

#include "domain/image_materials/website_address.h"
#include "domain/image_materials/website_page.h"
#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra::domain::image_materials {
namespace {

namespace bj = boost::json;

// Bytes allowed for one stylesheet, applied to its declared length, to the read and to the body
// before it is converted.
constexpr std::size_t kStylesheetLimit = 1'000'000;
constexpr std::size_t kMaxStylesheets = 8;
// Light and dark are counted apart, so the CSS can add up to 16 colours.
constexpr std::size_t kTokensPerMode = 8;
constexpr std::size_t kMaxFonts = 8;
constexpr std::size_t kMaxLogos = 6;

// The patterns of the brand reading; a rule match is one innermost rule: its selector and its
// declarations.
constexpr std::string_view kLinkPattern = R"((?is)<link\b[^>]*>)";
constexpr std::string_view kMetaPattern = R"((?is)<meta\b[^>]*>)";
constexpr std::string_view kImgPattern = R"((?is)<img\b[^>]*>)";
// Neither part may hold a brace: in "@media x{.a{color:red}}" the match is ".a{color:red}" and the
// outer prelude is passed over. The selector part takes in all text since the previous brace.
constexpr std::string_view kRulePattern = R"((?is)([^{}]+)\{([^{}]*)\})";
// The colon has to follow the name, so neither "--primary-color:" nor "var(--primary)" matches.
constexpr std::string_view kPrimaryPattern = R"((?i)--primary\s*:)";
// Takes literal hex colours only. The closing word boundary makes "#abcd" fail instead of being
// cut to "#abc".
constexpr std::string_view kTokenPattern =
    R"((?i)(--[a-z][a-z0-9-]*)\s*:\s*(#(?:[0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8}))\b)";
// A value longer than 180 characters is cut there and still matches; font_signals uses only its
// first family.
constexpr std::string_view kFontPattern =
    R"((?is)(font-family|--font-(?:sans|serif|mono|display|heading|body|brand|title|text)))"
    R"(\s*:\s*([^;}]{1,180}))";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool same_ascii(std::string_view a, std::string_view b) {
  return ascii_lowercase(a) == ascii_lowercase(b);
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// Accepts the same digit counts as the token pattern, but for a whole text, so anything after the
// digits refuses it.
bool is_hex_colour(std::string_view text) {
  if (text.size() < 2 || text[0] != '#') return false;
  const std::string_view digits = text.substr(1);
  return (digits.size() == 3 || digits.size() == 6 || digits.size() == 8) &&
         std::ranges::all_of(digits, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// "@type" may be one string or an array of them; in an array one matching name is enough.
bool has_brand_type(const bj::object& object) {
  const bj::value* type = object.if_contains("@type");
  if (!type) return false;
  auto brand = [](const bj::value& v) {
    return v.is_string() && (v.get_string() == "WebSite" || v.get_string() == "Organization" ||
                             v.get_string() == "SoftwareApplication");
  };
  if (brand(*type)) return true;
  return type->is_array() && std::ranges::any_of(type->get_array(), brand);
}

struct ByteRange {
  std::size_t begin;
  std::size_t end;
};

// The @media blocks of the lower-cased CSS whose condition asks for the dark colour scheme.
std::vector<ByteRange> dark_media_ranges(std::string_view lower) {
  std::vector<ByteRange> ranges;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = lower.find("@media", from);
    if (at == std::string_view::npos) break;
    const std::size_t open = lower.find('{', at);
    if (open == std::string_view::npos) break;
    // Both words are looked for anywhere before the brace, so blanks and further conditions do not
    // matter.
    const std::string_view prelude = lower.substr(at, open - at);
    if (!contains(prelude, "prefers-color-scheme") || !contains(prelude, "dark")) {
      from = open + 1;  // rules nested in other @media blocks are still seen
      continue;
    }
    // Counts braces until the opening one is closed: for "{a{}b{}}" the depth goes 1, 2, 1, 2, 1,
    // 0 and close rests on the last brace.
    std::size_t depth = 0;
    std::size_t close = open;
    for (; close < lower.size(); ++close) {
      if (lower[close] == '{') ++depth;
      if (lower[close] == '}' && --depth == 0) break;
    }
    // The block is not closed, so it gives no range, and nothing is left to search after it.
    if (close >= lower.size()) break;
    ranges.push_back({at, close + 1});
    // Going on behind the block keeps the ranges sorted and apart, which the binary search in
    // add_css_colours needs.
    from = close + 1;
  }
  return ranges;
}

// Expects the selector in lower case. "html.dark .card" counts through its ".dark" part.
bool is_dark_selector(std::string_view selector) {
  return contains(selector, ".dark") || contains(selector, "[data-theme=dark]") ||
         contains(selector, "[data-theme='dark']") || contains(selector, "[data-theme=\"dark\"]");
}

// Expects the name in lower case. Names that speak of a brand or colour are taken from any rule,
// "--primary" only from a global one, and "--accent" and "--secondary" only from a global one that
// declares "--primary" too. So ":root{--accent:#f00}" gives nothing, and with "--primary:#000"
// added it gives both.
bool accepted_token(std::string_view name, bool global, bool declares_primary) {
  static constexpr std::array<std::string_view, 6> kNamed = {
      "--primary-color",   "--color-primary", "--secondary-color",
      "--color-secondary", "--accent-color",  "--color-accent"};
  if (name.starts_with("--brand-")) return true;
  if (std::ranges::find(kNamed, name) != kNamed.end()) return true;
  if (global && name == "--primary") return true;
  return global && declares_primary && (name == "--accent" || name == "--secondary");
}

void add_css_colours(std::string_view css, std::vector<BrandWebsiteSignal>& colours) {
  // The ranges are found in this copy but compared with offsets in css, which works because
  // lowering ASCII letters keeps the length.
  const std::string lower = ascii_lowercase(css);
  const std::vector<ByteRange> dark_ranges = dark_media_ranges(lower);
  std::vector<BrandWebsiteSignal> light;
  std::vector<BrandWebsiteSignal> dark;
  for_each_match(page_pattern(kRulePattern), css, [&](auto groups) {
    // The groups are views into css, so the distance between the pointers is the rule's offset.
    const std::size_t begin = static_cast<std::size_t>(groups[0].data() - css.data());
    const std::size_t end = begin + groups[0].size();
    const std::string selector = ascii_lowercase(groups[1]);
    const bool dark_by_selector = is_dark_selector(selector);
    // The ranges are in text order and do not overlap: only the last one starting at or before
    // the rule can hold it.
    auto after = std::ranges::upper_bound(dark_ranges, begin, {}, &ByteRange::begin);
    // With ranges 10-50 and 80-120, a rule at 90-100 is tested against the second and lies inside;
    // one at 60-70 is tested against the first and ends past it.
    const bool in_dark_range = after != dark_ranges.begin() && end <= std::prev(after)->end;
    const bool is_dark = dark_by_selector || in_dark_range;
    const std::string_view bare = trim(selector);
    const bool global = contains(selector, ":root") || contains(selector, ":host") ||
                        dark_by_selector || bare == "html" || bare == "body";
    // The value does not matter here: "--primary: var(--x)" gives no colour itself but still lets
    // "--accent" of the same rule through.
    const bool declares_primary = re2::RE2::PartialMatch(
        re2::StringPiece(groups[2].data(), groups[2].size()), page_pattern(kPrimaryPattern));
    for_each_match(page_pattern(kTokenPattern), groups[2], [&](auto token) {
      if (!accepted_token(ascii_lowercase(token[1]), global, declares_primary)) return;
      auto& list = is_dark ? dark : light;
      const std::string value = ascii_uppercase(token[2]);
      // The first token with a colour keeps it, and later ones with the same value in that mode
      // add nothing. Colours are compared as text, so #FFF and #FFFFFF count as two.
      if (list.size() >= kTokensPerMode ||
          std::ranges::any_of(list, [&](const auto& s) { return same_ascii(s.value, value); })) {
        return;
      }
      list.push_back({value, "CSS token " + std::string(token[1]),
                      std::string(is_dark ? "dark" : "light"), "website_css_token"});
    });
  });
  // Colours already in the list keep their place and evidence. The same value in the other mode is
  // a separate entry, and light ones are added before dark ones.
  for (auto* list : {&light, &dark}) {
    for (BrandWebsiteSignal& signal : *list) {
      const bool present = std::ranges::any_of(colours, [&](const BrandWebsiteSignal& s) {
        return same_ascii(s.value, signal.value) && s.mode == signal.mode;
      });
      if (!present) colours.push_back(std::move(signal));
    }
  }
}

// Expects the name in lower case. Filters out keywords, system fonts and variable references, and
// fonts that draw icons or emoji, as none of them names a typeface of the brand.
bool is_generic_font(std::string_view lower) {
  static constexpr std::array<std::string_view, 15> kGeneric = {
      "serif",     "sans-serif", "monospace", "cursive",       "fantasy",
      "system-ui", "math",       "emoji",     "fangsong",      "inherit",
      "initial",   "unset",      "revert",    "-apple-system", "blinkmacsystemfont"};
  return std::ranges::find(kGeneric, lower) != kGeneric.end() || lower.starts_with("ui-") ||
         lower.starts_with("var(") || contains(lower, "emoji") || contains(lower, "icon") ||
         contains(lower, "awesome");
}

// next_utf8_scalar moves i forward, so the loop has no step of its own. Only ASCII digits are set
// aside, so "123" has no letter while a name in another script passes.
bool has_letter(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_alphanumeric(c) && !(c >= '0' && c <= '9')) return true;
  }
  return false;
}

std::vector<BrandWebsiteSignal> font_signals(std::string_view text) {
  std::vector<BrandWebsiteSignal> fonts;
  for_each_match(page_pattern(kFontPattern), text, [&](auto groups) {
    // Keeps the first family of the list: "'Open Sans', Arial, serif" ends up as Open Sans.
    // Without a comma find gives npos and the whole value is taken.
    std::string_view family = groups[2].substr(0, groups[2].find(','));
    family = trim(family);
    const auto quote = [](char c) { return c == '\'' || c == '"'; };
    while (!family.empty() && quote(family.front())) family.remove_prefix(1);
    while (!family.empty() && quote(family.back())) family.remove_suffix(1);
    // Blanks inside the quotes can be trimmed only once the quotes are off.
    family = trim(family);
    // Measured in bytes, which are never fewer than the characters, so a name that passes also
    // fits the 120 characters a saved brand kit allows a font.
    if (family.empty() || family.size() > 120) return;
    const std::string lower = ascii_lowercase(family);
    if (is_generic_font(lower) || !has_letter(family)) return;
    // These characters show a function call or an "!important" left in the value, not a name.
    if (family.find_first_of("()!") != std::string_view::npos) return;
    if (fonts.size() >= kMaxFonts ||
        std::ranges::any_of(fonts, [&](const auto& f) { return same_ascii(f.value, family); })) {
      return;
    }
    const std::string_view property = groups[1];
    fonts.push_back({std::string(family),
                     property.starts_with("--") ? "CSS token " + std::string(property)
                                                : std::string("CSS font-family"),
                     std::nullopt, std::nullopt});
  });
  return fonts;
}

// Link icons are offered before marked images, into one list with one limit. Relative addresses
// are resolved against page_url.
std::vector<WebsiteImageCandidate> logo_candidates(std::string_view html,
                                                   std::string_view page_url) {
  std::vector<WebsiteImageCandidate> logos;
  for_each_match(page_pattern(kLinkPattern), html, [&](auto groups) {
    auto rel = html_attribute_value(groups[0], "rel");
    // Looking for a part of the text takes "shortcut icon" and "apple-touch-icon" as well as
    // "icon".
    if (!rel || !contains(ascii_lowercase(*rel), "icon")) return;
    auto href = html_attribute_value(groups[0], "href");
    auto url = href ? resolve_website_image_url(*href, page_url, /*allow_svg=*/true) : std::nullopt;
    if (url) add_website_image_candidate(logos, kMaxLogos, std::move(*url), "", "Website icon");
  });
  for_each_match(page_pattern(kImgPattern), html, [&](auto groups) {
    // The attributes are joined with blanks so that no mark can form across two of them: alt "lo"
    // and class "go" do not make "logo".
    std::string marks;
    for (const char* name : {"alt", "class", "id", "src"}) {
      if (auto value = html_attribute_value(groups[0], name)) {
        if (!marks.empty()) marks += ' ';
        marks += *value;
      }
    }
    marks = ascii_lowercase(marks);
    if (!contains(marks, "logo") && !contains(marks, "wordmark") &&
        !contains(marks, "brand-mark")) {
      return;
    }
    auto src = html_attribute_value(groups[0], "src");
    auto url = src ? resolve_website_image_url(*src, page_url, /*allow_svg=*/true) : std::nullopt;
    if (url) {
      add_website_image_candidate(logos, kMaxLogos, std::move(*url),
                                  html_attribute_value(groups[0], "alt").value_or(""),
                                  "Website logo");
    }
  });
  return logos;
}

// An address that does not parse gives the empty text, which the title fallback replaces with
// "Brand".
std::string page_host(std::string_view page_url) {
  auto parsed = boost::urls::parse_uri(page_url);
  return parsed ? std::string(parsed->encoded_host()) : std::string();
}

}  // namespace

// Walks the whole value depth first and fills each slot once, so the order of the walk decides
// which text wins. The slots are carried through the recursion, and between calls when the caller
// passes the same ones. An object is read before its members, so an outer brand goes before a
// nested one.
void walk_brand_json_ld(const bj::value& value, std::optional<std::string>& name,
                        std::optional<std::string>& description) {
  if (const bj::array* array = value.if_array()) {
    for (const bj::value& element : *array) walk_brand_json_ld(element, name, description);
    return;
  }
  const bj::object* object = value.if_object();
  if (!object) return;
  if (has_brand_type(*object)) {
    const auto fill = [&](std::optional<std::string>& slot, std::string_view key,
                          std::size_t limit) {
      const bj::value* text = object->if_contains(key);
      if (slot || !text || !text->is_string()) return;
      std::string cleaned = clean_html_text(text->get_string(), limit);
      // A text that cleans to nothing leaves the slot open for a later object.
      if (!cleaned.empty()) slot = std::move(cleaned);
    };
    fill(name, "name", 160);
    fill(description, "description", 500);
  }
  // Walked in key order so that the result does not depend on how the page orders its members: a
  // brand under "author" is met before one under "publisher".
  std::vector<const bj::key_value_pair*> members;
  for (const bj::key_value_pair& member : *object) members.push_back(&member);
  std::ranges::sort(members, [](auto* a, auto* b) { return a->key() < b->key(); });
  for (const bj::key_value_pair* member : members) {
    walk_brand_json_ld(member->value(), name, description);
  }
}

std::optional<std::string> same_origin_stylesheet_link(std::string_view tag,
                                                       std::string_view page_url) {
  auto page = boost::urls::parse_uri(page_url);
  if (!page) return std::nullopt;
  // Fills in the scheme's default port, so an https address with port 443 written out equals one
  // without a port.
  const auto port_of = [](const boost::urls::url_view_base& u) -> std::uint16_t {
    if (u.has_port()) return u.port_number();
    const std::string scheme = ascii_lowercase(u.scheme());
    return scheme == "http" ? 80 : 443;
  };
  auto rel = html_attribute_value(tag, "rel");
  if (!rel) return std::nullopt;
  // rel is a list of words: "preload stylesheet" counts, "stylesheets" does not.
  const auto words = split_white_space_words(*rel);
  if (std::none_of(words.begin(), words.end(),
                   [](std::string_view w) { return ascii_lowercase(w) == "stylesheet"; })) {
    return std::nullopt;
  }
  auto href = html_attribute_value(tag, "href");
  if (!href) return std::nullopt;
  auto prepared = prepare_url_text(*href);
  if (!prepared) return std::nullopt;
  auto reference = boost::urls::parse_uri_reference(*prepared);
  if (!reference) return std::nullopt;
  boost::urls::url url;
  // Resolved before any comparison, since a relative href has no scheme or host of its own.
  if (!boost::urls::resolve(*page, *reference, url)) return std::nullopt;
  const std::string page_host_text = ascii_lowercase(page->encoded_host());
  // The stylesheet must use https whatever the page uses, and host and port must both be the
  // page's.
  if (ascii_lowercase(url.scheme()) != "https" ||
      ascii_lowercase(url.encoded_host()) != page_host_text || port_of(url) != port_of(*page)) {
    return std::nullopt;
  }
  // Written back in lower case so the link has one spelling of scheme and host; path and query
  // stay as resolved.
  url.set_scheme("https");
  url.set_encoded_host(page_host_text);
  return std::string(url.buffer());
}

std::vector<std::string> fetch_same_origin_stylesheets(std::string_view html,
                                                       std::string_view page_url,
                                                       const WebsiteClient& client) {
  std::vector<std::string> links;
  for_each_match(page_pattern(kLinkPattern), html, [&](auto groups) {
    // Counts accepted links only, so links to icons or to other hosts do not use up the limit.
    if (links.size() >= kMaxStylesheets) return;
    if (auto link = same_origin_stylesheet_link(groups[0], page_url)) links.push_back(*link);
  });
  return fetch_brand_stylesheets(client, links);
}

std::optional<std::string> bounded_lossy_text(std::string_view body) {
  // Tested on the raw bytes, because replacing broken UTF-8 can make the text longer than the
  // body.
  if (body.size() > kStylesheetLimit) return std::nullopt;
  return utf8_lossy(body);
}

std::vector<std::string> fetch_brand_stylesheets(const WebsiteClient& client,
                                                 const std::vector<std::string>& links) {
  // Links that fail are skipped, so the result can be shorter than the list and does not match it
  // by index.
  std::vector<std::string> sheets;
  for (const std::string& link : links) {
    // Asking for an unencoded body makes the size limit apply to the CSS itself and not to a
    // compressed form.
    utils::http_client::HttpExchange exchange(
        client.get(link, {{"Accept", "text/css"}, {"Accept-Encoding", "identity"}}));
    // The status and the declared length are looked at only after start() has succeeded.
    if (!exchange.start() || exchange.status() < 200 || exchange.status() > 299 ||
        declares_body_over(exchange, kStylesheetLimit)) {
      continue;
    }
    // At most one byte past the limit is read; a longer body fails the read.
    auto body = read_capped_body(exchange, kStylesheetLimit, "", "");
    if (!body) continue;
    if (auto text = bounded_lossy_text(*body)) sheets.push_back(std::move(*text));
  }
  return sheets;
}

BrandWebsiteInspection read_brand_website(std::string_view page_url, std::string_view html,
                                          std::string_view css) {
  BrandWebsiteInspection out;
  out.website = std::string(page_url);
  std::optional<std::string> name;
  std::optional<std::string> description;
  for (const bj::value& value : html_json_ld_values(html)) {
    walk_brand_json_ld(value, name, description);
  }
  static constexpr std::array<std::string_view, 2> kSiteName = {"og:site_name", "application-name"};
  static constexpr std::array<std::string_view, 1> kOgTitle = {"og:title"};
  static constexpr std::array<std::string_view, 2> kDescription = {"description", "og:description"};
  // JSON-LD has had its turn; the site's own name goes before the page titles, which often name
  // just the one page. The host and then the word "Brand" close the row.
  if (!name) name = html_meta_content(html, kSiteName);
  if (!name) name = html_meta_content(html, kOgTitle);
  if (!name) name = html_title(html);
  if (!name) {
    std::string host = page_host(page_url);
    name = host.empty() ? std::string("Brand") : std::move(host);
  }
  out.title = std::move(*name);
  if (!description) description = html_meta_content(html, kDescription);
  out.description = description.value_or("");

  // Theme colours go in first, so a CSS token with the same value and mode adds nothing and the
  // evidence stays that of the meta tag.
  for_each_match(page_pattern(kMetaPattern), html, [&](auto groups) {
    auto key = html_meta_key(groups[0]);
    if (!key || !same_ascii(*key, "theme-color")) return;
    auto content = html_attribute_value(groups[0], "content");
    if (!content) return;
    const std::string_view colour = trim(*content);
    if (!is_hex_colour(colour)) return;
    auto media = html_attribute_value(groups[0], "media");
    // A tag without a media attribute counts as light.
    const bool dark = media && contains(ascii_lowercase(*media), "dark");
    out.color_candidates.push_back({ascii_uppercase(colour), "HTML meta theme-color",
                                    std::string(dark ? "dark" : "light"),
                                    std::string("website_theme_color")});
  });
  add_css_colours(css, out.color_candidates);
  // Inline styles count as much as the stylesheets.
  out.font_candidates = font_signals(std::string(html) + "\n" + std::string(css));
  out.logo_candidates = logo_candidates(html, page_url);
  out.image_candidates = collect_website_image_candidates(html, page_url);
  out.page_text = html_page_text(html);
  return out;
}

Result<BrandWebsiteInspection> extract_brand_kit_from_website(std::string_view website) {
  // An error of the page fetch is returned from here, before any stylesheet is asked for.
  NUVRA_TRY_LET(FetchedWebsitePage page, fetch_public_website_page(website));
  std::string css;
  const auto sheets = fetch_same_origin_stylesheets(page.html, page.url, page.client);
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // The line break keeps the end of one sheet apart from the start of the next.
    if (i > 0) css += '\n';
    css += sheets[i];
  }
  return read_brand_website(page.url, page.html, css);
}

}  // namespace nuvra::domain::image_materials
