// Background ingest jobs with the real ffmpeg: a job over a small clip runs its stages to a
// result, a job that cannot ingest ends failed, and a cancel ends the tool the job waits on.
#include "commands/video_editor/ingest_jobs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "commands/video_editor/cache/ingest_cache.h"
#include "commands/video_editor/render_test_media.h"
#include "domain/company/company_service.h"
#include "domain/shared_helpers/video_editor_jobs.h"
#include "testing/commands/command_cases.h"
#include "testing/polling.h"
#include "utils/json_reader.h"
#include "utils/record.h"
#include "utils/runtime.h"
#include "utils/text.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::video_editor {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace sh = domain::shared_helpers;
namespace vr = domain::video_records;

constexpr auto kWorkerWait = std::chrono::seconds(120);

// The text after the time of each log line.
std::vector<std::string> log_texts(const sh::VideoEditorIngestJobRecord& job) {
  std::vector<std::string> out;
  for (const std::string& line : job.log) {
    const std::size_t space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

class IngestJobsTest : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
    sh::clear_ingest_jobs_for_testing();
    install_video_ingest_runner();
    clip_ = temp_path() / "clip.mp4";
    ASSERT_TRUE(testing::make_clip(clip_, "blue", 1, 160, 120));
  }
  void TearDown() override {
    EXPECT_TRUE(wait_for_ingest_workers(kWorkerWait));
    sh::clear_ingest_jobs_for_testing();
    CommandTest::TearDown();
  }
  vr::VideoEditorIngestLocalMediaInput request() const {
    vr::VideoEditorIngestLocalMediaInput in;
    in.project_id = project_;
    in.path = clip_.string();
    in.generate_proxy = false;
    in.generate_transcript = false;
    return in;
  }
  sh::VideoEditorIngestJobRecord finished(const std::string& job_id) {
    EXPECT_TRUE(wait_for_ingest_workers(kWorkerWait));
    auto job = sh::read_ingest_job(job_id);
    EXPECT_TRUE(job) << job_id;
    return job ? *job : sh::VideoEditorIngestJobRecord{};
  }

  // Starts a job whose probe never ends on its own; `pid` is that probe's once it runs.
  void start_with_hanging_probe(std::string& id, std::optional<std::uint32_t>& pid) {
    const fs::path probe = temp_path() / "ffprobe-hangs";
    std::ofstream(probe) << "#!/bin/bash\nexec sleep 300\n";
    fs::permissions(probe, fs::perms::owner_all);
    env_.set("NUVRA_VIDEO_FFPROBE", probe.string());
    auto started = sh::start_ingest_job(request());
    ASSERT_TRUE(started);
    id = started->job_id;
    ASSERT_TRUE(nuvra::testing::eventually([&] {
      for (const std::string& text : log_texts(*sh::read_ingest_job(id))) {
        if (text.starts_with("process started pid=")) pid = parse_decimal_u32(text.substr(20));
      }
      return pid.has_value();
    }));
  }

  std::string project_;
  fs::path clip_;
};

TEST_F(IngestJobsTest, AJobRunsItsStagesToTheIngestResult) {
  auto started = sh::start_ingest_job(request());
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->status, "queued");
  const sh::VideoEditorIngestJobRecord job = finished(started->job_id);

  EXPECT_EQ(job.status, "succeeded") << job.error.value_or("");
  EXPECT_EQ(job.stage, "completed");
  EXPECT_EQ(job.progress_percent, 100.0);
  EXPECT_TRUE(job.started_at && job.finished_at);
  EXPECT_EQ(job.error, std::nullopt);
  ASSERT_TRUE(job.result);
  EXPECT_EQ(job.result->source_path, clip_.string());
  EXPECT_EQ(job.result->video_streams, 1u);
  EXPECT_EQ(job.result->width, 160u);
  EXPECT_TRUE(fs::exists(job.result->manifest_path));
  EXPECT_EQ(job.diagnostics, job.result->diagnostics);

  // The steps in order, each tool run between them noted with its process.
  std::vector<std::string> stages;
  std::size_t processes = 0;
  for (const std::string& text : log_texts(job)) {
    if (text.starts_with("stage=")) stages.push_back(text.substr(6));
    if (text.starts_with("process started pid=")) ++processes;
  }
  EXPECT_EQ(log_texts(job).front(), "queued");
  EXPECT_EQ(stages, (std::vector<std::string>{"analyze", "resolve-source", "probe", "poster",
                                              "proxy", "filmstrip", "waveform", "transcript",
                                              "frame-analysis", "source-intelligence-index",
                                              "manifest"}));
  EXPECT_GE(processes, 3u) << "probe, poster and waveform at least";
}

TEST_F(IngestJobsTest, AJobThatCannotIngestEndsFailedWithTheError) {
  struct Case {
    const char* name;
    void (*change)(vr::VideoEditorIngestLocalMediaInput&);
    const char* error;
  };
  const Case cases[] = {
      {"no project", [](vr::VideoEditorIngestLocalMediaInput& r) { r.project_id.reset(); },
       "video ingest requires project scope"},
      {"no source",
       [](vr::VideoEditorIngestLocalMediaInput& r) { r.path = "  ", r.source_url.reset(); },
       "Source path or sourceUrl is required."},
  };
  for (const Case& c : cases) {
    vr::VideoEditorIngestLocalMediaInput in = request();
    c.change(in);
    auto started = sh::start_ingest_job(in);
    ASSERT_TRUE(started) << c.name;
    const sh::VideoEditorIngestJobRecord job = finished(started->job_id);
    EXPECT_EQ(job.status, "failed") << c.name;
    EXPECT_EQ(job.stage, "failed") << c.name;
    EXPECT_EQ(job.progress_percent, 100.0) << c.name;
    EXPECT_EQ(job.error, c.error) << c.name;
    EXPECT_EQ(job.diagnostics, std::vector<std::string>{c.error}) << c.name;
    EXPECT_EQ(job.result, std::nullopt) << c.name;
  }
}

TEST_F(IngestJobsTest, ACancelEndsTheToolTheJobWaitsOnAndTheJobStaysCancelled) {
  std::string id;
  std::optional<std::uint32_t> pid;
  ASSERT_NO_FATAL_FAILURE(start_with_hanging_probe(id, pid));
  ASSERT_TRUE(platform::process_alive(*pid));

  const nuvra::testing::CommandOutcome answer =
      call("video_editor_cancel_ingest_job", R"({"jobId":")" + id + R"("})");
  ASSERT_TRUE(answer.ok) << answer.json;
  const bj::value cancelled = *json::parse(answer.json);
  EXPECT_EQ(cancelled.at("status"), "cancelled");
  EXPECT_EQ(cancelled.at("stage"), "cancelled");
  EXPECT_TRUE(std::string(cancelled.at("log").as_array().back().as_string())
                  .ends_with(" cancelled by user"));

  // The worker winds down without touching the record or filling the cache.
  const sh::VideoEditorIngestJobRecord job = finished(id);
  EXPECT_FALSE(platform::process_alive(*pid));
  EXPECT_EQ(to_json_value(job), cancelled);
  EXPECT_EQ(job.result, std::nullopt);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(cache::project_bundle_dir(project_), ec), end;
       !ec && it != end; it.increment(ec)) {
    EXPECT_NE(it->path().filename(), "manifest.json") << it->path();
  }
}

// The exit ends the tool an ingest waits on, and the job reads interrupted, on disk too, as the
// next start reads a job a dead process left (the ingest, which goes on past a failed tool, would
// otherwise have read succeeded without its pieces).
TEST_F(IngestJobsTest, TheExitEndsAnIngestUnderWayAndItsJobReadsInterrupted) {
  std::string id;
  std::optional<std::uint32_t> pid;
  ASSERT_NO_FATAL_FAILURE(start_with_hanging_probe(id, pid));
  const bool ended = finish_ingest_workers_for_exit(kWorkerWait);
  const bool probe_alive = platform::process_alive(*pid);
  const auto job = sh::find_ingest_job(id);
  const auto stored = read_ingest_job_file(id);
  resume_ingest_after_exit_for_testing();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(probe_alive);
  ASSERT_TRUE(job && stored);
  EXPECT_EQ(job->status, "failed");
  EXPECT_EQ(job->stage, "interrupted");
  EXPECT_EQ(to_json_value(*stored), to_json_value(*job));
}

// A worker is blocking work of the shared runtime: once the program's stop has begun nothing of
// a new job runs (a detached worker ran on into the exit) and the job reads interrupted.
TEST_F(IngestJobsTest, NothingOfAnIngestRunsOnceTheRuntimeHasStopped) {
  // Started first: a runtime never started would start again on the first work.
  runtime::Runtime::shared().start();
  runtime::Runtime::shared().stop();
  auto started = sh::start_ingest_job(request());
  const bool ended = wait_for_ingest_workers(std::chrono::milliseconds(0));
  runtime::Runtime::shared().start();
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(ended);
  const auto job = sh::find_ingest_job(started->job_id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, "failed");
  EXPECT_EQ(job->stage, "interrupted");
  EXPECT_FALSE(job->started_at);
  EXPECT_EQ(job->result, std::nullopt);
}

TEST(IngestStage, OutsideAJobStagesAndToolsJustRun) {
  EXPECT_EQ(current_ingest_job(), std::nullopt);
  EXPECT_TRUE(enter_ingest_stage("probe", 20));
  platform::SpawnRequest echo{.program = "sh", .args = {"-c", "echo hi"}};
  auto run = run_ingest_tool(echo, std::chrono::seconds(30));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "hi\n");
}

}  // namespace
}  // namespace nuvra::commands::video_editor
