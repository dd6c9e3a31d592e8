/*
 * Estimates which squares of a chess board in a screenshot are occupied by measuring brightness
 * contrast, without identifying pieces. The image bytes are decoded to RGBA, fixed fractions of
 * the width and height are taken as the board, and that area is cut into 8 by 8 cells. Luma
 * statistics from the middle of a cell become a score, and cells that reach the threshold are
 * listed and averaged into the confidence. The result is a plain record that the two small writers
 * turn into JSON.
 */
#include "domain/computer_use/chess_board.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "utils/image_codec/rgba_codec.h"

namespace nuvra::domain::computer_use {
namespace {

// Halves away from zero, as std::lround does.
std::int64_t round_half_away(double v) { return std::llround(v); }

}  // namespace

Result<ChessBoardAnalysis> decode_chess_board_screenshot(std::string_view image_bytes) {
  const auto bytes = image_codec::byte_span(image_bytes);
  const image_codec::ImageFormat format = image_codec::sniff_image_format(bytes);
  if (format == image_codec::ImageFormat::kOther) {
    return fail("Failed to decode chess board screenshot: the image format is not recognised");
  }
  auto image = image_codec::decode_rgba(bytes, [](std::uint64_t, std::uint64_t) { return true; });
  if (!image) return fail("Failed to decode chess board screenshot: the image data is damaged");
  const double w = image->width;
  const double h = image->height;
  if (image->width == 0 || image->height == 0) return fail("chess_board_image_empty");
  // The board is placed by proportion alone: a 400 x 400 image gives x0 = 86, cw = 28, y0 = 86 and
  // ch = 30.75.
  const double x0 = 0.215 * w;
  const double cw = (0.775 * w - x0) / 8;
  const double y0 = 0.215 * h;
  const double ch = (0.83 * h - y0) / 8;
  if (cw <= 1 || ch <= 1) return fail("chess_board_geometry_invalid");

  const std::int64_t max_x = static_cast<std::int64_t>(image->width) - 1;
  const std::int64_t max_y = static_cast<std::int64_t>(image->height) - 1;
  ChessBoardAnalysis analysis;
  double score_sum = 0;
  for (int rank = 1; rank <= 8; ++rank) {
    for (int file = 0; file < 8; ++file) {
      // Image rows grow downwards, so rank 8 starts at y0 and rank 1 starts seven cells lower.
      const double top = y0 + (8 - rank) * ch;
      // The window keeps off the cell's edges and includes both ends: a1 in a 400 x 400 image
      // covers rows 307 to 325 and columns 93 to 107.
      const std::int64_t row0 = std::max<std::int64_t>(round_half_away(top + 0.18 * ch), 0);
      const std::int64_t row1 = std::min(round_half_away(top + 0.76 * ch), max_y);
      const double left = x0 + file * cw;
      const std::int64_t col0 = std::max<std::int64_t>(round_half_away(left + 0.24 * cw), 0);
      const std::int64_t col1 = std::min(round_half_away(left + 0.76 * cw), max_x);
      // Cells barely over one pixel can round to an empty window; skipping them also keeps count
      // above zero for the divisions below.
      if (row0 >= row1 || col0 >= col1) continue;
      double count = 0, sum = 0, squares = 0;
      double lo = std::numeric_limits<double>::infinity();
      double hi = -std::numeric_limits<double>::infinity();
      for (std::int64_t y = row0; y <= row1; ++y) {
        for (std::int64_t x = col0; x <= col1; ++x) {
          const std::size_t at = (static_cast<std::size_t>(y) * image->width +
                                  static_cast<std::size_t>(x)) * 4;
          const double luma = 0.2126 * image->pixels[at] + 0.7152 * image->pixels[at + 1] +
                              0.0722 * image->pixels[at + 2];
          ++count;
          sum += luma;
          squares += luma * luma;
          lo = std::min(lo, luma);
          hi = std::max(hi, luma);
        }
      }
      const double mean = sum / count;
      // Mean of squares minus square of the mean; rounding can take it slightly below zero on a
      // flat cell, hence the clamp before the square root.
      const double variance = squares / count - mean * mean;
      // Half the pixels at luma 100 and half at 140 give 40 / 180 * 0.35 + 20 / 80 * 0.65, about
      // 0.24, which is under the threshold.
      const double score = std::min(
          (hi - lo) / 180 * 0.35 + std::sqrt(std::max(variance, 0.0)) / 80 * 0.65, 1.0);
      if (score < 0.3) continue;
      analysis.occupied_squares.push_back(std::string(1, static_cast<char>('a' + file)) +
                                          std::to_string(rank));
      score_sum += score;
    }
  }
  // The average covers occupied squares only; with none, confidence keeps its initial 0 and
  // nothing is divided by zero.
  if (!analysis.occupied_squares.empty()) {
    analysis.confidence =
        std::min(score_sum / static_cast<double>(analysis.occupied_squares.size()), 1.0);
  }
  return analysis;
}

boost::json::value chess_board_analysis_json(const ChessBoardAnalysis& analysis) {
  return to_json_value(analysis);
}

std::string write_chess_board_analysis(const ChessBoardAnalysis& analysis) {
  return to_json_text(analysis);
}

}  // namespace nuvra::domain::computer_use
