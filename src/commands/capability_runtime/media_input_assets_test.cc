/*
 * Checks the recorded JSON entries against literal JSON, and the inlining of local pictures
 * against real files in a temporary directory. The list tests build their inputs in memory and
 * compare whole arrays, so an extra or missing key fails them. The picture tests share a fixture
 * that creates its directory before a test and removes it afterwards. Refusals are compared by
 * their full message, so a change of wording in the config code shows up here.
 */
#include "commands/capability_runtime/media_input_assets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "commands/config/video_references.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Empty input must give an empty array; the filled lists then pin length, order and the nulls
// written for absent values.
TEST(MediaInputAssets, EachListKeepsLengthOrderAndItsKeys) {
  EXPECT_TRUE(reference_images_json({}).empty());
  EXPECT_TRUE(prepared_media_assets_json({}).empty());
  EXPECT_TRUE(request_media_assets_json({}).empty());

  EXPECT_EQ(bj::value(reference_images_json({{"/a.png", "image/png"}, {"/b.jpg", "image/jpeg"}})),
            bj::parse(R"([{"path":"/a.png","mediaType":"image/png"},)"
                      R"({"path":"/b.jpg","mediaType":"image/jpeg"}])"));

  // The fields not named here stay absent, which is what puts the nulls into the expected entry.
  PreparedMediaInput frame{.kind = "image", .source = "https://x/f.png", .source_type = "url"};
  frame.source_job_id = "job-1";
  EXPECT_EQ(bj::value(prepared_media_assets_json({frame})),
            bj::parse(R"([{"kind":"image","role":null,"source":"https://x/f.png",)"
                      R"("sourceType":"url","mediaType":null,"name":null,)"
                      R"("sourceJobId":"job-1","sourceArtifactId":null}])"));

  // Whatever the asset says of itself, image generation records a reference image by path.
  config::MediaInputAsset video;
  video.kind = "video";
  video.role = "first_frame";
  video.url = "https://x/v.mp4";
  video.asset_id = "asset-9";
  video.mime_type = "video/mp4";
  config::MediaInputAsset picture;
  picture.kind = "image";
  picture.path = "/p.png";
  picture.label = "Pic";
  EXPECT_EQ(bj::value(request_media_assets_json({video, picture})),
            bj::parse(R"([{"kind":"image","role":"reference_image","source":null,)"
                      R"("sourceType":"path","mediaType":"video/mp4","name":null,)"
                      R"("sourceJobId":null,"sourceArtifactId":null},)"
                      R"({"kind":"image","role":"reference_image","source":"/p.png",)"
                      R"("sourceType":"path","mediaType":null,"name":"Pic",)"
                      R"("sourceJobId":null,"sourceArtifactId":null}])"));
  // Keys in the order the entries are written.
  std::vector<std::string> keys;
  // Equality of Boost.JSON objects ignores the order of their members, so the comparisons above
  // would pass with reordered keys. Walking one entry checks the order itself.
  const bj::array one = request_media_assets_json({picture});
  for (const auto& kv : one[0].as_object()) {
    keys.emplace_back(kv.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "role", "source", "sourceType", "mediaType",
                                            "name", "sourceJobId", "sourceArtifactId"}));
}

// A hint that begins with "image/" once trimmed and lowercased wins over the extension, even the
// bare "image/". Another hint such as "video/mp4" is passed over and "/a.png" decides. An unknown
// or missing extension gives no type.
TEST(MediaInputAssets, ReferenceImageTypeComesFromTheHintOrTheName) {
  struct Case {
    const char* path;
    std::optional<std::string> hint;
    std::optional<std::string> type;
  } cases[] = {
      {"/a.png", " IMAGE/WebP ", "image/webp"},
      {"/a.png", "image/", "image/"},
      {"/a.png", "video/mp4", "image/png"},
      {"/a.JPG", std::nullopt, "image/jpeg"},
      {"/a.jpeg", std::nullopt, "image/jpeg"},
      {"/a.svg", std::nullopt, "image/svg+xml"},
      {"/a.tif", std::nullopt, "image/tiff"},
      {"/a.heic", std::nullopt, std::nullopt},
      {"/noextension", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(config::image_mime_for_reference(c.path, c.hint), c.type) << c.path;
}

class LocalReferenceImage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::path(::testing::TempDir()) / ("reference-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, std::size_t size) {
    const fs::path p = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its path is resolved or its size matters.
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    // The asset's source is a canonical path, so the expected one must be too; otherwise a
    // temporary directory behind a symbolic link would break the comparison.
    return fs::canonical(p).string();
  }
  fs::path dir_;
};

// The limit is inclusive: a file of exactly the maximum size is read, and one byte more is
// refused.
TEST_F(LocalReferenceImage, InlinesAFileUpToThirtyMebibytes) {
  const std::string exact = file("exact.png", config::kMaxReferenceImageBytes);
  const std::string over = file("over.png", config::kMaxReferenceImageBytes + 1);
  // The hint says JPEG while the files are named .png and .webp, so the checks below can tell
  // which of the two decided the type.
  config::MediaInputAsset request_asset{.kind = "image", .mime_type = "image/jpeg",
                                        .source_job_id = "job-1"};
  auto ok = local_reference_image_asset(request_asset, "first_frame", exact);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->kind, "image");
  EXPECT_EQ(ok->source_type, "path");
  EXPECT_EQ(ok->source, exact);
  EXPECT_EQ(ok->role, "first_frame");
  EXPECT_EQ(ok->media_type, "image/jpeg") << "the hint, not the file name";
  EXPECT_EQ(ok->name, "exact.png");
  EXPECT_EQ(ok->source_job_id, "job-1");
  EXPECT_EQ(ok->source_artifact_id, std::nullopt);
  // Three 'x' bytes encode to "eHh4", so this also shows that the file's bytes follow the prefix.
  EXPECT_TRUE(ok->uri.starts_with("data:image/jpeg;base64,eHh4"));
  // Base64 writes four characters for each started group of three bytes: 2 bytes give (2 + 2) / 3
  // * 4 = 4, the "eHg=" seen below.
  EXPECT_EQ(ok->uri.size(), std::string("data:image/jpeg;base64,").size() +
                                (config::kMaxReferenceImageBytes + 2) / 3 * 4);

  request_asset.label = "Cover";
  const std::string small = file("small.webp", 2);
  auto named = local_reference_image_asset(request_asset, std::nullopt, small);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "Cover");
  EXPECT_EQ(named->role, std::nullopt);
  EXPECT_EQ(named->uri, "data:image/jpeg;base64,eHg=");

  // With no type hint, the type must come from the file name, which is what lets the .heic file be
  // refused.
  const config::MediaInputAsset plain{.kind = "image"};
  const std::string unknown = file("picture.heic", 2);
  // The folder carries a picture suffix so that it is refused for being a folder and not for its
  // format.
  fs::create_directories(dir_ / "folder.png");
  const std::string folder = fs::canonical(dir_ / "folder.png").string();
  struct Refusal {
    std::string path;
    std::string text;
  } refusals[] = {
      {over, "视频参考图过大(" + over + "): 单张不能超过 30 MB"},
      {folder, "视频参考图不是文件: " + folder},
      {unknown, "不支持的视频参考图格式: " + unknown},
      {"relative.png", "只支持打开本地绝对路径"},
      {(dir_ / "gone.png").string(),
       "本地路径不存在或无法访问(" + (dir_ / "gone.png").string() + "): No such file or directory"},
  };
  for (const Refusal& r : refusals) {
    auto refused = local_reference_image_asset(plain, "first_frame", r.path);
    ASSERT_FALSE(refused) << r.path;
    EXPECT_EQ(refused.error().text(), r.text);
  }
}

// The uri holds the picture's bytes and must not reach the record, while the path, type, name and
// job id must.
TEST(MediaInputAssets, ARecordedProviderAssetLeavesItsContentOut) {
  ProviderInputAsset a{"image", "data:image/png;base64,AAAA", "/p.png", "path", "first_frame",
                       "image/png", "p.png", "job-1", std::nullopt};
  EXPECT_EQ(bj::value(prepared_media_assets_json({prepared_media_input(a)})),
            bj::parse(R"([{"kind":"image","role":"first_frame","source":"/p.png",)"
                      R"("sourceType":"path","mediaType":"image/png","name":"p.png",)"
                      R"("sourceJobId":"job-1","sourceArtifactId":null}])"));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
