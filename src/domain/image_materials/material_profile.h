// The profile of a product or character set as its manifest holds it, the checks a save puts
// it through, the roles a picture may take in each kind of set, and the public HTTPS address
// rule of the websites a set names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/image_materials/brand_kit_record.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/record_one_of.h"

namespace nuvra::domain::image_materials {

enum class ImageMaterialKind { kBrand, kCharacter, kProduct, kCustom };
NUVRA_STRING_ENUM(ImageMaterialKind, "ImageMaterialKind", value(ImageMaterialKind::kBrand, "brand"),
                  value(ImageMaterialKind::kCharacter, "character"),
                  value(ImageMaterialKind::kProduct, "product"),
                  value(ImageMaterialKind::kCustom, "custom"));
std::string_view kind_text(ImageMaterialKind kind);

// The brand set a product profile links to.
struct ImageMaterialProductBrand {
  std::string set_id;
  std::uint32_t revision = 0;
  std::string title;
  std::string description;
  std::optional<ImageMaterialBrandKit> brand_kit;
  friend bool operator==(const ImageMaterialProductBrand&,
                         const ImageMaterialProductBrand&) = default;
};
NUVRA_RECORD(ImageMaterialProductBrand, "ImageMaterialProductBrand", field("setId", &T::set_id),
             field("revision", &T::revision), field("title", &T::title).defaulted(),
             field("description", &T::description).defaulted(),
             field("brandKit", &T::brand_kit).defaulted(),
             deny_unknown_fields());

struct ProductMaterialProfile {
  std::string product_link;
  std::string price;
  std::string audience;
  std::optional<ImageMaterialProductBrand> brand;
  std::string category;
  std::string collection;
  std::vector<std::string> selling_points;
  std::vector<std::string> materials;
  std::string shape_and_dimensions;
  std::string packaging;
  std::vector<std::string> immutable_details;
  std::vector<std::string> permitted_variations;
  std::string generation_guidance;
  friend bool operator==(const ProductMaterialProfile&, const ProductMaterialProfile&) = default;
};
NUVRA_RECORD(
    ProductMaterialProfile, "Product",
    field("productLink", &T::product_link).alias("product_link").defaulted(),
    field("price", &T::price).defaulted(), field("audience", &T::audience).defaulted(),
    field("brand", &T::brand).defaulted(), field("category", &T::category).defaulted(),
    field("collection", &T::collection).defaulted(),
    field("sellingPoints", &T::selling_points).alias("selling_points").defaulted(),
    field("materials", &T::materials).defaulted(),
    field("shapeAndDimensions", &T::shape_and_dimensions).alias("shape_and_dimensions").defaulted(),
    field("packaging", &T::packaging).defaulted(),
    field("immutableDetails", &T::immutable_details).alias("immutable_details").defaulted(),
    field("permittedVariations", &T::permitted_variations)
        .alias("permitted_variations")
        .defaulted(),
    field("generationGuidance", &T::generation_guidance).alias("generation_guidance").defaulted(),
    deny_unknown_fields());

struct CharacterMaterialProfile {
  std::string identity_type;
  std::string story_role;
  std::string visual_identity;
  std::vector<std::string> face_hair_wardrobe;
  std::vector<std::string> signature_traits;
  std::string personality_and_expression;
  std::vector<std::string> immutable_traits;
  std::vector<std::string> permitted_variations;
  std::string generation_guidance;
  friend bool operator==(const CharacterMaterialProfile&,
                         const CharacterMaterialProfile&) = default;
};
NUVRA_RECORD(
    CharacterMaterialProfile, "Character",
    field("identityType", &T::identity_type).alias("identity_type").defaulted(),
    field("storyRole", &T::story_role).alias("story_role").defaulted(),
    field("visualIdentity", &T::visual_identity).alias("visual_identity").defaulted(),
    field("faceHairWardrobe", &T::face_hair_wardrobe).alias("face_hair_wardrobe").defaulted(),
    field("signatureTraits", &T::signature_traits).alias("signature_traits").defaulted(),
    field("personalityAndExpression", &T::personality_and_expression)
        .alias("personality_and_expression")
        .defaulted(),
    field("immutableTraits", &T::immutable_traits).alias("immutable_traits").defaulted(),
    field("permittedVariations", &T::permitted_variations)
        .alias("permitted_variations")
        .defaulted(),
    field("generationGuidance", &T::generation_guidance).alias("generation_guidance").defaulted(),
    deny_unknown_fields());

using ImageMaterialProfile = std::variant<ProductMaterialProfile, CharacterMaterialProfile>;
NUVRA_ENUM_ONE_OF(ImageMaterialProfile, "ImageMaterialProfile", internally_tagged("kind"),
                  struct_variant<ProductMaterialProfile>("product"),
                  struct_variant<CharacterMaterialProfile>("character"));

// What the user typed as an absolute "https" address without credentials, other ports or
// fragment; "Enter a valid public HTTPS website" otherwise.
Result<std::string> normalize_public_https_website(std::string_view text);

// The entries trimmed, at most `maximum` of 1 to 500 characters each.
Status normalize_profile_list(std::string_view label, std::vector<std::string>& list,
                              std::size_t maximum);

// The profile fitted to the set's kind, its texts trimmed and their limits checked.
Result<std::optional<ImageMaterialProfile>> normalize_material_profile(
    ImageMaterialKind kind, std::optional<ImageMaterialProfile> profile);

// "Brand", "Character", "Product" or "Custom", as messages name a material set's kind.
std::string_view material_set_kind_name(ImageMaterialKind kind);

// The picture's role in a set of that kind: trimmed, "reference" when blank, one of the kind's
// roles ("Invalid <Kind> material image role" otherwise). Also named check_material_image_role.
Result<std::string> material_reference_kind_label(ImageMaterialKind kind,
                                                  const std::optional<std::string>& role);

}  // namespace nuvra::domain::image_materials
