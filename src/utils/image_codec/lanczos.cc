// The two passes (rows, then columns) share one weight table builder.
#include "utils/image_codec/lanczos.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace nuvra::image_codec {

namespace {

constexpr double kLobes = 3.0;
constexpr double kPi = 3.14159265358979323846;

double sinc(double x) {
  // The quotient below would be 0/0 at zero; the limit there is 1.
  if (x == 0.0) return 1.0;
  const double px = kPi * x;
  return std::sin(px) / px;
}

// Past three lobes the weight is zero, so taps that rounding adds at the ends of a range change
// nothing.
double lanczos(double x) { return std::fabs(x) < kLobes ? sinc(x) * sinc(x / kLobes) : 0.0; }

struct Taps {
  std::uint32_t first = 0;
  std::vector<double> weights;
};

// For each output position, the source pixels it reads and their normalised weights.
std::vector<Taps> weight_table(std::uint32_t from, std::uint32_t to) {
  const double scale = static_cast<double>(from) / to;
  // Shrinking widens the kernel by the same factor: 100 pixels to 25 gives scale 4 and support 12.
  // Enlarging keeps stretch at 1 and support at 3.
  const double stretch = std::max(1.0, scale);
  const double support = kLobes * stretch;
  std::vector<Taps> table(to);
  for (std::uint32_t i = 0; i < to; ++i) {
    // Positions are measured between pixel centres. From 4 pixels to 2, output 0 has its centre at
    // 1.0, midway between source centres 0.5 and 1.5, so both weigh the same.
    const double centre = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    // Taps outside the picture are dropped, not mirrored or repeated; the division by the sum
    // below makes up for them.
    const std::int64_t first = std::max<std::int64_t>(lo, 0);
    const std::int64_t last = std::min<std::int64_t>(hi, from - 1);
    Taps taps;
    taps.first = static_cast<std::uint32_t>(first);
    double sum = 0.0;
    for (std::int64_t s = first; s <= last; ++s) {
      const double w = lanczos((s + 0.5 - centre) / stretch);
      taps.weights.push_back(w);
      sum += w;
    }
    // Weights that add up to 1 keep a flat area at its own value, also at the borders where taps
    // were cut off.
    if (sum != 0.0) {
      for (double& w : taps.weights) w /= sum;
    }
    table[i] = std::move(taps);
  }
  return table;
}

// The filter has negative lobes, so a sum can leave the byte range near sharp edges: 255.6 rounds
// to 256 and becomes 255, and -3.2 becomes 0.
std::uint8_t clamp_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

RgbaImage resize_lanczos3(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t sw = source.width;
  const std::uint32_t sh = source.height;
  const auto columns = weight_table(sw, width);
  const auto rows = weight_table(sh, height);
  // Rows first: sh rows of the new width, kept in floating point between the passes.
  std::vector<double> across(static_cast<std::size_t>(width) * sh * 4);
  for (std::uint32_t y = 0; y < sh; ++y) {
    const std::uint8_t* in = source.pixels.data() + static_cast<std::size_t>(y) * sw * 4;
    double* out = across.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      // The table depends only on x, so one entry serves this column in every source row.
      const Taps& t = columns[x];
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* p = in + static_cast<std::size_t>(t.first + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * t.weights[k];
      }
      for (int c = 0; c < 4; ++c) out[x * 4 + c] = acc[c];
    }
  }
  RgbaImage result{width, height,
                   std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = rows[y];
    std::uint8_t* out = result.pixels.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        // Here the taps run down a column: t.first + k picks a row of the first pass, whose stride
        // is the new width, not the source's.
        const double* p = across.data() + (static_cast<std::size_t>(t.first + k) * width + x) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * t.weights[k];
      }
      for (int c = 0; c < 4; ++c) out[x * 4 + c] = clamp_byte(acc[c]);
    }
  }
  return result;
}

}  // namespace nuvra::image_codec
