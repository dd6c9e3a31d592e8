// Cover samples: which frames are sampled, their times and opaque shares, and the cover record.
#include "commands/video_editor/code_component_cover.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::commands::video_editor {
namespace {

namespace fs = std::filesystem;

class CodeComponentCoverTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    frames_ = temp_path() / "frames";
    fs::create_directories(frames_);
  }

  // A frame whose top-left `opaque_w` x `opaque_h` block has `alpha`, the rest clear.
  void frame(std::uint64_t number, std::uint32_t w, std::uint32_t h, std::uint32_t opaque_w,
             std::uint32_t opaque_h, std::uint8_t alpha = 255) {
    image_codec::RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)};
    for (std::uint32_t y = 0; y < opaque_h; ++y) {
      for (std::uint32_t x = 0; x < opaque_w; ++x) {
        const std::size_t at = (std::size_t{y} * w + x) * 4;
        image.pixels[at] = 200;
        image.pixels[at + 3] = alpha;
      }
    }
    auto png = image_codec::encode_png(image);
    ASSERT_TRUE(png);
    std::ofstream(frames_ / fmt::format("{:06d}.png", number), std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  }

  std::string sample(std::uint64_t index, std::uint64_t count, std::uint64_t frames, double fps) {
    auto s = scene_cover_frame_sample(index, count, frames, frames_, fps);
    if (!s) return "none";
    const auto text = [](const std::optional<double>& v) {
      return v ? fmt::format("{}", *v) : std::string("null");
    };
    return text((*s)[0]) + "," + text((*s)[1]);
  }

  fs::path frames_;
};

TEST_F(CodeComponentCoverTest, SamplesSpreadFromFirstToLastFrame) {
  for (std::uint64_t n : {0, 25, 50, 75, 100}) frame(n, 8, 8, 8, 8);
  // Five samples of 101 frames at 25 fps land on 0, 25, 50, 75 and 100.
  const char* expected[] = {"0,1", "1,1", "2,1", "3,1", "4,1"};
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(sample(i, 5, 101, 25), expected[i]) << i;
  // One sample is frame 0, whatever the index.
  EXPECT_EQ(sample(3, 1, 101, 25), "0,1");
  // Frame 33 (1 of 4 over 101) does not exist: the sample is skipped.
  EXPECT_EQ(sample(1, 4, 101, 25), "none");
}

TEST_F(CodeComponentCoverTest, CoverageCountsNearlyOpaqueThumbnailPixels) {
  struct Case {
    std::uint32_t w, h, opaque_w, opaque_h;
    std::uint8_t alpha;
    const char* answer;
  };
  const Case cases[] = {
      {96, 96, 96, 96, 255, "0,1"},
      {96, 96, 48, 48, 255, "0,0.25"},
      {96, 96, 96, 96, 240, "0,1"},
      {96, 96, 96, 96, 239, "0,0"},
      {96, 96, 32, 96, 255, "0,0.33"},
      // Scaled to 96 x 48: still entirely opaque.
      {400, 200, 400, 200, 255, "0,1"},
      // Small frames are scaled up to fit, never left at their size.
      {12, 6, 12, 6, 255, "0,1"},
  };
  for (const Case& c : cases) {
    frame(0, c.w, c.h, c.opaque_w, c.opaque_h, c.alpha);
    EXPECT_EQ(sample(0, 1, 1, 30), c.answer) << c.w << "x" << c.h << " " << c.opaque_w;
  }
  // Times are frame / fps to two decimals; a zero rate gives a time that is not finite.
  frame(2, 4, 4, 4, 4);
  EXPECT_EQ(sample(1, 2, 3, 3), "0.67,1");
  EXPECT_EQ(sample(1, 2, 3, 0), "null,1");
}

TEST_F(CodeComponentCoverTest, DamagedOrMissingFramesAreSkipped) {
  std::ofstream(frames_ / "000000.png", std::ios::binary) << "not a png";
  EXPECT_EQ(sample(0, 1, 1, 10), "none");
  EXPECT_EQ(code_component_cover(frames_, 10, 1), std::nullopt);
}

TEST_F(CodeComponentCoverTest, CoverHoldsTheSamplesThatCouldBeMade) {
  for (std::uint64_t n = 0; n < 12; ++n) {
    if (n != 4) frame(n, 96, 96, n % 2 == 0 ? 96 : 48, 96);
  }
  // Twelve frames give ten samples: frames 0, 1, 2, 3, 4, 6, 7, 8, 9, 11; frame 4 is missing.
  auto cover = code_component_cover(frames_, 2, 12);
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->at("schemaVersion"), "nuvra.video.code-component.cover.v1");
  EXPECT_EQ(cover->at("samples"),
            boost::json::parse("[[0.0,1.0],[0.5,0.5],[1.0,1.0],[1.5,0.5],[3.0,1.0],[3.5,0.5],"
                               "[4.0,1.0],[4.5,0.5],[5.5,0.5]]"));
  EXPECT_EQ(code_component_cover(frames_, 0, 12), std::nullopt);
  EXPECT_EQ(code_component_cover(frames_, 2, 0), std::nullopt);
}

}  // namespace
}  // namespace nuvra::commands::video_editor
