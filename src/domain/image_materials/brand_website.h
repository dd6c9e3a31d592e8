// A brand kit proposed from the brand's public website: its name and description, theme and
// CSS colours for the light and the dark look, font families, icons and logos, pictures and
// readable text, each with where it was found. Nothing is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/image_materials/website_images.h"
#include "domain/image_materials/website_reading.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::image_materials {

// A colour or font proposal; a colour's texts are those its saved colour record carries.
struct BrandWebsiteSignal {
  std::string value;
  std::string evidence;
  // Left out of the JSON form when absent or empty.
  std::optional<std::string> mode;    // colours: "light" or "dark"
  std::optional<std::string> source;  // colours: "website_theme_color" or "website_css_token"
  friend bool operator==(const BrandWebsiteSignal&, const BrandWebsiteSignal&) = default;
};
NUVRA_RECORD(BrandWebsiteSignal, "BrandWebsiteSignal", field("value", &T::value),
             field("evidence", &T::evidence), field("mode", &T::mode).omit_if_empty(),
             field("source", &T::source).omit_if_empty())

struct BrandWebsiteInspection {
  std::string website;
  std::string title;
  std::string description;
  std::vector<BrandWebsiteSignal> color_candidates;
  std::vector<BrandWebsiteSignal> font_candidates;
  std::vector<WebsiteImageCandidate> logo_candidates;
  std::vector<WebsiteImageCandidate> image_candidates;
  std::string page_text;
};
NUVRA_RECORD(BrandWebsiteInspection, "BrandWebsiteInspection", field("website", &T::website),
             field("title", &T::title), field("description", &T::description),
             field("colorCandidates", &T::color_candidates),
             field("fontCandidates", &T::font_candidates),
             field("logoCandidates", &T::logo_candidates),
             field("imageCandidates", &T::image_candidates), field("pageText", &T::page_text))

// Fills each empty slot once, from the first WebSite, Organization or SoftwareApplication
// object that has a usable text, members visited in ascending key order.
void walk_brand_json_ld(const boost::json::value& value, std::optional<std::string>& name,
                        std::optional<std::string>& description);

// The body as UTF-8 with bad bytes replaced; none when it is longer than 1,000,000 bytes.
std::optional<std::string> bounded_lossy_text(std::string_view body);
// GET each address in order (Accept "text/css", no compression); the texts of those that answer
// 2xx with a usable stylesheet. An address that fails in any way is left out.
std::vector<std::string> fetch_brand_stylesheets(const WebsiteClient& client,
                                                 const std::vector<std::string>& links);

// The stylesheet one HTML link element names, resolved against the page: its rel holds the word
// "stylesheet" (any letter case) and the address is https on the page's host and port; none
// otherwise.
std::optional<std::string> same_origin_stylesheet_link(std::string_view tag,
                                                       std::string_view page_url);

// The texts of up to 8 stylesheets the page links from its own origin, in document order,
// read through the page's client; one that cannot be read is passed over.
std::vector<std::string> fetch_same_origin_stylesheets(std::string_view html,
                                                       std::string_view page_url,
                                                       const WebsiteClient& client);

// The proposal read from a page and the CSS text of its stylesheets.
BrandWebsiteInspection read_brand_website(std::string_view page_url, std::string_view html,
                                          std::string_view css);

// The proposal for the website the user typed; only fetching the page can fail (with the
// page fetch's sentences). Stylesheets that cannot be read are passed over.
Result<BrandWebsiteInspection> extract_brand_kit_from_website(std::string_view website);

}  // namespace nuvra::domain::image_materials
