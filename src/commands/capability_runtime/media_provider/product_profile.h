// Product profile candidates drafted by the configured text models from cited excerpts of an
// imported product page; an entry whose numbers, units or claims its excerpts do not state
// is dropped. Nothing is stored: the designer accepts or edits the entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/image_materials/product_website.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime::media_provider {

// The excerpts are the product page reading's own (an unknown key is refused).
using domain::image_materials::ProductProfileSourceExcerpt;

struct ExistingProductProfile {
  std::string category;
  std::string audience;
  std::vector<std::string> selling_points;
  std::vector<std::string> immutable_details;
  std::vector<std::string> permitted_variations;
  std::string generation_guidance;
};
NUVRA_RECORD(ExistingProductProfile, "ExistingProductProfile",
             field("category", &T::category).defaulted(),
             field("audience", &T::audience).defaulted(),
             field("sellingPoints", &T::selling_points).defaulted(),
             field("immutableDetails", &T::immutable_details).defaulted(),
             field("permittedVariations", &T::permitted_variations).defaulted(),
             field("generationGuidance", &T::generation_guidance).defaulted(),
             deny_unknown_fields(), optional_tail())

struct SuggestProductProfileInput {
  std::string website;
  std::string title;
  std::string description;
  std::string price;
  std::string category;
  std::vector<ProductProfileSourceExcerpt> source_excerpts;
  ExistingProductProfile existing_profile;
  std::string language;
};
NUVRA_RECORD(SuggestProductProfileInput, "SuggestProductProfileInput",
             field("website", &T::website), field("title", &T::title),
             field("description", &T::description).defaulted(),
             field("price", &T::price).defaulted(), field("category", &T::category).defaulted(),
             field("sourceExcerpts", &T::source_excerpts).defaulted(),
             field("existingProfile", &T::existing_profile).defaulted(),
             field("language", &T::language), deny_unknown_fields())

struct ProductProfileSuggestionItem {
  std::string field;
  std::string value;
  std::vector<std::string> excerpt_ids;
  friend bool operator==(const ProductProfileSuggestionItem&,
                         const ProductProfileSuggestionItem&) = default;
};
NUVRA_RECORD(ProductProfileSuggestionItem, "ProductProfileSuggestionItem",
             field("field", &T::field), field("value", &T::value),
             field("excerptIds", &T::excerpt_ids))

struct ProductProfileSuggestion {
  std::vector<ProductProfileSuggestionItem> items;
  std::uint64_t dropped_count = 0;
  std::string provider_id;
  std::string model;
};
NUVRA_RECORD(ProductProfileSuggestion, "ProductProfileSuggestion", field("items", &T::items),
             field("droppedCount", &T::dropped_count), field("providerId", &T::provider_id),
             field("model", &T::model))

struct AcceptedProductProfileItems {
  std::vector<ProductProfileSuggestionItem> items;
  std::uint64_t dropped_count = 0;
};

// The fact tokens of a text, left to right: numbers, units, degree signs, certification,
// award, patent and clinical claims.
std::vector<std::string_view> product_fact_tokens(std::string_view text);
// Every fact token of the value is, byte for byte, a fact token of one of the cited texts.
bool facts_grounded_in_excerpts(std::string_view value, const std::vector<std::string>& cited);

// The words of the text joined by single spaces, cut to `max_chars` characters; every text the
// prompt shows passes through it.
std::string collapse_whitespace_and_truncate(std::string_view text, std::size_t max_chars);
// "[id] sourceKind / label: text" of the compacted members (80, 80, 120 and 800 characters);
// none when the id or the text is blank.
std::optional<std::string> source_excerpt_line(const ProductProfileSourceExcerpt& excerpt);

Result<std::string> build_product_profile_prompt(const SuggestProductProfileInput& input);
std::expected<AcceptedProductProfileItems, std::string> parse_product_profile_reply(
    std::string_view reply, const std::vector<ProductProfileSourceExcerpt>& excerpts,
    const ExistingProductProfile& existing);

Result<ProductProfileSuggestion> suggest_product_profile(const SuggestProductProfileInput& input);

}  // namespace nuvra::commands::capability_runtime::media_provider
