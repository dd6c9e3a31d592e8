// Web media: recognition by first bytes, address checks, and direct downloads from a loopback
// server standing for a public host.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "domain/video_editor/web_media/web_media_download.h"
#include "domain/video_editor/web_media/web_media_types.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::video_editor::web_media {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

// Exercises first-byte recognition, address checks and whole downloads against a loopback server
// that stands for a public host. The first two tests call the plain functions; the others share a
// fixture that gives them a fresh project folder and a scripted server, then compare the returned
// record or error text with what lies in "Artifacts/web". The picture used throughout is the eight
// PNG signature bytes and 24 filler bytes, 32 in all, which is enough because recognition looks at
// the head alone.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, 'p');

TEST(WebMediaTypesTest, RecognisesByFirstBytes) {
  // The content type is a hint and the bytes decide: PNG bytes announced as "image/jpeg" are still
  // "png", and sixteen 'x' announced as "image/png" are nothing. The hint settles the "ftypisom"
  // rows, where the same bytes give "m4a" for "audio/mp4" and "mp4" for "video/" or no hint.
  const struct {
    // Heads with zero bytes pass an explicit length, since a string built from a bare literal ends
    // at the first zero. The "ftyp" literals are split after the size byte because "\x18f" would
    // be read as one longer hex escape.
    std::string head;
    std::string hint;
    std::optional<std::string_view> extension;
  } cases[] = {
      {kPng, "image/jpeg", "png"},
      {"\xFF\xD8\xFF\xE0" + std::string(12, 'j'), "image/png", "jpg"},
      {"GIF89a" + std::string(10, 'g'), "", "gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "", "webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "", "wav"},
      {std::string("RIFF\x10\0\0\0AVI LIST", 16), "video/avi", std::nullopt},
      {"fLaC" + std::string(12, '\0'), "", "flac"},
      {"OggS" + std::string(12, '\0'), "", "ogg"},
      {"ID3\x04" + std::string(6, '\0'), "", "mp3"},
      {"\xFF\xFB", "", "mp3"},
      {"\xFF\xF3\x90", "", "mp3"},
      {"\x1A\x45\xDF\xA3" + std::string(12, '\0'), "", "webm"},
      {std::string("\0\0\0\x18" "ftypisom", 12) + std::string(4, '\0'), "audio/mp4", "m4a"},
      {std::string("\0\0\0\x18" "ftypisom", 12) + std::string(4, '\0'), "video/", "mp4"},
      {std::string("\0\0\0\x18" "ftypisom", 12) + std::string(4, '\0'), "", "mp4"},
      {std::string("\0\0\0\x14" "ftypqt  ", 12) + std::string(4, '\0'), "audio/mp4", "mov"},
      {std::string("\0\0\0\x14" "ftypM4A ", 12) + std::string(4, '\0'), "", "m4a"},
      {std::string(16, 'x'), "image/png", std::nullopt},
      {"\xFF", "", std::nullopt},
      {"\xFF\xD8", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto type = sniff_web_media_type(c.head, c.hint);
    // A row without an extension expects no type at all, as for "\xFF\xD8", which is one byte
    // short of the JPEG mark in the second row.
    if (c.extension) {
      ASSERT_TRUE(type) << *c.extension;
      EXPECT_EQ(type->extension, *c.extension);
    } else {
      EXPECT_FALSE(type) << (type ? type->extension : "");
    }
  }
  EXPECT_EQ(sniff_web_media_type(std::string("\0\0\0\x14" "ftypqt  ", 12) + "xxxx", "")->mime_type,
            "video/quicktime");
  // QuickTime is recognised from its bytes, yet "mov" has no entry in the lookup by extension, so
  // the two functions do not cover the same set.
  EXPECT_FALSE(web_media_type_for_extension("mov"));
  EXPECT_EQ(web_media_type_for_extension("m4a")->mime_type, "audio/mp4");
  EXPECT_EQ(web_media_too_large_error("image"),
            "video_web_media_too_large: image files are limited to 30 MB");
  EXPECT_EQ(web_media_too_large_error("audio"),
            "video_web_media_too_large: audio files are limited to 60 MB");
  EXPECT_EQ(web_media_too_large_error("video"),
            "video_web_media_too_large: video files are limited to 300 MB");
}

TEST(WebMediaUrlTest, AcceptsOnlyPlainHttpAddresses) {
  EXPECT_EQ(*check_web_media_url("  https://media.test/a.png "), "https://media.test/a.png");
  // The list covers other schemes, a user name alone, a password with an empty user name, a
  // relative path, an empty host and plain words.
  for (const char* bad : {"ftp://media.test/a.png", "file:///etc/passwd", "https://u@media.test/a",
                          "https://:pw@media.test/a", "/relative/a.png", "https:///a.png",
                          "not a url"}) {
    auto checked = check_web_media_url(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().text(), "video_web_media_url_invalid") << bad;
  }
  // The replacement ignores word boundaries: two codes written without a gap are both renamed, and
  // the rest of the text stays as it was.
  EXPECT_EQ(rename_web_http_error_code("web_http_private_address web_httpweb_http"),
            "video_web_media_private_address video_web_mediavideo_web_media");
}

// Fixture for the download tests. Its server listens on the loopback address, which the public
// check refuses, so addresses use the name "media.test" that the environment variable lets
// through.
class WebMediaDownloadTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_WEB_MEDIA_TEST_PUBLIC_HOSTS", "media.test, other.test");
    root_ = temp_path() / "project";
    fs::create_directories(root_);
    // The fetcher requires a canonical root, and a path must exist before it can be made
    // canonical, so the folder is created first. Comparing absolute paths later relies on this
    // form too.
    root_ = fs::canonical(root_);
  }
  std::string url(const std::string& path, const std::string& host = "media.test") const {
    return "http://" + host + ":" + std::to_string(server_.port()) + path;
  }
  // Builds a scripted reply whose whole body is one piece; the status is 200 unless a test asks
  // for another.
  static FakeModelReply body(std::string content_type, std::string bytes, int status = 200) {
    FakeModelReply reply;
    reply.status = status;
    reply.content_type = std::move(content_type);
    reply.pieces = {std::move(bytes)};
    return reply;
  }
  static FakeModelReply redirect(std::string location) {
    FakeModelReply reply = body("text/plain", "", 302);
    reply.headers = {{"Location", std::move(location)}};
    return reply;
  }
  // A missing folder counts as empty, so a refusal can be checked whether or not the download got
  // as far as making the folder.
  std::set<std::string> stored() const {
    return fs::exists(root_ / "Artifacts" / "web") ? nuvra::testing::names_in(root_ / "Artifacts" / "web")
                                                  : std::set<std::string>{};
  }
  // Gives "ok" for a success, so an unexpected success shows up as a readable mismatch instead of
  // a read of an absent error.
  std::string error_of(const std::string& address, std::optional<std::string_view> kind = std::nullopt) {
    auto fetched = fetch_web_media_to_artifacts(root_, address, kind);
    return fetched ? "ok" : fetched.error().text();
  }

  FakeModelServer server_;
  fs::path root_;
};

TEST_F(WebMediaDownloadTest, StoresByDigestAndTypeFromFirstBytes) {
  // The announced type says nothing about the content, so the ".png" ending expected below has to
  // come from the bytes.
  server_.push(body("application/octet-stream", kPng));
  auto fetched = fetch_web_media_to_artifacts(root_, url("/pic"), std::nullopt);
  ASSERT_TRUE(fetched) << fetched.error().text();
  const std::string digest = sha256_hex_of_bytes(kPng);
  EXPECT_EQ(fetched->digest, digest);
  EXPECT_EQ(fetched->project_relative_path, "Artifacts/web/" + digest + ".png");
  EXPECT_EQ(fetched->absolute_path, root_ / "Artifacts" / "web" / (digest + ".png"));
  EXPECT_EQ(nuvra::testing::read_file(fetched->absolute_path), kPng);
  EXPECT_EQ(fetched->bytes, kPng.size());
  EXPECT_EQ(fetched->final_url, url("/pic"));
  // Comparing the complete listing also proves that no temporary file is left beside the result.
  EXPECT_EQ(stored(), std::set<std::string>{digest + ".png"});
}

TEST_F(WebMediaDownloadTest, RefusesPagesUnknownBytesAndOtherKinds) {
  // PNG bytes announced as HTML are refused: here the header wins over the content, whatever its
  // letter case and parameters.
  server_.push(body("Text/HTML; charset=utf-8", kPng));
  // A search backwards from position 0 can match at the start alone, so this tests the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(error_of(url("/page")).rfind("video_web_media_not_media: the address is a web page", 0), 0u);
  server_.push(body("audio/mpeg", "ID3\x04" + std::string(6, '\0')));
  auto mp3 = fetch_web_media_to_artifacts(root_, url("/short"), std::nullopt);
  ASSERT_TRUE(mp3) << mp3.error().text();
  EXPECT_EQ(mp3->media_type.extension, "mp3");
  // Removed so that the empty listing at the end speaks for the refused downloads alone.
  fs::remove(mp3->absolute_path);
  // Ten zero bytes give the bare code, while the 64 unknown bytes below give the code followed by
  // an explanation.
  server_.push(body("audio/mpeg", std::string(10, '\0')));
  EXPECT_EQ(error_of(url("/zeros")), "video_web_media_not_media");
  server_.push(body("application/octet-stream", std::string(64, 'z')));
  EXPECT_EQ(error_of(url("/junk")).rfind("video_web_media_not_media: the file is not an image", 0), 0u);
  server_.push(body("audio/mpeg", "ID3\x04" + std::string(60, '\0')));
  EXPECT_EQ(error_of(url("/song"), "image"), "video_web_media_not_image");
  server_.push(body("text/plain", "gone", 404));
  EXPECT_EQ(error_of(url("/missing")), "video_web_media_status: HTTP 404");
  // Nothing of the refused downloads stays behind.
  EXPECT_TRUE(stored().empty());
}

TEST_F(WebMediaDownloadTest, FollowsFiveRedirectsByHandAndChecksEveryHop) {
  server_.respond_with([this](const nuvra::testing::RecordedModelRequest& request) {
    // "/hop/<n>" redirects to "/hop/<n-1>" (relative), "/hop/0" answers the picture.
    const std::string n = request.target.substr(5);
    if (n == "0") return body("image/png", kPng);
    // The location is a bare number, so it is resolved against the current address: "4" seen from
    // "/hop/5" becomes "/hop/4".
    return redirect(std::to_string(std::stoi(n) - 1));
  });
  // Starting at 5 takes five redirects and a sixth request for the picture, exactly the permitted
  // number; starting at 6 needs one redirect more and fails.
  auto five = fetch_web_media_to_artifacts(root_, url("/hop/5"), std::nullopt);
  ASSERT_TRUE(five) << five.error().text();
  EXPECT_EQ(five->final_url, url("/hop/0"));
  EXPECT_EQ(error_of(url("/hop/6")), "video_web_media_redirect_invalid");

  server_.respond_with([this](const nuvra::testing::RecordedModelRequest& request) {
    // The target is this same server, which would answer "/pic" with a picture, so the refusal can
    // come from nothing but the address check on the second hop.
    if (request.target == "/private") return redirect(url("/pic", "127.0.0.1"));
    if (request.target == "/ftp") return redirect("ftp://media.test/a.png");
    // A control character makes the location unparsable, which is a redirect error; the "ftp"
    // location parses and fails the address rules instead, hence the different codes.
    if (request.target == "/bad") return redirect("http://media.test/\x01");
    return body("image/png", kPng);
  });
  EXPECT_EQ(error_of(url("/private")), "video_web_media_private_address");
  EXPECT_EQ(error_of(url("/ftp")), "video_web_media_url_invalid");
  EXPECT_EQ(error_of(url("/bad")), "video_web_media_redirect_invalid");
  EXPECT_EQ(error_of(url("/pic", "127.0.0.1")), "video_web_media_private_address");
  EXPECT_EQ(error_of(url("/pic", "localhost")), "video_web_media_private_address");
}

TEST_F(WebMediaDownloadTest, EnforcesTheImageLimitWhileStreaming) {
  const std::uint64_t limit = web_media_size_limit("image");
  // Filler brings the picture to the limit to the byte, and this size must pass; the second
  // request adds a single byte and must fail.
  std::string exact = kPng + std::string(limit - kPng.size(), 'x');
  server_.push(body("image/png", exact));
  auto ok = fetch_web_media_to_artifacts(root_, url("/exact"), std::nullopt);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->bytes, limit);
  fs::remove(ok->absolute_path);
  server_.push(body("image/png", exact + "x"));
  EXPECT_EQ(error_of(url("/over")), "video_web_media_too_large: image files are limited to 30 MB");
  EXPECT_TRUE(stored().empty());
}

TEST_F(WebMediaDownloadTest, RefusesALinkedArtifactsFolder) {
  fs::create_directories(temp_path() / "elsewhere");
  // The linked folder's canonical path is "elsewhere", not "Artifacts" under the root, so the
  // folder check fails.
  fs::create_directory_symlink(temp_path() / "elsewhere", root_ / "Artifacts");
  server_.push(body("image/png", kPng));
  EXPECT_EQ(error_of(url("/pic")), "video_web_media_path_invalid");
  // The error alone would not show that nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(temp_path() / "elsewhere"));
}

}  // namespace
}  // namespace nuvra::domain::video_editor::web_media
