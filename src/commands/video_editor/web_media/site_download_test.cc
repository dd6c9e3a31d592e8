// The site downloader: its info and output readers, the environment it gets, the stream
// remux, and the real yt-dlp fetching a loopback site through the download proxy.
#include "commands/video_editor/web_media/site_download.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/file_site.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::video_editor::web_media {
namespace {

namespace bj = boost::json;

TEST(SiteDownloadReaders, TheBareFailureCarriesNoCause) {
  EXPECT_EQ(web_media_site_failed_error().error().text(), "video_web_media_site_failed");
}

TEST(SiteDownloadReaders, InfoLinesFieldsAndTheLargestFile) {
  auto info = last_json_line("WARNING: slow\n{\"title\":\"A\"}\r\nnot json\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (bj::object{{"title", "A"}}));
  EXPECT_FALSE(last_json_line("nothing here\n"));

  const bj::value value = bj::object{{"uploader", "NA"},
                                     {"channel", "  Chan  "},
                                     {"title", std::string(400, 't')},
                                     {"license", "   "},
                                     {"webpage_url", 5}};
  const auto meta = site_media_metadata(value, "Stream");
  EXPECT_EQ(meta.site, "Stream");
  EXPECT_EQ(meta.uploader, "Chan");
  EXPECT_EQ(meta.title, std::string(300, 't'));
  EXPECT_FALSE(meta.license);
  EXPECT_FALSE(meta.webpage_url);
  EXPECT_EQ(site_media_metadata(bj::object{{"extractor_key", "Generic"}}, "YouTube").site,
            "Generic");
  EXPECT_EQ(site_media_metadata(nullptr, "YouTube").site, "YouTube");
}

class SiteDownloadTest : public nuvra::testing::TestEnvironment {};

TEST_F(SiteDownloadTest, LargestFileAndTheStreamRemux) {
  const auto dir = temp_path() / "out";
  fs::create_directories(dir / "sub");
  EXPECT_FALSE(largest_output_file(dir));
  nuvra::testing::write_file(dir / "small.bin", "ab");
  nuvra::testing::write_file(dir / "big.bin", "abcdef");
  EXPECT_EQ(largest_output_file(dir), dir / "big.bin");

  nuvra::testing::write_file(dir / "short.ts", std::string(376, '\x47'));
  EXPECT_EQ(*remux_mpegts_to_mp4(dir / "short.ts", dir), dir / "short.ts");
  // Three sync bytes in the right places, but no real stream: ffmpeg cannot turn it into MP4.
  std::string fake(400, '\0');
  fake[0] = fake[188] = fake[376] = 0x47;
  nuvra::testing::write_file(dir / "fake.ts", fake);
  auto remuxed = remux_mpegts_to_mp4(dir / "fake.ts", dir);
  ASSERT_FALSE(remuxed);
  EXPECT_TRUE(remuxed.error().text().starts_with("video_web_media_stream_unsupported: "));
  EXPECT_FALSE(remux_mpegts_to_mp4(dir / "missing.ts", dir));
}

TEST_F(SiteDownloadTest, TheDownloaderSeesNoInheritedProxySetting) {
  env_.set("HTTPS_PROXY", "http://elsewhere:1");
  env_.set("no_proxy", "media.test");
  const auto env = site_downloader_environment();
  EXPECT_EQ(env.at("HTTPS_PROXY"), std::nullopt);
  EXPECT_EQ(env.at("NO_PROXY"), ",");
  EXPECT_EQ(env.at("no_proxy"), ",");
}

TEST_F(SiteDownloadTest, YtDlpFetchesALoopbackSiteThroughTheProxyIntoArtifacts) {
  const auto clip = temp_path() / "clip.mp4";
  platform::SpawnRequest make;
  make.program = "ffmpeg";
  make.args = {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=1",
               "-pix_fmt", "yuv420p", clip.string()};
  auto made = platform::run_captured(make, std::nullopt);
  ASSERT_TRUE(made && made->status.success());
  const std::string body = nuvra::testing::read_file(clip);
  nuvra::testing::FileSite site(temp_path());
  env_.set("NUVRA_WEB_MEDIA_TEST_PUBLIC_HOSTS", "media.test");
  // A proxy setting of the program must not lead the downloader around the private proxy.
  env_.set("http_proxy", "http://127.0.0.1:9");

  const auto root = temp_path() / "project";
  fs::create_directories(root);
  const auto root_path = fs::canonical(root);
  const std::string url = "http://media.test:" + std::to_string(site.port()) + "/clip.mp4";
  auto media = import_site_media(root_path, url, std::nullopt);
  ASSERT_TRUE(media) << media.error().text();
  EXPECT_EQ(media->media_type.kind, "video");
  EXPECT_EQ(media->bytes, body.size());
  EXPECT_EQ(nuvra::testing::read_file(media->absolute_path), body);
  EXPECT_EQ(media->project_relative_path, "Artifacts/web/" + media->digest + ".mp4");
  ASSERT_TRUE(media->site);
  EXPECT_FALSE(media->site->name.empty());
  EXPECT_GT(site.requests(), 0);
  // Only the imported file is left: the working folder went with the call.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(root_path / "Artifacts" / "web")) {
    left.push_back(entry.path());
  }
  EXPECT_EQ(left, std::vector<fs::path>{media->absolute_path});

  // A missing page is the downloader's failure, named for the stream.
  auto missing = import_site_media(
      root_path, "http://media.test:" + std::to_string(site.port()) + "/gone.mp4", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("video_web_media_site_failed: the stream could not be downloaded (")) << missing.error().text();

  // The proxy refuses a private target, so the downloader cannot reach the same origin by address.
  auto private_target = import_site_media(
      root_path, "http://127.0.0.1:" + std::to_string(site.port()) + "/clip.mp4", "Vimeo");
  ASSERT_FALSE(private_target);
  EXPECT_TRUE(private_target.error().text().starts_with("video_web_media_"))
      << private_target.error().text();
}

TEST_F(SiteDownloadTest, ASitePictureIsRefusedAndLeavesNothingBehind) {
  // A downloader that hands over a thumbnail instead of the video.
  const auto downloader = temp_path() / "fake-downloader";
  nuvra::testing::write_file(downloader,
                             "#!/bin/sh\n"
                             "while [ \"$#\" -gt 1 ]; do\n"
                             "  if [ \"$1\" = -o ]; then out=\"$2\"; fi\n"
                             "  shift\n"
                             "done\n"
                             "printf '\\211PNG\\r\\n\\032\\nthumbnail' > \"${out%.*}.png\"\n"
                             "echo '{\"title\":\"T\"}'\n");
  fs::permissions(downloader, fs::perms::owner_all);
  env_.set("NUVRA_VIDEO_YTDLP", downloader.string());
  const auto root = temp_path() / "project";
  fs::create_directories(root);
  const auto root_path = fs::canonical(root);
  auto media = import_site_media(root_path, "https://www.youtube.com/watch?v=1", "YouTube");
  ASSERT_FALSE(media);
  EXPECT_EQ(media.error().text(),
            "video_web_media_not_media: the site gave a file that is not audio or video");
  EXPECT_TRUE(fs::is_empty(root_path / "Artifacts" / "web"));
}

}  // namespace
}  // namespace nuvra::commands::video_editor::web_media
