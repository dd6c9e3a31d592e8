/*
 * Checks how a media job becomes a live board, in two layers. The plain tests feed JSON literals
 * to the builders and compare the resulting items, board inputs and titles, with no database
 * involved. The fixture tests insert a job row, project it and read the board back through the
 * store. They change the row with SQL or alter the in-memory record, because the projection reads
 * both and the difference decides which check refuses.
 */
#include "commands/capability_runtime/media_live_projection.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/execution_ledger/run_test_fixture.h"
#include "domain/live_artifacts/inputs.h"
#include "domain/live_artifacts/model.h"
#include "domain/live_artifacts/store.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace la = domain::live_artifacts;
namespace wc = domain::workflow_capabilities;

// Builds an input with a blank title and empty metadata, so the title falls back to the one by
// kind and the board's mediaJobId is null unless a test sets them. The capability id is made from
// in.kind because the parameter has been moved from by then.
MediaLiveProjectionInput input(std::string kind, std::string preview,
                               std::optional<std::string> storage = std::nullopt) {
  MediaLiveProjectionInput in;
  in.artifact_id = "media-1";
  in.kind = std::move(kind);
  in.capability_id = in.kind + ".generate";
  in.preview = bj::parse(preview);
  if (storage) in.storage = bj::parse(*storage);
  in.metadata = bj::object();
  return in;
}

TEST(MediaLiveBoardItem, ValuesComeFromPreviewAndStorageInTheirOrder) {
  // Each case gives the whole expected item, so a field that is added, lost or renamed fails too.
  // Between them they cover preview before storage for the uri, storage before preview for the
  // path, the defaults, and values of the wrong type, such as an array for storage, which read as
  // null.
  struct Case {
    const char* name;
    MediaLiveProjectionInput in;
    const char* item;
  } cases[] = {
      {"both",
       input("image", R"({"uri":"file:///p.png","absolutePath":"/p.png","width":640,"height":480})",
             R"({"absolutePath":"/s.png","mimeType":"image/webp","sizeBytes":2048})"),
       R"({"id":"media-1","kind":"image","title":"图片已生成","uri":"file:///p.png",)"
       R"("previewUri":"file:///p.png","absolutePath":"/s.png","path":"/s.png",)"
       R"("filePath":"/s.png","mimeType":"image/webp","bytes":2048,"width":640,"height":480,)"
       R"("durationSeconds":null,"thumbnailUri":null,"status":"ready"})"},
      {"storage uri", input("image", R"({"mediaType":"image/jpeg"})", R"({"uri":"file:///s.png"})"),
       R"({"id":"media-1","kind":"image","title":"图片已生成","uri":"file:///s.png",)"
       R"("previewUri":"file:///s.png","absolutePath":null,"path":null,"filePath":null,)"
       R"("mimeType":"image/jpeg","bytes":null,"width":null,"height":null,)"
       R"("durationSeconds":null,"thumbnailUri":null,"status":"ready"})"},
      {"video defaults", input("video", R"({"durationSeconds":5,"thumbnailUri":"data:x"})"),
       R"({"id":"media-1","kind":"video","title":"视频已生成","uri":null,"previewUri":null,)"
       R"("absolutePath":null,"path":null,"filePath":null,"mimeType":"video/mp4","bytes":null,)"
       R"("width":null,"height":null,"durationSeconds":5,"thumbnailUri":"data:x","status":"ready"})"},
      {"storage of another type",
       input("image", R"({"durationSeconds":5.5,"width":-1})", R"(["/s.png"])"),
       R"({"id":"media-1","kind":"image","title":"图片已生成","uri":null,"previewUri":null,)"
       R"("absolutePath":null,"path":null,"filePath":null,"mimeType":"image/png","bytes":null,)"
       R"("width":null,"height":null,"durationSeconds":null,"thumbnailUri":null,"status":"ready"})"},
  };
  for (const Case& c : cases) {
    // Object comparison ignores key order, and signed and unsigned integers of equal value compare
    // equal, so the unsigned 2048 built by the code matches the signed 2048 parsed from the
    // literal.
    EXPECT_EQ(bj::value(media_live_board_item(c.in)), bj::parse(c.item)) << c.name;
  }
  MediaLiveProjectionInput titled = input("image", "{}");
  // The outer blanks are cut off, and a title of blanks alone counts as no title.
  titled.title = "  A lighthouse  ";
  EXPECT_EQ(media_live_board_item(titled).at("title"), "A lighthouse");
  titled.title = "   ";
  EXPECT_EQ(media_live_board_item(titled).at("title"), "图片已生成");
}

TEST(MediaLiveBoardItem, TheBoardCountsItsOneAssetByKind) {
  MediaLiveProjectionInput video = input("video", "{}", R"({"absolutePath":"/v.mp4"})");
  // The job id has to be put into the metadata, since that is where the board's mediaJobId is read
  // from; media_job_id stays unset here.
  video.metadata = bj::parse(R"({"mediaJobId":"media-job-1"})");
  // Only the run is set, so the checks below see one present owner id as text and the absent
  // project id as null.
  video.run_id = "run-1";
  const la::LiveArtifactCreateInput board = media_live_board_create_input(video);
  EXPECT_EQ(board.kind, "live_media_board");
  EXPECT_EQ(board.workspace_id, "local");
  EXPECT_EQ(board.document_format, "html_template_v1");
  const bj::object& data = board.data_json->as_object();
  EXPECT_EQ(data.at("imageCount"), 0);
  EXPECT_EQ(data.at("videoCount"), 1);
  EXPECT_EQ(data.at("sourcePaths"), bj::parse(R"(["/v.mp4"])"));
  EXPECT_EQ(board.metadata_json->at("assetKind"), "video_asset");
  EXPECT_EQ(board.metadata_json->at("mediaJobId"), "media-job-1");
  EXPECT_EQ(board.provenance_json->at("runId"), "run-1");
  EXPECT_EQ(board.provenance_json->at("projectId"), nullptr);
  EXPECT_EQ(board.sources_json->at(0).at("refreshPermission"), "read_auto");

  // An image with neither preview nor storage values shows the other side: the single path is
  // null, yet the list of paths is empty and does not hold a null.
  const la::LiveArtifactCreateInput image = media_live_board_create_input(input("image", "{}"));
  EXPECT_EQ(image.data_json->at("imageCount"), 1);
  EXPECT_EQ(image.data_json->at("sourcePath"), nullptr);
  EXPECT_EQ(image.data_json->at("sourcePaths"), bj::array());
  EXPECT_EQ(image.metadata_json->at("assetKind"), "image_asset");
  EXPECT_EQ(image.metadata_json->at("mediaJobId"), nullptr);
}

// Adds job rows and a board lookup to the run fixture. Rows are written through db_, while the
// projection opens connections of its own, so a test's SQL must be in the database before the next
// projection call.
class MediaLiveBoard : public domain::execution_ledger::RunFixture {
 protected:
  // Inserts a ready image job, with a recovery lease for `owner` when one is given. It returns the
  // record as stored, or the local one if the insert failed, in which case the test is marked
  // failed but goes on. The default artifact id is the one board_updated_at looks up.
  wc::MediaJobRecord ready(std::string id, std::optional<std::string> owner,
                           std::optional<std::string> artifact = "media-board-1") {
    wc::MediaJobRecord j;
    j.id = std::move(id);
    j.capability_id = "image.generate";
    j.kind = "image";
    j.status = "ready";
    j.display_state = "ready";
    j.prompt = "a lighthouse";
    j.run_id = "run-1";
    j.artifact_id = std::move(artifact);
    j.preview = bj::parse(R"({"title":"Lighthouse","absolutePath":"/tmp/l.png"})");
    auto inserted = wc::insert_media_job(db_, j, owner);
    EXPECT_TRUE(inserted) << inserted.error().text();
    return inserted ? *inserted : j;
  }
  std::string board_updated_at() {
    auto r = la::load_live_artifact_record("media-board-1");
    return r && *r ? (*r)->updated_at : std::string("<none>");
  }
};

// Walks one job through its first projection and then through each path for a board that already
// exists: without a lease, with a valid lease, with a lost lease and from another run.
TEST_F(MediaLiveBoard, AReadyJobGetsItsBoardOnceAndLaterProjectionsOnlyCheck) {
  const wc::MediaJobRecord job = ready("media-job-1", "owner-1");
  const wc::MediaJobRecoveryLease lease{"media-job-1", "owner-1"};
  ASSERT_TRUE(project_ready_media_job(job, lease));
  auto board = la::load_live_artifact_record("media-board-1");
  ASSERT_TRUE(board && *board);
  EXPECT_EQ((*board)->kind, "live_media_board");
  EXPECT_EQ((*board)->title, "Lighthouse");
  EXPECT_EQ((*board)->run_id, "run-1");
  EXPECT_EQ((*board)->project_id, job.project_id);
  const std::string created = board_updated_at();

  // Without a lease an existing board is only compared by project and run. The next call also
  // confirms the lease, and neither may move the update time.
  EXPECT_TRUE(project_ready_media_job(job, std::nullopt));
  EXPECT_TRUE(project_ready_media_job(job, lease));
  EXPECT_EQ(board_updated_at(), created) << "nothing is written again";

  // A lease taken over elsewhere can neither confirm nor create.
  ASSERT_TRUE(db_.exec("UPDATE media_jobs SET recovery_owner = 'owner-2' WHERE id = 'media-job-1'"));
  // The board exists and its owner still matches, so this error comes from beginning the guarded
  // transaction in the confirmation.
  auto lost = project_ready_media_job(job, lease);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "media_job_operation_busy_or_stale");

  wc::MediaJobRecord other_run = job;
  // Only the in-memory copy changes. The mismatch is found against the stored board before any
  // lease is considered, so none is needed to be refused.
  other_run.run_id = "run-2";
  auto mismatch = project_ready_media_job(other_run, std::nullopt);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "media_recovery_artifact_owner_mismatch");
}

TEST_F(MediaLiveBoard, AGuardedCreationNeedsTheJobThatOwnsTheArtifact) {
  const wc::MediaJobRecord job = ready("media-job-2", "owner-1", "media-board-other");
  const wc::MediaJobRecoveryLease lease{"media-job-2", "owner-1"};
  // The stored row still names "media-board-other". There is no board "media-board-1", so the call
  // goes on to create one and is stopped when the row is read again.
  wc::MediaJobRecord claims_another = job;
  claims_another.artifact_id = "media-board-1";
  auto refused = project_ready_media_job(claims_another, lease);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "media_recovery_artifact_owner_mismatch");
  EXPECT_EQ(board_updated_at(), "<none>");

  // The job is looked up by the lease's job id and not by the record's, so an unknown id fails
  // before any owner is compared.
  auto missing = project_ready_media_job(claims_another, wc::MediaJobRecoveryLease{"gone", "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "media_job_missing");

  ASSERT_TRUE(db_.exec("UPDATE media_jobs SET recovery_owner = 'owner-2' WHERE id = 'media-job-2'"));
  // The unaltered record passes the ownership check this time, which leaves the lost lease as the
  // reason for the refusal.
  auto lost = project_ready_media_job(job, lease);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "media_job_operation_busy_or_stale");
  auto none = la::load_live_artifact_record("media-board-other");
  // The load itself must succeed; a missing board is an empty optional and not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no row without the lease";
}

// With no lease passed, the store is given the job id and no owner. The row carries a lease of
// "owner-1", so the creation is refused and leaves no board behind.
TEST_F(MediaLiveBoard, ACreationWithoutALeaseWaitsForAnotherOwnersLiveLease) {
  const wc::MediaJobRecord job = ready("media-job-6", "owner-1");
  auto refused = project_ready_media_job(job, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "media_job_operation_busy_or_stale");
  EXPECT_EQ(board_updated_at(), "<none>");
  // Once that lease has run out the same creation goes ahead.
  ASSERT_TRUE(
      db_.exec("UPDATE media_jobs SET recovery_lease_expires_at = '1' WHERE id = 'media-job-6'"));
  // The record passed is the same as before; only the row changed, which shows that the guard
  // reads the lease from the database.
  ASSERT_TRUE(project_ready_media_job(job, std::nullopt));
  EXPECT_NE(board_updated_at(), "<none>");
}

// The row stays "ready" and only the copy says "running", so the decision follows the record
// passed in. Skipping it is a success without a board, while a ready job lacking an artifact id is
// an error.
TEST_F(MediaLiveBoard, OnlyAReadyJobWithAnArtifactIsProjected) {
  wc::MediaJobRecord running = ready("media-job-3", std::nullopt);
  running.status = "running";
  EXPECT_TRUE(project_ready_media_job(running, std::nullopt));
  EXPECT_EQ(board_updated_at(), "<none>");
  wc::MediaJobRecord bare = ready("media-job-4", std::nullopt, std::nullopt);
  auto refused = project_ready_media_job(bare, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ready media job has no artifact id");
}

// The title comes from the preview when it holds a text, an empty one included.
TEST(MediaProjectionInput, TheTitleComesFromThePreviewOrTheKind) {
  struct Case {
    std::string kind, preview, title;
  };
  // A number as title and a preview that is null both fall back to the text by kind. "Video" with
  // a capital gets the image text because the kind is compared exactly.
  const Case cases[] = {
      {"image", R"({"title":""})", ""},
      {"video", R"({"title":"Waves"})", "Waves"},
      {"image", R"({"title":7})", "图片已生成"},
      {"video", "{}", "视频已生成"},
      {"video", "null", "视频已生成"},
      {"Video", "{}", "图片已生成"},
  };
  for (const Case& c : cases) {
    wc::MediaJobRecord job;
    job.kind = c.kind;
    job.artifact_id = "media-1";
    job.preview = bj::parse(c.preview);
    EXPECT_EQ(ready_media_job_projection_input(job).title, c.title) << c.preview << c.kind;
  }
}

// Only the status on the in-memory record has the blanks, and the board must really be created: a
// skipped job would return success as well, so the success alone proves nothing.
TEST_F(MediaLiveBoard, AStatusWithBlanksAroundItCountsAsReady) {
  wc::MediaJobRecord job = ready("media-job-5", std::nullopt);
  job.status = " ready ";
  ASSERT_TRUE(project_ready_media_job(job, std::nullopt));
  EXPECT_NE(board_updated_at(), "<none>");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
