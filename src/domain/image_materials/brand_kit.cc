/*
 * Normalises a brand kit and checks it, giving back the changed kit, an empty optional or the
 * first error met. The order counts: texts are trimmed before the test for an empty kit, and that
 * test comes before the check of the kind, so a character set with blank fields passes. check_list
 * trims the palettes before the colour records are matched against them. The records returned
 * follow the listed colours, light ones first.
 */
#include "domain/image_materials/brand_kit.h"

#include <algorithm>

#include "utils/text.h"

namespace nuvra::domain::image_materials {
namespace {

// Trims the entries in place, so the caller's kit holds the trimmed text afterwards. An empty list
// passes, an entry of blanks fails, and duplicates are kept.
Status check_list(std::vector<std::string>& list, std::string_view name, std::size_t limit) {
  if (list.size() > 8) return fail("Brand {} support at most 8 entries", name);
  for (std::string& entry : list) {
    entry = std::string(trim(entry));
    if (entry.empty() || char_count(entry) > limit) {
      return fail("Brand {} must contain 1 to {} characters per entry", name, limit);
    }
  }
  return {};
}

bool is_colour_source(std::string_view source) {
  return source == "website_theme_color" || source == "website_css_token" || source == "manual" ||
         source == "legacy";
}

}  // namespace

Result<std::optional<ImageMaterialBrandKit>> validate_brand_kit(
    ImageMaterialKind kind, std::optional<ImageMaterialBrandKit> kit) {
  if (!kit) return kit;
  kit->website = std::string(trim(kit->website));
  if (!kit->website.empty()) {
    // Runs before the kind is looked at, so a bad address is an error for a set of any kind.
    NUVRA_TRY_LET(kit->website, normalize_public_https_website(kit->website));
  }
  for (std::string* text : {&kit->tone, &kit->audience, &kit->guidance}) {
    *text = std::string(trim(*text));
  }
  // Colour records alone say nothing about the brand: such a kit is dropped.
  if (kit->website.empty() && kit->tone.empty() && kit->audience.empty() && kit->guidance.empty() &&
      kit->colors.empty() && kit->dark_colors.empty() && kit->fonts.empty()) {
    return std::optional<ImageMaterialBrandKit>();
  }
  if (kind != ImageMaterialKind::kBrand) return fail("Brand details require a brand material set");
  for (auto [text, name, limit] :
       {std::tuple{&kit->tone, "tone", 500}, std::tuple{&kit->audience, "audience", 500},
        std::tuple{&kit->guidance, "guidance", 4000}}) {
    if (char_count(*text) > static_cast<std::size_t>(limit)) {
      return fail("Brand {} must contain at most {} characters", name, limit);
    }
  }
  NUVRA_TRY(check_list(kit->colors, "colors", 64));
  NUVRA_TRY(check_list(kit->dark_colors, "dark colors", 64));
  NUVRA_TRY(check_list(kit->fonts, "fonts", 120));
  // Counts the records passed in; the rebuilt ones cannot exceed 8 light and 8 dark, 16 in all.
  if (kit->color_records.size() > 16) {
    return fail("Brand colors support at most 16 source records");
  }
  std::vector<ImageMaterialBrandColorRecord> rebuilt;
  for (auto [list, mode] :
       {std::pair{&kit->colors, "light"}, std::pair{&kit->dark_colors, "dark"}}) {
    for (const std::string& entry : *list) {
      // The first match wins. The value is compared without case or outer blanks but the mode
      // exactly, so a record with mode "Light" serves no colour.
      auto match = std::ranges::find_if(kit->color_records, [&](const auto& r) {
        return r.mode == mode && ascii_lowercase(trim(r.value)) == ascii_lowercase(entry);
      });
      // A copy, since a colour listed twice takes the same record twice.
      ImageMaterialBrandColorRecord record =
          match != kit->color_records.end()
              ? *match
              : ImageMaterialBrandColorRecord{"", "", "legacy", "Imported from a legacy brand kit",
                                              true};
      // The listed spelling replaces the record's: " #ffaa00" found for "#FFAA00" comes out as
      // "#FFAA00".
      record.value = entry;
      record.mode = mode;
      record.source = std::string(trim(record.source));
      record.evidence = std::string(trim(record.evidence));
      // Reached only for records that serve a listed colour; an unconfirmed record of an unlisted
      // colour is left out without an error.
      if (!record.confirmed) return fail("Brand colors must be confirmed before saving");
      if (!is_colour_source(record.source)) return fail("Brand color source is invalid");
      if (record.evidence.empty() || char_count(record.evidence) > 240) {
        return fail("Brand color evidence must contain 1 to 240 characters");
      }
      rebuilt.push_back(std::move(record));
    }
  }
  kit->color_records = std::move(rebuilt);
  return kit;
}

}  // namespace nuvra::domain::image_materials
