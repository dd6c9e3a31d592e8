// The brand kit record of a brand set: website, light and dark palettes with one provenance
// record per colour, fonts and the texts that steer generated pictures.
#pragma once

#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::image_materials {

struct ImageMaterialBrandColorRecord {
  std::string value;
  std::string mode;    // "light" or "dark"
  std::string source;  // "website_theme_color", "website_css_token", "manual", "legacy"
  std::string evidence;
  bool confirmed = false;
  friend bool operator==(const ImageMaterialBrandColorRecord&,
                         const ImageMaterialBrandColorRecord&) = default;
};
NUVRA_RECORD(ImageMaterialBrandColorRecord, "ImageMaterialBrandColorRecord",
             field("value", &T::value), field("mode", &T::mode), field("source", &T::source),
             field("evidence", &T::evidence), field("confirmed", &T::confirmed),
             deny_unknown_fields());

struct ImageMaterialBrandKit {
  std::string website;
  std::vector<std::string> colors;
  std::vector<std::string> dark_colors;
  std::vector<ImageMaterialBrandColorRecord> color_records;
  std::vector<std::string> fonts;
  std::string tone;
  std::string audience;
  std::string guidance;
  friend bool operator==(const ImageMaterialBrandKit&, const ImageMaterialBrandKit&) = default;
};
NUVRA_RECORD(ImageMaterialBrandKit, "ImageMaterialBrandKit",
             field("website", &T::website).defaulted(), field("colors", &T::colors).defaulted(),
             field("darkColors", &T::dark_colors).defaulted(),
             field("colorRecords", &T::color_records).defaulted(),
             field("fonts", &T::fonts).defaulted(), field("tone", &T::tone).defaulted(),
             field("audience", &T::audience).defaulted(),
             field("guidance", &T::guidance).defaulted(), deny_unknown_fields());

}  // namespace nuvra::domain::image_materials
