// The checks a save puts a brand set's kit through (the record itself: brand_kit_record.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/image_materials/brand_kit_record.h"
#include "domain/image_materials/material_profile.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::image_materials {

// The kit trimmed and checked for a set of `kind`, its colour records rebuilt to one confirmed
// record per listed colour; none for an absent or empty kit.
Result<std::optional<ImageMaterialBrandKit>> validate_brand_kit(
    ImageMaterialKind kind, std::optional<ImageMaterialBrandKit> kit);

}  // namespace nuvra::domain::image_materials
