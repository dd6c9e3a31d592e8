// read_local_image_thumbnail_data_url on head-less nuvra_desktop: data URLs of an opaque and a
// transparent picture, a cache hit, a rebuilt thumbnail after a change, null for paths the
// interface may not preview, and failures as {"code","message"} objects.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ic = image_codec;

std::string png(std::uint32_t w, std::uint32_t h, std::uint8_t alpha) {
  ic::RgbaImage rgba{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, alpha)};
  auto bytes = ic::encode_png(rgba);
  EXPECT_TRUE(bytes);
  return std::string(bytes->begin(), bytes->end());
}
std::string jpeg(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  ic::RgbImage rgb{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, shade)};
  return *ic::encode_jpeg_rgb(rgb, 90);
}

class MediaThumbnailChannelTest : public testing::DesktopChannelTest {
 protected:
  MediaThumbnailChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    pictures_ = storage_plane::data_dir() / "pictures";
    fs::create_directories(pictures_);
    start_desktop();
  }
  bj::value thumbnail(const std::string& path) {
    return ok("read_local_image_thumbnail_data_url", bj::object{{"path", path}});
  }
  std::string put(std::string name, const std::string& bytes) {
    testing::write_file(pictures_ / name, bytes);
    return (pictures_ / name).string();
  }
  fs::path cache() { return storage_plane::data_dir() / "cache" / "image-thumbnails"; }
  std::size_t cached_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache(), ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  fs::path pictures_;
};

TEST_F(MediaThumbnailChannelTest, OpaqueAndTransparentPicturesAndTheCache) {
  const std::string opaque = put("opaque.jpg", jpeg(1200, 800, 40));
  const bj::value first = thumbnail(opaque);
  ASSERT_TRUE(first.is_string()) << bj::serialize(first);
  EXPECT_TRUE(first.as_string().starts_with("data:image/jpeg;base64,"));
  EXPECT_EQ(cached_files(), 1u);
  EXPECT_EQ(thumbnail(opaque), first);
  EXPECT_EQ(cached_files(), 1u);

  const bj::value clear = thumbnail(put("clear.png", png(64, 64, 0)));
  ASSERT_TRUE(clear.is_string());
  EXPECT_TRUE(clear.as_string().starts_with("data:image/png;base64,"));
  EXPECT_EQ(cached_files(), 2u);

  // A changed file is a new key: a second thumbnail is built beside the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  put("opaque.jpg", jpeg(1200, 800, 220));
  const bj::value changed = thumbnail(opaque);
  ASSERT_TRUE(changed.is_string());
  EXPECT_NE(changed, first);
  EXPECT_EQ(cached_files(), 3u);
}

TEST_F(MediaThumbnailChannelTest, PathsNotToPreviewAreNullAndFailuresCarryACode) {
  const std::string outside = (temp_path() / "outside.jpg").string();
  testing::write_file(outside, jpeg(8, 8, 1));
  const std::string target = put("target.jpg", jpeg(8, 8, 1));
  fs::create_symlink(target, pictures_ / "link.jpg");
  for (const std::string& path :
       {std::string("   "), std::string("pictures/target.jpg"), outside, pictures_.string(),
        (pictures_ / "link.jpg").string()}) {
    EXPECT_TRUE(thumbnail(path).is_null()) << path;
  }
  const std::string missing =
      refused("read_local_image_thumbnail_data_url",
              bj::object{{"path", (pictures_ / "missing.jpg").string()}});
  const bj::value io = bj::parse(missing);
  EXPECT_EQ(io.at("code"), "io") << missing;
  EXPECT_TRUE(io.at("message").is_string());
  const bj::value text = bj::parse(refused("read_local_image_thumbnail_data_url",
                                           bj::object{{"path", put("notes.png", "hello")}}));
  EXPECT_EQ(text, (bj::object{{"code", "unsupported"},
                              {"message", "the image format could not be determined"}}));
  EXPECT_EQ(refused("read_local_image_thumbnail_data_url", bj::object{}),
            "invalid args `path` for command `read_local_image_thumbnail_data_url`: command "
            "read_local_image_thumbnail_data_url missing required key path");
}

// The data directory's workspace folder may be a link to a folder elsewhere: the pictures
// there are the workspace's and get thumbnails too.
TEST_F(MediaThumbnailChannelTest, PicturesOfALinkedWorkspaceFolderArePreviewed) {
  const fs::path elsewhere = temp_path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path workspace = storage_plane::data_dir() / "workspace";
  std::error_code ec;
  fs::remove_all(workspace, ec);
  fs::create_directory_symlink(elsewhere, workspace);
  testing::write_file(elsewhere / "shot.jpg", jpeg(8, 8, 1));
  const bj::value url = thumbnail(fs::canonical(elsewhere / "shot.jpg").string());
  ASSERT_TRUE(url.is_string()) << bj::serialize(url);
  EXPECT_TRUE(url.as_string().starts_with("data:image/jpeg;base64,"));
}

}  // namespace
}  // namespace nuvra
