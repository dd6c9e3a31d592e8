// The render job registry and its files: eviction beyond 128 terminal jobs, updates of evicted
// and unknown jobs, the job file and history entry, the ready marker rule, and the per-job
// lock that tells a live worker's job from an interrupted one.
#include "commands/video_editor/render_jobs.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/atomic_file.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class RenderJobsTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    clear_render_jobs_for_testing();
  }
  void TearDown() override { clear_render_jobs_for_testing(); }

  static VideoEditorRenderJobRecord job(std::string id, std::string status, std::string queued) {
    VideoEditorRenderJobRecord r;
    r.job_id = std::move(id);
    r.project_id = "p";
    r.status = std::move(status);
    r.queued_at = std::move(queued);
    r.output_path = "/o.mp4";
    r.container = "mp4";
    return r;
  }
  static std::string file_text(const fs::path& p) {
    return storage::read_file_if_exists(p)->value_or("");
  }
};

TEST_F(RenderJobsTest, EvictionKeeps128TerminalJobsAndNeverALiveOne) {
  for (int i = 0; i < 200; ++i) {
    register_render_job(job(fmt::format("video-render-run-{:03}", i), "running", "2026-01-01T00:00:00Z"));
  }
  for (int i = 0; i < 10; ++i) {
    register_render_job(job(fmt::format("video-render-done-{:03}", i), "failed", "2026-01-02T00:00:00Z"));
  }
  EXPECT_EQ(render_jobs_in_memory(), 210u);
  clear_render_jobs_for_testing();
  for (int i = 0; i < 128; ++i) {
    register_render_job(job(fmt::format("video-render-b{:03}", i), "succeeded", "2026-01-02T00:00:00Z"));
  }
  // Equal times: the smaller id leaves first; an older time leaves before both.
  register_render_job(job("video-render-a000", "cancelled", "2026-01-02T00:00:00Z"));
  EXPECT_EQ(render_jobs_in_memory(), 128u);
  register_render_job(job("video-render-z000", "failed", "2026-01-01T00:00:00Z"));
  EXPECT_EQ(render_jobs_in_memory(), 128u);
  // The evicted jobs are still on disk and come back on demand, changed and written back.
  auto back = update_render_job("video-render-a000", [](VideoEditorRenderJobRecord& r) {
    r.diagnostics.push_back({"info", "x", "y"});
  });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, "cancelled");
  EXPECT_NE(file_text(render_job_file_path("video-render-a000")).find("\"code\": \"x\""),
            std::string::npos);
  EXPECT_TRUE(find_render_job("video-render-z000"));
  // A job that never existed: nothing back and nothing written.
  EXPECT_FALSE(update_render_job("video-render-never", [](VideoEditorRenderJobRecord&) {}));
  EXPECT_FALSE(fs::exists(render_job_file_path("video-render-never")));
  // An id that is no plain name never reaches a file beside the jobs folder.
  auto outside = job("video-render-out", "failed", "2026-01-01T00:00:00Z");
  std::ofstream(video_render_root() / "outside.json") << to_json_text(outside, json::Style::kPretty);
  EXPECT_FALSE(find_render_job("../outside"));
  EXPECT_FALSE(update_render_job("../outside", [](VideoEditorRenderJobRecord&) {}));
}

TEST_F(RenderJobsTest, JobFileAndHistoryEntry) {
  auto r = job("video-render-h", "failed", "2026-03-04T05:06:07Z");
  r.error = std::string(800, 'e');
  r.metadata_json = bj::object{{"videoProjectId", "vp"}, {"other", 1}};
  r.command_summary = "ffmpeg ...";
  r.diagnostics.push_back({"info", "render-job-queued", "Render sidecar job queued."});
  register_render_job(r);
  const std::string text = file_text(render_job_file_path(r.job_id));
  // Two spaces, absent values as null, the full error.
  EXPECT_EQ(text.rfind("{\n  \"schemaVersion\": 1,\n  \"jobId\": \"video-render-h\",", 0), 0u) << text;
  EXPECT_NE(text.find("\"exportPresetId\": null"), std::string::npos);
  EXPECT_NE(text.find(std::string(800, 'e')), std::string::npos);
  const fs::path entry = render_job_history_entry_path(r);
  EXPECT_EQ(render_job_history_key(r), R"(["p","vp",null,null])");
  EXPECT_EQ(entry.parent_path(),
            render_jobs_dir() / ".history-v1" / sha256_hex_of_bytes(R"(["p","vp",null,null])"));
  EXPECT_EQ(entry.filename().string(),
            "323032362d30332d30345430353a30363a30375a-" + sha256_hex_of_bytes("video-render-h") + ".json");
  auto history = bj::parse(file_text(entry)).as_object();
  EXPECT_EQ(history.at("error").as_string().size(), 500u);
  EXPECT_TRUE(history.at("diagnostics").as_array().empty());
  EXPECT_FALSE(history.contains("request"));
  EXPECT_FALSE(history.contains("commandSummary"));
  EXPECT_EQ(history.at("metadataJson"),
            bj::parse(R"({"videoProjectId":"vp","videoProjectRevisionId":null,"videoProjectContentHash":null})"));
  // No ready marker is made where none was; one that was there is written back.
  const fs::path marker = render_jobs_dir() / ".history-v1" / "ready";
  EXPECT_FALSE(fs::exists(marker));
  std::ofstream(marker) << "1";
  (void)update_render_job(r.job_id, [](VideoEditorRenderJobRecord& j) { j.attempt = 2; });
  EXPECT_EQ(file_text(marker), "1");
  // No temporary file is left beside the job file.
  for (const auto& e : fs::directory_iterator(render_jobs_dir())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.ends_with(".json") || name.starts_with(".history-v1")) << name;
  }
}

TEST_F(RenderJobsTest, OnlyAJobWhoseLockIsFreeIsMarkedInterrupted) {
  register_render_job(job("video-render-live", "running", "2026-01-01T00:00:00Z"));
  register_render_job(job("video-render-dead", "queued", "2026-01-01T00:00:00Z"));
  clear_render_jobs_for_testing();  // as another process, or after a restart, sees them
  auto lock = lock_render_job("video-render-live");
  ASSERT_TRUE(lock);
  const std::string live_before = file_text(render_job_file_path("video-render-live"));
  auto live = load_render_job_record("video-render-live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, "running");
  EXPECT_EQ(file_text(render_job_file_path("video-render-live")), live_before);
  auto read = find_render_job("video-render-live");
  EXPECT_EQ(read->status, "running");
  EXPECT_EQ(render_jobs_in_memory(), 0u);  // another process's job stays out of the registry

  auto dead = find_render_job("video-render-dead");
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->status, "failed");
  EXPECT_EQ(dead->stage, "interrupted");
  EXPECT_EQ(dead->failure_category, "interrupted");
  EXPECT_NE(file_text(render_job_file_path("video-render-dead")).find("\"interrupted\""),
            std::string::npos);

  lock->close();
  EXPECT_EQ(load_render_job_record("video-render-live")->status, "failed");
  // A torn job file counts as a missing job.
  std::ofstream(render_job_file_path("video-render-torn")) << "{\"schemaVersion\": 1, \"jobId";
  EXPECT_FALSE(find_render_job("video-render-torn"));
}

TEST_F(RenderJobsTest, ListingMergesMemoryWithTheFilesOfEarlierRuns) {
  EXPECT_TRUE(list_render_jobs(std::nullopt).empty());  // no jobs folder yet
  register_render_job(job("video-render-old", "succeeded", "2026-01-01T00:00:00Z"));
  register_render_job(job("video-render-cut", "running", "2026-01-03T00:00:00Z"));
  auto other = job("video-render-other", "failed", "2026-01-05T00:00:00Z");
  other.project_id = "q";
  register_render_job(other);
  clear_render_jobs_for_testing();  // a restart: only the files are left
  // The one in memory differs from its file and wins.
  auto both = job("video-render-old", "succeeded", "2026-01-01T00:00:00Z");
  both.stage = "in-memory";
  register_render_job(both);
  std::ofstream(render_job_file_path("video-render-old")) << to_json_text(
      job("video-render-old", "failed", "2026-01-01T00:00:00Z"), json::Style::kPretty);
  // Neither a file of another extension nor a misnamed one is a job file.
  const std::string stray =
      to_json_text(job("video-render-stray", "failed", "2026-02-01T00:00:00Z"), json::Style::kPretty);
  std::ofstream(render_jobs_dir() / "video-render-stray.txt") << stray;
  std::ofstream(render_jobs_dir() / "video-render-stray.JSON") << stray;
  std::ofstream(render_jobs_dir() / "another-name.json") << stray;
  std::ofstream(render_jobs_dir() / "torn.json") << "{\"jobId";

  const auto listed = list_render_jobs(std::nullopt);
  std::vector<std::string> ids, statuses;
  for (const auto& j : listed) {
    ids.push_back(j.job_id);
    statuses.push_back(j.status);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"video-render-other", "video-render-cut",
                                           "video-render-old"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"failed", "failed", "succeeded"}));
  EXPECT_EQ(listed.at(2).stage, "in-memory");
  EXPECT_EQ(listed.at(1).failure_category, "interrupted");
  // The cut-off job is written back failed; the registry holds what it held.
  EXPECT_NE(file_text(render_job_file_path("video-render-cut")).find("\"interrupted\""),
            std::string::npos);
  EXPECT_EQ(render_jobs_in_memory(), 1u);
  const auto only_q = list_render_jobs(std::string("q"));
  ASSERT_EQ(only_q.size(), 1u);
  EXPECT_EQ(only_q[0].job_id, "video-render-other");
}

TEST_F(RenderJobsTest, CancelUnderTheRegistryLockKeepsFinalJobsFinal) {
  register_render_job(job("video-render-run", "running", "2026-01-01T00:00:00Z"));
  auto cancelled = cancel_render_job_in_registry("video-render-run");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_NE(file_text(render_job_file_path("video-render-run")).find("\"cancelled\""),
            std::string::npos);
  // A second cancel and a later worker update leave the cancel as it was.
  EXPECT_EQ(cancel_render_job_in_registry("video-render-run")->diagnostics.size(),
            cancelled->diagnostics.size());
  update_video_job_progress("render", 35);
  bind_current_render_job("video-render-run");
  update_video_job_progress("render", 35);
  bind_current_render_job(std::nullopt);
  EXPECT_EQ(find_render_job("video-render-run")->stage, "cancelled");

  // A job known only by its file whose worker died reads interrupted, and stays failed.
  register_render_job(job("video-render-gone", "running", "2026-01-01T00:00:00Z"));
  clear_render_jobs_for_testing();
  auto gone = cancel_render_job_in_registry("video-render-gone");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, "failed");
  EXPECT_EQ(gone->failure_category, "interrupted");

  // A job another process is rendering is cancelled in its file.
  register_render_job(job("video-render-live", "queued", "2026-01-01T00:00:00Z"));
  clear_render_jobs_for_testing();
  auto lock = lock_render_job("video-render-live");
  ASSERT_TRUE(lock);
  EXPECT_EQ(cancel_render_job_in_registry("video-render-live")->status, "cancelled");
  EXPECT_NE(file_text(render_job_file_path("video-render-live")).find("\"cancelled\""),
            std::string::npos);
  EXPECT_FALSE(cancel_render_job_in_registry("video-render-nobody"));
}

TEST_F(RenderJobsTest, ProgressOfTheCurrentJob) {
  auto r = job("video-render-p", "running", "2026-01-01T00:00:00Z");
  r.event_log_path = (temp_path() / "w" / "events.jsonl").string();
  register_render_job(r);
  update_video_job_progress("render", 35);  // no current job: nothing happens
  EXPECT_EQ(find_render_job(r.job_id)->progress_percent, 0);
  bind_current_render_job(r.job_id);
  update_video_job_progress("render", 135);
  EXPECT_EQ(find_render_job(r.job_id)->progress_percent, 99);
  EXPECT_EQ(find_render_job(r.job_id)->stage, "render");
  (void)update_render_job(r.job_id, [](VideoEditorRenderJobRecord& j) { j.status = "cancelled"; });
  EXPECT_EQ(check_render_job_not_cancelled().error().text(), "Video render job was cancelled.");
  update_video_job_progress("validate", 88);
  EXPECT_EQ(find_render_job(r.job_id)->stage, "render");
  bind_current_render_job(std::nullopt);
  EXPECT_TRUE(check_render_job_not_cancelled());
  const std::string events = file_text(r.event_log_path.value());
  EXPECT_NE(events.find(R"("jobId":"video-render-p","percent":135)"), std::string::npos) << events;
  EXPECT_EQ(events.find("validate"), std::string::npos);
  EXPECT_EQ(render_stage_percent("resolve-render-source"), 22);
  EXPECT_EQ(render_stage_percent("render-timeline-audio"), 50);
}

}  // namespace
}  // namespace nuvra::commands::video_editor
