// Readers of a fetched website page, by fixed patterns rather than an HTML parser: fragments
// cleaned to plain text, a tag's attribute, meta contents, the title, the readable page text,
// the structured data scripts and the pictures offered to the user. None of them fails: what
// does not match gives nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "utils/record.h"

namespace re2 {
class RE2;
}

namespace nuvra::domain::image_materials {

struct WebsiteImageCandidate {
  std::string url;
  std::string alt;
  std::string evidence;  // where on the page it was found
  friend bool operator==(const WebsiteImageCandidate&, const WebsiteImageCandidate&) = default;
};
NUVRA_RECORD(WebsiteImageCandidate, "WebsiteImageCandidate", field("url", &T::url),
             field("alt", &T::alt), field("evidence", &T::evidence))

// The pattern compiled once, "\s" standing for all of Unicode's white space as the page
// patterns are written.
const re2::RE2& page_pattern(std::string_view pattern);
// Every match in document order with its groups (0 is the whole match; a group that took no
// part has a null data pointer).
void for_each_match(const re2::RE2& pattern, std::string_view text,
                    const std::function<void(std::span<const std::string_view>)>& visit);

// Tags removed, the common entities decoded, white space runs made one space, cut to `limit`
// characters.
std::string clean_html_text(std::string_view text, std::size_t limit);
// The raw value of the attribute `name` in one tag's text, quoted or not.
std::optional<std::string> html_attribute_value(std::string_view tag, std::string_view name);
// A meta tag's key: its "name", else its "property".
std::optional<std::string> html_meta_key(std::string_view tag);
// The content of the first meta tag whose key is one of `keys` (ASCII case ignored), cleaned
// to 500 characters; none when it cleans to nothing.
std::optional<std::string> html_meta_content(std::string_view html,
                                             std::span<const std::string_view> keys);
std::optional<std::string> html_title(std::string_view html);
// The visible text: comments, scripts, styles, noscript, templates and SVG dropped; at most
// 4,000 characters.
std::string html_page_text(std::string_view html);
// The JSON-LD scripts of the page that parse, in document order.
std::vector<boost::json::value> html_json_ld_values(std::string_view html);

// Appends unless the URL is listed already or the list holds `cap` candidates.
void add_website_image_candidate(std::vector<WebsiteImageCandidate>& list, std::size_t cap,
                                 std::string url, std::string_view alt, std::string_view evidence);
// Social previews, then the page's pictures; at most 12.
std::vector<WebsiteImageCandidate> collect_website_image_candidates(std::string_view html,
                                                                    std::string_view page_url);

}  // namespace nuvra::domain::image_materials
