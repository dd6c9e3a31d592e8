// The managed gateway's 4 MiB request budget: reference pictures re-encoded as smaller JPEGs,
// step by step down a ladder of sizes, until the serialised body fits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/capability_runtime/media_provider_adapter/media_request.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::commands::capability_runtime::media_provider_adapter {

inline constexpr std::uint32_t kReferenceJpegQuality = 86;

struct BudgetedReferences {
  std::vector<MediaReferenceImage> images;
  std::vector<MediaReferenceInput> inputs;
};

// Builds the body again for candidate references; the submission's own builder.
using ReferenceBodyBuilder = std::function<boost::json::value(
    const std::vector<MediaReferenceImage>&, const std::vector<MediaReferenceInput>&)>;

// References whose body is at most `budget` bytes, or none when nothing decodes or even the
// smallest size does not fit.
std::optional<BudgetedReferences> fit_request_to_budget(
    const std::vector<MediaReferenceImage>& images, const std::vector<MediaReferenceInput>& inputs,
    const ReferenceBodyBuilder& build, std::size_t budget);

// Scaled to fit inside max_side × max_side (never enlarged), alpha flattened onto white, JPEG
// at quality 86, standard base64; none when encoding fails.
std::optional<std::string> reencode_reference_image_jpeg(const image_codec::RgbaImage& image,
                                                         std::uint32_t max_side);

}  // namespace nuvra::commands::capability_runtime::media_provider_adapter
