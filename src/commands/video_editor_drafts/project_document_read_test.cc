// The editor's document read against the default project: a missing document, a document
// whose web media is granted, frame sets granted only where their paths hold, and a project
// without a workspace.
#include "commands/video_editor_drafts/project_document_read.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/web_media/web_media_commands.h"
#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "domain/video_editor/project_store/project_store.h"
#include "invoke/asset_scope_grants.h"
#include "storage/app_database.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::video_editor_drafts {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The fixture runs against a real database and the workspace of the default project, with a
// project folder "Video/vp". Grants are cleared on both sides of each test because they outlive
// it.
class ProjectDocumentReadTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    invoke::clear_asset_file_grants_for_testing();
    // Migrations are registered before the first call that needs the database; the project and its
    // workspace are looked up from there.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto root = domain::company::project_workspace_dir(*db, project_);
    ASSERT_TRUE(root) << root.error().text();
    fs::create_directories(*root / "Video" / "vp");
    // The folder was created one line earlier because canonical needs an existing path. The
    // resolved form is what expected paths and item uris are built from.
    folder_ = fs::canonical(*root / "Video" / "vp");
  }
  void TearDown() override { invoke::clear_asset_file_grants_for_testing(); }
  // Writes the document under the name the loader looks for. The schema version is put first,
  // which a test below relies on to check that member order survives.
  void write_document(bj::array assets) {
    bj::object doc{{"schemaVersion", domain::video_editor::project_store::kVideoProjectSchema},
                   {"projectId", "vp"},
                   {"timeline", bj::object{{"title", "t"}}},
                   {"assets", std::move(assets)}};
    nuvra::testing::write_file(folder_ / "project.nuvra-video.json", bj::serialize(doc));
  }
  // The file is named after the digest of its bytes and the item records the same digest, so it
  // matches until a test overwrites the file.
  bj::value web_item(const std::string& bytes) {
    const std::string digest = sha256_hex_of_bytes(bytes);
    const fs::path path = folder_ / "Artifacts" / "web" / (digest + ".png");
    nuvra::testing::write_file(path, bytes);
    video_editor::web_media::FetchedWebMedia media{
        path, "Artifacts/web/" + digest + ".png", digest, "https://x.test/a", std::nullopt,
        {"image", "png", "image/png"}, bytes.size()};
    return video_editor::web_media::build_web_media_item(media, "https://x.test/a");
  }
  std::string project_;
  fs::path folder_;
};

TEST_F(ProjectDocumentReadTest, MissingDocumentIsReportedWithNulls) {
  // No document was written, only its folder exists. The read must still succeed and name the path
  // where the document would be.
  auto read = read_video_project_document_with_previews(project_, "vp");
  ASSERT_TRUE(read) << read.error().text();
  // Comparing serialized text also fixes the order of the members and the use of null for absent
  // values, which comparing the fields one by one would not show.
  EXPECT_EQ(bj::serialize(to_json_value(*read)),
            bj::serialize(bj::object{{"projectId", project_},
                                     {"videoProjectId", "vp"},
                                     {"path", (folder_ / "project.nuvra-video.json").string()},
                                     {"exists", false},
                                     {"projectJson", nullptr},
                                     {"revisionId", nullptr},
                                     {"contentHash", nullptr}}));
}

TEST_F(ProjectDocumentReadTest, AssetsAreGrantedAndTheDocumentReturnedAsStored) {
  const bj::value item = web_item("\x89PNG frame");
  write_document(bj::array{item});
  auto read = read_video_project_document_with_previews(project_, "vp");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->exists);
  EXPECT_EQ(read->project_json.at("assets").as_array()[0], item);
  // An object that sorted its members would begin with "assets", so this shows that the stored
  // order is kept.
  EXPECT_EQ(read->project_json.as_object().begin()->key(), "schemaVersion");
  EXPECT_TRUE(invoke::asset_file_granted(fs::path(std::string(item.at("uri").as_string()))));
}

TEST_F(ProjectDocumentReadTest, WorkspaceMediaIsGrantedAndAnEditedDownloadIsNot) {
  // Two steps up from "Video/vp" lead to the workspace root.
  const fs::path root = folder_.parent_path().parent_path();
  nuvra::testing::write_file(root / "Media" / "take.mp4", "take");
  // A plain item without a digest: it is granted for its kind and its place in the workspace, so
  // its content plays no part.
  const bj::value own = bj::object{{"id", "take"}, {"kind", "video"}, {"source", "local"},
                                   {"uri", (root / "Media" / "take.mp4").string()}};
  const bj::value kept = web_item("\x89PNG kept");
  const bj::value edited = web_item("\x89PNG edited");
  // The item was built from the earlier bytes, so its digest no longer matches the file.
  nuvra::testing::write_file(std::string(edited.at("uri").as_string()), "\x89PNG changed");
  // The edited item stands before the kept one, so the test also shows that a mismatch does not
  // stop the items after it.
  write_document(bj::array{own, edited, kept});
  auto read = read_video_project_document_with_previews(project_, "vp");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(invoke::asset_file_granted(root / "Media" / "take.mp4"));
  EXPECT_TRUE(invoke::asset_file_granted(fs::path(std::string(kept.at("uri").as_string()))));
  EXPECT_FALSE(invoke::asset_file_granted(fs::path(std::string(edited.at("uri").as_string()))));
}

TEST_F(ProjectDocumentReadTest, FrameSetsAreGrantedOnlyWhereTheirPathsHold) {
  // The digest is made up and only names the folder. The files below do not hash to it, since the
  // read compares paths and not contents for frame sets.
  const std::string hex(64, 'a');
  const fs::path set = folder_ / "Artifacts" / "code-components" / hex;
  nuvra::testing::write_file(set / "manifest.json", "{}");
  nuvra::testing::write_file(set / "frames" / "0001.png", "\x89PNG 1");
  // This frame and "other.json" below exist on disk, so the final checks show that they are left
  // out by rule and not because they are missing.
  nuvra::testing::write_file(set / "frames" / "deeper" / "0002.png", "\x89PNG 2");
  nuvra::testing::write_file(set / "other.json", "{}");
  // Source, kind and schema are right for every item built here, so a skipped one can fail only on
  // its uri or its digest.
  const auto frames_item = [](const std::string& uri, const std::string& digest,
                              const std::string& source = "project-file") {
    return bj::value{{"id", "code-component:c:1"},
                     {"source", source},
                     {"kind", "image"},
                     {"uri", uri},
                     {"metadata", {{"schemaVersion", "nuvra.video.code-component.frames.v1"},
                                   {"renderDigest", digest}}}};
  };
  const std::string manifest = (set / "manifest.json").string();
  // Items whose paths or digests do not hold are passed over, and the walk goes on.
  const bj::value skipped[] = {
      frames_item("/etc/passwd", "sha256:00"),
      frames_item(manifest, "sha256:" + std::string(63, 'a')),
      frames_item(manifest, "sha1:" + hex),
      frames_item((set / "other.json").string(), "sha256:" + hex),
      frames_item(manifest, "sha256:" + std::string(64, 'b')),
  };
  // In order, the items fail on a digest that is too short, one of 63 digits, a wrong prefix, a
  // uri that is not the manifest, and a well-formed digest whose folder does not exist. Each
  // stands before a good web item, which must still be granted.
  for (const bj::value& item : skipped) {
    // The web item has the same path in every round, so without this clear a grant from an earlier
    // round would satisfy the check.
    invoke::clear_asset_file_grants_for_testing();
    const bj::value later = web_item("\x89PNG later");
    write_document(bj::array{item, later});
    auto read = read_video_project_document_with_previews(project_, "vp");
    ASSERT_TRUE(read) << read.error().text() << " " << bj::serialize(item);
    EXPECT_FALSE(invoke::asset_file_granted(set / "manifest.json")) << bj::serialize(item);
    EXPECT_TRUE(invoke::asset_file_granted(fs::path(std::string(later.at("uri").as_string()))));
  }
  invoke::clear_asset_file_grants_for_testing();
  // Capital letters pass the digit check, so this item gets as far as the folder comparison and is
  // stopped there.
  write_document(bj::array{frames_item(manifest, "sha256:" + std::string(64, 'A'))});
  ASSERT_TRUE(read_video_project_document_with_previews(project_, "vp"));
  EXPECT_FALSE(invoke::asset_file_granted(set / "manifest.json"));  // another folder's digest
  write_document(bj::array{frames_item(manifest, "sha256:" + hex)});
  auto read = read_video_project_document_with_previews(project_, "vp");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(invoke::asset_file_granted(set / "manifest.json"));
  // Frames directly in "frames" come with the manifest; the deeper one and the other file in the
  // set do not.
  EXPECT_TRUE(invoke::asset_file_granted(set / "frames" / "0001.png"));
  EXPECT_FALSE(invoke::asset_file_granted(set / "frames" / "deeper" / "0002.png"));
  EXPECT_FALSE(invoke::asset_file_granted(set / "other.json"));
}

TEST_F(ProjectDocumentReadTest, AProjectWithoutAWorkspaceIsRefused) {
  // The document needs an asset list, because the workspace root is asked for only when there is
  // one.
  write_document(bj::array{web_item("\x89PNG later")});
  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  // The root is removed only after the files were written under it. The read loads the project
  // anew by its id and so sees the change.
  ASSERT_TRUE(db->exec("UPDATE projects SET workspace_root=NULL WHERE id='" + project_ + "'"));
  auto rootless = read_video_project_document_with_previews(project_, "vp");
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error().text(), "video_project_workspace_root_missing");
}

}  // namespace
}  // namespace nuvra::commands::video_editor_drafts
