// Video posters made by the real ffmpeg: cached once per path, size and time, the two kinds'
// settings, and no poster (and no work folder left) for anything that fails.
#include "domain/design_boards/video_posters.h"

#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/test_environment.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::domain::design_boards {
namespace {

namespace fs = std::filesystem;
namespace ic = image_codec;

// The fixture makes one-second clips in the test's temporary folder, measures the resulting JPEGs
// and counts what lies in a cache folder. Most tests call the extraction directly with their own
// cache folder and ffmpeg name, so a bogus program name shows whether ffmpeg was needed. The entry
// counts cover posters and stray work folders alike, which is why they are exact. An ffmpeg that
// can encode the containers used must be installed.
class VideoPosterTest : public nuvra::testing::TestEnvironment {
 protected:
  // A short test-pattern video made by ffmpeg itself.
  fs::path video(const std::string& name, const std::string& size = "320x240") {
    const fs::path out = temp_path() / name;
    // The extension of `name` makes ffmpeg choose the container. Ten frames in one second are
    // enough for both the frame at 0.1 s and the third frame.
    platform::SpawnRequest r{.program = "ffmpeg",
                             .args = {"-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                      "testsrc=duration=1:size=" + size + ":rate=10", "-pix_fmt",
                                      "yuv420p", out.string()}};
    auto run = platform::run_captured(r, std::chrono::seconds(60));
    // A fatal assertion cannot be used in a function that returns a value, so after a failure the
    // test goes on with the path.
    EXPECT_TRUE(run && run->status.success()) << name;
    return out;
  }
  static ic::ImageSize jpeg_size(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto size = ic::read_image_size(ic::byte_span(bytes), ic::ImageFormat::kJpeg);
    // A file that cannot be read as a JPEG yields a default size, which then fails the caller's
    // comparison.
    return size.value_or(ic::ImageSize{});
  }
  std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    // A missing folder sets `ec` and counts as 0 entries instead of throwing. The count does not
    // descend into subfolders.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; ++it) ++n;
    return n;
  }
};

TEST_F(VideoPosterTest, BoardCoversAreCachedByPathSizeAndTime) {
  const fs::path mp4 = video("clip.mp4");
  const fs::path cache = temp_path() / "cache" / "board-covers";
  auto first = extract_video_poster(cache, mp4.string(), "ffmpeg", VideoPosterKind::kBoard);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->parent_path(), cache);
  EXPECT_EQ(first->extension(), ".jpg");
  EXPECT_EQ(first->stem().string().size(), 32u);
  // The 320x240 clip is doubled to the board width of 640, which makes the height 480.
  EXPECT_EQ(jpeg_size(*first).width, 640u);
  EXPECT_EQ(jpeg_size(*first).height, 480u);
  // Cached: no ffmpeg needed the second time.
  EXPECT_EQ(extract_video_poster(cache, mp4.string(), "/no/such/ffmpeg", VideoPosterKind::kBoard),
            first);
  // Another path text for the same file is another entry.
  const std::string dotted = (mp4.parent_path() / "." / mp4.filename()).string();
  // The key holds the path as text, so the extra "." component changes the hash although the file
  // is the same.
  auto other = extract_video_poster(cache, dotted, "ffmpeg", VideoPosterKind::kBoard);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  // A touched file gets a new name; the old poster stays.
  fs::last_write_time(mp4, fs::last_write_time(mp4) + std::chrono::seconds(5));
  // Path and size are unchanged here; the five seconds alone change the key.
  auto touched = extract_video_poster(cache, mp4.string(), "ffmpeg", VideoPosterKind::kBoard);
  ASSERT_TRUE(touched);
  EXPECT_NE(*touched, *first);
  EXPECT_TRUE(fs::exists(*first));
  // The three are the posters of the first, the dotted and the touched request.
  EXPECT_EQ(entries(cache), 3u);  // no work folder left
}

TEST_F(VideoPosterTest, RecordCoversFitTheBoxAndRefuseOtherContainers) {
  const fs::path cache = temp_path() / "cache" / "video-record-covers";
  auto tall = extract_video_poster(cache, video("tall.webm", "240x480").string(), "ffmpeg",
                                   VideoPosterKind::kRecord);
  ASSERT_TRUE(tall);
  // The height is the tighter side: 640 / 480 scales 240x480 to 320x640.
  EXPECT_EQ(jpeg_size(*tall).width, 320u);
  EXPECT_EQ(jpeg_size(*tall).height, 640u);
  EXPECT_TRUE(extract_video_poster(cache, video("clip.mov").string(), "ffmpeg",
                                   VideoPosterKind::kRecord));
  // The same pattern in an AVI file is refused, because that container is not on the format list
  // given to ffmpeg for record covers.
  EXPECT_FALSE(extract_video_poster(cache, video("clip.avi").string(), "ffmpeg",
                                    VideoPosterKind::kRecord));
  // One poster each for the WebM and the MOV; the refused AVI must leave nothing behind.
  EXPECT_EQ(entries(cache), 2u);
}

TEST_F(VideoPosterTest, NothingForWhatCannotBePostered) {
  const fs::path cache = temp_path() / "cache" / "board-covers";
  const fs::path mp4 = video("clip.mp4");
  // An empty path, a folder and a missing file are all turned away by the first check, before the
  // cache folder is created.
  for (const std::string& path : {std::string(), temp_path().string(),
                                  (temp_path() / "missing.mp4").string()}) {
    EXPECT_FALSE(extract_video_poster(cache, path, "ffmpeg", VideoPosterKind::kBoard)) << path;
  }
  const fs::path old = temp_path() / "old.mp4";
  fs::copy_file(mp4, old);
  // Both times are set to 200 days before 1970, that is -17,280,000 seconds. The content is a good
  // video, so only the time can be the reason for the refusal.
  const struct timespec times[2] = {{-3600 * 24 * 200, 0}, {-3600 * 24 * 200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  EXPECT_FALSE(extract_video_poster(cache, old.string(), "ffmpeg", VideoPosterKind::kBoard));
  // The clip is usable, so this failure comes from the program that cannot be started.
  EXPECT_FALSE(extract_video_poster(cache, mp4.string(), "/no/such/ffmpeg", VideoPosterKind::kBoard));
  const fs::path broken = temp_path() / "broken.mp4";
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // ffmpeg opens it.
  std::ofstream(broken) << "not a video";
  EXPECT_FALSE(extract_video_poster(cache, broken.string(), "ffmpeg", VideoPosterKind::kBoard));
  // The last two requests got as far as making a work folder, so zero entries shows that it was
  // removed after a failed run.
  EXPECT_EQ(entries(cache), 0u);

  // The still command's body: other extensions never reach ffmpeg.
  env_.set("NUVRA_VIDEO_FFMPEG", "/no/such/ffmpeg");
  // This has to come before the successful call for the same clip: once its poster is cached, the
  // missing program would no longer matter.
  EXPECT_FALSE(design_board_video_still(mp4.string()));
  // A blank setting counts as none, so the default "ffmpeg" is used and the call succeeds.
  env_.set("NUVRA_VIDEO_FFMPEG", "  ");
  EXPECT_TRUE(design_board_video_still(mp4.string()));
  const fs::path upper = temp_path() / "CLIP.MOV";
  fs::copy_file(mp4, upper);
  // The extension test ignores case.
  EXPECT_TRUE(design_board_video_still(upper.string()));
  const fs::path avi = temp_path() / "clip.avi.png";
  fs::copy_file(mp4, avi);
  // The content is a valid video, but the last extension is ".png", so the name alone refuses it.
  EXPECT_FALSE(design_board_video_still(avi.string()));
}

}  // namespace
}  // namespace nuvra::domain::design_boards
