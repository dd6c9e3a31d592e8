// Subject boxes found from the border colour, in the original picture's pixels.
#include "domain/video_editor/web_media/web_media_subject.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::video_editor::web_media {
namespace {

namespace bj = boost::json;

image_codec::RgbaImage flat(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                            std::uint8_t b) {
  image_codec::RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t p = 0; p < static_cast<std::size_t>(w) * h; ++p) {
    image.pixels[p * 4] = r;
    image.pixels[p * 4 + 1] = g;
    image.pixels[p * 4 + 2] = b;
    image.pixels[p * 4 + 3] = 255;
  }
  return image;
}

// Fills a half-open rectangle, with x1 and y1 excluded, and leaves alpha as it was. The bounds are
// not checked, so they must lie inside the picture.
void paint(image_codec::RgbaImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
           std::uint32_t y1) {
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      const std::size_t p = (static_cast<std::size_t>(y) * image.width + x) * 4;
      image.pixels[p] = 220;
      image.pixels[p + 1] = 20;
      image.pixels[p + 2] = 20;
    }
  }
}

// The picture shrinks to 320 x 160, where the square covers columns 128 to 191 and rows 48 to 111.
// The limits allow one extra working pixel on each side for the filter's blur: column 127 maps to
// 396 and the end of column 192 to 604.
TEST(WebMediaSubjectTest, FindsARedSquareOnWhiteRoundedOutwards) {
  auto image = flat(1000, 500, 255, 255, 255);
  paint(image, 400, 150, 600, 350);
  auto box = detect_subject_in(image);
  ASSERT_TRUE(box);
  const auto x = (*box)["x"].to_number<std::uint64_t>();
  const auto y = (*box)["y"].to_number<std::uint64_t>();
  const auto right = x + (*box)["width"].to_number<std::uint64_t>();
  const auto bottom = y + (*box)["height"].to_number<std::uint64_t>();
  // Within a working pixel (1000/320 original pixels) of the square, never inside it.
  EXPECT_LE(x, 400u);
  EXPECT_GE(x, 396u);
  EXPECT_LE(y, 150u);
  EXPECT_GE(y, 146u);
  EXPECT_GE(right, 600u);
  EXPECT_LE(right, 604u);
  EXPECT_GE(bottom, 350u);
  EXPECT_LE(bottom, 354u);
}

TEST(WebMediaSubjectTest, GivesNothingForFlatNoisyOrThinPictures) {
  EXPECT_FALSE(detect_subject_in(flat(200, 100, 10, 200, 30)));
  auto noisy = flat(100, 100, 128, 128, 128);
  for (std::size_t p = 0; p < 100 * 100; ++p) {
    // The subtraction wraps in unsigned arithmetic, and the conversion to int brings back the
    // negative value. Channels end up between 98 and 158, and averaging cannot leave that range,
    // so pixels stay within 32 of a median close to 128.
    const int delta = (p * 7919) % 61 - 30;  // within ±30
    for (int c = 0; c < 3; ++c) noisy.pixels[p * 4 + c] = static_cast<std::uint8_t>(128 + delta);
  }
  EXPECT_FALSE(detect_subject_in(noisy));
  // Five rows scaled by 0.32 round to 2, below the minimum of 3, so even a strong contrast gives
  // no box.
  auto thin = flat(1000, 5, 255, 255, 255);
  paint(thin, 400, 0, 600, 5);
  EXPECT_FALSE(detect_subject_in(thin));
  // Enlarging applies to tiny pictures as well: 2 x 2 becomes 320 x 320.
  EXPECT_EQ(fit_for_subject_detection(flat(2, 2, 0, 0, 0)).width, 320u);
}

// The red reaches the right border but fills only 50 of its 160 working rows, so the median stays
// white. The last working column, 319, gives (320 * 640 + 319) / 320 = 640.
TEST(WebMediaSubjectTest, ASubjectAtTheRightEdgeEndsAtTheWidth) {
  auto image = flat(640, 320, 255, 255, 255);
  paint(image, 500, 100, 640, 200);
  auto box = detect_subject_in(image);
  ASSERT_TRUE(box);
  EXPECT_EQ((*box)["x"].to_number<std::uint64_t>() + (*box)["width"].to_number<std::uint64_t>(),
            640u);
}

}  // namespace
}  // namespace nuvra::domain::video_editor::web_media
