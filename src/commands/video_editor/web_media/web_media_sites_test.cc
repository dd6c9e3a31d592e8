// The site table and the downloader's failure messages.
#include "commands/video_editor/web_media/web_media_sites.h"

#include <string>

#include <gtest/gtest.h>

namespace nuvra::commands::video_editor::web_media {
namespace {

TEST(WebMediaSitesTest, ClassifiesHostsAndPlaylists) {
  using K = WebMediaUrlKind::Kind;
  // The rows cover letter case with a trailing dot, a subdomain, a lookalike suffix, a sibling
  // host of a listed one, and playlist paths with and without a host. Rows that are not a known
  // site expect an empty name.
  const struct {
    std::string host;
    std::string path;
    K kind;
    std::string name;
  } cases[] = {
      {"WWW.YouTube.COM.", "/watch", K::kKnownSite, "YouTube"},
      {"m.bilibili.com", "/video/1", K::kKnownSite, "Bilibili"},
      {"notyoutube.com", "/watch", K::kNotSite, ""},
      {"drive.google.com", "/file/d/1", K::kKnownSite, "Google Drive"},
      {"docs.google.com", "/file/d/1", K::kNotSite, ""},
      {"cdn.example.com", "/live/INDEX.M3U8", K::kStream, ""},
      {"cdn.example.com", "/live/index", K::kNotSite, ""},
      {"", "/a.m3u8", K::kNotSite, ""},
  };
  for (const auto& c : cases) {
    auto kind = classify_web_media_url(c.host, c.path);
    EXPECT_EQ(kind.kind, c.kind) << c.host << c.path;
    EXPECT_EQ(kind.site_name, c.name) << c.host;
  }
}

TEST(WebMediaSitesTest, MapsDownloaderOutput) {
  // The ERROR line is neither first nor last here: it must win over the later WARNING, and its
  // carriage return must not reach the message.
  EXPECT_EQ(map_site_downloader_error("x\nERROR: [youtube] abc: Video unavailable\r\nWARNING: w\n",
                                      "YouTube"),
            "video_web_media_site_failed: YouTube could not be downloaded (ERROR: [youtube] abc: "
            "Video unavailable)");
  // This output fits both the login and the size branch, and the login one must win. rfind with
  // position 0 returns 0 only when the message starts with the given text, so the quoted detail is
  // left unchecked.
  EXPECT_EQ(map_site_downloader_error("Sign in to confirm\nERROR: File is larger than max-filesize",
                                      "X")
                .rfind("video_web_media_login_required: X asks for a signed-in account", 0),
            0u);
  EXPECT_EQ(map_site_downloader_error("ERROR: file is larger than max-filesize (1 > 2)", "X"),
            "video_web_media_too_large: video files are limited to 300 MB; pick a shorter or "
            "smaller version");
  // The label is put into the message as given, so a phrase such as "the stream" works as well as
  // a site name.
  EXPECT_EQ(map_site_downloader_error("ERROR: Unsupported URL: https://a", "the stream"),
            "video_web_media_not_media: the stream has no video at this address (ERROR: "
            "Unsupported URL: https://a)");
  // Without an ERROR line the last line is the detail; the final newline starts none.
  EXPECT_EQ(map_site_downloader_error("Usage: yt-dlp\n\nyt-dlp: error: no such option: --x\n",
                                      "the stream"),
            "video_web_media_site_failed: the stream could not be downloaded (yt-dlp: error: no "
            "such option: --x)");
  // Empty output matches no branch and has no line to quote, which leaves the parentheses empty.
  EXPECT_EQ(map_site_downloader_error("", "Vimeo"),
            "video_web_media_site_failed: Vimeo could not be downloaded ()");
}

}  // namespace
}  // namespace nuvra::commands::video_editor::web_media
