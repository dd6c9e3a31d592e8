// Speech samples as the raw s16le PCM that ffmpeg reads, and still frames of a real clip taken
// by the installed ffmpeg: their width, height, time, file name and folder, and the failures
// that leave no file behind.
#include "domain/shared_helpers/video_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::domain::shared_helpers {
namespace {

// Checks the PCM encoder byte by byte, and frame extraction against a short clip that ffmpeg
// generates anew before each frame test. The byte helper turns output into unsigned numbers, so
// expectations and failure messages show values rather than raw characters. The fixture redirects
// the temporary folder into the test's own directory, which lets the tests predict where frames
// land and count what is left there. Sizes are read back from the written JPEG bytes, so the frame
// tests need a working ffmpeg on PATH.
std::vector<int> bytes_of(const std::string& s) {
  std::vector<int> out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

TEST(EncodePcm16le, ClampsScalesAndRoundsHalvesAwayFromZero) {
  struct Case {
    float sample;
    std::vector<int> bytes;
  };
  // Expected bytes are low byte first: 0.5 * 32767 = 16383.5 rounds to 16384, which is 0x4000 and
  // so 00 40, while -32767 is 0x8001 and so 01 80. Infinities pin the clamp, and 1/32767 is the
  // sample that scales to exactly 1.
  const Case cases[] = {
      {1.0f, {0xFF, 0x7F}},
      {7.5f, {0xFF, 0x7F}},
      {-1.0f, {0x01, 0x80}},  // -32767, never -32768
      {-std::numeric_limits<float>::infinity(), {0x01, 0x80}},
      {std::numeric_limits<float>::infinity(), {0xFF, 0x7F}},
      {0.5f, {0x00, 0x40}},   // 16383.5 -> 16384
      {-0.5f, {0x00, 0xC0}},  // -16384
      {0.0f, {0x00, 0x00}},
      {std::nanf(""), {0x00, 0x00}},
      {1.0f / 32767.0f, {0x01, 0x00}},
  };
  for (const Case& c : cases) {
    std::string out;
    const float one[] = {c.sample};
    encode_pcm16le(one, out);
    EXPECT_EQ(bytes_of(out), c.bytes) << c.sample;
  }
}

TEST(EncodePcm16le, AppendsTwoBytesPerSampleInOrder) {
  std::string out = "RIFF";
  // An empty span must leave the text already in the buffer untouched; the later check skips those
  // four bytes with substr(4).
  encode_pcm16le({}, out);
  EXPECT_EQ(out, "RIFF");
  const std::vector<float> samples{0.5f, -1.0f, 1.0f};
  encode_pcm16le(samples, out);
  EXPECT_EQ(bytes_of(out.substr(4)), (std::vector<int>{0x00, 0x40, 0x01, 0x80, 0xFF, 0x7F}));
}

namespace fs = std::filesystem;

class VerificationFrameTest : public nuvra::testing::TestEnvironment {
 protected:
  // The temporary folder is created before TMPDIR names it, because the standard lookup of the
  // system temporary folder fails when the path is not a directory. Clearing the ffmpeg variable
  // keeps a value from the developer's shell from choosing another program.
  void SetUp() override {
    TestEnvironment::SetUp();
    fs::create_directories(tmp_);
    env_.set("TMPDIR", tmp_.string());
    env_.unset("NUVRA_VIDEO_FFMPEG");
    // One second of a moving test picture, 320x180 at 25 frames a second.
    platform::SpawnRequest make{.program = "ffmpeg",
                                .args = {"-hide_banner", "-nostdin", "-v", "error", "-f", "lavfi",
                                         "-i", "testsrc=size=320x180:rate=25", "-t", "1",
                                         "-pix_fmt", "yuv420p", "-y", clip_.string()}};
    auto made = platform::run_captured(make, std::nullopt);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to read a
    // clip that was not made.
    ASSERT_TRUE(made && made->status.success()) << "ffmpeg cannot make the test clip";
  }

  fs::path folder() const { return tmp_ / "nuvra-video-director-frames"; }
  std::size_t files_left() const {
    std::error_code ec;
    // The folder does not exist until a frame is first taken, and iterating a missing directory
    // would throw, so a missing folder counts as zero files.
    if (!fs::exists(folder(), ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder()), {}));
  }

  fs::path tmp_ = temp_path() / "system-tmp";
  fs::path clip_ = temp_path() / "clip.mp4";
};

// A wrong format is recorded without stopping the test, and an unreadable size becomes a default
// ImageSize instead of dereferencing an empty result.
image_codec::ImageSize jpeg_size(const std::string& bytes) {
  EXPECT_EQ(image_codec::sniff_image_format(image_codec::byte_span(bytes)),
            image_codec::ImageFormat::kJpeg);
  return image_codec::read_image_size(image_codec::byte_span(bytes),
                                      image_codec::ImageFormat::kJpeg)
      .value_or(image_codec::ImageSize{});
}

TEST_F(VerificationFrameTest, TheWidthIsClampedAndTheHeightFollowsEven) {
  struct Case {
    std::int64_t asked;
    std::uint32_t width;
  };
  // A 320 wide clip is scaled down and up alike.
  const Case cases[] = {{100, 160}, {-5, 160},    {160, 160},  {330, 330},
                        {960, 960}, {1920, 1920}, {4000, 1920}};
  // The name must be a lower-case version 4 UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  const std::regex name(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
      "-verification\\.jpg");
  std::vector<fs::path> taken;
  for (const Case& c : cases) {
    auto frame = extract_verification_frame(clip_, 0.2, c.asked);
    ASSERT_TRUE(frame) << c.asked << ": " << frame.error().text();
    EXPECT_EQ(frame->parent_path(), folder()) << c.asked;
    EXPECT_TRUE(std::regex_match(frame->filename().string(), name)) << *frame;
    const image_codec::ImageSize size = jpeg_size(testing::read_file(*frame));
    EXPECT_EQ(size.width, c.width) << c.asked;
    EXPECT_EQ(size.height % 2, 0u) << c.asked << " gave " << size.height;
    // The exact height is often not even, so two pixels of slack are allowed: a width of 330 gives
    // 185.625, and both 184 and 186 pass.
    EXPECT_LE(std::abs(static_cast<double>(size.height) - c.width * 180.0 / 320.0), 2.0)
        << c.asked << " gave " << size.height;
    taken.push_back(*frame);
  }
  // Each frame has a file of its own, left to the caller.
  std::sort(taken.begin(), taken.end());
  // std::unique finds only neighbouring duplicates, hence the sort; an unchanged end means that no
  // two calls returned the same path.
  EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end());
  EXPECT_EQ(files_left(), std::size(cases));
}

TEST_F(VerificationFrameTest, TheTimeIsSoughtAndANegativeTimeIsTheStart) {
  // Returns the whole file so that two frames can be compared byte for byte; this relies on ffmpeg
  // encoding the same frame identically each time. A failed call gives an empty string, which is
  // why the start frame is checked for emptiness before it serves as the reference.
  const auto bytes_at = [&](double seconds) {
    auto frame = extract_verification_frame(clip_, seconds, 320);
    EXPECT_TRUE(frame) << seconds << ": " << frame.error().text();
    return frame ? testing::read_file(*frame) : std::string();
  };
  const std::string start = bytes_at(0);
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(bytes_at(-3), start);
  EXPECT_EQ(bytes_at(-0.001), start);
  EXPECT_EQ(bytes_at(std::nan("")), start);
  // The test picture moves, so equal bytes here would mean that the requested time was ignored.
  EXPECT_NE(bytes_at(0.6), start);
}

TEST_F(VerificationFrameTest, FailuresNameTheirCauseAndLeaveNoFile) {
  const fs::path missing = temp_path() / "no-such-clip.mp4";
  auto gone = extract_verification_frame(missing, 0, 960);
  ASSERT_FALSE(gone);
  EXPECT_EQ(
      gone.error().text(),
      "Cannot extract Director video verification frame; source is missing: " + missing.string());

  const fs::path garbled = temp_path() / "garbled.mp4";
  testing::write_file(garbled, "not really a video");
  struct Case {
    const char* name;
    fs::path source;
    double seconds;
    std::string program;
  };
  // The clip lasts one second, so 30 lies far past its end. An empty program means the default
  // ffmpeg; the last case names a path that does not exist, so the process cannot start.
  const Case cases[] = {
      {"not a video", garbled, 0, ""},
      {"past the last frame", clip_, 30, ""},
      {"no ffmpeg", clip_, 0, (temp_path() / "no-such-ffmpeg").string()},
  };
  for (const Case& c : cases) {
    // The variable is set or cleared on each pass, so a case does not depend on what the one
    // before it left in the environment.
    if (c.program.empty()) {
      env_.unset("NUVRA_VIDEO_FFMPEG");
    } else {
      env_.set("NUVRA_VIDEO_FFMPEG", c.program);
    }
    auto frame = extract_verification_frame(c.source, c.seconds, 960);
    // The streamed message is evaluated only when the assertion fails, that is, when a frame
    // exists, so dereferencing it there is valid.
    ASSERT_FALSE(frame) << c.name << " gave " << *frame;
    EXPECT_EQ(frame.error().code(), kVerificationFrameFailed) << frame.error().text();
    EXPECT_EQ(files_left(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
