// Video editor ingest jobs: the record in both forms, terminal statuses, the registry's start.
#include "domain/shared_helpers/video_editor_jobs.h"

#include <cmath>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "domain/shared_helpers/video_editor_job_test_fakes.h"
#include "platform/override.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

// The parse result is dereferenced unchecked, so callers pass only literals known to be valid
// JSON.
bj::value parsed(std::string_view text) { return *json::parse(text); }

// Reads one record from JSON objects and from positional arrays, then checks the written text. The
// array form must have exactly fourteen elements: thirteen and fifteen are both refused, with
// different messages.
TEST(IngestJobRecordTest, FourteenKeysBothFormsNoDefaults) {
  struct Case {
    std::string text, error, text_error = {};
  };
  // It stops after `queuedAt` and leaves the braces open, so each case can append its own `log`,
  // `diagnostics` and whatever it wants to break.
  const std::string body =
      R"("schemaVersion":1,"jobId":"video-ingest-1","sourcePath":"a.mp4","status":"queued",)"
      R"("progressPercent":0,"stage":"queued","queuedAt":"t")";
  // The first case leaves out every optional field and still reads; the second adds explicit nulls
  // and an unknown key `x`, which is ignored. In the `1.0` case `schemaVersion` occurs twice,
  // since `body` already holds it, so two messages are listed: one for the wrong number type and
  // one for the repeated key.
  const std::vector<Case> cases = {
      {"{" + body + R"(,"log":["t queued"],"diagnostics":[]})", ""},
      {"{" + body + R"(,"request":null,"result":null,"log":[],"diagnostics":["d"],"x":1})", ""},
      {R"([1,"j","","failed",100,"failed","t",null,"f",null,{"path":"a"},[],["e"],"e"])", ""},
      {"{" + body + R"(,"diagnostics":[]})", "missing field `log`"},
      {"{" + body + R"(,"log":[],"diagnostics":[{"code":"x"}]})",
       "invalid type: map, expected a string"},
      {"{" + body + R"(,"schemaVersion":1.0,"log":[],"diagnostics":[]})",
       "invalid type: floating point `1.0`, expected u32", "duplicate field `schemaVersion`"},
      {"{" + body + R"(,"request":{"force":"yes"},"log":[],"diagnostics":[]})",
       "invalid type: string \"yes\", expected a boolean"},
      {"{" + body + R"(,"result":{"schemaVersion":1},"log":[],"diagnostics":[]})",
       "missing field `sourcePath`"},
      {R"([1,"j","","failed",100,"failed","t",null,"f",null,{"path":"a"},[],["e"]])",
       "invalid length 13, expected struct VideoEditorIngestJobRecord with 14 elements"},
      {R"([1,"j","","failed",100,"failed","t",null,"f",null,null,[],[],null,1])",
       "invalid length 15, expected fewer elements in array", "trailing characters"},
  };
  for (const Case& c : cases) {
    ::nuvra::testing::expect_record_case<VideoEditorIngestJobRecord>(c.text, c.error, c.text_error);
  }
  // The input has nine keys and the output fourteen: absent optional fields are written as null,
  // not dropped.
  const auto read =
      from_json_text<VideoEditorIngestJobRecord>("{" + body + R"(,"log":[],"diagnostics":[]})");
  ASSERT_TRUE(read);
  // The float is written with its fraction.
  EXPECT_EQ(to_json_text(*read),
            R"({"schemaVersion":1,"jobId":"video-ingest-1","sourcePath":"a.mp4","status":"queued",)"
            R"("progressPercent":0.0,"stage":"queued","queuedAt":"t","startedAt":null,)"
            R"("finishedAt":null,"result":null,"request":null,"log":[],"diagnostics":[],)"
            R"("error":null})");
}

TEST(JobStatus, TerminalIsExactlyFailedSucceededOrCancelled) {
  for (const char* s : {"failed", "succeeded", "cancelled"})
    EXPECT_TRUE(is_terminal_job_status(s)) << s;
  // The match is exact, so another letter case, the one-l spelling, a trailing space and the empty
  // string all count as not ended.
  for (const char* s : {"Failed", "SUCCEEDED", "canceled", "cancelled ", "running", "queued", ""}) {
    EXPECT_FALSE(is_terminal_job_status(s)) << s;
  }
}

// The registry is process-wide, so it is emptied before and after each test; a job left behind
// would otherwise change the counts and the reuse checks of the next one.
class IngestJobStore : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    clear_ingest_jobs_for_testing();
  }
  void TearDown() override { clear_ingest_jobs_for_testing(); }
  // Declared before the override that refers to it: members are destroyed in reverse order, so the
  // store outlives its installation.
  job_fakes::FilelessJobStore store_;
  platform::ScopedOverride<const VideoEditorJobStore> use_store_{store_};
};

// Walks one record through stage updates, recovery and cancellation without touching the registry,
// so no store has to be installed.
TEST(IngestJobRecordTest, InterruptionAndStages) {
  VideoEditorIngestJobRecord job;
  job.status = "running";
  job.log = {"t queued"};
  // 140 is held to 99, which leaves 100 for a job that has ended; recovery below sets exactly
  // that.
  apply_ingest_job_stage(job, "probe", 140);
  EXPECT_EQ(job.progress_percent, 99.0);
  EXPECT_TRUE(job.log.back().ends_with(" stage=probe"));
  apply_ingest_job_stage(job, "probe", std::nan(""));
  EXPECT_EQ(job.progress_percent, 0.0);
  recover_interrupted_ingest_job(job);
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.stage, "interrupted");
  EXPECT_EQ(job.progress_percent, 100.0);
  EXPECT_EQ(job.error, "Video ingest was interrupted before the app restarted.");
  EXPECT_EQ(job.diagnostics,
            (std::vector<std::string>{
                "Previous ingest worker did not survive app restart; retry the ingest job."}));
  EXPECT_TRUE(job.log.back().ends_with(" recovered as interrupted after app restart"));
  // The record is already failed by now, so a second recovery must change nothing, not even add a
  // log line.
  const VideoEditorIngestJobRecord failed = job;
  recover_interrupted_ingest_job(job);
  EXPECT_EQ(job, failed);
  // The stage call on a cancelled job is ignored, so the stage left by the recovery stays and
  // "manifest" never appears.
  job.status = "cancelled";
  apply_ingest_job_stage(job, "manifest", 50);
  EXPECT_EQ(job.stage, "interrupted");
}

TEST(IngestJobRecordTest, TheWorkerBeginsAQueuedJobAndEndsOnlyALiveOne) {
  VideoEditorIngestJobRecord queued;
  queued.status = "queued";
  queued.stage = "queued";
  queued.log = {"t queued"};
  queued.diagnostics = {"earlier"};
  // Taken from `begin_ingest_job` and not built by hand, so the end cases below start from the
  // state a worker really leaves.
  VideoEditorIngestJobRecord running = queued;
  begin_ingest_job(running);
  EXPECT_EQ(running.status, "running");
  EXPECT_EQ(running.stage, "analyze");
  EXPECT_EQ(running.progress_percent, 5.0);
  EXPECT_TRUE(running.started_at);
  EXPECT_TRUE(running.log.back().ends_with(" stage=analyze"));

  video_records::VideoEditorIngestResult result;
  result.cache_key = "k";
  result.diagnostics = {"probe note"};
  const Result<video_records::VideoEditorIngestResult> failure = fail(std::string("probe died"));
  struct Case {
    std::string status;
    bool succeeds;
    std::string want_status, want_stage;
  };
  // Only the running rows may take on the outcome. The cancelled and failed rows are handed a
  // success, the outcome most likely to overwrite them, and must keep their record.
  const Case cases[] = {
      {"running", true, "succeeded", "completed"},
      {"running", false, "failed", "failed"},
      {"cancelled", true, "cancelled", "cancelled"},
      {"failed", true, "failed", "failed"},
  };
  for (const Case& c : cases) {
    VideoEditorIngestJobRecord job = running;
    job.status = c.status;
    // A running job keeps the "analyze" stage set by the begin call; an ended one gets its status
    // as stage, which is what its row expects back.
    if (c.status != "running") job.stage = c.status;
    const VideoEditorIngestJobRecord before = job;
    finish_ingest_job(
        job, c.succeeds ? Result<video_records::VideoEditorIngestResult>(result) : failure);
    EXPECT_EQ(job.status, c.want_status) << c.status;
    EXPECT_EQ(job.stage, c.want_stage) << c.status;
    if (c.status != "running") {
      EXPECT_EQ(job, before) << c.status << ": an ended job keeps its record";
      continue;
    }
    EXPECT_EQ(job.progress_percent, 100.0);
    EXPECT_TRUE(job.finished_at);
    if (c.succeeds) {
      EXPECT_EQ(job.result->cache_key, "k");
      // Success replaces the diagnostics, so "earlier" is gone, while failure below appends its
      // text after "earlier".
      EXPECT_EQ(job.diagnostics, result.diagnostics);
      EXPECT_EQ(job.error, std::nullopt);
    } else {
      EXPECT_EQ(job.result, std::nullopt);
      EXPECT_EQ(job.error, "probe died");
      EXPECT_EQ(job.diagnostics, (std::vector<std::string>{"earlier", "probe died"}));
    }
  }
  // Only a queued job is taken up.
  VideoEditorIngestJobRecord cancelled = queued;
  cancelled.status = "cancelled";
  const VideoEditorIngestJobRecord kept = cancelled;
  begin_ingest_job(cancelled);
  EXPECT_EQ(cancelled, kept);
}

TEST_F(IngestJobStore, UpdatesReachOnlyHeldJobsAndKeepTheNewestFinishedOnes) {
  EXPECT_EQ(update_ingest_job("video-ingest-none", [](VideoEditorIngestJobRecord&) {}),
            std::nullopt);
  // The zero-padded numbers make text order equal number order, so job 000 is the one queued
  // first. All 130 are running, and a running job is not dropped for being old.
  for (int i = 0; i < 130; ++i) {
    VideoEditorIngestJobRecord job;
    job.job_id = fmt::format("video-ingest-{:03}", i);
    job.status = "running";
    job.queued_at = fmt::format("2026-01-01T00:00:{:03}", i);
    put_ingest_job(job);
  }
  // Jobs finish from the newest down to the oldest. Dropping whichever finished first would lose
  // 129 and 128; the test expects 000 and 001 to go, the two queued earliest.
  for (int i = 129; i >= 0; --i) {
    auto done = update_ingest_job(fmt::format("video-ingest-{:03}", i),
                                  [](VideoEditorIngestJobRecord& j) { j.status = "succeeded"; });
    // The changed record is answered for 001 and 000 too, although the registry does not hold them
    // at the end.
    ASSERT_TRUE(done) << i;
    EXPECT_EQ(done->status, "succeeded");
  }
  EXPECT_EQ(ingest_job_count(), 128u);
  EXPECT_FALSE(find_ingest_job("video-ingest-000"));
  EXPECT_FALSE(find_ingest_job("video-ingest-001"));
  EXPECT_TRUE(find_ingest_job("video-ingest-002"));
}

// Follows one request through a refused start, a first start, reuse while the job lives and a
// fresh start once it has ended.
TEST_F(IngestJobStore, StartsReuseALiveJobAndARefusalLeavesNoJob) {
  const bj::value request = parsed(R"({"path":" a.mp4 ","sourceUrl":null})");
  {
    job_fakes::CountingIngestRunner refusing("the worker pool is stopping");
    platform::ScopedOverride<const VideoIngestRunner> use(refusing);
    EXPECT_EQ(start_ingest_job(request).error().text(), "the worker pool is stopping");
    // One call shows that the refusal came from the runner, after the request had been read; the
    // count of zero shows that the job was taken out again.
    EXPECT_EQ(refusing.starts, 1);
    EXPECT_EQ(ingest_job_count(), 0u);
  }

  job_fakes::CountingIngestRunner runner;
  platform::ScopedOverride<const VideoIngestRunner> use(runner);
  auto first = start_ingest_job(request);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->job_id.starts_with("video-ingest-"));
  // The source path is the trimmed form of " a.mp4 ".
  EXPECT_EQ(first->source_path, "a.mp4");
  EXPECT_EQ(read_ingest_job(first->job_id)->status, "queued");
  EXPECT_EQ(start_ingest_job(request)->job_id, first->job_id);
  // Key order and a null against an absent key make the same request.
  EXPECT_EQ(start_ingest_job(parsed(R"({"sourceUrl":null,"force":null,"path":" a.mp4 "})"))->job_id,
            first->job_id);
  // Three successful calls so far have started the runner once, because the second and third took
  // over the queued job.
  EXPECT_EQ(runner.starts, 1);
  EXPECT_EQ(start_ingest_job(parsed(R"({"path":3})")).error().text(),
            "invalid type: integer `3`, expected a string");

  // Once the job has ended the same request starts a new one.
  VideoEditorIngestJobRecord done = *first;
  // Putting a record under the same id replaces the held one, which ends the job without a worker.
  done.status = "succeeded";
  put_ingest_job(done);
  EXPECT_NE(start_ingest_job(request)->job_id, first->job_id);
  // A `sourceUrl` that is present is taken before `path` even when it is only blanks, and trims to
  // an empty source path.
  EXPECT_EQ(start_ingest_job(parsed(R"({"path":"a.mp4","sourceUrl":"  "})"))->source_path, "");
  EXPECT_EQ(read_ingest_job("video-ingest-none").error().text(),
            "Video editor ingest job not found: video-ingest-none");
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
