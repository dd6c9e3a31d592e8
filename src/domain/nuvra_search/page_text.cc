/*
 * Reduces HTML to plain text and picks out its title, meta values and canonical link with RE2
 * patterns instead of a parser. Single captures go through first_html_capture, which decodes,
 * trims and turns a blank value into none. Meta and link lookups walk the tags one by one and read
 * attributes from each tag's own text, so a value cannot come from a neighbouring tag. The fixed
 * patterns are function statics, compiled once, and no other state is kept between calls.
 */
#include "domain/nuvra_search/page_text.h"

#include <re2/re2.h>

#include "utils/listing_text.h"
#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra::domain::nuvra_search {
namespace {

// Each match becomes a space, not nothing, so that words on either side stay apart: "a<br>b" gives
// "a b". A pattern that did not compile leaves the text as it was.
std::string replace_all_matches(std::string text, const RE2& re) {
  if (re.ok()) RE2::GlobalReplace(&text, re, " ");
  return text;
}

std::optional<std::string> first_html_capture(std::string_view text, const RE2& re) {
  if (!re.ok() || re.NumberOfCapturingGroups() < 1) return std::nullopt;
  re2::StringPiece group;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &group)) {
    return std::nullopt;
  }
  // A group that took no part in the match has null data, which is different from an empty
  // capture.
  if (group.data() == nullptr) return std::nullopt;
  std::string decoded = decode_html_entities(std::string_view(group.data(), group.size()));
  std::string_view t = trim(decoded);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The pattern is compiled on each call because the name varies, and QuoteMeta keeps the name
// literal. The value must be quoted and non-empty, so name=description gives none.
std::optional<std::string> html_attribute(std::string_view tag, std::string_view name) {
  const RE2 re("(?is)\\b" + RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())) +
               "=[\"']([^\"']+)[\"']");
  return first_html_capture(tag, re);
}

template <class Fn>
std::optional<std::string> walk_tags(std::string_view html, const RE2& tag_re, Fn fn) {
  re2::StringPiece input(html.data(), html.size());
  re2::StringPiece tag;
  while (RE2::FindAndConsume(&input, tag_re, &tag)) {
    if (auto found = fn(std::string_view(tag.data(), tag.size()))) return found;
    // An empty match might not move the input forward, so one byte is skipped to keep the loop
    // from running forever.
    if (tag.empty() && !input.empty()) input.remove_prefix(1);
  }
  return std::nullopt;
}

}  // namespace

std::string decode_html_entities(std::string_view text) {
  std::string out(text);
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"},  {"&#x27;", "'"},
      {"&lt;", "<"},  {"&gt;", ">"},    {"&nbsp;", " "},
  };
  for (const auto& [from, to] : kEntities) replace_all(out, from, to);
  return out;
}

std::string html_to_text(std::string_view html) {
  static const RE2 script("(?is)<script[^>]*>.*?</script>");
  static const RE2 style("(?is)<style[^>]*>.*?</style>");
  static const RE2 noscript("(?is)<noscript[^>]*>.*?</noscript>");
  static const RE2 tag("(?is)<[^>]+>");
  std::string text(html);
  // The blocks must go before the general tag pattern. Were the tags stripped first, the script
  // and style bodies would have no markers left and would stay as text.
  for (const RE2* re : {&script, &style, &noscript, &tag}) {
    text = replace_all_matches(std::move(text), *re);
  }
  // Decoding waits until the tags are gone, so an escaped "&lt;b&gt;" survives as the text "<b>".
  // Collapsing comes last because "&nbsp;" adds a space of its own.
  return collapse_white_space(decode_html_entities(text));
}

std::optional<std::string> html_title(std::string_view html) {
  static const RE2 title("(?is)<title[^>]*>(.*?)</title>");
  auto captured = first_html_capture(html, title);
  if (!captured) return std::nullopt;
  // The capture may hold nested markup, which this pass removes: "x <b>y</b>" becomes "x y".
  return html_to_text(*captured);
}

std::optional<std::string> html_meta_content(std::string_view html, std::string_view attribute,
                                             std::string_view wanted) {
  static const RE2 meta("(?is)(<meta\\b[^>]*>)");
  return walk_tags(html, meta, [&](std::string_view tag) -> std::optional<std::string> {
    auto value = html_attribute(tag, attribute);
    if (!value || !equals_ignoring_ascii_case(*value, wanted)) return std::nullopt;
    // A matching tag without a quoted content gives none, which sends walk_tags on to the next tag
    // instead of ending the search.
    return html_attribute(tag, "content");
  });
}

std::optional<std::string> html_canonical_url(std::string_view html) {
  static const RE2 link("(?is)(<link\\b[^>]*>)");
  return walk_tags(html, link, [&](std::string_view tag) -> std::optional<std::string> {
    auto rel = html_attribute(tag, "rel");
    if (!rel || !equals_ignoring_ascii_case(*rel, "canonical")) return std::nullopt;
    return html_attribute(tag, "href");
  });
}

}  // namespace nuvra::domain::nuvra_search
