// A product profile proposed from one public product page: title, description, price and
// category from its structured data (JSON-LD), else its meta tags and title, excerpts of the
// structured data and of the page text, and its pictures. Nothing is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/image_materials/website_reading.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::image_materials {

struct ProductProfileSourceExcerpt {
  std::string id;           // "excerpt-" and its 1-based position
  std::string source_kind;  // "product_json_ld" or "page_text"
  std::string label;
  std::string text;
  friend bool operator==(const ProductProfileSourceExcerpt&,
                         const ProductProfileSourceExcerpt&) = default;
};
NUVRA_RECORD(ProductProfileSourceExcerpt, "ProductProfileSourceExcerpt", field("id", &T::id),
             field("sourceKind", &T::source_kind), field("label", &T::label),
             field("text", &T::text), deny_unknown_fields())

struct ProductWebsiteInspection {
  std::string website;
  std::string title;
  std::string description;
  std::string price;
  std::string category;
  std::vector<ProductProfileSourceExcerpt> source_excerpts;
  std::vector<WebsiteImageCandidate> image_candidates;
};
NUVRA_RECORD(ProductWebsiteInspection, "ProductWebsiteInspection", field("website", &T::website),
             field("title", &T::title), field("description", &T::description),
             field("price", &T::price), field("category", &T::category),
             field("sourceExcerpts", &T::source_excerpts),
             field("imageCandidates", &T::image_candidates))

// The first object typed "Product", looking through arrays, "mainEntity" and "@graph".
const boost::json::object* find_json_ld_product(const boost::json::value& value);
// A number's JSON text or a string, cleaned to 800 characters; none when empty or absent.
std::optional<std::string> json_ld_text(const boost::json::value* value);
// Appends the excerpt unless the list is full, its text cleans to nothing or the same one is
// listed.
void add_source_excerpt(std::vector<ProductProfileSourceExcerpt>& list,
                        std::string_view source_kind, std::string_view label,
                        std::string_view text);

// The proposal read from a page.
ProductWebsiteInspection read_product_website(std::string_view page_url, std::string_view html);

// The proposal for the page the user typed; only fetching it can fail.
Result<ProductWebsiteInspection> inspect_product_website(std::string_view website);

}  // namespace nuvra::domain::image_materials
