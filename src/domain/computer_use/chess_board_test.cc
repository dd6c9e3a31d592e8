// The chess board reading: occupied squares found by their contrast in a drawn board, the scan
// order, and the refusals of images it cannot read.
#include "domain/computer_use/chess_board.h"

#include <gtest/gtest.h>

#include "utils/image_codec/rgba_codec.h"
#include "utils/json_writer.h"

namespace nuvra::domain::computer_use {
namespace {

// A 400 x 400 grey picture; the board spans x and y from 86 to 310 (8 cells of 28 by 30.75).
image_codec::RgbaImage grey_board() {
  image_codec::RgbaImage img;
  img.width = 400;
  img.height = 400;
  img.pixels.assign(400 * 400 * 4, 128);
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
  return img;
}

// Black and white stripes across the middle of a square: a piece's contrast.
void put_piece(image_codec::RgbaImage& img, int file, int rank) {
  const double x0 = 86, cw = 28, y0 = 86, ch = 30.75;
  const int left = static_cast<int>(x0 + file * cw + 8);
  const int top = static_cast<int>(y0 + (8 - rank) * ch + 8);
  for (int y = top; y < top + 14; ++y) {
    for (int x = left; x < left + 12; ++x) {
      const std::uint8_t v = (x % 2 == 0) ? 0 : 255;
      const std::size_t at = (static_cast<std::size_t>(y) * 400 + x) * 4;
      img.pixels[at] = img.pixels[at + 1] = img.pixels[at + 2] = v;
    }
  }
}

std::string png(const image_codec::RgbaImage& img) {
  auto bytes = image_codec::encode_png(img);
  EXPECT_TRUE(bytes) << bytes.error().text();
  return std::string(bytes->begin(), bytes->end());
}

TEST(ChessBoardTest, OccupiedSquaresInScanOrder) {
  auto img = grey_board();
  put_piece(img, 4, 4);  // e4
  put_piece(img, 0, 1);  // a1
  put_piece(img, 7, 8);  // h8
  auto analysis = decode_chess_board_screenshot(png(img));
  ASSERT_TRUE(analysis) << analysis.error().text();
  EXPECT_EQ(analysis->occupied_squares, (std::vector<std::string>{"a1", "e4", "h8"}));
  EXPECT_DOUBLE_EQ(analysis->confidence, 1.0);
  EXPECT_EQ(write_chess_board_analysis(*analysis),
            R"({"kind":"chess_board_analysis","orientation":"white_bottom",)"
            R"("occupiedSquares":["a1","e4","h8"],"confidence":1.0,)"
            R"("recognition":"local_hot_zone_luma_contrast_v1"})");
  EXPECT_EQ(json::write(chess_board_analysis_json(*analysis)).substr(0, 14), R"({"confidence":)");
}

TEST(ChessBoardTest, AnEmptyBoardHasNoConfidence) {
  auto analysis = decode_chess_board_screenshot(png(grey_board()));
  ASSERT_TRUE(analysis);
  EXPECT_TRUE(analysis->occupied_squares.empty());
  EXPECT_EQ(analysis->confidence, 0.0);
}

TEST(ChessBoardTest, Refusals) {
  image_codec::RgbaImage tiny;
  tiny.width = 4;
  tiny.height = 4;
  tiny.pixels.assign(4 * 4 * 4, 255);
  struct Case {
    std::string bytes;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {png(tiny), "chess_board_geometry_invalid"},
      {"\x89PNG", "Failed to decode chess board screenshot: "},
      {"plain text", "Failed to decode chess board screenshot: "}};
  for (const auto& c : cases) {
    auto r = decode_chess_board_screenshot(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
  }
}

}  // namespace
}  // namespace nuvra::domain::computer_use
