// Visual comparison of test pictures: the step order and its codes, the numbering and the limit
// of a run, the subject box in normal and transparent mode, and the layout differences.
#include "commands/visual_compare/visual_compare.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "testing/files.h"
#include "utils/hash.h"

namespace nuvra::commands::visual_compare {
namespace {

namespace fs = std::filesystem;

// A `w` x `h` picture of `background` with a `box` filled with `fill` (x, y, width, height).
RgbaImage picture(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> background,
                  std::array<std::uint32_t, 4> box = {0, 0, 0, 0},
                  std::array<std::uint8_t, 4> fill = {0, 0, 0, 255}) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool in = x >= box[0] && x < box[0] + box[2] && y >= box[1] && y < box[1] + box[3];
      const auto& c = in ? fill : background;
      std::copy(c.begin(), c.end(), img.pixels.begin() + (static_cast<std::size_t>(y) * w + x) * 4);
    }
  }
  return img;
}

std::string png_bytes(const RgbaImage& img) {
  auto png = page_playtest::encode_png(img);
  return std::string(png->begin(), png->end());
}

TEST(VisualCompareRounding, HalfAwayFromZero) {
  EXPECT_EQ(round_to(0.0005, 3), 0.001);
  EXPECT_EQ(round_to(-0.0005, 3), -0.001);
  EXPECT_EQ(round_to(0.12345, 3), 0.123);
  EXPECT_EQ(round_to(2.5, 0), 3);
}

TEST(VisualCompareLayout, SubjectsInNormalAndTransparentMode) {
  // A uniform picture has no subject; its regions cover the whole picture.
  ImageLayout flat = measure_image_layout(picture(64, 64, {250, 250, 250, 255}));
  EXPECT_FALSE(flat.subject);
  EXPECT_EQ(flat.regions, std::vector<std::string>(9, "#fafafa"));
  EXPECT_EQ(flat.dark_share, 0);

  // A dark square in the middle of a light picture, 100 x 50 scaled to 512 x 256.
  ImageLayout boxed =
      measure_image_layout(picture(100, 50, {255, 255, 255, 255}, {25, 10, 50, 30}));
  ASSERT_TRUE(boxed.subject);
  EXPECT_EQ(boxed.width, 100u);
  EXPECT_NEAR(boxed.subject->x, 0.25, 0.01);
  EXPECT_NEAR(boxed.subject->y, 0.2, 0.01);
  EXPECT_NEAR(boxed.subject->width, 0.5, 0.01);
  EXPECT_NEAR(boxed.subject->height, 0.6, 0.03);  // the filter's soft edge counts as content
  EXPECT_GT(boxed.dark_share, 0.9);  // only the subject's pixels are counted
  EXPECT_EQ(boxed.regions[4], "#000000");

  // Transparent around an opaque logo: every opaque pixel is content, whatever its colour.
  ImageLayout logo = measure_image_layout(
      picture(80, 80, {255, 255, 255, 0}, {20, 30, 40, 20}, {255, 255, 255, 255}));
  ASSERT_TRUE(logo.subject);
  EXPECT_NEAR(logo.subject->x, 0.25, 0.01);
  EXPECT_NEAR(logo.subject->aspect, 0.5, 0.02);

  // Content that fills the frame is no subject: red and blue halves, so the border's median
  // colour is neither and every pixel is content.
  ImageLayout photo = measure_image_layout(
      picture(64, 64, {30, 30, 200, 255}, {0, 0, 32, 64}, {200, 30, 30, 255}));
  EXPECT_FALSE(photo.subject);
  EXPECT_EQ(photo.regions[0], "#c81e1e");

  // An 8 x 8 picture is enlarged for measuring and keeps its own size in the answer.
  ImageLayout tiny = measure_image_layout(picture(8, 8, {10, 10, 10, 255}));
  EXPECT_EQ(tiny.width, 8u);
  EXPECT_EQ(tiny.dark_share, 1);
}

TEST(VisualCompareLayout, Differences) {
  const ImageLayout a =
      measure_image_layout(picture(100, 100, {255, 255, 255, 255}, {20, 20, 40, 40}));
  const ImageLayout same = a;
  LayoutDifference d = compare_layouts(a, same);
  EXPECT_EQ(d.aspect_ratio, 1);
  EXPECT_EQ(d.outline_overlap, 1);
  EXPECT_EQ(d.dark_share_ratio, 1);
  EXPECT_EQ(d.region_colour_distance, std::vector<double>(9, 0));

  const ImageLayout light = measure_image_layout(picture(64, 64, {250, 250, 250, 255}));
  const ImageLayout black = measure_image_layout(picture(64, 64, {0, 0, 0, 255}));
  LayoutDifference none = compare_layouts(light, black);
  EXPECT_FALSE(none.aspect_ratio);
  EXPECT_FALSE(none.outline_overlap);
  EXPECT_FALSE(none.dark_share_ratio);                     // a light reference
  EXPECT_EQ(none.region_colour_distance, std::vector<double>(9, 98.0));  // #fafafa, #000000
  EXPECT_EQ(compare_layouts(a, light).aspect_ratio, std::nullopt);
}

class VisualCompareTest : public domain::chat_store::ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    thread("s1", project_id_);
    ASSERT_TRUE(start("r1", "s1"));
    reference_ = fs::path(workspace_) / "ref.PNG";
    testing::write_file(reference_,
                        png_bytes(picture(120, 80, {255, 255, 255, 255}, {30, 20, 60, 40})));
    render_ = fs::path(workspace_) / "render.png";
    testing::write_file(render_,
                        png_bytes(picture(120, 80, {255, 255, 255, 255}, {36, 20, 48, 40})));
  }
  VisualCompareInput input() {
    return {" s1 ", " r1 ", reference_.string(), render_.string(), std::nullopt};
  }
  std::string error_of(const VisualCompareInput& in) {
    auto r = run_visual_compare(in);
    return r ? "<ok>" : r.error().text();
  }
  fs::path reference_, render_;
};

TEST_F(VisualCompareTest, StepsInOrderAndTheirCodes) {
  const fs::path outside = temp_path() / "outside.png";
  testing::write_file(outside, png_bytes(picture(16, 16, {0, 0, 0, 255})));
  const fs::path narrow = fs::path(workspace_) / "narrow.png";
  testing::write_file(narrow, png_bytes(picture(7, 100, {0, 0, 0, 255})));
  const std::string url =
      "data:image/png;base64," + base64_encode(png_bytes(picture(16, 16, {9, 9, 9, 255})));
  struct Case {
    std::function<void(VisualCompareInput&)> edit;
    const char* error;
  } cases[] = {
      {[](auto& in) { in.run_id = "r2"; }, "visual_compare_chat_unavailable"},
      {[](auto& in) { in.reference_path = "/x/ref.gif"; }, "visual_compare_not_an_image"},
      {[](auto& in) { in.reference_path += ".missing.png"; }, "visual_compare_image_missing"},
      {[&](auto& in) { in.reference_path = outside.string(); },
       "visual_compare_image_outside_project"},
      {[&](auto& in) { in.render_path = outside.string(); },
       "visual_compare_image_outside_project"},
      {[](auto& in) { in.render_path.reset(); }, "visual_compare_render_missing"},
      {[&](auto& in) { in.render_data_url = url; }, "visual_compare_render_missing"},
      {[&](auto& in) {
         in.render_path.reset();
         in.render_data_url = "DATA:image/png;base64," + url.substr(22);
       },
       "visual_compare_render_unreadable"},
      {[&](auto& in) { in.reference_path = narrow.string(); },
       "visual_compare_reference_unreadable"},
      {[&](auto& in) { in.render_path = narrow.string(); }, "visual_compare_render_unreadable"},
  };
  for (const Case& c : cases) {
    VisualCompareInput in = input();
    c.edit(in);
    EXPECT_EQ(error_of(in), c.error);
  }
  // A reference outside is found before a bad render.
  VisualCompareInput both = input();
  both.reference_path = outside.string();
  both.render_path = "/x/r.gif";
  EXPECT_EQ(error_of(both), "visual_compare_image_outside_project");

  VisualCompareInput by_url = input();
  by_url.render_path.reset();
  by_url.render_data_url = url;
  auto r = run_visual_compare(by_url);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->render.width, 16u);
}

TEST_F(VisualCompareTest, NumberedFilesUpToFortyARun) {
  auto first = run_visual_compare(input());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->comparison, 1u);
  const fs::path folder = fs::path(first->side_by_side_path).parent_path();
  EXPECT_EQ(folder.filename(), "r1");
  EXPECT_EQ(folder.parent_path().filename(), "compare");
  EXPECT_EQ(fs::path(first->render_path).filename(), "compare-01-render.png");
  EXPECT_EQ(fs::path(first->side_by_side_path).filename(), "compare-01-side-by-side.png");
  EXPECT_EQ(first->reference.width, 120u);
  ASSERT_TRUE(first->difference.aspect_ratio);
  EXPECT_NEAR(*first->difference.aspect_ratio, 1.25, 0.05);
  ASSERT_TRUE(first->difference.outline_overlap);
  EXPECT_EQ(*first->difference.outline_overlap, 1);  // samples taken within each own box

  auto side = page_playtest::decode_checked_image(
      [&] {
        const std::string b = testing::read_file(first->side_by_side_path);
        return std::vector<std::uint8_t>(b.begin(), b.end());
      }(),
      "x");
  ASSERT_TRUE(side);
  EXPECT_EQ(side->height, 640u);
  EXPECT_EQ(side->width, 960u + 12 + 960u);

  // Fill the run up to 39 saved comparisons by name; the 40th is made, the 41st refused.
  for (int n = 2; n <= 39; ++n) {
    testing::write_file(folder / fmt::format("compare-{:02}-side-by-side.png", n), "x");
  }
  auto fortieth = run_visual_compare(input());
  ASSERT_TRUE(fortieth) << fortieth.error().text();
  EXPECT_EQ(fortieth->comparison, 40u);
  EXPECT_EQ(fs::path(fortieth->render_path).filename(), "compare-40-render.png");
  EXPECT_EQ(error_of(input()), "visual_compare_limit_reached");
  EXPECT_FALSE(fs::exists(folder / "compare-41-render.png"));
}

}  // namespace
}  // namespace nuvra::commands::visual_compare
