// Storyboard media fingerprints through head-less nuvra_desktop's outside test channel: the
// fingerprints of a committed document's media, the revision and document checks before any
// file is read, and a media link out of the workspace refused.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "domain/video_editor/project_store/project_store.h"
#include "storage/app_database.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace store = domain::video_editor::project_store;

// Checks the command that answers with one fingerprint per media asset shown on a storyboard's
// timeline. The fixture finds the default project's workspace, put_document writes a document
// there as rev-1, and args() builds the matching request. The single test then goes from a missing
// document through a good answer to changed media and links that lead outside. Each put_document
// call replaces the one before it, under the same revision id.
class StoryboardFingerprintChannelTest : public testing::DesktopChannelTest {
 protected:
  StoryboardFingerprintChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto dir = domain::company::project_workspace_dir(*db, project_);
    ASSERT_TRUE(dir) << dir.error().text();
    root_ = *dir;
  }
  // A committed document whose timeline shows `uri` as asset "a"; its revision id.
  std::string put_document(const std::string& uri) {
    // The text clip has no asset reference, so the expected answer holds asset "a" alone.
    bj::value doc = bj::object{
        {"schemaVersion", store::kVideoProjectSchema},
        {"projectId", "vp"},
        {"timeline",
         bj::object{{"tracks", bj::array{bj::object{
                                   {"clips", bj::array{bj::object{{"kind", "image"},
                                                                  {"assetRef", "a"}},
                                                       bj::object{{"kind", "text"}}}}}}}}},
        {"assets", bj::array{bj::object{{"id", "a"}, {"kind", "image"}, {"uri", uri}}}}};
    // The hash is taken before the revision is added, because the revision itself stores that
    // hash. The checks here are non-fatal since the function returns a value.
    auto hash = store::video_project_content_hash(doc);
    EXPECT_TRUE(hash);
    doc.as_object()["revision"] = bj::object{{"revisionId", "rev-1"},
                                             {"sequence", 1},
                                             {"contentHash", *hash},
                                             {"parentRevisionId", nullptr}};
    EXPECT_TRUE(store::write_video_project_document(
        root_ / "Video" / "vp" / store::kVideoProjectDocumentName, doc));
    return "rev-1";
  }
  bj::value args(const std::string& revision) const {
    return bj::object{
        {"projectId", project_}, {"videoProjectId", "vp"}, {"expectedRevisionId", revision}};
  }
  static constexpr const char* kCommand = "video_editor_storyboard_media_fingerprints";

  std::string project_;
  fs::path root_;
};

TEST_F(StoryboardFingerprintChannelTest, FingerprintsOfTheMediaTheTimelineShows) {
  start_desktop();
  if (HasFatalFailure()) return;
  // With no document on disk yet, the answer is a revision conflict and not a separate error for a
  // missing project.
  EXPECT_EQ(refused(kCommand, args("rev-1")), "video_project_revision_conflict");

  testing::write_file(root_ / "media" / "a.png", "pixels");
  const std::string revision = put_document("./media/a.png");
  const bj::value answer = ok(kCommand, args(revision));
  // The expected fingerprint is built in two steps: the file's SHA-256 in hex is put into a JSON
  // array of one string, and that text is hashed again. Spaces or another quoting inside the array
  // would change the result.
  const std::string expected =
      sha256_hex_of_bytes("[\"" + sha256_hex_of_bytes("pixels") + "\"]");
  EXPECT_EQ(answer, (bj::object{{"a", expected}}));
  // The document and its media are both readable here, so the outdated revision id alone causes
  // the refusal.
  EXPECT_EQ(refused(kCommand, args("rev-0")), "video_project_revision_conflict");

  // The media changes under the same revision: another fingerprint.
  testing::write_file(root_ / "media" / "a.png", "pixelz");
  EXPECT_NE(ok(kCommand, args(revision)).at("a").as_string(), expected);

  // A link out of the workspace is not read.
  const fs::path outside = temp_path() / "outside.png";
  testing::write_file(outside, "secret");
  fs::create_symlink(outside, root_ / "media" / "link.png");
  // The new document is again rev-1, so the request passes the revision check and is refused for
  // where the link leads.
  put_document("./media/link.png");
  EXPECT_EQ(refused(kCommand, args(revision)), "storyboard_media_outside_project");
  // The same outside file, now named directly by an absolute file address, gets the same code as
  // the link.
  put_document("file://" + outside.string());
  EXPECT_EQ(refused(kCommand, args(revision)), "storyboard_media_outside_project");
  // Only the start of the message is compared, up to the argument and command names.
  EXPECT_TRUE(refused(kCommand, bj::object{{"projectId", project_}, {"videoProjectId", "vp"}})
                  .starts_with("invalid args `expectedRevisionId` for command "
                               "`video_editor_storyboard_media_fingerprints`"));
}

}  // namespace
}  // namespace nuvra
