// The visual critic review against a scripted capability, and the report store it commits to.
#include "domain/video_editor/visual_critic/critic_review.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/video_editor/project_store/project_store.h"
#include "domain/video_editor/project_store/project_test_files.h"
#include "domain/video_editor/visual_critic/critic_store.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::video_editor::visual_critic {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace store = project_store;

// Drives whole reviews from a fixture that holds a project folder, the answer the capability will
// give and a record of what was asked. A test changes the answer, the run status or the frame
// bytes, calls the review, and compares the returned report or error with what the store holds on
// disk. The scripted services read the fixture's members when called, so a change takes effect in
// the next review. Other tests cover a follow-up built alone, folders behind links, and the JSON
// forms of the argument records.
bj::value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : bj::value();
}

// Builds an issue that passes the checks when its frame is sampled. The region ends exactly at the
// right edge, 0.5 + 0.5 = 1, and y is an integer 0, so both limits are covered. The timeMs of
// 99999 belongs to no sample, which lets a test see it replaced.
bj::object issue(std::string id, std::uint64_t frame) {
  return bj::object{{"id", id},
                    {"severity", "major"},
                    {"category", "readability"},
                    {"frame", frame},
                    {"timeMs", 99999},
                    {"region", bj::object{{"x", 0.5}, {"y", 0}, {"width", 0.5}, {"height", 0.25}}},
                    {"rule", "Titles stay readable."},
                    {"summary", "The title is cut at the right edge."},
                    {"remediationBrief", "Move the title inside the safe area."},
                    {"targetIds", bj::array{"clip-1"}}};
}

// Keeps everything a scripted review needs in members, so a test states only what differs from a
// review that succeeds.
class VisualCriticReviewTest : public nuvra::testing::TestEnvironment {
 public:  // the table's cases change the scripted answer
  void SetUp() override {
    TestEnvironment::SetUp();
    root_ = work_root() / "project";
    workspace_ = store::ProjectWorkspace{"project-1", root_.string()};
    commit_document(1);
    // Frame 5 is one of the frames context() samples, so this answer is accepted as it stands.
    answer_ = bj::object{{"status", "needs_revision"}, {"issues", bj::array{issue("issue-1", 5)}}};
    // A complete operation envelope; the report's critic takes its operationRef from it.
    envelope_ = parsed(
        R"({"schemaVersion":1,"operationRef":"connection-operation:op-1","status":"succeeded",)"
        R"("effectState":"executed","outputSummary":"Critic answered.","artifactCandidates":[],)"
        R"("provenanceRefs":[],"retryable":false,"redaction":{"rawProviderPayloadIncluded":false,)"
        R"("secretsIncluded":false,"credentialValuesIncluded":false}})");
  }

  // Writes the document to disk and keeps the same value in document_, which context() passes on,
  // so the sequence given here ends up in the report. The assertion leaves only this helper when
  // it fails, not the calling test.
  void commit_document(std::uint64_t sequence) {
    document_ = store::testing::make_document("vp", sequence);
    ASSERT_TRUE(store::write_video_project_document(
        root_ / "Video" / "vp" / std::string(store::kVideoProjectDocumentName), document_));
  }

  // The optional fields stay empty, so the result is a first review; a re-check has to fill in the
  // issue ids and both baseline ids itself.
  VideoProjectVisualCriticReviewInput input(std::string revision, std::string job) {
    VideoProjectVisualCriticReviewInput in;
    in.project_id = "project-1";
    in.video_project_id = "vp";
    in.revision_id = std::move(revision);
    in.content_hash = "sha256:" + std::string(64, 'c');
    in.render_job_id = std::move(job);
    in.connection_instance_id = "conn-1";
    in.model_id = "vision-1";
    in.approval_id = "approval-1";
    return in;
  }

  // Twenty frames at 10 fps make two seconds, with samples at 0, 0.5 and 1.0 seconds. It copies
  // document_ as it is now, so a context made before commit_document keeps the older sequence.
  VisualCriticReviewContext context() {
    return VisualCriticReviewContext{workspace_, document_, "sha256:" + std::string(64, 'd'), 20, 10.0,
                                     {0, 5, 10}};
  }

  // The closures hold a pointer to the fixture, so they must not outlive it.
  VisualCriticReviewServices services() {
    VisualCriticReviewServices s;
    s.capture_frame = [this](double seconds) -> Result<std::string> {
      captured_.push_back(seconds);
      if (frame_bytes_) return *frame_bytes_;
      return "jpeg@" + std::to_string(seconds);
    };
    s.run_capability = [this](const CriticCapabilityRequest& request) -> Result<CriticCapabilityRun> {
      // Recorded before the scripted status is returned, so runs that end up failing are listed
      // too.
      requests_.push_back(request);
      // The answer sits under "report" and the envelope under "nuvraOperation", the two keys the
      // review looks up.
      return CriticCapabilityRun{run_status_, bj::object{{"report", answer_}},
                                 bj::object{{"nuvraOperation", envelope_}}};
    };
    return s;
  }

  fs::path root_;
  store::ProjectWorkspace workspace_;
  bj::value document_;
  bj::value answer_;
  bj::value envelope_;
  std::string run_status_ = "completed";
  // When set, these bytes stand in for every captured frame.
  std::optional<std::string> frame_bytes_;
  std::vector<double> captured_;
  std::vector<CriticCapabilityRequest> requests_;
};

TEST_F(VisualCriticReviewTest, ReviewsSampledFramesAndCommitsTheReport) {
  auto review = review_project_visual_critic(input("rev-1", "job-1"), context(), services());
  ASSERT_TRUE(review) << review.error().text();
  EXPECT_EQ(review->review_ref, "video-visual-critic:project-1:vp:rev-1:job-1");
  // The frames 0, 5 and 10 divided by 10 fps, in the order sampled.
  EXPECT_EQ(captured_, (std::vector<double>{0.0, 0.5, 1.0}));
  ASSERT_EQ(requests_.size(), 1u);
  const CriticCapabilityRequest& request = requests_.front();
  EXPECT_EQ(request.scope_kind, "project");
  EXPECT_EQ(request.scope_id, "project-1");
  EXPECT_EQ(request.input.at("idempotencyKey"), bj::value("video-visual-critic:vp:rev-1:job-1"));
  EXPECT_EQ(request.input.at("allowProviderFallback"), bj::value(false));
  // Index 1 is frame 5, so the image sent is the one captured at 0.5 seconds.
  EXPECT_EQ(request.input.at("frames").at(1).at("data"), bj::value(base64_encode("jpeg@0.500000")));
  const std::string prompt(request.input.at("prompt").as_string());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(prompt.rfind("You are an independent Nuvra video critic. Inspect only the supplied "
                         "exported video frames. Return strict JSON and nothing else: "
                         "{\"status\":\"needs_revision|no_material_issue|needs_review\",",
                         0),
            0u);
  // Shows the forms for absent data: null for the content plan and [] for the re-check ids.
  EXPECT_NE(prompt.find("Approved content-plan rubric data: null. Current binding: "
                        "project=project-1, videoProject=vp, revision=rev-1, recheckIssueIds=[]. "
                        "Sample plan: {\"durationFrames\":20,"),
            std::string::npos);

  const bj::value& report = review->report;
  EXPECT_EQ(report.at("critic").at("operationRef"), bj::value("connection-operation:op-1"));
  EXPECT_EQ(report.at("issues").at(0).at("timeMs"), bj::value(500));  // the sample's, not 99999
  // The sequence of the document that SetUp committed.
  EXPECT_EQ(report.at("revision").at("sequence"), bj::value(1));
  EXPECT_TRUE(report.at("followups").as_array().empty());
  auto stored = read_visual_critic_document(workspace_, "vp", "rev-1", "job-1");
  ASSERT_TRUE(stored && stored->report);
  EXPECT_EQ(*stored->report, report);
  // Three outcomes are kept apart: a known issue gives its frame, an unknown issue in a stored
  // report gives an empty value, and a missing report is an error.
  EXPECT_EQ(*visual_critic_issue_frame(workspace_, "vp", "rev-1", "job-1", "issue-1"), 5u);
  EXPECT_EQ(*visual_critic_issue_frame(workspace_, "vp", "rev-1", "job-1", "issue-9"), std::nullopt);
  EXPECT_EQ(visual_critic_issue_frame(workspace_, "vp", "rev-1", "job-2", "issue-1").error().text(),
            "video_visual_critic_recheck_report_missing");

  // The same review again writes the same bytes; a different answer is a conflict.
  EXPECT_TRUE(review_project_visual_critic(input("rev-1", "job-1"), context(), services()));
  answer_.as_object()["status"] = "no_material_issue";
  EXPECT_EQ(review_project_visual_critic(input("rev-1", "job-1"), context(), services())
                .error()
                .text(),
            "video_visual_critic_report_conflict");
  // Without a valid operation envelope the reference is made up fresh.
  envelope_ = bj::object{{"operationRef", "x"}};
  // A new job id gives the review its own place in the store, clear of the report already
  // committed for job-1.
  auto fresh = review_project_visual_critic(input("rev-1", "job-3"), context(), services());
  ASSERT_TRUE(fresh) << fresh.error().text();
  // Only the prefix is compared, because the rest of the reference is newly made.
  EXPECT_EQ(std::string(fresh->report.at("critic").at("operationRef").as_string())
                .rfind("connection-operation:", 0),
            0u);
}

TEST_F(VisualCriticReviewTest, AnswersThatBreakARuleCommitNothing) {
  struct Case {
    std::string name;
    std::function<void(VisualCriticReviewTest&)> change;
    std::string code;
  };
  // The codes show which stage refused: response_invalid comes from the checks on the answer,
  // report_invalid from the commit, and the last two from the run and the frame capture.
  const Case cases[] = {
      {"issue at a frame not sampled",
       [](VisualCriticReviewTest& t) { t.answer_.at("issues").as_array()[0] = issue("issue-1", 6); },
       "video_visual_critic_response_invalid"},
      {"repeated issue id",
       [](VisualCriticReviewTest& t) {
         // Frame 0 is sampled and the issue is otherwise sound, so the repeated id alone causes
         // the refusal.
         t.answer_.at("issues").as_array().push_back(issue("issue-1", 0));
       },
       "video_visual_critic_response_invalid"},
      {"region past the edge",
       [](VisualCriticReviewTest& t) {
         // Starting at 0.5, this width would end at 1.1.
         t.answer_.at("issues").at(0).at("region").as_object()["width"] = 0.6;
       },
       "video_visual_critic_response_invalid"},
      {"link in the summary",
       [](VisualCriticReviewTest& t) {
         t.answer_.at("issues").at(0).as_object()["summary"] = "see https://example.com";
       },
       "video_visual_critic_response_invalid"},
      {"unknown follow-up status",
       [](VisualCriticReviewTest& t) {
         t.answer_.at("issues").at(0).as_object()["followupStatus"] = "fixed";
       },
       "video_visual_critic_response_invalid"},
      {"no status", [](VisualCriticReviewTest& t) { t.answer_.as_object().erase("status"); },
       "video_visual_critic_response_invalid"},
      {"status outside the report's four",
       [](VisualCriticReviewTest& t) { t.answer_.as_object()["status"] = "great"; },
       "video_visual_critic_report_invalid"},
      {"thirteen issues",
       [](VisualCriticReviewTest& t) {
         bj::array many;
         // The ids differ and frame 0 is sampled, so all thirteen pass the check of single issues,
         // and the refusal comes from the report as a whole.
         for (int i = 0; i < 13; ++i) many.push_back(issue("issue-" + std::to_string(i), 0));
         t.answer_.as_object()["issues"] = many;
       },
       "video_visual_critic_report_invalid"},
      {"run not completed", [](VisualCriticReviewTest& t) { t.run_status_ = "failed"; },
       "video_visual_critic_execution_failed"},
      {"frame over the budget",
       [](VisualCriticReviewTest& t) { t.frame_bytes_ = std::string(1'000'001, 'j'); },
       "video_visual_critic_frame_budget_exceeded"},
  };
  for (const auto& c : cases) {
    // Each case starts again from a good answer, so one case's change cannot cause the next one's
    // failure.
    answer_ = bj::object{{"status", "needs_revision"}, {"issues", bj::array{issue("issue-1", 5)}}};
    run_status_ = "completed";
    frame_bytes_.reset();
    c.change(*this);
    auto review = review_project_visual_critic(input("rev-1", "job-1"), context(), services());
    ASSERT_FALSE(review) << c.name;
    EXPECT_EQ(review.error().text(), c.code) << c.name;
    // The read has to succeed and find nothing, which separates an empty store from an unreadable
    // one.
    auto stored = read_visual_critic_document(workspace_, "vp", "rev-1", "job-1");
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->report) << c.name;
  }
  // Exactly the budget still passes. The last case changed only the frame bytes, so the answer and
  // run status are good here, and no earlier case stored a report to conflict with.
  frame_bytes_ = std::string(1'000'000, 'j');
  EXPECT_TRUE(review_project_visual_critic(input("rev-1", "job-1"), context(), services()));
}

TEST_F(VisualCriticReviewTest, RechecksFollowEarlierIssues) {
  // Stores the report under rev-1 and job-1 that the re-check later uses as its baseline.
  ASSERT_TRUE(review_project_visual_critic(input("rev-1", "job-1"), context(), services()));
  commit_document(2);
  VideoProjectVisualCriticReviewInput recheck = input("rev-2", "job-2");
  recheck.recheck_issue_ids = {"issue-1"};
  recheck.baseline_revision_id = "rev-1";
  // A baseline revision without its render job is not enough to find a report.
  EXPECT_EQ(review_project_visual_critic(recheck, context(), services()).error().text(),
            "video_visual_critic_recheck_baseline_required");
  recheck.baseline_render_job_id = "job-9";
  // Both ids are given now, but no report was committed for job-9. Neither failed attempt stores
  // anything, so rev-2 and job-2 are still free for the review that succeeds.
  EXPECT_EQ(review_project_visual_critic(recheck, context(), services()).error().text(),
            "video_visual_critic_recheck_report_missing");
  recheck.baseline_render_job_id = "job-1";
  bj::object improved = issue("issue-1", 5);
  improved["followupStatus"] = "improved";
  improved["summary"] = "The title now fits.";
  answer_ = bj::object{{"status", "needs_review"}, {"issues", bj::array{improved}}};
  auto review = review_project_visual_critic(recheck, context(), services());
  ASSERT_TRUE(review) << review.error().text();
  const bj::value& followup = review->report.at("followups").at(0);
  EXPECT_EQ(followup.at("status"), bj::value("improved"));
  EXPECT_EQ(followup.at("summary"), bj::value("The title now fits."));
  EXPECT_EQ(followup.at("baselineRenderJobId"), bj::value("job-1"));
  // Comes from the second commit_document, which the context made after it picked up.
  EXPECT_EQ(followup.at("candidateRevision").at("sequence"), bj::value(2));
  EXPECT_EQ(json::write(followup.at("sampledFrames")), "[0,5,10]");
  // The status has moved to the follow-up and is gone from the stored issue.
  EXPECT_FALSE(review->report.at("issues").at(0).as_object().contains("followupStatus"));
  // The last request is the one from the successful re-check; the two failed attempts had also
  // reached the capability and been recorded.
  EXPECT_NE(std::string(requests_.back().input.at("prompt").as_string())
                .find("recheckIssueIds=[\"issue-1\"]"),
            std::string::npos);
}

TEST(RecheckFollowupTest, AnIssueTheAnswerDoesNotRepeatIsUnverifiable) {
  // The answer resolves issue-1 only, and that outcome must not be lent to issue-7.
  const bj::value followup = build_recheck_followup(
      "issue-7", parsed(R"([{"id":"issue-1","followupStatus":"resolved"}])"), bj::object(), "b",
      "sha256:b", bj::object(), "c", "sha256:c", {1, 2});
  EXPECT_EQ(followup.at("status"), bj::value("unverifiable"));
  EXPECT_EQ(followup.at("summary"), bj::value("No comparable issue outcome was returned."));
}

TEST_F(VisualCriticReviewTest, ReportFoldersReachedThroughALinkAreRefused) {
  fs::create_directories(work_root() / "elsewhere");
  fs::create_directories(root_ / "Video" / "vp" / "revisions");
  // The link is the revision folder, a parent of the folder being checked, so the check has to
  // look above the last path component.
  fs::create_directory_symlink(work_root() / "elsewhere", root_ / "Video" / "vp" / "revisions" / "rev-1");
  EXPECT_EQ(check_critic_folder_links(root_ / "Video" / "vp" / "revisions" / "rev-1" / "visual-critic")
                .error()
                .text(),
            "video_visual_critic_path_invalid");
  EXPECT_EQ(review_project_visual_critic(input("rev-1", "job-1"), context(), services())
                .error()
                .text(),
            "video_visual_critic_path_invalid");
  // Nothing was written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(work_root() / "elsewhere"));
  // Folders that do not exist yet pass, which a first review needs before its folders are made.
  EXPECT_TRUE(check_critic_folder_links(root_ / "not" / "made" / "yet"));
}

// The review argument refuses a key it does not have; its last six fields may be left off.
TEST(VisualCriticReviewRecords, TheArgumentIsStrictAndTheAnswerWritesItsReport) {
  // The eight fields without a default, left without braces so that each case can add keys of its
  // own.
  const std::string required = R"("projectId":"p","videoProjectId":"v","revisionId":"r",)"
                               R"("contentHash":"h","renderJobId":"j","connectionInstanceId":"c",)"
                               R"("modelId":"m","approvalId":"a")";
  // The same fields as an array, read by position in the declared order. The closing bracket is
  // left off so that cases can append the optional values.
  const std::string eight = R"(["p","v","r","h","j","c","m","a")";
  // In each case the second text is the expected error, and an empty one means the record is read.
  // Null is fine for runId, an optional value, but not for recheckIssueIds, which may be left out
  // yet must be a sequence when given.
  nuvra::testing::expect_record_cases<VideoProjectVisualCriticReviewInput>({
      {"{" + required + "}", ""},
      {"{" + required + R"(,"runId":null,"recheckIssueIds":["i1"],"contentPlanContext":null})", ""},
      {eight + "]", ""},
      {eight + R"(,"run","s",[],null,null,{"k":1}])", ""},
      {R"(["p","v","r","h","j","c","m"])",
       "invalid length 7, expected struct VideoProjectVisualCriticReviewInput with 14 elements"},
      {eight + R"(,null,null,[],null,null,null,"x"])",
       "invalid length 15, expected fewer elements in array", "trailing characters"},
      {"{" + required + R"(,"note":"x"})",
       "unknown field `note`, expected one of `projectId`, `videoProjectId`, `revisionId`, "
       "`contentHash`, `renderJobId`, `connectionInstanceId`, `modelId`, `approvalId`, `runId`, "
       "`sessionId`, `recheckIssueIds`, `baselineRevisionId`, `baselineRenderJobId`, "
       "`contentPlanContext`"},
      {R"({"projectId":"p","videoProjectId":"v","revisionId":"r","contentHash":"h",)"
       R"("renderJobId":"j","connectionInstanceId":"c","modelId":"m"})",
       "missing field `approvalId`"},
      {"{" + required + R"(,"recheckIssueIds":null})", "invalid type: null, expected a sequence"},
  });
  // Fields left out end up empty, not merely accepted.
  auto bare = from_json_text<VideoProjectVisualCriticReviewInput>("{" + required + "}");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_FALSE(bare->run_id || bare->session_id || bare->baseline_revision_id ||
               bare->baseline_render_job_id || bare->content_plan_context);
  EXPECT_TRUE(bare->recheck_issue_ids.empty());
  EXPECT_EQ(to_json_text(VideoProjectVisualCriticReviewResult{nullptr, "critic/1.json"}),
            R"({"report":null,"reportRef":"critic/1.json"})");
  // The report's keys are written in sorted order, "a" before "b", although the input had them the
  // other way round.
  EXPECT_EQ(to_json_text(VideoProjectVisualCriticReviewResult{bj::parse(R"({"b":1,"a":[]})"), "r"}),
            R"({"report":{"a":[],"b":1},"reportRef":"r"})");
}

TEST(VisualCriticReviewRecords, TheCommitArgumentIgnoresOtherKeys) {
  const std::string all = R"("projectId":"p","videoProjectId":"v","revisionId":"r",)"
                          R"("renderJobId":"j","expectedOutputDigest":"d","reportJson":{"k":1})";
  // The added contentHash is accepted here, while the review argument refuses a key it does not
  // know. A missing required field is still an error.
  nuvra::testing::expect_record_cases<VideoProjectVisualCriticCommitInput>({
      {"{" + all + "}", ""},
      {"{" + all + R"(,"contentHash":"h"})", ""},
      {R"(["p","v","r","j","d",[]])", ""},
      {R"({"projectId":"p","videoProjectId":"v","revisionId":"r","renderJobId":"j",)"
       R"("reportJson":{}})",
       "missing field `expectedOutputDigest`"},
  });
  // The keys come in reverse order, so the fields must be matched by name. The report is an array,
  // which shows that its shape is not checked when the argument is read.
  auto read = from_json_text<VideoProjectVisualCriticCommitInput>(
      R"({"reportJson":[1],"expectedOutputDigest":"d","renderJobId":"j","revisionId":"r",)"
      R"("videoProjectId":"v","projectId":"p"})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->expected_output_digest, "d");
  EXPECT_EQ(read->report_json, bj::parse("[1]"));
}

}  // namespace
}  // namespace nuvra::domain::video_editor::visual_critic
