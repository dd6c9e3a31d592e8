// Web media items of a project granted for preview only while their files match them.
#include <filesystem>
#include <optional>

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

// The fixture lays out a workspace at "ws" in the temporary folder with one project folder,
// "Video/vp", inside it. Files that must count as outside the workspace go directly into
// temp_path(), next to "ws".
class WebMediaPreviewTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    fs::create_directories(temp_path() / "ws" / "Video" / "vp");
    // The folders must exist before this line, since fs::canonical fails on a missing path. Every
    // expected path derives from this resolved root, so a link in the temporary folder's own path
    // cannot upset the comparisons.
    root_ = fs::canonical(temp_path() / "ws");
    folder_ = root_ / "Video" / "vp";
  }
  // Writes the bytes to disk and builds an item whose digest is taken from those same bytes, so a
  // fresh item matches its file. A name_digest changes only the file name on disk; the media
  // record keeps the real digest and its relative path.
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
  // Overwriting comes after the item was built, so the item still carries the digest of the old
  // bytes while its file holds "changed".
  nuvra::testing::write_file(std::string(edited.at("uri").as_string()), "changed");
  bj::value outside = item("\x89PNG outside");
  // Only the uri moves; the metadata stays as built. The new path lies beside the workspace, and
  // no file is written there.
  outside.as_object()["uri"] = (temp_path() / "elsewhere.png").string();
  // This copy shares the uri of the good item and differs only in its schema version, so the
  // one-element result expected below also shows that it adds no second entry for the same path.
  bj::value other_schema = good;
  other_schema.as_object()["metadata"].as_object()["schemaVersion"] = "nuvra.video.sfx.v1";
  const bj::array assets{good, edited, outside, other_schema, bj::value("not an item")};
  EXPECT_EQ(collect_web_media_paths(folder_, assets),
            std::vector<fs::path>{fs::path(std::string(good.at("uri").as_string()))});

  // Grants outlast the call that made them, so the list is emptied before each call whose effect
  // is checked.
  invoke::clear_asset_file_grants_for_testing();
  allow_project_web_media_previews(root_, folder_, assets);
  EXPECT_TRUE(invoke::asset_file_granted(std::string(good.at("uri").as_string())));
  EXPECT_FALSE(invoke::asset_file_granted(std::string(edited.at("uri").as_string())));
  // A folder outside the workspace's "Video": nothing at all.
  invoke::clear_asset_file_grants_for_testing();
  // Without the clear just above, the grant from the first call would still stand and the check
  // below would fail.
  allow_project_web_media_previews(root_, root_, assets);
  EXPECT_FALSE(invoke::asset_file_granted(std::string(good.at("uri").as_string())));
  invoke::clear_asset_file_grants_for_testing();
}

TEST_F(WebMediaPreviewTest, ProjectMediaResolvesOnlyToWorkspaceFilesOutsideTheArtifacts) {
  nuvra::testing::write_file(root_ / "Media" / "clip.mp4", "clip");
  nuvra::testing::write_file(folder_ / "Artifacts" / "web" / "a.png", "a");
  nuvra::testing::write_file(folder_ / "own.png", "own");
  nuvra::testing::write_file(temp_path() / "outside.wav", "out");
  // With this link, "Media/away/outside.wav" reads like a workspace path but lands in the
  // temporary folder, outside the root. The link on the next line goes the opposite way.
  fs::create_directory_symlink(temp_path(), root_ / "Media" / "away");
  fs::create_symlink(root_ / "Media" / "clip.mp4", temp_path() / "to-clip.mp4");
  // Each row gives a uri, a kind and the resolved file, with nullopt for a refusal. The first file
  // is accepted as video and refused as "text", so the kind alone can decide; the other refusals
  // are a relative path, files outside, an artifact, a directory and a missing file.
  const struct {
    fs::path uri;
    std::string kind;
    std::optional<fs::path> resolved;
  } cases[] = {
      {root_ / "Media" / "clip.mp4", "video", root_ / "Media" / "clip.mp4"},
      {root_ / "Media" / ".." / "Media" / "clip.mp4", "audio", root_ / "Media" / "clip.mp4"},
      {folder_ / "own.png", "image", folder_ / "own.png"},
      // A link from outside that lands in the workspace counts by where it lands.
      {temp_path() / "to-clip.mp4", "video", root_ / "Media" / "clip.mp4"},
      {root_ / "Media" / "clip.mp4", "text", std::nullopt},
      {"Media/clip.mp4", "video", std::nullopt},
      {temp_path() / "outside.wav", "audio", std::nullopt},
      {root_ / "Media" / "away" / "outside.wav", "audio", std::nullopt},
      {folder_ / "Artifacts" / "web" / "a.png", "image", std::nullopt},
      {root_ / "Media", "video", std::nullopt},
      {root_ / "Media" / "gone.mp4", "video", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_project_media_file(root_, c.uri.string(), c.kind), c.resolved) << c.uri;
  }

  invoke::clear_asset_file_grants_for_testing();
  // Only the first item can be granted. The second names a good file but its kind is a number, the
  // third lies outside the workspace, and the last is not an object.
  const bj::value items[] = {
      bj::object{{"uri", (root_ / "Media" / "clip.mp4").string()}, {"kind", "video"}},
      bj::object{{"uri", (folder_ / "own.png").string()}, {"kind", 3}},
      bj::object{{"uri", (temp_path() / "outside.wav").string()}, {"kind", "audio"}},
      bj::value("no item"),
  };
  // Success here means that no grant was refused, not that one was made: items that do not qualify
  // also return success. The checks on the grants below tell the two apart.
  for (const auto& i : items) EXPECT_TRUE(allow_project_media_file(root_, i)) << i;
  EXPECT_TRUE(invoke::asset_file_granted(root_ / "Media" / "clip.mp4"));
  EXPECT_FALSE(invoke::asset_file_granted(folder_ / "own.png"));
  EXPECT_FALSE(invoke::asset_file_granted(temp_path() / "outside.wav"));
  invoke::clear_asset_file_grants_for_testing();
}

}  // namespace
}  // namespace nuvra::commands::video_editor::web_media
