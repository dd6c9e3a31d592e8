// The site downloader: its info and output readers, the environment it gets, the stream
// remux, and the real yt-dlp fetching a loopback site through the download proxy.
#include "commands/video_editor/web_media/site_download.h"

#include <sys/stat.h>

#include <regex>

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
  // A link is no output, even to a larger file.
  nuvra::testing::write_file(temp_path() / "elsewhere.bin", std::string(100, 'x'));
  fs::create_symlink(temp_path() / "elsewhere.bin", dir / "link.bin");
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

TEST_F(SiteDownloadTest, ARealStreamIsRemuxedAndOnlyTheMp4Remains) {
  const auto dir = temp_path() / "ts";
  fs::create_directories(dir);
  platform::SpawnRequest make;
  make.program = "ffmpeg";
  make.args = {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x36:rate=10:duration=1",
               "-c:v", "mpeg2video", "-f", "mpegts", (dir / "source.ts").string()};
  auto made = platform::run_captured(make, std::nullopt);
  ASSERT_TRUE(made && made->status.success());
  auto remuxed = remux_mpegts_to_mp4(dir / "source.ts", dir);
  ASSERT_TRUE(remuxed) << remuxed.error().text();
  EXPECT_EQ(*remuxed, dir / "remuxed.mp4");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{dir / "remuxed.mp4"});
  EXPECT_EQ(nuvra::testing::read_file(dir / "remuxed.mp4").substr(4, 4), "ftyp");
}

TEST_F(SiteDownloadTest, TheDownloaderSeesNoInheritedProxySetting) {
  env_.set("HTTPS_PROXY", "http://elsewhere:1");
  env_.set("no_proxy", "media.test");
  const auto env = site_downloader_environment();
  EXPECT_EQ(env.at("HTTPS_PROXY"), std::nullopt);
  EXPECT_EQ(env.at("NO_PROXY"), ",");
  EXPECT_EQ(env.at("no_proxy"), ",");
}

// A stand-in downloader: it records its arguments and environment, then acts as the "mode"
// file says. Its help lists the isolation switches, as recent releases do.
constexpr std::string_view kFakeDownloader = R"sh(#!/bin/sh
if [ "$1" = "--help" ]; then
  printf '  --no-plugin-dirs\n  --js-runtimes\n  --no-js-runtimes\n  --no-remote-components\n'
  exit 0
fi
rec="$FAKE_DOWNLOADER_RECORD"
: > "$rec/args"
for a in "$@"; do printf '%s\n' "$a" >> "$rec/args"; done
env > "$rec/env"
prev=""
for a in "$@"; do [ "$prev" = "-o" ] && out="$a"; prev="$a"; done
dir=$(dirname "$out")
case "$(cat "$rec/mode")" in
  ok) echo "WARNING: slow"; echo '{"title":"T","extractor_key":"Vimeo"}'; echo "[download] 100%"
      printf 'abc' > "$dir/source.mp4"; printf 'a' > "$dir/source.info" ;;
  nofile) echo '{}' ;;
  login) printf 'WARNING: a\nERROR: [vimeo] 1: Sign in to confirm your age\nWARNING: b\n' >&2
         exit 1 ;;
  slow) printf 'abc' > "$dir/source.mp4"; exec sleep 30 ;;
esac
)sh";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST_F(SiteDownloadTest, TheDownloaderGetsItsArgumentsAndEnvironmentAndItsFailuresAreNamed) {
  const auto bin = temp_path() / "bin";
  const auto record = temp_path() / "record";
  fs::create_directories(bin);
  fs::create_directories(record);
  nuvra::testing::write_file(bin / "yt-dlp", kFakeDownloader);
  ::chmod((bin / "yt-dlp").c_str(), 0755);
  env_.set("NUVRA_VIDEO_YT_DLP", (bin / "yt-dlp").string());
  env_.set("FAKE_DOWNLOADER_RECORD", record.string());
  env_.set("HTTPS_PROXY", "http://elsewhere:1");
  env_.set("no_proxy", "media.test");
  const char* search = std::getenv("PATH");
  const auto ffmpeg = platform::find_program("ffmpeg", search ? search : "");
  ASSERT_TRUE(ffmpeg);
  const auto node = platform::find_program("node", search ? search : "");
  const std::string agent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/124.0.0.0 Safari/537.36";

  struct Case {
    std::string url;
    std::optional<std::string> site;
    std::string mode;
    std::string error;  // empty: the download succeeds
    std::chrono::milliseconds limit = std::chrono::minutes(10);
  };
  const std::vector<Case> cases = {
      {"https://vimeo.com/1", "Vimeo", "ok", ""},
      {"https://www.bilibili.com/video/BV1", "Bilibili", "ok", ""},
      {"https://media.test/live.m3u8", std::nullopt, "nofile",
       "video_web_media_site_failed: the stream gave no file"},
      {"https://vimeo.com/2", "Vimeo", "nofile", "video_web_media_site_failed: Vimeo gave no file"},
      {"https://vimeo.com/3", "Vimeo", "login",
       "video_web_media_login_required: Vimeo asks for a signed-in account for this video. Nuvra "
       "does not use the user's accounts for this; ask the user to download it and give you the "
       "file (ERROR: [vimeo] 1: Sign in to confirm your age)"},
      // Two seconds stand for the ten minutes; a file already written does not save it.
      {"https://vimeo.com/4", "Vimeo", "slow",
       "video_web_media_site_failed: Vimeo took longer than 10 minutes",
       std::chrono::seconds(2)},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto folder = temp_path() / ("out" + std::to_string(round++));
    fs::create_directories(folder);
    nuvra::testing::write_file(record / "mode", c.mode);
    auto download = download_site_media(c.url, c.site, folder, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(download) << download.error().text();
      EXPECT_EQ(download->path, folder / "source.mp4");
      EXPECT_EQ(download->info, (bj::object{{"title", "T"}, {"extractor_key", "Vimeo"}}));
    } else {
      ASSERT_FALSE(download);
      EXPECT_EQ(download.error().text(), c.error);
    }

    auto args = lines_of(nuvra::testing::read_file(record / "args"));
    ASSERT_GT(args.size(), 8u);
    const std::string proxy = args[8];
    EXPECT_TRUE(std::regex_match(proxy, std::regex("http://nuvra:[0-9a-f-]{36}@127\\.0\\.0\\.1:[0-9]+")))
        << proxy;
    std::vector<std::string> expected = {
        "--ignore-config", "--no-plugin-dirs", "--no-js-runtimes", "--no-remote-components",
        "--downloader", "native", "--hls-prefer-native", "--proxy", proxy,
        "--geo-verification-proxy", proxy, "--postprocessor-args",
        "ffmpeg_i:-protocol_whitelist file,pipe", "--downloader-args",
        "ffmpeg_i:-protocol_whitelist file,pipe", "--ffmpeg-location", ffmpeg->string(),
        "--user-agent", agent};
    if (node) expected.insert(expected.end(), {"--js-runtimes", "node:" + node->string()});
    if (c.site == "Bilibili") {
      expected.insert(expected.end(),
                      {"--add-header", "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8", "--add-header",
                       "Origin:https://www.bilibili.com", "--referer", "https://www.bilibili.com/"});
    }
    expected.insert(expected.end(),
                    {"--use-extractors", c.site ? "default,-generic" : "generic", "--no-playlist",
                     "--no-warnings", "--no-progress", "--no-part", "--restrict-filenames",
                     "--max-filesize", "300M", "--socket-timeout", "30", "-f",
                     std::string(kSiteFormatSelector), "--merge-output-format", "mp4",
                     "--dump-json", "--no-simulate", "-o", (folder / "source.%(ext)s").string(),
                     c.url});
    EXPECT_EQ(args, expected);

    const auto env = lines_of(nuvra::testing::read_file(record / "env"));
    const auto has = [&](const std::string& line) {
      return std::find(env.begin(), env.end(), line) != env.end();
    };
    EXPECT_TRUE(has("NO_PROXY=,"));
    EXPECT_TRUE(has("no_proxy=,"));
    for (const auto& line : env) EXPECT_FALSE(line.starts_with("HTTPS_PROXY=")) << line;
  }
  EXPECT_EQ(kSiteFormatSelector.size(), 671u);

  env_.set("NUVRA_VIDEO_YT_DLP", (bin / "gone").string());
  auto missing = download_site_media("https://vimeo.com/1", "Vimeo", temp_path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "video_web_media_downloader_missing: Nuvra's video downloader is not installed; "
            "reinstall Nuvra or ask the user to download the video and give you the file");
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
                             "[ \"$1\" = --help ] && exit 0\n"
                             "while [ \"$#\" -gt 1 ]; do\n"
                             "  if [ \"$1\" = -o ]; then out=\"$2\"; fi\n"
                             "  shift\n"
                             "done\n"
                             "printf '\\211PNG\\r\\n\\032\\nthumbnail' > \"${out%.*}.png\"\n"
                             "echo '{\"title\":\"T\"}'\n");
  fs::permissions(downloader, fs::perms::owner_all);
  env_.set("NUVRA_VIDEO_YT_DLP", downloader.string());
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
