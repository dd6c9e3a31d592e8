// The breakdown of made clips with known cuts against the real ffprobe and ffmpeg: shots,
// cut kinds, images, colours, the cache by content and the refusals.
#include "commands/video_editor/reference_breakdown/reference_breakdown.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::video_editor::reference_breakdown {
namespace {

// Makes one silent clip with cuts at known times and one sound file with ffmpeg, then runs the
// whole breakdown on them. The media are static and made once for the suite, so the tests read
// them but must not change them. The analysis is stored under the digest of the clip's bytes, so a
// test that edits the record first calls build_reference_breakdown to find its folder.
class ReferenceBreakdownTest : public nuvra::testing::TestEnvironment {
 protected:
  static void SetUpTestSuite() {
    dir_ = new nuvra::testing::TempDir();
    clip_ = dir_->path() / "cuts.mp4";
    // Red for 2 s, blue for 2 s, then a white box moving over green for 2 s: cuts at 2 and 4.
    make({"-f", "lavfi", "-i", "color=c=red:s=320x180:r=25:d=2", "-f", "lavfi", "-i",
          "color=c=blue:s=320x180:r=25:d=2", "-f", "lavfi", "-i",
          "color=c=green:s=320x180:r=25:d=2", "-f", "lavfi", "-i",
          "color=c=white:s=60x60:r=25:d=2", "-filter_complex",
          "[2:v][3:v]overlay=x='t*120':y=60:shortest=1[m];"
          "[0:v][1:v][m]concat=n=3:v=1:a=0,format=yuv420p",
          clip_.string()});
    audio_ = dir_->path() / "tone.m4a";
    make({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", audio_.string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The return type has to be void, because a failing ASSERT_TRUE leaves the function with a plain
  // return. It ends only this helper, not the code that called it.
  static void make(std::vector<std::string> args) {
    platform::SpawnRequest request;
    request.program = "ffmpeg";
    request.args = {"-y", "-v", "error"};
    request.args.insert(request.args.end(), args.begin(), args.end());
    auto run = platform::run_captured(request, std::nullopt);
    ASSERT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
  }
  // A pointer, so that the folder can be removed at the end of the suite rather than when the
  // program's static objects are destroyed.
  static inline nuvra::testing::TempDir* dir_ = nullptr;
  static inline fs::path clip_;
  static inline fs::path audio_;
};

TEST_F(ReferenceBreakdownTest, FindsTheKnownCutsWithImagesColoursAndMotion) {
  auto breakdown = build_reference_breakdown(clip_.string());
  ASSERT_TRUE(breakdown) << breakdown.error().text();
  // Written out rather than taken from the constant, so a new schema version has to be entered
  // here on purpose.
  EXPECT_EQ(breakdown->schema_version, "nuvra.video.reference-breakdown.v2");
  EXPECT_EQ(breakdown->width, 320u);
  EXPECT_EQ(breakdown->height, 180u);
  EXPECT_EQ(breakdown->frame_rate, "25/1");
  EXPECT_EQ(breakdown->fps, 25);
  EXPECT_NEAR(breakdown->duration_seconds, 6, 0.05);
  EXPECT_EQ(breakdown->sha256.size(), 64u);
  EXPECT_FALSE(breakdown->source_url);
  const auto cache = reference_cache_dir() / breakdown->sha256.substr(0, 24);
  EXPECT_EQ(breakdown->frames_dir, cache.string());
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(breakdown->diagnostics.empty()) << breakdown->diagnostics.front();

  ASSERT_EQ(breakdown->shots.size(), 3u);
  const std::vector<std::string> cut_in = {"start", "hard", "hard"};
  const std::vector<std::string> colour = {"#fe0000", "#0000fe", "#008000"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& shot = breakdown->shots[i];
    EXPECT_EQ(shot.index, i + 1);
    EXPECT_EQ(shot.cut_in, cut_in[i]);
    // The tolerance is a little more than one frame, which lasts 0.04 s at 25 frames a second.
    EXPECT_NEAR(shot.from, 2.0 * i, 0.05);
    EXPECT_NEAR(shot.to, 2.0 * (i + 1), 0.05);
    for (const auto& image : {shot.frames.first, shot.frames.middle, shot.frames.last}) {
      ASSERT_TRUE(image);
      EXPECT_TRUE(fs::is_regular_file(*image)) << *image;
    }
    // The strip belongs to the cut that opens a shot. The first shot begins with "start" and has
    // none.
    EXPECT_EQ(shot.frames.strip.has_value(), i > 0);
    ASSERT_FALSE(shot.palette.empty());
    // Colours pass through yuv420p, so a channel may come back one or two levels off.
    const auto& found = shot.palette[0].color;
    for (std::size_t c = 0; c < 3; ++c) {
      // Skips the "#" and takes two hex digits for each channel: channel 1 starts at position 3,
      // so "#008000" gives 80, or 128.
      const int want = std::stoi(colour[i].substr(1 + 2 * c, 2), nullptr, 16);
      const int got = std::stoi(found.substr(1 + 2 * c, 2), nullptr, 16);
      EXPECT_NEAR(got, want, 4) << found;
    }
    EXPECT_TRUE(shot.background);
    ASSERT_TRUE(shot.motion);
  }
  EXPECT_EQ(*breakdown->shots[1].frames.strip, (cache / "shot-02-strip.jpg").string());
  EXPECT_TRUE(breakdown->shots[0].motion->still);
  EXPECT_TRUE(breakdown->shots[1].motion->still);
  const auto& moving = *breakdown->shots[2].motion;
  EXPECT_FALSE(moving.still);
  // The box moves 120 pixels a second, so up to 240 of the 320 pixels in 2 s, and covers 3600 of
  // 57600 pixels, or 6.25 %, even at rest. Both limits leave room for the time cut off near the
  // shot's edges.
  EXPECT_GT(moving.travel, 0.2);
  EXPECT_GT(moving.area, 0.05);

  auto stored = from_json_text<VideoReferenceBreakdown>(
      nuvra::testing::read_file(cache / "breakdown.json"));
  ASSERT_TRUE(stored) << stored.error().text();
  // Comparing whole records also shows that no field is lost or altered on the way through the
  // JSON text.
  EXPECT_EQ(*stored, *breakdown);
}

TEST_F(ReferenceBreakdownTest, TheSameBytesUnderAnotherNameReadTheCache) {
  auto first = build_reference_breakdown(clip_.string());
  ASSERT_TRUE(first) << first.error().text();
  const auto copy = temp_path() / "other name.mp4";
  fs::copy_file(clip_, copy);
  // The cache is trusted: a marked record proves the second answer came from the file.
  const auto cached = fs::path(first->frames_dir) / "breakdown.json";
  auto marked = *first;
  marked.diagnostics = {"from the cache"};
  nuvra::testing::write_file(cached, serialize_reference_breakdown(marked));
  auto second = build_reference_breakdown(copy.string());
  ASSERT_TRUE(second) << second.error().text();
  // The marked record still names the original clip, so this path can only have been set after the
  // cache was read.
  EXPECT_EQ(second->source_path, copy.string());
  EXPECT_EQ(second->frames_dir, first->frames_dir);
  EXPECT_EQ(second->diagnostics, std::vector<std::string>{"from the cache"});

  // An older schema is ignored and replaced by a fresh analysis.
  marked.schema_version = "nuvra.video.reference-breakdown.v1";
  // The bytes are the same and lead to the same file, so the schema version alone makes this
  // record unusable.
  nuvra::testing::write_file(cached, serialize_reference_breakdown(marked));
  auto fresh = build_reference_breakdown(copy.string());
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_TRUE(fresh->diagnostics.empty());
  EXPECT_EQ(fresh->shots.size(), 3u);
  auto rewritten = from_json_text<VideoReferenceBreakdown>(nuvra::testing::read_file(cached));
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->schema_version, "nuvra.video.reference-breakdown.v2");
}

TEST_F(ReferenceBreakdownTest, AnUnwritableCacheStillAnswers) {
  auto first = build_reference_breakdown(clip_.string());
  ASSERT_TRUE(first);
  // A folder in the record's place can be neither read nor replaced, even by root.
  const fs::path record = fs::path(first->frames_dir) / "breakdown.json";
  // The first call left a regular file there, and it has to go before a folder can take its name.
  fs::remove(record);
  fs::create_directory(record);
  auto again = build_reference_breakdown(clip_.string());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->shots.size(), 3u);
  // Shows that the analysis neither removed the folder nor wrote a record in its place.
  EXPECT_TRUE(fs::is_directory(record));
}

TEST_F(ReferenceBreakdownTest, RefusesWhatIsNoVideo) {
  struct Case {
    std::string source;
    std::string error;
  };
  const auto missing = (temp_path() / "missing.mp4").string();
  // The rows fail at different depths. The missing file, the upper-case address, which is taken as
  // a path, and the folder all stop at the regular file check. The sound file passes it, is
  // hashed, and fails only on ffprobe's answer.
  const std::vector<Case> cases = {
      {missing, "the reference video is unavailable: " + missing},
      {"HTTP://example.invalid/clip.mp4",
       "the reference video is unavailable: HTTP://example.invalid/clip.mp4"},
      {temp_path().string(), "the reference video is unavailable: " + temp_path().string()},
      {audio_.string(), "the file has no video stream"},
  };
  for (const auto& c : cases) {
    auto breakdown = build_reference_breakdown(c.source);
    ASSERT_FALSE(breakdown) << c.source;
    EXPECT_EQ(breakdown.error().text(), c.error);
  }
}

}  // namespace
}  // namespace nuvra::commands::video_editor::reference_breakdown
