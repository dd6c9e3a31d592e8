/*
 * Normalises what a material set says about itself before it is saved, and refuses the first thing
 * that breaks a rule. A profile must match its set's kind; then its texts are trimmed and
 * measured, and its lists are counted and checked entry by entry. A product's link goes through
 * the website rule, which rebuilds the address from its parsed parts. Picture roles are checked
 * separately against the set's kind. The functions keep no state between calls, and edits are made
 * in place on the strings they are given.
 */
#include "domain/image_materials/material_profile.h"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>

#include "domain/image_materials/material_set_store.h"
#include "domain/image_materials/website_address.h"
#include "utils/text.h"

namespace nuvra::domain::image_materials {
namespace {

// Points at the profile's own string, so the check can write the trimmed text back through a const
// list.
struct TextLimit {
  std::string* text;
  std::string_view label;
  std::size_t limit;
};

// The first text over its limit, with the profile's name before its label.
Status check_lengths(std::string_view owner, std::initializer_list<TextLimit> limits) {
  for (const TextLimit& l : limits) {
    *l.text = std::string(trim(*l.text));
    // Measured after trimming, and the limit itself is allowed. A failure stops the loop, so later
    // texts stay untrimmed.
    if (char_count(*l.text) > l.limit) {
      return fail("{} {} must contain at most {} characters", owner, l.label, l.limit);
    }
  }
  return {};
}

// U+0000 to U+001F and U+007F to U+009F, read from the UTF-8 bytes.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and pass
    // for control characters.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // U+0080 to U+009F are encoded as 0xC2 and a second byte of the same value, so U+0085 is C2
    // 85. The lead byte matters: C3 85 is an ordinary letter.
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

std::string_view kind_text(ImageMaterialKind kind) {
  switch (kind) {
    case ImageMaterialKind::kBrand:
      return "brand";
    case ImageMaterialKind::kCharacter:
      return "character";
    case ImageMaterialKind::kCustom:
      return "custom";
    case ImageMaterialKind::kProduct:
      // Leaves the switch for the return below, which also answers for a value outside the enum.
      break;
  }
  return "product";
}

Result<std::string> normalize_public_https_website(std::string_view text) {
  auto refused = [] { return fail("Enter a valid public HTTPS website"); };
  // White space only: other control characters at the ends are refused, not trimmed.
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return refused();
  // A character other than white space was found above, so the search from the end cannot fail and
  // the length is at least 1.
  const std::string typed(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
  if (char_count(typed) > 2048 || has_control_character(typed)) return refused();
  auto candidate =
      prepare_url_text(typed.find("://") != std::string::npos ? typed : "https://" + typed);
  if (!candidate) return refused();
  // The parsed view refers to the characters of candidate, which must stay alive and unchanged
  // until the result is built.
  auto parsed = boost::urls::parse_uri(*candidate);
  if (!parsed) return refused();
  const boost::urls::url_view& url = *parsed;
  if (ascii_lowercase(url.scheme()) != "https" || !url.has_authority() ||
      url.encoded_host().empty() || url.has_userinfo()) {
    return refused();
  }
  // The port is compared as text: an explicit 443 is accepted, and any other is refused.
  if (url.has_port() && url.port() != "443") return refused();
  std::string out = "https://" + ascii_lowercase(url.encoded_host());
  out += remove_dot_segments(url.encoded_path());
  if (url.has_query()) out += "?" + std::string(url.encoded_query());
  return out;
}

Status normalize_profile_list(std::string_view label, std::vector<std::string>& list,
                              std::size_t maximum) {
  if (list.size() > maximum) return fail("Material {} supports at most {} entries", label, maximum);
  for (std::string& entry : list) {
    entry = std::string(trim(entry));
    // A blank entry is an error, not dropped. Entries before the failing one have already been
    // trimmed.
    if (entry.empty() || char_count(entry) > 500) {
      return fail("Material {} entries must contain 1 to 500 characters", label);
    }
  }
  return {};
}

Result<std::optional<ImageMaterialProfile>> normalize_material_profile(
    ImageMaterialKind kind, std::optional<ImageMaterialProfile> profile) {
  // A set of any kind may go without a profile. Brand and custom sets must, since both profile
  // types are tied to another kind.
  if (!profile) return profile;
  // Points into the parameter, so the trimming below is already in the profile that is returned.
  if (auto* c = std::get_if<CharacterMaterialProfile>(&*profile)) {
    if (kind != ImageMaterialKind::kCharacter) {
      return fail("Material profile kind does not match the material set");
    }
    NUVRA_TRY(check_lengths("Character",
                            {{&c->identity_type, "identity type", 500},
                             {&c->story_role, "story role", 500},
                             {&c->visual_identity, "visual identity", 500},
                             {&c->personality_and_expression, "personality and expression", 500},
                             {&c->generation_guidance, "generation guidance", 4000}}));
    NUVRA_TRY(normalize_profile_list("character face/hair/wardrobe", c->face_hair_wardrobe, 12));
    NUVRA_TRY(normalize_profile_list("character signature traits", c->signature_traits, 16));
    NUVRA_TRY(normalize_profile_list("character immutable traits", c->immutable_traits, 16));
    NUVRA_TRY(
        normalize_profile_list("character permitted variations", c->permitted_variations, 16));
    return profile;
  }
  // Only two types are possible and the character one has returned, so this access finds a
  // product.
  auto& p = std::get<ProductMaterialProfile>(*profile);
  if (kind != ImageMaterialKind::kProduct) {
    return fail("Material profile kind does not match the material set");
  }
  // The link is optional: blank text becomes empty and skips the website rule, which would refuse
  // it.
  if (is_blank(p.product_link)) {
    p.product_link.clear();
  } else {
    NUVRA_TRY_LET(p.product_link, normalize_public_https_website(p.product_link));
  }
  if (p.brand) {
    // Checks only the form of the reference: a well-formed id and a revision other than 0, the
    // field's default. The brand's title, description and kit pass unchanged.
    if (!is_material_set_id(p.brand->set_id)) return fail("Invalid material set id");
    if (p.brand->revision == 0) return fail("Choose a saved brand revision");
  }
  NUVRA_TRY(check_lengths("Product", {{&p.price, "price", 120},
                                      {&p.audience, "audience", 500},
                                      {&p.category, "category", 500},
                                      {&p.collection, "collection", 500},
                                      {&p.shape_and_dimensions, "shape and dimensions", 500},
                                      {&p.packaging, "packaging", 500},
                                      {&p.generation_guidance, "generation guidance", 4000}}));
  NUVRA_TRY(normalize_profile_list("product selling points", p.selling_points, 12));
  NUVRA_TRY(normalize_profile_list("product materials", p.materials, 12));
  NUVRA_TRY(normalize_profile_list("product immutable details", p.immutable_details, 16));
  NUVRA_TRY(normalize_profile_list("product permitted variations", p.permitted_variations, 16));
  return profile;
}

std::string_view material_set_kind_name(ImageMaterialKind kind) {
  switch (kind) {
    case ImageMaterialKind::kBrand:
      return "Brand";
    case ImageMaterialKind::kCharacter:
      return "Character";
    case ImageMaterialKind::kProduct:
      return "Product";
    case ImageMaterialKind::kCustom:
      return "Custom";
  }
  return "Custom";
}

Result<std::string> material_reference_kind_label(ImageMaterialKind kind,
                                                  const std::optional<std::string>& role) {
  std::string label = role ? std::string(trim(*role)) : std::string();
  // A missing role and a blank one are treated alike.
  if (label.empty()) label = "reference";
  static constexpr std::array<std::string_view, 8> kCharacter = {
      "reference", "identity",   "portrait", "full_body",
      "outfit",    "expression", "pose",     "turnaround"};
  static constexpr std::array<std::string_view, 6> kProduct = {"reference", "hero",      "front",
                                                               "detail",    "packaging", "in_use"};
  // The starting rule is the whole rule for brand and custom sets: "reference" and nothing else.
  bool allowed = label == "reference";
  if (kind == ImageMaterialKind::kCharacter) {
    // Letter case counts, so "Turnaround" is refused. "hero" suits a product, but here it gives
    // "Invalid Character material image role".
    allowed = std::ranges::find(kCharacter, label) != kCharacter.end();
  } else if (kind == ImageMaterialKind::kProduct) {
    allowed = std::ranges::find(kProduct, label) != kProduct.end();
  }
  if (!allowed) return fail("Invalid {} material image role", material_set_kind_name(kind));
  return label;
}

}  // namespace nuvra::domain::image_materials
