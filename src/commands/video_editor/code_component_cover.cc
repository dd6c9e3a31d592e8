// Cover samples of a frame set.
#include "commands/video_editor/code_component_cover.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "utils/image_codec/lanczos.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::commands::video_editor {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Picks up to ten frames spread evenly over a rendered frame set and measures how much of each is
// opaque. Each frame is read from its numbered PNG, decoded, scaled to a small thumbnail and
// reduced to a pair: its time in seconds and its share of opaque pixels. Frames that cannot be
// read or decoded are left out, and the cover is absent when none remain. Nothing is shared
// between samples, so one failing does not affect the others.
constexpr std::uint32_t kThumbnailSide = 96;
constexpr std::uint8_t kOpaqueAlpha = 240;
constexpr std::uint64_t kMaxCoverSamples = 10;
// A frame is at most a few tens of megabytes; a file past this is not one of ours.
constexpr std::uintmax_t kFrameByteBudget = 256ull << 20;
constexpr std::uint64_t kMaxFrameSide = 16384;

std::optional<double> two_decimals(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double rounded = std::round(value * 100.0) / 100.0;
  if (!std::isfinite(rounded)) return std::nullopt;
  return rounded;
}

std::optional<std::string> read_frame(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // The size is checked before reading, so an oversized file is never loaded into memory.
  if (ec || size > kFrameByteBudget) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Fit inside the square keeping the aspect ratio, each side at least one pixel.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height) {
  // The smaller ratio makes the longer side 96: 1920x1080 gives 0.05 and so 96x54. Smaller frames
  // are scaled up. For 4000x10 the height rounds to 0 and is raised to 1.
  const double ratio = std::min(static_cast<double>(kThumbnailSide) / width,
                                static_cast<double>(kThumbnailSide) / height);
  const auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * ratio)));
  };
  return {side(width), side(height)};
}

}  // namespace

std::optional<std::array<std::optional<double>, 2>> scene_cover_frame_sample(
    std::uint64_t index, std::uint64_t count, std::uint64_t frame_count, const fs::path& frames_folder,
    double fps) {
  // Integer division spreads the samples from the first frame to the last: with 100 frames and 10
  // samples they are 0, 11, 22 and so on up to 99. A single sample takes frame 0, which also
  // avoids dividing by zero.
  const std::uint64_t frame =
      count <= 1 || frame_count == 0 ? 0 : index * (frame_count - 1) / (count - 1);
  const auto bytes = read_frame(frames_folder / fmt::format("{:06d}.png", frame));
  if (!bytes) return std::nullopt;
  auto image = image_codec::decode_rgba(image_codec::byte_span(*bytes), [](std::uint64_t w, std::uint64_t h) {
    return w > 0 && h > 0 && w <= kMaxFrameSide && h <= kMaxFrameSide;
  });
  if (!image) return std::nullopt;
  const auto [width, height] = thumbnail_size(image->width, image->height);
  const image_codec::RgbaImage thumbnail =
      width == image->width && height == image->height
          ? std::move(*image)
          : image_codec::resize_lanczos3(*image, width, height);
  std::uint64_t opaque = 0;
  // Pixels are four bytes each with alpha last, so the walk starts at byte 3. Alpha of 240 or more
  // counts as opaque, which tolerates slightly soft pixels.
  for (std::size_t i = 3; i < thumbnail.pixels.size(); i += 4) {
    if (thumbnail.pixels[i] >= kOpaqueAlpha) ++opaque;
  }
  std::uint64_t area = static_cast<std::uint64_t>(thumbnail.width) * thumbnail.height;
  if (area == 0) area = 1;
  return std::array{two_decimals(static_cast<double>(frame) / fps),
                    two_decimals(static_cast<double>(opaque) / static_cast<double>(area))};
}

std::optional<bj::value> code_component_cover(const fs::path& frames_folder, double fps,
                                              std::uint64_t frame_count) {
  // Written as a negation so that a NaN rate is refused along with zero and negative ones.
  if (!(fps > 0) || frame_count == 0) return std::nullopt;
  const std::uint64_t count = std::min(frame_count, kMaxCoverSamples);
  bj::array samples;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto sample = scene_cover_frame_sample(i, count, frame_count, frames_folder, fps);
    // A skipped frame leaves no gap marker; the remaining samples still carry their own times.
    if (!sample) continue;
    bj::array pair;
    // A value that was not finite is written as null, so each pair keeps two entries.
    for (const auto& v : *sample) pair.push_back(v ? bj::value(*v) : bj::value(nullptr));
    samples.push_back(std::move(pair));
  }
  if (samples.empty()) return std::nullopt;
  return bj::value(bj::object{{"schemaVersion", kCodeComponentCoverSchema}, {"samples", std::move(samples)}});
}

}  // namespace nuvra::commands::video_editor
