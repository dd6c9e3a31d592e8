/*
 * Drives complete_workflow_media_node against a test database, with a fake job store as the
 * pipeline and a clock that moves only when the code sleeps, so waits cost no real time. Each call
 * of attempt creates a capability run as a dispatcher would and then runs the node under it, which
 * lets a second call find the receipt of the first. Tests change the world in the middle of a wait
 * through on_sleep_, which the fake sleep calls. The parameterized cases cover the choice between
 * reattaching, submitting and refusing. The last test applies job records to an artifact directly,
 * without the fixture.
 */
#include "commands/workflow/media_completion.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_generation_submission.h"
#include "commands/workflow/media_submission_fakes.h"
#include "domain/execution_ledger/run_events.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "utils/json_reader.h"

namespace nuvra::commands::workflow {
namespace {
namespace bj = boost::json;
namespace caps = domain::workflow_capabilities;
namespace fs = std::filesystem;

// A job store standing in for the media pipeline: each submission is a pending row the test
// turns ready (with its file) when it likes.
class TestJobStore : public caps::MediaPipeline {
 public:
  explicit TestJobStore(fs::path dir) : dir_(std::move(dir)) {}
  std::expected<caps::MediaArtifactRecord, std::string> submit_media_generation(
      storage::Connection& db, const caps::MediaGenerationRequest& request) const override {
    // The counter numbers the submissions from 1, which is why the tests can name "job-1" and
    // "artifact-1". It goes up before the insert, so it counts tries and not stored rows.
    auto [job, a] = media_fakes::pending_media_submission(request, ++submissions);
    if (auto inserted = caps::insert_media_job(db, job); !inserted)
      return std::unexpected(inserted.error().text());
    return a;
  }
  // Marks the job ready with a file of `bytes`.
  void finish(storage::Connection& db, const std::string& job, std::string_view bytes) const {
    const fs::path file = dir_ / (job + ".png");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // row below says ready. Empty `bytes` still create a file, of size 0.
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string preview = bj::serialize(bj::object{{"mode", "image"},
                                                         {"absolutePath", file.string()},
                                                         {"mediaType", "image/png"},
                                                         {"title", "t"}});
    ASSERT_TRUE(
        db.exec("UPDATE media_jobs SET status = 'ready', display_state = 'previewable', "
                "preview_json = '" +
                preview + "' WHERE id = '" + job + "'"));
  }
  // Mutable because the pipeline interface makes submitting a const call.
  mutable int submissions = 0;
  fs::path dir_;
};

class MediaCompletion : public caps::testing::CapabilityFixture {
 protected:
  void SetUp() override {
    CapabilityFixture::SetUp();
    store_ = std::make_unique<TestJobStore>(temp_path());
    // The pipeline gets a plain pointer while the fixture keeps ownership, so TearDown must
    // uninstall it before store_ is destroyed.
    caps::install_media_pipeline(store_.get());
    node_ = caps::testing::capability_node("shot", "image.generate");
    clock_.now = [this] { return now_; };
    clock_.sleep = [this](std::chrono::milliseconds d) {
      // Time moves before the hook runs, so whatever the hook changes is first seen by the next
      // round of the wait.
      now_ += d;
      ++sleeps_;
      if (on_sleep_) on_sleep_();
    };
  }
  void TearDown() override {
    caps::install_media_pipeline(nullptr);
    CapabilityFixture::TearDown();
  }
  // A new attempt of the node: its own running capability run, as the dispatcher makes it.
  std::expected<caps::MediaArtifactRecord, std::string> attempt(bj::value input) {
    input_ = std::move(input);
    const std::string id = "cap-run-" + std::to_string(++attempts_);
    // The source id and the "nodeId" metadata are what the lookup filters on; without them a later
    // attempt would not find this run. The run exists before the node starts, since the node
    // stores its receipt on it.
    auto created = caps::create_capability_run(db_, {.id = id,
                                                     .capability_id = "image.generate",
                                                     .status = "running",
                                                     .source_kind = "workflow",
                                                     .source_id = run_.id,
                                                     .input = input_,
                                                     .metadata = bj::object{{"nodeId", node_.id}}});
    EXPECT_TRUE(created) << created.error().text();
    // Keeps the id of the latest attempt, so a test can read back the run that holds its receipt.
    run_id_ = id;
    // The last member is left as a default stop token, which never asks for a stop; cancelling in
    // these tests goes through the ledger.
    caps::CapabilityCallContext ctx{node_,  run_, approvals_, "image.generate", "media", id,
                                    input_, db_,  {}};
    caps::MediaGenerationRequest request;
    request.capability_id = "image.generate";
    request.prompt = "a cat";
    request.profile_id = "text_to_image";
    request.run_id = run_.id;
    return complete_workflow_media_node(ctx, request, clock_);
  }
  std::unique_ptr<TestJobStore> store_;
  domain::workflow::WorkflowNode node_;
  bj::value input_;
  std::string run_id_;
  int attempts_ = 0;
  int sleeps_ = 0;
  // Starts at the clock's epoch and moves only in the fake sleep, so with a time-out of 1000 the
  // deadline is exactly 1000 ms.
  std::chrono::steady_clock::time_point now_{};
  std::function<void()> on_sleep_;
  MediaWaitClock clock_;
};

TEST_F(MediaCompletion, SubmitsOnceWaitsAndReattachesOnTheNextAttempt) {
  // The job is read at 0, 500 and 1000 ms, and the third read meets the deadline.
  node_.config.timeout_ms = 1000;  // two polls, then the job is still pending
  auto first = attempt(bj::object{{"prompt", "a cat"}});
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("workflow_media_job_pending: ")) << first.error();
  EXPECT_EQ(store_->submissions, 1);
  // The receipt stays on the first attempt's run.
  auto stored = caps::get_capability_run(db_, run_id_);
  ASSERT_TRUE(stored && *stored);
  // complete_workflow_media_node leaves a timed-out run in "running"; moving it to "failed" is the
  // work of the route, which is not used here.
  EXPECT_EQ((*stored)->status, "running");
  EXPECT_EQ((*stored)->metadata.at("workflowMediaArtifact").at("id"), "artifact-1");

  // The retry reattaches; the job turns ready while it waits.
  on_sleep_ = [this] { store_->finish(db_, "job-1", "png-bytes"); };
  // The first read still finds the job pending. The one sleep then writes the file and the ready
  // row, and the second read ends the wait.
  auto second = attempt(bj::object{{"prompt", "a cat"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->id, "artifact-1");
  EXPECT_EQ(second->status, "ready");
  // Still 1: the second attempt took the job from the receipt.
  EXPECT_EQ(store_->submissions, 1);
}

// The job becomes ready during the first sleep, but with a file of no bytes. The status ends the
// loop and the file check then refuses the result.
TEST_F(MediaCompletion, ReadyArtifactsNeedNoJobAndTheirFileIsChecked) {
  on_sleep_ = [this] { store_->finish(db_, "job-1", ""); };
  auto empty = attempt(bj::object{{"prompt", "x"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "workflow_media_source_invalid");
}

// One earlier attempt at most, then the attempt under test. `error` is compared as a prefix, so
// the text after the code is free to change.
struct ReattachCase {
  std::string name;
  bj::value first_input;  // null: no earlier attempt
  bj::value input;
  bj::value context;
  std::string error;  // empty: a new job is submitted
};

class MediaReattach : public MediaCompletion, public ::testing::WithParamInterface<ReattachCase> {};

TEST_P(MediaReattach, FindsOrRefusesWithoutSubmittingTwice) {
  const auto& c = GetParam();
  // Each attempt reads the job at 0 ms, sleeps once to 500 ms, reads again and gives up.
  node_.config.timeout_ms = 1;
  // Its pending error is expected and ignored; what matters is the receipt it leaves behind.
  if (!c.first_input.is_null()) (void)attempt(c.first_input);
  // Counted after the first attempt, so the checks below see only what the second one submitted.
  const int before = store_->submissions;
  // Set between the attempts, so only the second one counts as a retry.
  run_.context = c.context;
  auto result = attempt(c.input);
  ASSERT_FALSE(result);  // the job never turns ready here
  if (c.error.empty()) {
    EXPECT_EQ(store_->submissions, before + 1) << result.error();
  } else {
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_EQ(store_->submissions, before);
  }
}

// The two item cases show both sides of the index rule. With a receipt for item 1, item 3 was not
// reached and 1 >= 3 is false, so it is submitted; with a receipt for item 5, 5 >= 3 holds and the
// lost receipt is refused. "SameInputReattaches" ends as pending because it waits on the old job,
// and "OtherNodesRetryStillSubmits" names a node other than "shot", so the retry rule does not
// apply.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaReattach,
    ::testing::Values(
        ReattachCase{"ChangedInput", bj::object{{"prompt", "a"}}, bj::object{{"prompt", "b"}},
                     bj::object{}, "workflow_media_input_changed: "},
        ReattachCase{"IntegerIsNotDouble", bj::object{{"n", 1}}, bj::object{{"n", 1.0}},
                     bj::object{}, "workflow_media_input_changed: "},
        ReattachCase{"SameInputReattaches", bj::object{{"n", 1}}, bj::object{{"n", 1}},
                     bj::object{}, "workflow_media_job_pending: "},
        ReattachCase{"RetryWithoutEarlierJob", nullptr, bj::object{},
                     bj::object{{"retryOfRunId", "run-1"}, {"retryNodeId", "shot"}},
                     "workflow_media_receipt_missing: "},
        ReattachCase{"OtherNodesRetryStillSubmits", nullptr, bj::object{},
                     bj::object{{"retryNodeId", "other"}}, ""},
        ReattachCase{"ItemNotReachedSubmits", bj::object{{"itemIndex", 1}},
                     bj::object{{"itemIndex", 3}}, bj::object{{"retryNodeId", "shot"}}, ""},
        ReattachCase{"ItemPassedButLost", bj::object{{"itemIndex", 5}},
                     bj::object{{"itemIndex", 3}}, bj::object{{"retryNodeId", "shot"}},
                     "workflow_media_receipt_missing: "}),
    [](const auto& info) { return info.param.name; });

TEST_F(MediaCompletion, ACancelRequestEndsTheWaitAndKeepsTheJob) {
  auto run = place("wf", domain::execution_ledger::ExecutionRunState::kRunning,
                   domain::execution_ledger::ExecutionRunKind::kWorkflow);
  // The attempt must run under the id of the placed run, since both the cancel request and the
  // wait's check use that id.
  run_.id = run.id;
  on_sleep_ = [this] {
    ASSERT_TRUE(domain::execution_ledger::request_execution_cancel(db_, run_.id));
  };
  auto result = attempt(bj::object{});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("workflow_media_wait_cancelled: ")) << result.error();
  // The first round reads the job and sleeps, and the hook asks for the cancel. The second round
  // sees the request before it reads the job again, so there is no second sleep.
  EXPECT_EQ(sleeps_, 1);
  auto job = caps::get_media_job(db_, "job-1");
  // The job row is still there after the cancel: ending the wait does not delete it.
  ASSERT_TRUE(job && *job);
}

TEST_F(MediaCompletion, WithoutAProviderTheSubmissionFailsPlainly) {
  // Replaces the fake store that SetUp installed, so this attempt goes through the real submission
  // code; TearDown clears it again.
  capability_runtime::install_media_generation_pipeline();
  auto result = attempt(bj::object{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "尚未配置可用于媒体生成的 provider");
  // The failed submission leaves no job row behind.
  EXPECT_TRUE(caps::list_media_jobs(db_, {}).value().empty());
}

TEST(MediaJobApply, ProvenanceStatusAndReaders) {
  caps::MediaArtifactRecord record;
  record.id = "a";
  record.capability_id = "image.generate";
  record.status = "pending";
  record.provenance.run_id = "r";
  caps::MediaJobRecord job;
  job.artifact_id = "a";
  job.capability_id = "image.generate";
  job.run_id = "r";
  job.status = "pending";
  // A job that matches and is still pending must leave the record exactly as it was.
  const auto before = record;
  ASSERT_TRUE(caps::apply_media_job_to_artifact_record(record, job));
  EXPECT_EQ(record, before);
  // An absent artifact id is a mismatch, not a wildcard; the same holds for the absent run id
  // below.
  auto no_artifact = job;
  no_artifact.artifact_id.reset();
  EXPECT_EQ(caps::apply_media_job_to_artifact_record(record, no_artifact).error(),
            "workflow_media_job_provenance_mismatch");
  auto other_run = job;
  other_run.run_id.reset();
  EXPECT_EQ(caps::apply_media_job_to_artifact_record(record, other_run).error(),
            "workflow_media_job_provenance_mismatch");
  auto failed = job;
  failed.status = "failed";
  // The job carries no error text here, so the message stops right after the code and its
  // separator.
  EXPECT_EQ(caps::apply_media_job_to_artifact_record(record, failed).error(),
            "workflow_media_job_failed: ");
  auto ready = job;
  ready.status = "ready";
  ready.display_state = "previewable";
  ready.preview = bj::object{{"mode", "image"}, {"mediaType", "image/png"}, {"title", "t"}};
  // Filled in first to show that applying a ready job without storage clears an older value
  // instead of keeping it.
  record.storage = caps::ArtifactStorage{"u", "/p", "image/png", 1, std::nullopt};
  ASSERT_TRUE(caps::apply_media_job_to_artifact_record(record, ready));
  EXPECT_FALSE(record.storage);  // no storage JSON: none
  EXPECT_EQ(record.status, "ready");
  // A uri that is a number makes the storage unreadable, which is an error even though the job is
  // ready.
  ready.storage = bj::object{{"uri", 3}};
  auto bad = caps::apply_media_job_to_artifact_record(record, ready);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("workflow_media_storage_invalid: ")) << bad.error();
  // A record survives its JSON form.
  auto back = caps::read_media_artifact(caps::media_artifact_to_json(record));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record);
}

}  // namespace
}  // namespace nuvra::commands::workflow
