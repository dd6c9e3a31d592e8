// Reference picture recompression for the managed gateway's request budget.
#include "commands/capability_runtime/media_provider_adapter/request_budget.h"

#include <algorithm>
#include <cmath>

#include "utils/hash.h"
#include "utils/image_codec/lanczos.h"
#include "utils/json_writer.h"

namespace nuvra::commands::capability_runtime::media_provider_adapter {
namespace {

// Shrinks the inline pictures of a media request by re-encoding them as JPEG. The pictures are
// decoded once, then each pass over the size ladder starts from those pixels, builds a candidate
// set of references and measures the serialised body that the caller's builder makes of it. The
// first candidate that fits is returned, so the ladder has to stay in descending order to give the
// largest pictures that fit.
constexpr std::uint64_t kMaxPixels = 64'000'000;
constexpr std::uint32_t kLadder[] = {2048, 1536, 1024, 768};

std::optional<image_codec::RgbaImage> decode_picture(std::string_view mime, std::string_view data) {
  if (!mime.starts_with("image/") || mime == "image/svg+xml") return std::nullopt;
  auto bytes = base64_decode(data);
  if (!bytes) return std::nullopt;
  // The limit is inclusive: 8000 × 8000 is exactly 64,000,000 pixels and passes, 8001 × 8000 does
  // not.
  return image_codec::decode_rgba(
      image_codec::byte_span(*bytes),
      [](std::uint64_t w, std::uint64_t h) { return w > 0 && h > 0 && w * h <= kMaxPixels; });
}

// The media type and payload of a "data:...;base64," URL.
std::optional<std::pair<std::string_view, std::string_view>> data_url_parts(std::string_view url) {
  if (!url.starts_with("data:")) return std::nullopt;
  const std::size_t marker = url.find(";base64,");
  if (marker == std::string_view::npos) return std::nullopt;
  // For "data:image/png;base64,AAAA" the marker is at 14, which gives "image/png" and, from 22 on,
  // "AAAA". Both views point into `url` and must not outlive it.
  return std::pair{url.substr(5, marker - 5), url.substr(marker + 8)};
}

}  // namespace

std::optional<std::string> reencode_reference_image_jpeg(const image_codec::RgbaImage& image,
                                                         std::uint32_t max_side) {
  image_codec::RgbaImage scaled = image;
  if (image.width > max_side || image.height > max_side) {
    const double scale = std::min(double(max_side) / image.width, double(max_side) / image.height);
    // 4000 × 3000 at 2048 has scale 0.512 and gives 2048 × 1536. The lower bound matters for thin
    // pictures: 10000 × 1 at 768 would round to a height of 0.
    const auto w = std::max<std::uint32_t>(1, std::uint32_t(std::lround(image.width * scale)));
    const auto h = std::max<std::uint32_t>(1, std::uint32_t(std::lround(image.height * scale)));
    scaled = image_codec::resize_lanczos3(image, std::min(w, max_side), std::min(h, max_side));
  }
  image_codec::RgbImage rgb{scaled.width, scaled.height, {}};
  rgb.pixels.resize(std::size_t(scaled.width) * scaled.height * 3);
  for (std::size_t i = 0, n = std::size_t(scaled.width) * scaled.height; i < n; ++i) {
    const unsigned alpha = scaled.pixels[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      const unsigned v = scaled.pixels[i * 4 + std::size_t(c)];
      // JPEG has no alpha channel, so the pixel is blended with white: alpha 0 gives 255, alpha
      // 255 keeps `v`, and black at alpha 128 gives 127.
      rgb.pixels[i * 3 + std::size_t(c)] = std::uint8_t((v * alpha + (255 - alpha) * 255) / 255);
    }
  }
  auto jpeg = image_codec::encode_jpeg_rgb(rgb, int(kReferenceJpegQuality));
  if (!jpeg) return std::nullopt;
  return base64_encode(*jpeg);
}

std::optional<BudgetedReferences> fit_request_to_budget(
    const std::vector<MediaReferenceImage>& images, const std::vector<MediaReferenceInput>& inputs,
    const ReferenceBodyBuilder& build, std::size_t budget) {
  // Decoded once; what does not decode is never changed.
  std::vector<std::optional<image_codec::RgbaImage>> image_pixels;
  std::vector<std::optional<image_codec::RgbaImage>> input_pixels;
  bool any = false;
  for (const MediaReferenceImage& image : images) {
    image_pixels.push_back(decode_picture(image.mime_type, image.data));
    any = any || image_pixels.back().has_value();
  }
  for (const MediaReferenceInput& input : inputs) {
    std::optional<image_codec::RgbaImage> pixels;
    if (input.kind == "image") {
      if (auto parts = data_url_parts(input.url))
        pixels = decode_picture(parts->first, parts->second);
    }
    any = any || pixels.has_value();
    input_pixels.push_back(std::move(pixels));
  }
  if (!any) return std::nullopt;
  for (std::uint32_t side : kLadder) {
    // Starting again from the caller's references keeps one step's JPEG from being compressed a
    // second time in the next.
    BudgetedReferences out{images, inputs};
    for (std::size_t i = 0; i < images.size(); ++i) {
      if (!image_pixels[i]) continue;
      auto jpeg = reencode_reference_image_jpeg(*image_pixels[i], side);
      // Both sizes are base64 lengths. A picture that would not shrink keeps its data and media
      // type.
      if (jpeg && jpeg->size() < images[i].data.size()) {
        out.images[i].data = std::move(*jpeg);
        out.images[i].mime_type = "image/jpeg";
      }
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (!input_pixels[i]) continue;
      const auto parts = data_url_parts(inputs[i].url);
      auto jpeg = reencode_reference_image_jpeg(*input_pixels[i], side);
      if (jpeg && parts && jpeg->size() < parts->second.size())
        out.inputs[i].url = "data:image/jpeg;base64," + *jpeg;
    }
    // The whole body is measured, since the prompt and JSON escaping count towards the budget too.
    if (json::write(build(out.images, out.inputs)).size() <= budget) return out;
  }
  return std::nullopt;
}

}  // namespace nuvra::commands::capability_runtime::media_provider_adapter
