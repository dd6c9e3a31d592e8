// Previs asset content inspection: GLB models and PNG backgrounds measured from their bytes
// and refused when they are external, animated, malformed or over the fixed limits. Pure.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

struct PrevisAssetLimits {
  std::uint64_t bytes = 0;
  std::uint64_t triangles = 0;
  std::uint64_t joints = 0;
  std::uint64_t decoded_bytes = 0;
  friend bool operator==(const PrevisAssetLimits&, const PrevisAssetLimits&) = default;
};
NUVRA_RECORD(PrevisAssetLimits, "PrevisAssetLimits", field("bytes", &T::bytes),
             field("triangles", &T::triangles), field("joints", &T::joints),
             field("decodedBytes", &T::decoded_bytes))

inline constexpr std::string_view kGlbDecodedMemoryExceedsLimit =
    "GLB decoded memory exceeds limit";

// The first failing check's fixed message, in the order of the checks.
Result<PrevisAssetLimits> inspect_glb_model(std::string_view bytes);
Result<PrevisAssetLimits> inspect_previs_background_image(std::string_view bytes);

}  // namespace nuvra::domain::design_boards
