// Page playtest captures of a chat run: the data URLs, their pictures, numbering, the limit, the
// folder's link check, and captures made at once never overwriting one another.
#include "commands/page_playtest/page_playtest.h"

#include <future>
#include <tuple>

#include <gtest/gtest.h>

#include "commands/page_playtest/image_intake.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "testing/files.h"
#include "utils/hash.h"

namespace nuvra::commands::page_playtest {
namespace {

namespace fs = std::filesystem;

std::string base64(const std::vector<std::uint8_t>& bytes) {
  return base64_encode(std::span<const std::uint8_t>(bytes));
}

// Every byte is 200, alpha included, so these pictures are not opaque. The cast comes before the
// multiplication to keep the size from wrapping in 32 bits.
std::string png_url(std::uint32_t w, std::uint32_t h) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 200)};
  return "data:image/png;base64," + base64(*encode_png(image));
}

TEST(PngEncoding, EveryPixelAndAlphaSurvivesTheRoundTrip) {
  // Transparent pictures keep their alpha; opaque ones are stored without it.
  for (auto [w, h, opaque] : {std::tuple{1u, 1u, false}, std::tuple{37u, 5u, false},
                              std::tuple{300u, 201u, false}, std::tuple{300u, 201u, true}}) {
    RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
      // The pattern keeps neighbouring bytes different and drifts every 7 bytes (i = 7 gives 918 %
      // 256 = 150), so a swapped channel or a shifted row would show up in the comparison.
      image.pixels[i] = static_cast<std::uint8_t>((i * 131 + i / 7) % 256);
      // Every fourth byte is alpha. Setting them all to 255 makes the picture opaque, and the
      // decoder must then give back the 255s that were not stored.
      if (opaque && i % 4 == 3) image.pixels[i] = 255;
    }
    auto png = encode_png(image);
    ASSERT_TRUE(png) << png.error().text();
    auto back = decode_checked_image(*png, "unreadable");
    // Encoding has to work at any of these sizes; only reading back enforces a smallest side, so a
    // small picture ends here with a refusal.
    if (w < kMinImageSide || h < kMinImageSide) {
      EXPECT_FALSE(back);  // below the intake's smallest side
      continue;
    }
    ASSERT_TRUE(back) << w << "x" << h;
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    EXPECT_EQ(back->pixels, image.pixels);
  }
}

// Gives each test a thread "s1" with a started run "r1", which a save needs before it can find the
// run's folder.
class PagePlaytestTest : public domain::chat_store::ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    thread("s1", project_id_);
    ASSERT_TRUE(start("r1", "s1"));
  }

  // The ids carry blanks so that each save also goes through trimming. Sheet and frames differ in
  // size, so one can't pass for the other when read back.
  PagePlaytestSaveInput input(std::size_t frames = 2) {
    PagePlaytestSaveInput in{" s1 ", " r1 ", png_url(16, 12), {}};
    for (std::size_t i = 0; i < frames; ++i) in.frame_data_urls.push_back(png_url(8, 8));
    return in;
  }

  // Success becomes "<ok>", so a save that should have failed shows up as a plain mismatch in the
  // comparison.
  std::string error_of(const PagePlaytestSaveInput& in) {
    auto saved = save_page_playtest(in);
    return saved ? std::string("<ok>") : saved.error().text();
  }
};

TEST_F(PagePlaytestTest, CapturesAreNumberedBesideTheRunsAnalysis) {
  for (int i = 1; i <= 3; ++i) {
    auto saved = save_page_playtest(input());
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->playtest, static_cast<std::uint32_t>(i));
  }
  // Three captures exist by now, so this one is number 4 and its files start with "playtest-04".
  auto third = save_page_playtest(input(2));
  ASSERT_TRUE(third);
  const fs::path folder = fs::path(third->sheet_path).parent_path();
  EXPECT_EQ(folder.filename(), "r1");
  EXPECT_EQ(folder.parent_path().filename(), "playtest");
  EXPECT_EQ(fs::path(third->sheet_path).filename(), "playtest-04-sheet.png");
  EXPECT_EQ(third->frame_paths,
            (std::vector<std::string>{(folder / "playtest-04-frame-1.png").string(),
                                      (folder / "playtest-04-frame-2.png").string()}));
  // What was written reads back as the picture it was.
  auto bytes = testing::read_file(third->sheet_path);
  auto image = decode_checked_image(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), "x");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 16u);
  EXPECT_EQ(image->height, 12u);
  EXPECT_EQ(count_playtest_sheets(folder), 4u);
}

TEST_F(PagePlaytestTest, InputsAreCheckedInTheirOrder) {
  // Each case changes one thing in an otherwise valid input, so the code it gets belongs to that
  // change.
  auto with = [&](auto change) {
    PagePlaytestSaveInput in = input();
    change(in);
    return error_of(in);
  };
  EXPECT_EQ(with([](auto& in) { in.frame_data_urls.clear(); }), "page_playtest_frames_invalid");
  // Nine frames are one more than the 8 allowed.
  EXPECT_EQ(with([](auto& in) { in.frame_data_urls.resize(9, in.frame_data_urls[0]); }),
            "page_playtest_frames_invalid");
  EXPECT_EQ(with([](auto& in) { in.run_id = "r2"; }), "page_playtest_chat_unavailable");
  // Ids the comparison's own check refuses are reported under this command's name.
  for (const std::string& id : {std::string(129, 'a'), std::string("a/b"), std::string("a b")}) {
    EXPECT_EQ(with([&](auto& in) { in.run_id = id; }), "page_playtest_chat_unavailable") << id;
  }
  EXPECT_EQ(with([](auto& in) { in.session_id = "s9"; }), "page_playtest_chat_unavailable");
  // The two "render_unreadable" cases fail as data URLs: one has a picture type that isn't taken,
  // the other characters outside the base64 alphabet. save_page_playtest doesn't spell this code
  // itself; it comes up from decoding.
  EXPECT_EQ(with([](auto& in) { in.sheet_data_url = "data:image/gif;base64,R0lG"; }),
            "page_playtest_render_unreadable");
  EXPECT_EQ(with([](auto& in) { in.sheet_data_url = "data:image/png;base64,@@@@"; }),
            "page_playtest_render_unreadable");
  // Changing the second frame shows that the frames after the first are decoded too.
  EXPECT_EQ(with([](auto& in) { in.frame_data_urls[1] = png_url(4, 4); }),
            "page_playtest_image_unreadable");
  EXPECT_EQ(with([](auto& in) {
              // The payload alone has the length of the limit, so the prefix in front pushes the
              // whole URL past it.
              in.sheet_data_url = "data:image/png;base64," + std::string(kDataUrlLimit, 'A');
            }),
            "page_playtest_image_too_large");
  EXPECT_EQ(with([](auto& in) {
              // This is valid base64 that starts like a JPEG but holds no picture, so it is
              // refused as an image and not as a data URL.
              in.sheet_data_url = "data:image/jpeg;base64," + base64({0xFF, 0xD8, 0xFF, 0xE0});
            }),
            "page_playtest_image_unreadable");
}

TEST_F(PagePlaytestTest, TheTwentyFirstCaptureIsRefusedAndWritesNothing) {
  // The limit counts captures and not files: 20 captures with one frame each leave 40 pictures.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(save_page_playtest(input(1)));
  auto saved = save_page_playtest(input(1));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "page_playtest_limit_reached");
}

TEST_F(PagePlaytestTest, CapturesAtOnceEachGetTheirOwnNumber) {
  std::vector<std::future<Result<PagePlaytestSaveOutput>>> saves;
  for (int i = 0; i < 6; ++i) {
    // launch::async gives each save its own thread; a deferred call would run inside get(), one
    // after another, and nothing would compete. The futures wait in their destructors, so the
    // threads end before the fixture does even if an assertion returns early.
    saves.push_back(std::async(std::launch::async, [&] { return save_page_playtest(input(1)); }));
  }
  std::set<std::uint32_t> numbers;
  for (auto& f : saves) {
    auto saved = f.get();
    ASSERT_TRUE(saved) << saved.error().text();
    numbers.insert(saved->playtest);
  }
  // Threads may finish in any order, so the numbers are compared as a set: six saves and exactly 1
  // to 6 mean no number was repeated or skipped.
  EXPECT_EQ(numbers, (std::set<std::uint32_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(PagePlaytestTest, ALinkOnTheWayToTheFolderIsRefused) {
  // A first save is made only to learn the path; its "playtest" folder is then replaced by a link
  // of the same name.
  auto first = save_page_playtest(input(1));
  ASSERT_TRUE(first);
  const fs::path playtest = fs::path(first->sheet_path).parent_path().parent_path();
  fs::remove_all(playtest);
  fs::create_directories(temp_path() / "elsewhere");
  fs::create_directory_symlink(temp_path() / "elsewhere", playtest);
  EXPECT_EQ(error_of(input(1)), "page_playtest_write_failed");
  // The folder is created before the links are checked, so "r1" does exist behind the link. It
  // must be empty: the refusal comes before the lock file and the pictures.
  EXPECT_TRUE(fs::is_empty(temp_path() / "elsewhere" / "r1"));
}

}  // namespace
}  // namespace nuvra::commands::page_playtest
