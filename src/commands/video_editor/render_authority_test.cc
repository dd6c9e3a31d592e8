// Revision-bound renders end to end with the real ffmpeg: the frozen soundtrack, the one
// verification audit event, the delivery evidence check and what makes it fail.
#include "commands/video_editor/render_authority.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/render_jobs.h"
#include "commands/video_editor/render_lock_test_fixture.h"
#include "commands/video_editor/render_test_media.h"
#include "commands/video_editor/render_worker.h"
#include "commands/video_editor/project_store/video_project_commands.h"
#include "domain/company/company_service.h"
#include "domain/shared_helpers/video_editor_jobs.h"
#include "platform/process.h"
#include "storage/runtime_root.h"
#include "storage_plane/state_layout.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::video_editor {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace testing;

// Pins down what the two JSON forms keep and when two revisions count as different, without
// rendering anything.
TEST(RenderAuthorityRecords, SummariesAndRevisionFields) {
  VideoEditorRenderJobOutputValidation v;
  v.passed = true;
  v.checked_at = "t1";
  v.validator = "ffprobe";
  v.duration_seconds = 1.0;
  v.output_sha256 = std::string(64, 'a');
  auto later = v;
  // The copy differs in its time, digest and notes, the parts that may vary between two
  // measurements of one file, so the summaries must still be equal.
  later.checked_at = "t2";
  later.output_sha256.reset();
  later.diagnostics.push_back({"warning", "x", "y"});
  EXPECT_EQ(validation_summary_json(v), validation_summary_json(later));
  EXPECT_TRUE(render_validation_json(v).as_object().contains("outputSha256"));
  EXPECT_FALSE(render_validation_json(later).as_object().contains("outputSha256"));

  const bj::value a = bj::parse(R"({"revisionId":"r","contentHash":"h","sequence":1})");
  EXPECT_FALSE(revision_fields_differ(
      a, bj::parse(R"({"revisionId":"r","contentHash":"h","sequence":1,"x":2})")));
  // The integer 1 and the double 1.0 count as different sequences, so a revision that passed
  // through a conversion to floating point no longer matches.
  EXPECT_TRUE(revision_fields_differ(
      a, bj::parse(R"({"revisionId":"r","contentHash":"h","sequence":1.0})")));
  EXPECT_TRUE(revision_fields_differ(a, bj::parse(R"({"revisionId":"r","contentHash":"h"})")));
  // Neither side has any of the three members, so there is nothing to differ in.
  EXPECT_FALSE(revision_fields_differ(bj::value("x"), bj::object()));
}

// Sets up a migrated database, a default project, real tools in the sidecar directory and a
// snapshot locked to a red clip of one second. The tests then run whole render jobs through the
// worker and inspect what was stored.
class RevisionBoundRenderTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The tables have to exist before the tenant and the project are looked up below.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Jobs left in the registry by an earlier test in the same process would otherwise still be
    // found.
    clear_render_jobs_for_testing();
    auto tenant = domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant) << tenant.error().text();
    auto project =
        domain::company::ensure_default_company_project(tenant->tenant_id, tenant->owner_user_id);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
    const fs::path sidecar =
        storage_plane::video_runtime_dir(storage::runtime_root()) / "render-sidecar";
    fs::create_directories(sidecar);
    const char* path = std::getenv("PATH");
    // The locked render takes its tools from this directory, not from PATH, which the last test
    // shows by removing it. PATH is only used here to find the binaries to copy.
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      auto found = platform::find_program(tool, path ? path : "/usr/bin");
      ASSERT_TRUE(found) << tool;
      fs::copy_file(*found, sidecar / tool);
    }
    clip_ = (temp_path() / "media" / "red.mp4").string();
    fs::create_directories(temp_path() / "media");
    ASSERT_TRUE(make_clip(clip_, "red", 1.0, 320, 240));
    snapshot_ = lock_snapshot(clip_);
    seal_snapshot(snapshot_);
    output_ = (temp_path() / "out" / "final.mp4").string();
  }
  // Workers run in the background and may still be using the database or the temporary directory,
  // so they must finish before the base class cleans up.
  void TearDown() override {
    EXPECT_TRUE(wait_for_render_workers(std::chrono::seconds(30)));
    TestEnvironment::TearDown();
  }
  VideoEditorStartRenderJobInput request(const std::string& xml) {
    auto in = locked_request(snapshot_, xml, output_, project_.id);
    // The fastest x264 preset keeps the real encoding short; the tests do not look at picture
    // quality.
    VideoEditorRenderEncodeOptions options;
    options.encoder_preset = "ultrafast";
    in.render_options = options;
    return in;
  }
  // Starts the job and polls until it ends either way, for at most 1200 rounds of 50 ms, about a
  // minute of waiting. It returns a value, so the fatal ASSERT macros cannot be used; failures are
  // recorded and an empty record is returned, whose status then fails the caller's own assertion.
  VideoEditorRenderJobRecord render(const VideoEditorStartRenderJobInput& in) {
    auto started = start_render_job(in, 1, std::nullopt);
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return {};
    for (int i = 0; i < 1200; ++i) {
      auto job = find_render_job(started->job_id);
      if (job && (job->status == "succeeded" || job->status == "failed")) return *job;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "render job did not finish";
    return {};
  }
  // Fixes the project, the video project "vp-1" named in the snapshot and the output path, so a
  // test varies only the digest and the revision.
  Status check(const VideoEditorRenderJobRecord& job, const std::string& digest,
               const bj::value& revision) {
    return check_render_authority(project_, "vp-1", revision, job.job_id, output_, digest);
  }

  domain::company::Project project_;
  std::string clip_, output_;
  bj::value snapshot_;
};

// Follows one job through its whole life: the render and its single event, the check through three
// entrances, one wrong argument at a time, a repeated verification and finally a changed file. The
// order matters, because the last step alters the output for good.
TEST_F(RevisionBoundRenderTest, ALockedRenderIsVerifiedOnceAndChecksOutLater) {
  const auto job = render(request(lock_render_xml(clip_)));
  ASSERT_EQ(job.status, "succeeded") << job.error.value_or("");
  ASSERT_TRUE(job.worker_audio_mix);
  EXPECT_EQ(job.worker_audio_mix->at("engine"), "managed-ffmpeg");
  // A locked request requires an audio stream, so the validation could not have passed without
  // one.
  EXPECT_EQ(job.validation->audio_streams, 1u);
  bool mixed = false;
  for (const auto& d : job.diagnostics) mixed = mixed || d.code == "frozen-project-audio-mixed";
  EXPECT_TRUE(mixed);

  auto events = list_render_verification_events(project_, job.job_id);
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_EQ(events->size(), 1u);
  const auto& event = events->front();
  EXPECT_EQ(event.actor_id, "nuvra.video.render.worker");
  EXPECT_EQ(event.message, "Revision-bound render output verified.");
  // Hashed from the file by the test itself, so the event is compared with the real output and not
  // with the worker's own report.
  const std::string digest = *sha256_hex_of_file(output_);
  EXPECT_EQ(event.details_json.at("outputDigest").as_string(), digest);
  EXPECT_EQ(event.details_json.at("videoProjectId"), "vp-1");
  EXPECT_EQ(event.details_json.at("renderXmlDigest").as_string(),
            sha256_hex_of_bytes(job.request->render_xml));
  EXPECT_FALSE(event.details_json.at("workerAudioMix").as_object().contains("outputPath"));

  const bj::value& revision = snapshot_.at("revision");
  Status ok = check(job, digest, revision);
  ASSERT_TRUE(ok) << ok.error().text();
  // Delivery evidence reaches the same check through the video editor's seam.
  install_render_job_store();
  Status through_seam = domain::shared_helpers::video_editor_job_store().check_render_authority(
      project_, "vp-1", revision, job.job_id, output_, digest);
  EXPECT_TRUE(through_seam) << through_seam.error().text();
  // So does the accepted silent candidate evidence, which names the output by its digest text.
  const auto silent = project_store::silent_candidate_render_services();
  Status evidence = silent.verify_render_authority(project_, "vp-1", revision, job.job_id,
                                                   output_, "sha256:" + digest);
  EXPECT_TRUE(evidence) << evidence.error().text();
  // A well-formed digest of the wrong file gets past the job and revision tests and fails where
  // the rebuilt record is compared with the event.
  EXPECT_EQ(silent
                .verify_render_authority(project_, "vp-1", revision, job.job_id, output_,
                                         "sha256:" + std::string(64, 'e'))
                .error()
                .text(),
            "video_render_authority_mismatch");
  auto snapshot = silent.render_job_snapshot(job.job_id);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->at("workerAudioMix").at("engine"), "managed-ffmpeg");

  // Only the sequence moves on while id and hash stay, which is enough to make the render belong
  // to an older revision.
  bj::value next = revision;
  next.at("sequence") = 2;
  EXPECT_EQ(check(job, digest, next).error().text(), "video_render_revision_mismatch");
  EXPECT_EQ(check_render_authority(project_, "vp-2", revision, job.job_id, output_, digest)
                .error()
                .text(),
            "video_render_revision_mismatch");
  // The prefix is still right, so it is the shape of the rest of the id that is refused, before
  // any lookup of the job.
  EXPECT_EQ(check_render_authority(project_, "vp-1", revision, job.job_id + ":x", output_, digest)
                .error()
                .text(),
            "video_render_job_id_invalid");
  EXPECT_EQ(
      check_render_authority(project_, "vp-1", revision, job.job_id, output_ + ".other", digest)
          .error()
          .text(),
      "video_render_job_not_verified");

  // A second verification of the job, even while it reads running again, writes nothing.
  (void)update_render_job(job.job_id, [](VideoEditorRenderJobRecord& r) { r.status = "running"; });
  // With the status set back to running, the call gets past the status test and reaches the search
  // for events, where the one already stored stops it.
  EXPECT_EQ(verify_render_authority(job.job_id, *job.request, *job.validation).error().text(),
            "video_render_authority_conflict");
  (void)update_render_job(job.job_id,
                          [](VideoEditorRenderJobRecord& r) { r.status = "succeeded"; });
  EXPECT_EQ(list_render_verification_events(project_, job.job_id)->size(), 1u);

  // The file rewritten afterwards: the old digest no longer measures, the new one was never
  // verified.
  { std::ofstream(output_, std::ios::binary | std::ios::app) << std::string(64, '\0'); }
  // With the old digest the rebuilt record still equals the event, so the refusal comes from
  // measuring the file. The file still validates after the 64 added bytes; it is the digest that
  // differs.
  EXPECT_EQ(check(job, digest, revision).error().text(), "video_render_fresh_measurement_mismatch");
  // With the new digest the measurement would agree, but the rebuilt record already differs from
  // the event in outputDigest, so the check ends one step earlier.
  EXPECT_EQ(check(job, *sha256_hex_of_file(output_), revision).error().text(),
            "video_render_authority_mismatch");
}

// The snapshot is locked to the red clip while the render document names a blue one of the same
// length and size, so only the source tells them apart. The job must fail before an output, audio
// evidence or an event exists.
TEST_F(RevisionBoundRenderTest, ADocumentThatIsNotTheSnapshotsIsRefusedBeforeAnyOutput) {
  const fs::path other = temp_path() / "media" / "blue.mp4";
  ASSERT_TRUE(make_clip(other, "blue", 1.0, 320, 240));
  const auto job = render(request(lock_render_xml(other.string())));
  ASSERT_EQ(job.status, "failed");
  EXPECT_EQ(job.error, "video_render_snapshot_projection_mismatch");
  EXPECT_FALSE(fs::exists(output_));
  EXPECT_FALSE(job.worker_audio_mix);
  EXPECT_TRUE(list_render_verification_events(project_, job.job_id)->empty());
}

// The fixture copied the tools into this directory, so removing it leaves them installed on the
// machine but not where the locked render looks. The job fails instead of falling back to PATH.
TEST_F(RevisionBoundRenderTest, WithoutTheSidecarTheLockedRenderFails) {
  fs::remove_all(storage_plane::video_runtime_dir(storage::runtime_root()) / "render-sidecar");
  const auto job = render(request(lock_render_xml(clip_)));
  ASSERT_EQ(job.status, "failed");
  EXPECT_EQ(job.error, "video_render_managed_audio_runtime_missing");
  EXPECT_FALSE(fs::exists(output_));
}

}  // namespace
}  // namespace nuvra::commands::video_editor
