// Web media items of a project granted for preview only while their files match them.
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/web_media/web_media_commands.h"
#include "invoke/asset_scope_grants.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::commands::video_editor::web_media {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class WebMediaPreviewTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    fs::create_directories(temp_path() / "ws" / "Video" / "vp");
    root_ = fs::canonical(temp_path() / "ws");
    folder_ = root_ / "Video" / "vp";
  }
  bj::value item(const std::string& bytes, const std::string& name_digest = "") {
    const std::string digest = sha256_hex_of_bytes(bytes);
    const fs::path path = folder_ / "Artifacts" / "web" / ((name_digest.empty() ? digest : name_digest) + ".png");
    nuvra::testing::write_file(path, bytes);
    FetchedWebMedia media{path, "Artifacts/web/" + digest + ".png", digest, "https://x.test/a", std::nullopt,
                          {"image", "png", "image/png"}, bytes.size()};
    return build_web_media_item(media, "https://x.test/a");
  }
  fs::path root_;
  fs::path folder_;
};

TEST_F(WebMediaPreviewTest, GrantsOnlyItemsWhoseFilesStillMatch) {
  const bj::value good = item("\x89PNG good");
  bj::value edited = item("\x89PNG edited");
  nuvra::testing::write_file(std::string(edited.at("uri").as_string()), "changed");
  bj::value outside = item("\x89PNG outside");
  outside.as_object()["uri"] = (temp_path() / "elsewhere.png").string();
  bj::value other_schema = good;
  other_schema.as_object()["metadata"].as_object()["schemaVersion"] = "nuvra.video.sfx.v1";
  const bj::array assets{good, edited, outside, other_schema, bj::value("not an item")};
  EXPECT_EQ(collect_web_media_paths(folder_, assets),
            std::vector<fs::path>{fs::path(std::string(good.at("uri").as_string()))});

  invoke::clear_asset_file_grants_for_testing();
  allow_project_web_media_previews(root_, folder_, assets);
  EXPECT_TRUE(invoke::asset_file_granted(std::string(good.at("uri").as_string())));
  EXPECT_FALSE(invoke::asset_file_granted(std::string(edited.at("uri").as_string())));
  // A folder outside the workspace's "Video": nothing at all.
  invoke::clear_asset_file_grants_for_testing();
  allow_project_web_media_previews(root_, root_, assets);
  EXPECT_FALSE(invoke::asset_file_granted(std::string(good.at("uri").as_string())));
  invoke::clear_asset_file_grants_for_testing();
}

}  // namespace
}  // namespace nuvra::commands::video_editor::web_media
