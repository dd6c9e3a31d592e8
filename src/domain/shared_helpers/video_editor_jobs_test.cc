// Video editor ingest jobs: the record in both forms, terminal statuses, the registry's start.
#include "domain/shared_helpers/video_editor_jobs.h"

#include <cmath>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/override.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

bj::value parsed(std::string_view text) { return *json::parse(text); }

TEST(IngestJobRecordTest, FourteenKeysBothFormsNoDefaults) {
  struct Case {
    std::string text, error, text_error = {};
  };
  const std::string body =
      R"("schemaVersion":1,"jobId":"video-ingest-1","sourcePath":"a.mp4","status":"queued",)"
      R"("progressPercent":0,"stage":"queued","queuedAt":"t")";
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
  for (const char* s : {"Failed", "SUCCEEDED", "canceled", "cancelled ", "running", "queued", ""}) {
    EXPECT_FALSE(is_terminal_job_status(s)) << s;
  }
}

class IngestJobStore : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    clear_ingest_jobs_for_testing();
  }
  void TearDown() override { clear_ingest_jobs_for_testing(); }
};

TEST(IngestJobRecordTest, InterruptionAndStages) {
  VideoEditorIngestJobRecord job;
  job.status = "running";
  job.log = {"t queued"};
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
  const VideoEditorIngestJobRecord failed = job;
  recover_interrupted_ingest_job(job);
  EXPECT_EQ(job, failed);
  job.status = "cancelled";
  apply_ingest_job_stage(job, "manifest", 50);
  EXPECT_EQ(job.stage, "interrupted");
}

struct AcceptingIngest : VideoIngestRunner {
  mutable int starts = 0;
  Status start(const VideoEditorIngestJobRecord&) const override {
    ++starts;
    return {};
  }
};

TEST_F(IngestJobStore, StartsReuseALiveJobAndARefusalLeavesNoJob) {
  const bj::value request = parsed(R"({"path":" a.mp4 ","sourceUrl":null})");
  EXPECT_EQ(start_ingest_job(request).error().text(),
            "video ingest is not available in this build");
  EXPECT_EQ(ingest_job_count(), 0u);

  AcceptingIngest runner;
  platform::ScopedOverride<const VideoIngestRunner> use(runner);
  auto first = start_ingest_job(request);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->job_id.starts_with("video-ingest-"));
  EXPECT_EQ(first->source_path, "a.mp4");
  EXPECT_EQ(read_ingest_job(first->job_id)->status, "queued");
  EXPECT_EQ(start_ingest_job(request)->job_id, first->job_id);
  // Key order and a null against an absent key make the same request.
  EXPECT_EQ(start_ingest_job(parsed(R"({"sourceUrl":null,"force":null,"path":" a.mp4 "})"))->job_id,
            first->job_id);
  EXPECT_EQ(runner.starts, 1);
  EXPECT_EQ(start_ingest_job(parsed(R"({"path":3})")).error().text(),
            "invalid type: integer `3`, expected a string");

  // Once the job has ended the same request starts a new one.
  VideoEditorIngestJobRecord done = *first;
  done.status = "succeeded";
  put_ingest_job(done);
  EXPECT_NE(start_ingest_job(request)->job_id, first->job_id);
  EXPECT_EQ(start_ingest_job(parsed(R"({"path":"a.mp4","sourceUrl":"  "})"))->source_path, "");
  EXPECT_EQ(read_ingest_job("video-ingest-none").error().text(),
            "Video editor ingest job not found: video-ingest-none");
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
