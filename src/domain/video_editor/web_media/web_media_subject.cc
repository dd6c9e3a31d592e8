// Subject detection of web media pictures by their border colour.
#include "domain/video_editor/web_media/web_media_subject.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace nuvra::domain::video_editor::web_media {

namespace {

// The working picture's longer side is kWorkingSize pixels. kDifference is a distance in 0 to 255
// colour steps, tested on each channel separately.
constexpr std::uint32_t kWorkingSize = 320;
constexpr int kDifference = 32;

// One pass of a separable triangle filter along one axis: `in` has `channels` floats per
// pixel, `count` pixels along the axis, `stride` between them.
std::vector<float> resample_axis(const std::vector<float>& in, std::uint32_t in_len,
                                 std::uint32_t out_len, std::uint32_t lines, bool along_x) {
  // Scale is the number of input pixels per output pixel. Shrinking widens the filter to that many
  // pixels on either side so that no input is skipped, while enlarging keeps a reach of 1 and
  // interpolates between neighbours. Going from 1000 to 320, scale and support are 3.125, so
  // output 0 is centred on 1.5625 and reads inputs 0 to 5.
  const double scale = static_cast<double>(in_len) / out_len;
  const double support = std::max(1.0, scale);
  std::vector<float> out(static_cast<std::size_t>(out_len) * lines * 3, 0.0f);
  for (std::uint32_t o = 0; o < out_len; ++o) {
    const double centre = (o + 0.5) * scale;
    const int first = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int last = std::min(static_cast<int>(in_len) - 1, static_cast<int>(std::ceil(centre + support)));
    std::vector<double> weights;
    double total = 0;
    for (int i = first; i <= last; ++i) {
      const double w = std::max(0.0, 1.0 - std::abs((i + 0.5 - centre) / support));
      weights.push_back(w);
      total += w;
    }
    if (total <= 0) continue;
    for (std::uint32_t line = 0; line < lines; ++line) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int i = first; i <= last; ++i) {
          const std::size_t index = along_x ? (static_cast<std::size_t>(line) * in_len + i) * 3 + c
                                            : (static_cast<std::size_t>(i) * lines + line) * 3 + c;
          sum += weights[static_cast<std::size_t>(i - first)] * in[index];
        }
        const std::size_t at = along_x ? (static_cast<std::size_t>(line) * out_len + o) * 3 + c
                                       : (static_cast<std::size_t>(o) * lines + line) * 3 + c;
        // Dividing by the weights actually used keeps the brightness at the edges, where part of
        // the triangle falls outside the picture.
        out[at] = static_cast<float>(sum / total);
      }
    }
  }
  return out;
}

}  // namespace

image_codec::RgbImage fit_for_subject_detection(const image_codec::RgbaImage& image) {
  // The smaller ratio makes both sides fit, so 1000 x 500 becomes 320 x 160. Small pictures are
  // enlarged too. Both sides must be non-zero, since they are divisors here.
  const double ratio = std::min(static_cast<double>(kWorkingSize) / image.width,
                                static_cast<double>(kWorkingSize) / image.height);
  const auto width = static_cast<std::uint32_t>(std::max(1.0, std::round(image.width * ratio)));
  const auto height = static_cast<std::uint32_t>(std::max(1.0, std::round(image.height * ratio)));
  std::vector<float> rgb(static_cast<std::size_t>(image.width) * image.height * 3);
  for (std::size_t p = 0; p < static_cast<std::size_t>(image.width) * image.height; ++p) {
    // Alpha is dropped without blending, so a transparent pixel counts with its stored colour.
    for (int c = 0; c < 3; ++c) rgb[p * 3 + c] = image.pixels[p * 4 + c];
  }
  // The first pass changes only the width, so the second has to take the new width as its line
  // count. Values stay floats between the passes and are rounded once at the end.
  auto across = resample_axis(rgb, image.width, width, image.height, true);
  auto down = resample_axis(across, image.height, height, width, false);
  image_codec::RgbImage out{width, height, std::vector<std::uint8_t>(down.size())};
  for (std::size_t i = 0; i < down.size(); ++i) {
    out.pixels[i] = static_cast<std::uint8_t>(std::clamp(std::lround(down[i]), 0L, 255L));
  }
  return out;
}

std::optional<boost::json::object> detect_subject_in(const image_codec::RgbaImage& image) {
  // This has to come before the resize, which divides by both sides.
  if (image.width == 0 || image.height == 0) return std::nullopt;
  const image_codec::RgbImage work = fit_for_subject_detection(image);
  const std::uint32_t w = work.width, h = work.height;
  if (w < 3 || h < 3) return std::nullopt;
  auto pixel = [&](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<int>(work.pixels[(static_cast<std::size_t>(y) * w + x) * 3 + c]);
  };
  // The background is the median of each channel over the four edges, with corners counted twice.
  // A subject that touches a small part of the border therefore does not shift it, as it would
  // shift a mean.
  int background[3];
  for (int c = 0; c < 3; ++c) {
    std::vector<int> border;
    for (std::uint32_t x = 0; x < w; ++x) {
      border.push_back(pixel(x, 0, c));
      border.push_back(pixel(x, h - 1, c));
    }
    for (std::uint32_t y = 0; y < h; ++y) {
      border.push_back(pixel(0, y, c));
      border.push_back(pixel(w - 1, y, c));
    }
    std::sort(border.begin(), border.end());
    background[c] = border[border.size() / 2];
  }
  std::vector<std::uint32_t> rows(h, 0), columns(w, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        // One channel more than 32 steps away is enough, and exactly 32 still counts as
        // background. The break keeps a pixel from being counted once per channel.
        if (std::abs(pixel(x, y, c) - background[c]) > kDifference) {
          ++rows[y];
          ++columns[x];
          break;
        }
      }
    }
  }
  // One percent of the line length, rounded up and at least 2, so that a lone stray pixel does not
  // count: 320 gives 4 and 160 gives 2.
  auto threshold = [](std::uint32_t size) {
    const auto t = static_cast<std::uint32_t>(std::ceil(0.01 * size));
    return t < 3 ? 2u : t;
  };
  // Runs from the first to the last index that reaches the limit. Gaps are ignored, so two
  // separate objects end up in one box.
  auto span = [](const std::vector<std::uint32_t>& counts, std::uint32_t limit)
      -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> found;
    for (std::uint32_t i = 0; i < counts.size(); ++i) {
      if (counts[i] < limit) continue;
      if (!found) found = std::make_pair(i, i);
      found->second = i;
    }
    return found;
  };
  // A row's count runs across the width, so its limit comes from w, and a column's from h.
  auto y_span = span(rows, threshold(w));
  if (!y_span) return std::nullopt;
  auto x_span = span(columns, threshold(h));
  if (!x_span) return std::nullopt;
  const std::uint64_t ow = image.width, oh = image.height;
  // The start is rounded down and the end up, so the box does not lose partly covered original
  // pixels. With 1000 original and 320 working columns, a span of 127 to 192 gives 396 and 604.
  // The last working column maps exactly to the original width.
  const std::uint64_t x = x_span->first * ow / w;
  const std::uint64_t y = y_span->first * oh / h;
  const std::uint64_t right = std::min<std::uint64_t>(ow, ((x_span->second + 1) * ow + w - 1) / w);
  const std::uint64_t bottom = std::min<std::uint64_t>(oh, ((y_span->second + 1) * oh + h - 1) / h);
  return boost::json::object{{"x", x}, {"y", y}, {"width", right - x}, {"height", bottom - y}};
}

std::optional<boost::json::object> detect_web_media_subject(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size check accepts up to 100 million pixels, such as 10000 x 10000, and multiplies in 64
  // bits.
  auto image = image_codec::decode_rgba(image_codec::byte_span(bytes),
                                        [](std::uint64_t w, std::uint64_t h) {
                                          return w > 0 && h > 0 && w * h <= 100'000'000;
                                        });
  if (!image) return std::nullopt;
  return detect_subject_in(*image);
}

}  // namespace nuvra::domain::video_editor::web_media
