/*
 * Turns one product page into a proposed profile. inspect_product_website fetches the page and
 * hands its address and HTML to read_product_website. The first Product object found in the page's
 * JSON-LD leads: its pictures, texts and excerpts are taken first, and meta tags, title and page
 * text fill what remains. Pictures pass through add_image and excerpts through add_source_excerpt,
 * which bound the lists and drop repeats, so the order of these calls decides what is kept.
 */
#include "domain/image_materials/product_website.h"

#include <array>

#include <boost/json.hpp>

#include "domain/image_materials/website_images.h"
#include "domain/image_materials/website_page.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::image_materials {
namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxImages = 12;
constexpr std::size_t kMaxExcerpts = 12;
// Shared by text_chunks and add_source_excerpt, so a full chunk fits the excerpt limit.
constexpr std::size_t kChunk = 800;

// "@type" may be one string or a list, so ["Thing", "Product"] matches too. The comparison is
// exact and case-sensitive.
bool is_product(const bj::object& object) {
  const bj::value* type = object.if_contains("@type");
  if (!type) return false;
  if (type->is_string()) return type->get_string() == "Product";
  if (!type->is_array()) return false;
  for (const bj::value& t : type->get_array()) {
    if (t.is_string() && t.get_string() == "Product") return true;
  }
  return false;
}

// A null object counts as a missing member, so product_price can look up a price without first
// testing the offer.
const bj::value* member(const bj::object* object, std::string_view key) {
  return object ? object->if_contains(key) : nullptr;
}

// Text that cleans to nothing counts as absent, which lets the title and description fall back to
// the page's meta tags.
std::optional<std::string> cleaned_string(const bj::value* value, std::size_t limit) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string text = clean_html_text(value->get_string(), limit);
  if (text.empty()) return std::nullopt;
  return text;
}

// The elements of a member that may be one value or a list (of which at most `limit` count).
std::vector<const bj::value*> one_or_many(const bj::value* value, std::size_t limit) {
  // These pointers reach into the parsed JSON, so the list must not outlive it.
  std::vector<const bj::value*> out;
  if (!value) return out;
  if (const bj::array* array = value->if_array()) {
    for (const bj::value& element : *array) {
      if (out.size() >= limit) break;
      out.push_back(&element);
    }
  } else {
    out.push_back(value);
  }
  return out;
}

// The first candidate for an address stays, so a picture from structured data keeps its product
// name when the page lists it again.
void add_image(std::vector<WebsiteImageCandidate>& list, WebsiteImageCandidate candidate) {
  if (list.size() >= kMaxImages) return;
  for (const WebsiteImageCandidate& listed : list) {
    if (listed.url == candidate.url) return;
  }
  list.push_back(std::move(candidate));
}

std::string product_price(const bj::object& product) {
  const bj::value* offers = product.if_contains("offers");
  // Only the first of several offers is priced. An empty list stays an array, so if_object gives
  // null below and the price comes out empty.
  if (offers && offers->is_array() && !offers->get_array().empty()) {
    offers = &offers->get_array()[0];
  }
  const bj::value* price = member(offers ? offers->if_object() : nullptr, "price");
  std::string amount;
  if (price && price->is_number()) {
    amount = json::write(*price);
  } else if (price && price->is_string()) {
    amount = std::string(price->get_string());
  } else {
    return "";
  }
  // A price was found, so offers is known to be a non-null object here. Price "19.90" with
  // currency "EUR" gives "19.90 EUR".
  const bj::value* currency = member(offers->if_object(), "priceCurrency");
  const std::string unit =
      currency && currency->is_string() ? std::string(currency->get_string()) : "";
  return clean_html_text(amount + " " + unit, 120);
}

void add_structured_excerpts(const bj::object& product, const std::optional<std::string>& category,
                             std::vector<ProductProfileSourceExcerpt>& list) {
  constexpr std::string_view kKind = "product_json_ld";
  if (category) add_source_excerpt(list, kKind, "Category", *category);
  const bj::value* brand = product.if_contains("brand");
  auto brand_text = json_ld_text(brand);
  // A brand may also be an object, in which case its name is used.
  if (!brand_text && brand && brand->is_object()) {
    brand_text = json_ld_text(brand->get_object().if_contains("name"));
  }
  if (brand_text) add_source_excerpt(list, kKind, "Brand", *brand_text);
  if (auto sku = json_ld_text(product.if_contains("sku")))
    add_source_excerpt(list, kKind, "SKU", *sku);
  if (auto mpn = json_ld_text(product.if_contains("mpn")))
    add_source_excerpt(list, kKind, "MPN", *mpn);
  const bj::value* properties = product.if_contains("additionalProperty");
  if (!properties) properties = product.if_contains("additionalProperties");
  // No limit is needed here, since add_source_excerpt stops the list at 12 entries.
  for (const bj::value* element : one_or_many(properties, SIZE_MAX)) {
    const bj::object* property = element->if_object();
    if (!property) continue;
    auto value = json_ld_text(property->if_contains("value"));
    if (!value) continue;
    const std::string label = json_ld_text(property->if_contains("name")).value_or("Specification");
    // A value of 5 with the unit text "kg" becomes "5 kg".
    if (auto unit = json_ld_text(property->if_contains("unitText"))) *value += " " + *unit;
    add_source_excerpt(list, kKind, label, *value);
  }
}

// The page text in chunks of at most 800 characters, split between words.
std::vector<std::string> text_chunks(std::string_view text) {
  std::vector<std::string> chunks;
  std::string chunk;
  std::size_t chunk_chars = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // When no space is left, find returns npos and min turns it into the text's end; at then moves
    // past the size and ends the loop.
    std::size_t end = std::min(text.find(' ', at), text.size());
    // A word over 800 characters is cut and its remainder dropped, so every word fits an empty
    // chunk.
    const std::string_view word = truncate_chars(text.substr(at, end - at), kChunk);
    at = end + 1;
    if (word.empty()) continue;
    const std::size_t word_chars = char_count(word);
    // The 1 is the joining space: a chunk of 795 characters takes a 4-character word (800) but not
    // a 5-character one (801).
    if (!chunk.empty() && chunk_chars + 1 + word_chars > kChunk) {
      chunks.push_back(std::move(chunk));
      // A moved-from string has unspecified content, so it is cleared before reuse.
      chunk.clear();
      chunk_chars = 0;
    }
    if (!chunk.empty()) {
      chunk += ' ';
      ++chunk_chars;
    }
    chunk += word;
    chunk_chars += word_chars;
  }
  if (!chunk.empty()) chunks.push_back(std::move(chunk));
  return chunks;
}

}  // namespace

// Searches depth first and returns a pointer into value, which must outlive the result. An object
// that is itself a Product wins over those nested in it, and "mainEntity" is tried before
// "@graph".
const bj::object* find_json_ld_product(const bj::value& value) {
  if (const bj::array* array = value.if_array()) {
    for (const bj::value& element : *array) {
      if (const bj::object* found = find_json_ld_product(element)) return found;
    }
    return nullptr;
  }
  const bj::object* object = value.if_object();
  if (!object) return nullptr;
  if (is_product(*object)) return object;
  if (const bj::value* main = object->if_contains("mainEntity")) {
    if (const bj::object* found = find_json_ld_product(*main)) return found;
  }
  const bj::value* graph = object->if_contains("@graph");
  return graph ? find_json_ld_product(*graph) : nullptr;
}

std::optional<std::string> json_ld_text(const bj::value* value) {
  if (!value) return std::nullopt;
  std::string text;
  if (value->is_number()) {
    text = json::write(*value);
  } else if (value->is_string()) {
    text = std::string(value->get_string());
  } else {
    return std::nullopt;
  }
  text = clean_html_text(text, 800);
  if (text.empty()) return std::nullopt;
  return text;
}

void add_source_excerpt(std::vector<ProductProfileSourceExcerpt>& list,
                        std::string_view source_kind, std::string_view label,
                        std::string_view text) {
  if (list.size() >= kMaxExcerpts) return;
  // Cleaned before the duplicate test, so that texts are compared in the form they are stored in.
  std::string cleaned = clean_html_text(text, kChunk);
  if (cleaned.empty()) return;
  for (const ProductProfileSourceExcerpt& listed : list) {
    if (listed.source_kind == source_kind && listed.label == label && listed.text == cleaned)
      return;
  }
  list.push_back({"excerpt-" + std::to_string(list.size() + 1), std::string(source_kind),
                  clean_html_text(label, 80), std::move(cleaned)});
}

ProductWebsiteInspection read_product_website(std::string_view page_url, std::string_view html) {
  ProductWebsiteInspection out;
  out.website = std::string(page_url);
  // product points into this vector, so it must stay alive and unchanged until the structured
  // excerpts are added.
  const std::vector<bj::value> scripts = html_json_ld_values(html);
  const bj::object* product = nullptr;
  for (const bj::value& script : scripts) {
    // Assigns and tests at once: the first script holding a product ends the search, and product
    // stays null when none does.
    if ((product = find_json_ld_product(script))) break;
  }

  if (product) {
    const std::string alt = cleaned_string(product->if_contains("name"), 160).value_or("");
    // The limit counts listed entries, so unusable ones among the first 12 take up places too.
    for (const bj::value* element : one_or_many(product->if_contains("image"), kMaxImages)) {
      const bj::value* link = element;
      if (element->is_object()) link = element->get_object().if_contains("url");
      if (!link || !link->is_string()) continue;
      auto url = resolve_website_image_url(link->get_string(), page_url, /*allow_svg=*/false);
      if (url) add_image(out.image_candidates, {std::move(*url), alt, "Product structured data"});
    }
  }
  // Runs after the structured pictures, so that those get the 12 places first.
  for (WebsiteImageCandidate& candidate : collect_website_image_candidates(html, page_url)) {
    add_image(out.image_candidates, std::move(candidate));
  }

  static constexpr std::array<std::string_view, 1> kOgTitle = {"og:title"};
  static constexpr std::array<std::string_view, 2> kDescription = {"og:description", "description"};
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> category;
  if (product) {
    out.price = product_price(*product);
    title = cleaned_string(product->if_contains("name"), 160);
    description = cleaned_string(product->if_contains("description"), 8000);
    const bj::value* named = product->if_contains("category");
    // Presence decides, not content: "itemCategory" is read only when "category" is missing
    // altogether.
    category = json_ld_text(named ? named : product->if_contains("itemCategory"));
  }
  // Each further source is asked only while no title has been found, and the cut to 160 below then
  // applies whichever one supplied it.
  if (!title) title = html_meta_content(html, kOgTitle);
  if (!title) title = html_title(html);
  if (title) out.title = clean_html_text(*title, 160);
  if (!description) description = html_meta_content(html, kDescription);
  out.description = description.value_or("");
  out.category = category.value_or("");

  if (product) add_structured_excerpts(*product, category, out.source_excerpts);
  // The structured excerpts are already in, so page text gets the places left: with 5 taken, at
  // most 7 chunks are added.
  for (const std::string& chunk : text_chunks(html_page_text(html))) {
    add_source_excerpt(out.source_excerpts, "page_text", "Page text", chunk);
  }
  return out;
}

Result<ProductWebsiteInspection> inspect_product_website(std::string_view website) {
  // A failed fetch returns from here. The address that comes with the fetched page, not the typed
  // text, becomes the website and the base for picture links.
  NUVRA_TRY_LET(FetchedWebsitePage page, fetch_public_website_page(website));
  return read_product_website(page.url, page.html);
}

}  // namespace nuvra::domain::image_materials
