// Clip face sampling against the real ffmpeg on a made clip: range clamping, skipped ranges,
// frame times, and the temporary folder removed afterwards.
#include "commands/video_editor/clip_faces/clip_faces.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::video_editor::clip_faces {
namespace {

namespace fs = std::filesystem;

// Runs the sampler against clips made on the spot, so the tests need an ffmpeg that can be started
// by name. Set-up builds a four-second test pattern and moves the system temporary folder into the
// test's own, where leftovers can be seen. The tests then compare frame times, limits and error
// texts, and two of them finish by checking that the folder is empty.
class ClipFacesTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The sampler asks for the system temporary folder, which follows TMPDIR on POSIX systems. It
    // has to exist, hence the next line.
    env_.set("TMPDIR", (temp_path() / "tmp").string());
    fs::create_directories(temp_path() / "tmp");
    clip_ = temp_path() / "clip.mp4";
    platform::SpawnRequest make;
    make.program = "ffmpeg";
    make.args = {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=4",
                 "-pix_fmt", "yuv420p", clip_.string()};
    auto run = platform::run_captured(make, std::nullopt);
    // Reports ffmpeg's own output if it ran and failed, or the start error if it did not run.
    ASSERT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
  }
  fs::path clip_;
};

TEST_F(ClipFacesTest, SamplesTwoFramesASecondWithinTheRanges) {
  auto samples = sample_clip_faces(clip_, 320, 240,
                                   {{-3, 1}, {10, 5}, {2, 2}, {2.5, 3.5}, {30, 31}});
  ASSERT_TRUE(samples) << samples.error().text();
  std::vector<double> times;
  for (const auto& s : *samples) {
    times.push_back(s.time_seconds);
    EXPECT_TRUE(s.faces.empty());
  }
  // -3..1 starts at 0 and lasts a second; 10..5 and 2..2 are skipped; a start past the end
  // gives no frame and no error.
  EXPECT_EQ(times, (std::vector<double>{0.25, 0.75, 2.75, 3.25}));
  EXPECT_TRUE(fs::is_empty(temp_path() / "tmp"));
}

TEST_F(ClipFacesTest, IgnoresRangesAfterTheFortiethAndRefusesAMissingSource) {
  // Forty ranges of no length use up the limit without giving a sample, so the valid forty-first
  // would show itself if it were read.
  std::vector<VideoEditorClipFaceRange> ranges(40, VideoEditorClipFaceRange{0, 0});
  ranges.push_back({0, 1});
  auto samples = sample_clip_faces(clip_, 320, 240, ranges);
  ASSERT_TRUE(samples);
  EXPECT_TRUE(samples->empty());
  EXPECT_TRUE(sample_clip_faces(clip_, 320, 240, {})->empty());
  auto missing = sample_clip_faces(temp_path() / "none.mp4", 320, 240, {{0, 1}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "source video is unavailable: " + (temp_path() / "none.mp4").string());
  // Holds after the refused source too, which returns before a folder is made.
  EXPECT_TRUE(fs::is_empty(temp_path() / "tmp"));
}

TEST_F(ClipFacesTest, ReportsFfmpegsErrorText) {
  nuvra::testing::write_file(temp_path() / "broken.mp4", "not a video");
  auto broken = sample_clip_faces(temp_path() / "broken.mp4", 320, 240, {{0, 1}});
  ASSERT_FALSE(broken);
  // Only a fragment of ffmpeg's message is looked for, since the rest names the file and the
  // demuxer.
  EXPECT_NE(broken.error().text().find("Invalid data"), std::string::npos) << broken.error().text();
}

}  // namespace
}  // namespace nuvra::commands::video_editor::clip_faces
