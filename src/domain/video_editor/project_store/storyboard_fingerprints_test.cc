// Storyboard media fingerprints over real files in a workspace: which assets count, which path
// an asset's media is read from, files outside the root, code-component frames, and the codes
// of a document that cannot be fingerprinted.
#include "domain/video_editor/project_store/storyboard_fingerprints.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::video_editor::project_store {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Checks path resolution on bare strings, then fingerprints over real files in a temporary
// workspace. The fixture tests write media with file(), build a document from clip() and doc(),
// and pass it to run(), which reads the files back from disk, so every file a case relies on must
// be written first. Expected fingerprints are rebuilt by of_digests() from the bytes the test
// wrote, which pins the exact hash input and not only that results differ.
TEST(StoryboardLocalPath, FileUrlsAndPlainPaths) {
  // The second row joins three rules: outer spaces are trimmed, the scheme matches in any letter
  // case, and %20 becomes a space, giving "/tmp/a b.png". A drive letter counts only with a slash
  // or backslash after it, so "C:" alone gives nothing while "d:/clips/a.mp4" passes unchanged.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"file:///tmp/a.png", "/tmp/a.png"},
      {"  FILE://localhost/tmp/a%20b.png ", "/tmp/a b.png"},
      {"file://server/share/clip.mp4", "//server/share/clip.mp4"},
      {"file://", std::nullopt},  // too short to be a file URL, and no plain path either
      {"file://%zz/x", std::nullopt},
      {"https://example.com/a.png", std::nullopt},
      {"media/a.mp4", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"/", "/"},
      {"./media/a.mp4", "./media/a.mp4"},
      {"../a.mp4", "../a.mp4"},
      {"C:\\clips\\a.mp4", "C:\\clips\\a.mp4"},
      {"d:/clips/a.mp4", "d:/clips/a.mp4"},
      {"C:", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    const auto got = resolve_storyboard_local_path(in);
    if (want) {
      // Stops the test here, since the next line dereferences got.
      ASSERT_TRUE(got) << in;
      EXPECT_EQ(got->string(), *want) << in;
    } else {
      // The message is evaluated only when the expectation fails, which is when got holds a path,
      // so the dereference is valid.
      EXPECT_FALSE(got) << in << " gave " << got->string();
    }
  }
}

class StoryboardFingerprintTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    root_ = temp_path() / "ws";
    fs::create_directories(root_);
    // fs::canonical throws for a path that does not exist, so the directory has to be created
    // first.
    root_ = fs::canonical(root_);
  }
  // Writing the same relative path again replaces the content; the code-component test uses this
  // to change one frame and to swap manifests.
  fs::path file(const std::string& relative, std::string_view bytes) {
    nuvra::testing::write_file(root_ / relative, bytes);
    return root_ / relative;
  }
  // All clips go into a single track.
  static bj::value doc(bj::array clips, bj::array assets) {
    return bj::object{{"timeline", bj::object{{"tracks", bj::array{bj::object{{"clips", clips}}}}}},
                      {"assets", std::move(assets)}};
  }
  static bj::object clip(std::string kind, std::string ref) {
    return bj::object{{"kind", std::move(kind)}, {"assetRef", std::move(ref)}};
  }
  // The hashed text is a JSON array of the digests without spaces: digests x and y give ["x","y"].
  // A single digest is wrapped too, so an asset with one file does not have that file's plain
  // SHA-256 as its fingerprint. Hex digits need no escaping.
  static std::string of_digests(std::vector<std::string> digests) {
    std::string text = "[";
    for (std::size_t i = 0; i < digests.size(); ++i) {
      text += (i ? ",\"" : "\"") + digests[i] + "\"";
    }
    return sha256_hex_of_bytes(text + "]");
  }
  Result<std::map<std::string, std::string>> run(const bj::value& d) {
    return compute_storyboard_media_fingerprints(root_, d);
  }
  fs::path root_;
};

// Five clips must give two entries: "a" is shown twice but counted once, and the text and audio
// clips do not make "unused" count. Its path lies outside the root, so counting it would turn the
// whole result into an error.
TEST_F(StoryboardFingerprintTest, OneEntryPerShownAssetFromTheFirstGroupThatResolves) {
  file("media/a.png", "image bytes");
  file("media/b.mp4", "video bytes");
  file("media/proxy.mp4", "proxy bytes");
  const bj::array assets = {
      // Group 1 holds a bare name, which does not resolve; its other pointers are not tried.
      bj::object{{"id", "a"},
                 {"kind", "image"},
                 {"metadata",
                  bj::object{{"ingest",
                              bj::object{{"resolvedMedia", bj::object{{"path", "media/a.png"},
                                                                     {"localPath", "/nowhere"}}},
                                         {"source", bj::object{{"path", "./media/a.png"}}}}}}}},
      // Only the video-only groups give a path.
      bj::object{{"id", "b"},
                 {"kind", "video"},
                 {"uri", "https://example.com/b.mp4"},
                 {"metadata", bj::object{{"proxyPath", (root_ / "media/b.mp4").string()}}}},
      bj::object{{"id", "unused"}, {"kind", "image"}, {"uri", "/etc/passwd"}},
  };
  const bj::array clips = {clip("image", "a"), clip("video", "b"), clip("image", "a"),
                           clip("text", "unused"), clip("audio", "unused")};
  auto got = run(doc(clips, assets));
  ASSERT_TRUE(got) << got.error().text();
  // Must hold before the at() calls, which throw for an absent key.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("a"), of_digests({sha256_hex_of_bytes("image bytes")}));
  EXPECT_EQ(got->at("b"), of_digests({sha256_hex_of_bytes("video bytes")}));
  for (const auto& [id, fingerprint] : *got) {
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  }

  // A proxy path is not tried for an image.
  bj::array image_with_proxy = {bj::object{
      {"id", "p"}, {"kind", "image"}, {"metadata", bj::object{{"proxyPath", "./media/proxy.mp4"}}}}};
  // The proxy file was written above, so the failure comes from the asset's kind and not from a
  // missing file.
  EXPECT_EQ(run(doc({clip("image", "p")}, image_with_proxy)).error().text(),
            "storyboard_media_unavailable");
}

TEST_F(StoryboardFingerprintTest, CodesOfDocumentsThatCannotBeFingerprinted) {
  file("media/a.png", "a");
  // A sibling of the workspace root that really exists, so its refusal is about where it lies and
  // not about absence.
  const fs::path outside = temp_path() / "outside.png";
  nuvra::testing::write_file(outside, "secret");
  // Needs the "media" folder, which exists because a.png was written into it above.
  fs::create_symlink(outside, root_ / "media" / "link.png");
  auto asset = [](std::string id, std::string uri) {
    return bj::object{{"id", std::move(id)}, {"kind", "image"}, {"uri", std::move(uri)}};
  };
  struct Case {
    bj::value document;
    std::string error;  // empty: an empty map
  };
  // The last rows separate two codes. A bare name or an absent file is unavailable, while a link
  // that leads out of the root, an absolute path outside it and a directory inside it ("./media")
  // all count as outside the project. A clip without assetRef is reported like one whose asset is
  // not listed.
  const std::vector<Case> cases = {
      {bj::object{{"assets", bj::array{}}}, "storyboard_timeline_invalid"},
      {bj::object{{"timeline", bj::object{{"tracks", bj::object{}}}}, {"assets", bj::array{}}},
       "storyboard_timeline_invalid"},
      {bj::object{{"timeline", bj::object{{"tracks", bj::array{}}}}},
       "storyboard_assets_invalid"},
      {doc({clip("text", "x")}, {}), ""},
      {doc({bj::object{{"kind", "image"}}}, {}), "storyboard_asset_missing"},
      {doc({clip("image", "gone")}, {asset("a", "./media/a.png")}), "storyboard_asset_missing"},
      {doc({clip("image", "a")}, {asset("a", "media/a.png")}), "storyboard_media_unavailable"},
      {doc({clip("image", "a")}, {asset("a", "./media/none.png")}),
       "storyboard_media_unavailable"},
      {doc({clip("image", "a")}, {asset("a", "./media/link.png")}),
       "storyboard_media_outside_project"},
      {doc({clip("image", "a")}, {asset("a", outside.string())}),
       "storyboard_media_outside_project"},
      {doc({clip("image", "a")}, {asset("a", "./media")}), "storyboard_media_outside_project"},
  };
  for (const Case& c : cases) {
    auto got = run(c.document);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << bj::serialize(c.document) << ": " << got.error().text();
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got) << bj::serialize(c.document);
      EXPECT_EQ(got.error().text(), c.error) << bj::serialize(c.document);
    }
  }
  // An empty timeline needs no media, yet a root that does not exist is still an error.
  EXPECT_EQ(compute_storyboard_media_fingerprints(temp_path() / "no-root", doc({}, {}))
                .error()
                .text(),
            "storyboard_workspace_unavailable");
}

TEST_F(StoryboardFingerprintTest, CodeComponentFramesFollowTheirManifest) {
  // Takes the count apart from the names so that a case can make the two disagree.
  auto manifest = [&](const std::vector<std::string>& names, std::int64_t count) {
    bj::array frames;
    for (const std::string& n : names) frames.push_back(bj::object{{"file", n}});
    return bj::serialize(bj::object{{"frames", frames}, {"frameCount", count}});
  };
  const std::vector<std::string> three = {"000000.png", "000001.png", "000002.png"};
  // Kept as text because the fingerprint covers the manifest's exact bytes, not its parsed
  // content.
  const std::string good = manifest(three, 3);
  file("cc/manifest.json", good);
  // The manifest gives bare file names; the frames are looked up in "frames" beside it.
  for (int i = 0; i < 3; ++i) file("cc/frames/" + three[i], "frame " + std::to_string(i));
  file("media/a.png", "a");
  const bj::array assets = {
      bj::object{{"id", "cc"},
                 {"kind", "video"},
                 {"uri", "./cc/manifest.json"},
                 {"metadata", bj::object{{"schemaVersion", "nuvra.video.code-component.frames.v1"}}}},
      bj::object{{"id", "a"}, {"kind", "image"}, {"uri", "./media/a.png"}},
  };
  const bj::value d = doc({clip("video", "cc"), clip("image", "a")}, assets);
  auto first = run(d);
  ASSERT_TRUE(first) << first.error().text();
  // Four digests in a fixed order: the manifest first, then the frames in manifest order.
  EXPECT_EQ(first->at("cc"),
            of_digests({sha256_hex_of_bytes(good), sha256_hex_of_bytes("frame 0"),
                        sha256_hex_of_bytes("frame 1"), sha256_hex_of_bytes("frame 2")}));

  // One byte of one frame changes that asset's fingerprint and no other.
  file("cc/frames/000001.png", "frame 9");
  auto second = run(d);
  ASSERT_TRUE(second);
  EXPECT_NE(second->at("cc"), first->at("cc"));
  EXPECT_EQ(second->at("a"), first->at("a"));

  // The invalid rows break one rule each: frames out of sequence, a count of 2 for three names, no
  // frames, a name without six digits, and text that is not JSON. The last row is well formed, but
  // only frames 0 to 2 are on disk.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {manifest({"000000.png", "000002.png", "000001.png"}, 3), "storyboard_component_invalid"},
      {manifest(three, 2), "storyboard_component_invalid"},
      {manifest({}, 0), "storyboard_component_invalid"},
      {manifest({"0.png"}, 1), "storyboard_component_invalid"},
      {"{not json", "storyboard_component_invalid"},
      {manifest({"000000.png", "000001.png", "000002.png", "000003.png"}, 4),
       "storyboard_media_unavailable"},  // a frame the manifest names is not there
  };
  for (const auto& [text, error] : bad) {
    // The document stays the same; only the manifest behind its uri changes.
    file("cc/manifest.json", text);
    auto got = run(d);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), error) << text;
  }
  // 432,001 entries are too many before any frame is read.
  std::vector<std::string> many(432'001);
  // Names run from 000000.png to 432000.png and the count matches, so only the number of entries
  // can be at fault. Nearly all these frames are absent, so reading them first would give
  // "storyboard_media_unavailable" instead.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = fmt::format("{:06}.png", i);
  file("cc/manifest.json", manifest(many, static_cast<std::int64_t>(many.size())));
  EXPECT_EQ(run(d).error().text(), "storyboard_component_invalid");
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_store
