// The visual critic review of a render through head-less nuvra_desktop's outside test channel:
// the input checks in their order, the document revision and the render binding held against
// the request, an unreadable render output, the read-only refusal, a review that gets as far
// as the critic's connection without recording a report, and reviews and re-checks answered by
// a loopback vision model with the report they leave and the answers they refuse.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "domain/video_editor/project_store/project_store.h"
#include "domain/video_editor/project_store/project_test_files.h"
#include "domain/video_records/render_job.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace store = domain::video_editor::project_store;
namespace vr = domain::video_records;

// Sent by review() and by the direct ok() calls of successful reviews. The refusal for missing
// arguments spells the same name out inside its expected text, so a rename has to change both
// places.
constexpr const char* kCommand = "video_editor_review_project_visual_critic";

// Fixture holding one project with a video project "vp" at revision 2. A test writes render job
// files with put_job(), starts the app, then sends requests built by input() and reads either the
// refusal or the result. The expected values come from document_ and hash_, so these must keep
// matching the document on disk.
class VisualCriticChannelTest : public testing::DesktopChannelTest {
 protected:
  VisualCriticChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Prepares the project on disk before any test starts the app. The migrations are registered
  // before the database is opened, and the resolved project id is needed to look up the workspace
  // folder. A failed ASSERT here ends the set-up, and gtest then skips the test body.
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
    // The second argument is the revision: 2 here goes with "rev-2" in input() and with sequence 2
    // in the report.
    document_ = store::testing::make_document("vp", 2);
    ASSERT_TRUE(store::write_video_project_document(
        root_ / "Video" / "vp" / std::string(store::kVideoProjectDocumentName), document_));
    // The request carries the content hash with the "sha256:" prefix, while binding() stores the
    // bare hash in the job. Mixing the two forms up would make a valid render look like one of
    // other content.
    hash_ = "sha256:" + store::testing::hash_of(document_);
  }

  // A render job file as the render worker leaves it.
  void put_job(const std::string& id, const std::string& status, const std::string& output,
               bj::value binding, std::optional<double> seconds, std::optional<double> fps) {
    vr::VideoEditorRenderJobRecord job;
    job.job_id = id;
    job.project_id = project_;
    job.status = status;
    job.output_path = output;
    job.container = "mp4";
    job.queued_at = "2026-01-01T00:00:00Z";
    job.retryable = false;
    // The binding is what ties a render to a revision. A test passes nullptr here to get a
    // succeeded job that belongs to no revision.
    job.metadata_json = std::move(binding);
    vr::VideoEditorRenderJobOutputValidation validation;
    // With no seconds given the validation is still present but has no duration, which the review
    // refuses as an invalid binding.
    validation.duration_seconds = seconds;
    job.validation = validation;
    vr::VideoEditorStartRenderJobInput request;
    request.project_id = project_;
    request.output_path = output;
    request.fps = fps;
    job.request = request;
    // The file is named after the job id, the same id a request gives as renderJobId.
    testing::write_file(storage_plane::temp_dir() / "video-render" / "jobs" / (id + ".json"),
                        to_json_text(job));
  }
  // Takes the hash from document_ at the moment of the call. A test that moves to a new revision
  // must replace document_ first, or the job is bound to the old content. The revision id is
  // passed in freely, so binding("rev-1") differs from a good binding in its revision alone.
  bj::value binding(const std::string& revision) const {
    return bj::object{{"videoProjectId", "vp"},
                      {"videoProjectRevisionId", revision},
                      {"videoProjectContentHash", store::testing::hash_of(document_)}};
  }
  // A request that passes the input checks as it stands, so a test changes just the field it is
  // about. The revision is fixed at "rev-2", and "critic-conn" names a connection that no test
  // creates; tests that need an answer from the model put "ai-provider:fake" in its place.
  bj::object input(const std::string& job) const {
    return bj::object{{"projectId", project_}, {"videoProjectId", "vp"},
                      {"revisionId", "rev-2"}, {"contentHash", hash_},
                      {"renderJobId", job},    {"connectionInstanceId", "critic-conn"},
                      {"modelId", "vision-1"}, {"approvalId", "approval-1"}};
  }
  // For requests that must fail: it returns the error text for comparison. Reviews that should
  // succeed go through ok(kCommand, ...) instead.
  std::string review(bj::object args) { return refused(kCommand, bj::object{{"input", args}}); }
  // A one second render of 25 frames a second, made by ffmpeg; false when it cannot be made.
  bool make_render(const fs::path& output, const std::string& size = "320x180") {
    // One second at 25 frames a second gives frames 0 to 24, 40 ms apart. Jobs for this file must
    // be put with 1 second and 25 fps, since the expected frame numbers and times follow from
    // these.
    platform::SpawnRequest make{
        .program = platform::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg"),
        .args = {"-hide_banner", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                 "testsrc=size=" + size + ":rate=25", "-t", "1", "-pix_fmt", "yuv420p", "-y",
                 output.string()}};
    auto made = platform::run_captured(make, std::nullopt);
    // The first test covers an ffmpeg that could not be run, the second one that ran and failed;
    // the status may be read only after the first holds.
    return made && made->status.success();
  }

  // A provider "fake" at `model` whose "vision-1" sees images, granted the critic's capability
  // on this project.
  void connect_critic(const testing::FakeModelServer& model) {
    (void)ok("save_provider",
             bj::object{{"providerName", "fake"},
                        {"baseUrl", model.base_url()},
                        {"apiKey", "sk-critic-1"},
                        {"apiType", "openai-completions"},
                        {"models", bj::array{bj::object{{"id", "vision-1"},
                                                        {"name", "Vision"},
                                                        {"input", bj::array{"text", "image"}}}}}});
    (void)ok("connection_upsert_grant",
             bj::object{{"input", bj::object{{"instanceId", "ai-provider:fake"},
                                             {"capabilityId", "video.visual_critic.review"},
                                             {"scopeKind", "project"},
                                             {"scopeId", project_}}}});
  }

  // The id that is resolved when a request names no project; jobs, requests, the grant and the
  // expected reportRef all use it.
  std::string project_;
  // The project's workspace folder. The document lies in Video/vp below it, and the kept reports
  // in Video/vp/revisions.
  fs::path root_;
  // The document last written to disk. Replacing it means writing it out and recomputing hash_ as
  // well.
  bj::value document_;
  // Prefixed hash of document_, as requests and reports give it.
  std::string hash_;
};

// Every case names a render that does not exist, so the error tells how far the request got: "not
// found" means all checks before the render lookup passed. The revision conflicts come back in
// place of "not found", which shows that the document is compared before the render is looked up.
TEST_F(VisualCriticChannelTest, InputChecksComeInOrderBeforeAnythingIsRead) {
  start_desktop();
  // A fatal gtest failure inside a called function ends that function only, so the test has to
  // stop itself when the app did not start.
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    std::function<void(bj::object&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"identifier too long", [](bj::object& in) { in["modelId"] = std::string(161, 'm'); },
       "video_visual_critic_identifier_invalid"},
      {"identifier with a slash", [](bj::object& in) { in["approvalId"] = "a/b"; },
       "video_visual_critic_identifier_invalid"},
      // The identifier rule is checked before the hash form.
      {"both broken",
       [](bj::object& in) {
         in["videoProjectId"] = "v p";
         in["contentHash"] = "sha256:XY";
       },
       "video_visual_critic_identifier_invalid"},
      {"hash in upper case",
       [](bj::object& in) { in["contentHash"] = "sha256:" + std::string(64, 'A'); },
       "video_visual_critic_input_invalid"},
      {"hash one short",
       [](bj::object& in) { in["contentHash"] = "sha256:" + std::string(63, 'a'); },
       "video_visual_critic_input_invalid"},
      {"thirteen rechecks",
       [](bj::object& in) {
         // Ids issue-0 to issue-12, one more than the twelve that pass below; together the two pin
         // the limit at twelve.
         bj::array ids;
         for (int i = 0; i < 13; ++i) ids.emplace_back("issue-" + std::to_string(i));
         in["recheckIssueIds"] = ids;
       },
       "video_visual_critic_input_invalid"},
      {"recheck id with a space",
       [](bj::object& in) { in["recheckIssueIds"] = bj::array{"issue 1"}; },
       "video_visual_critic_input_invalid"},
      {"content plan of another schema",
       [](bj::object& in) {
         in["contentPlanContext"] =
             bj::object{{"schemaVersion", "nuvra.video.visual_critic_content_plan.v2"}};
       },
       "video_visual_critic_content_plan_invalid"},
      {"older revision", [](bj::object& in) { in["revisionId"] = "rev-1"; },
       "video_visual_critic_revision_conflict"},
      {"other content",
       [](bj::object& in) { in["contentHash"] = "sha256:" + std::string(64, 'b'); },
       "video_visual_critic_revision_conflict"},
      {"no such render", [](bj::object&) {}, "Video editor render job not found: job-none"},
  };
  // Each case changes a fresh request, so changes do not add up. The last case changes nothing and
  // shows that the plain request gets as far as the render lookup.
  for (const Case& c : cases) {
    bj::object in = input("job-none");
    c.change(in);
    EXPECT_EQ(review(in), c.error) << c.name;
  }
  // Twelve recheck ids pass the input checks and reach the render lookup.
  bj::object twelve = input("job-none");
  // These ids come without the baseline ids a re-check needs, yet the answer is still the missing
  // render. The baseline rule is therefore applied after the render lookup.
  bj::array ids;
  for (int i = 0; i < 12; ++i) ids.emplace_back("issue-" + std::to_string(i));
  twelve["recheckIssueIds"] = ids;
  EXPECT_EQ(review(twelve), "Video editor render job not found: job-none");
  // Arguments without "input" fail before the review's own checks. Just the start of the message
  // is held, as the rest is not part of this test.
  EXPECT_TRUE(refused(kCommand, bj::object{})
                  .starts_with("invalid args `input` for command "
                               "`video_editor_review_project_visual_critic`"));
}

TEST_F(VisualCriticChannelTest, TheRenderMustBeTheSucceededRenderOfThisRevision) {
  // The file exists but holds plain text, so it satisfies a check for the output's presence and
  // fails once a frame is to be taken from it.
  const fs::path output = temp_path() / "out.mp4";
  testing::write_file(output, "not really a video");
  put_job("job-running", "running", output.string(), binding("rev-2"), 1, 30);
  // The content hash is the current one and only the revision id is old, so the refusal rests on
  // the revision alone.
  put_job("job-previous", "succeeded", output.string(), binding("rev-1"), 1, 30);
  put_job("job-unbound", "succeeded", output.string(), nullptr, 1, 30);
  put_job("job-no-length", "succeeded", output.string(), binding("rev-2"), std::nullopt, 30);
  put_job("job-lost", "succeeded", (temp_path() / "gone.mp4").string(), binding("rev-2"), 1, 30);
  put_job("job-garbled", "succeeded", output.string(), binding("rev-2"), 1, 30);
  start_desktop();
  if (HasFatalFailure()) return;
  // The errors follow the order of the checks: the binding with its status and length, then the
  // presence of the output, then the capture of frames. job-lost and job-garbled have a good
  // binding, or they would stop at the first check.
  const std::pair<const char*, const char*> cases[] = {
      {"job-previous", "video_visual_critic_render_binding_invalid"},
      {"job-unbound", "video_visual_critic_render_binding_invalid"},
      {"job-no-length", "video_visual_critic_render_binding_invalid"},
      {"job-lost", "video_visual_critic_output_missing"},
      // The output is there but no frame of it can be taken.
      {"job-garbled", "video_visual_critic_frame_capture_failed"},
  };
  for (const auto& [job, error] : cases) EXPECT_EQ(review(input(job)), error) << job;
  // A job read back from a running state's file whose worker is gone is no longer running;
  // either way it has not succeeded.
  EXPECT_EQ(review(input("job-running")), "video_visual_critic_render_binding_invalid");

  // Written while the app is running, and it takes effect on the next request without a restart.
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  // job-previous was refused above for its binding. Getting the read-only refusal for it now shows
  // that this check comes before the binding check. The refusal ends in the name of the operation,
  // not of the command.
  EXPECT_EQ(review(input("job-previous")),
            std::string(storage::kReadOnlyRefusal) + "video.project.visual_critic.review");
}

TEST_F(VisualCriticChannelTest, AReviewOfARealRenderReachesTheCriticConnection) {
  const fs::path output = temp_path() / "render.mp4";
  platform::SpawnRequest make{.program = platform::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg"),
                              .args = {"-hide_banner", "-nostdin", "-v", "error", "-f", "lavfi",
                                       "-i", "testsrc=size=320x180:rate=25", "-t", "1", "-pix_fmt",
                                       "yuv420p", "-y", output.string()}};
  auto made = platform::run_captured(make, std::nullopt);
  // A missing or failing ffmpeg fails the test rather than skipping it.
  if (!made || !made->status.success()) FAIL() << "ffmpeg cannot make a test video here";
  put_job("job-ok", "succeeded", output.string(), binding("rev-2"), 1, 25);
  start_desktop();
  if (HasFatalFailure()) return;
  // The frames were taken; the critic's connection does not exist, so nothing is recorded.
  const std::string error = review(input("job-ok"));
  // input() still names "critic-conn" here, so the review fails at finding a connection for the
  // capability. Just the beginning of the message is held.
  EXPECT_TRUE(error.starts_with("未找到 capability=video.visual_critic.review ")) << error;
  // Reports are kept below "revisions", so the absence of that folder shows that none was written
  // for any revision.
  EXPECT_FALSE(fs::exists(root_ / "Video" / "vp" / "revisions")) << error;
}

// One issue of a model answer at `frame`.
bj::object answer_issue(std::string id, std::uint64_t frame) {
  // The time is wrong on purpose: at 25 fps no frame of a one second render lies at 99999 ms. The
  // report must give the time of the sampled frame instead, 200 ms for frame 5. The frame itself
  // has to be one of the sampled ones for the answer to be accepted.
  return bj::object{{"id", std::move(id)},
                    {"frame", frame},
                    {"timeMs", 99999},
                    {"region", bj::object{{"x", 0.1}, {"y", 0.2}, {"width", 0.3}, {"height", 0.4}}},
                    {"severity", "major"},
                    {"category", "readability"},
                    {"rule", "Captions stay readable."},
                    {"summary", "The caption is too small to read."},
                    {"remediationBrief", "Enlarge the caption."},
                    {"targetIds", bj::array{}}};
}

TEST_F(VisualCriticChannelTest, AVisionModelReviewsTheRenderAndItsReportIsKept) {
  const fs::path output = temp_path() / "render.mp4";
  if (!make_render(output)) FAIL() << "ffmpeg cannot make a test video here";
  // All four jobs share one output. job-a gets the kept report, job-b and job-c get answers that
  // are refused, and job-d serves the incomplete re-checks and the late commit.
  for (const char* job : {"job-a", "job-b", "job-c", "job-d"}) {
    put_job(job, "succeeded", output.string(), binding("rev-2"), 1, 25);
  }
  testing::FakeModelServer model;
  start_desktop();
  if (HasFatalFailure()) return;
  connect_critic(model);
  // Queues one model answer. It has to be called before the review that will use it, once for each
  // review that reaches the model.
  const auto answer = [&](const bj::value& report) {
    model.push(testing::FakeModelServer::chat_text(bj::serialize(report)));
  };
  // Points the request at the connection that connect_critic() granted the capability to.
  auto critic_input = [&](const std::string& job) {
    bj::object in = input(job);
    in["connectionInstanceId"] = "ai-provider:fake";
    return in;
  };

  answer(
      bj::object{{"status", "needs_revision"}, {"issues", bj::array{answer_issue("issue-1", 5)}}});
  const bj::value reviewed = ok(kCommand, bj::object{{"input", critic_input("job-a")}});
  // The reference joins the project, video project, revision and render job, in that order.
  EXPECT_EQ(reviewed.at("reportRef"),
            bj::value("video-visual-critic:" + project_ + ":vp:rev-2:job-a"));
  const bj::value& report = reviewed.at("report");
  EXPECT_EQ(report.at("schemaVersion"), "nuvra.video.visual_critic.v1");
  EXPECT_EQ(report.at("status"), "needs_revision");
  EXPECT_EQ(report.at("round"), 1);
  EXPECT_EQ(report.at("revision"),
            (bj::object{{"revisionId", "rev-2"}, {"contentHash", hash_}, {"sequence", 2}}));
  // This digest is taken over the bytes of the rendered file, unlike contentHash, which belongs to
  // the document.
  EXPECT_EQ(report.at("outputDigest"),
            bj::value("sha256:" + sha256_hex_of_bytes(testing::read_file(output))));
  EXPECT_EQ(report.at("critic").at("capabilityId"), "video.visual_critic.review");
  EXPECT_EQ(report.at("critic").at("modelId"), "vision-1");
  EXPECT_TRUE(
      std::string(report.at("critic").at("operationRef").as_string()).starts_with("connection-"))
      << bj::serialize(report.at("critic"));
  // Six frames from the first to the last, each at its own time.
  const std::pair<int, int> samples[] = {{0, 0},    {5, 200},  {10, 400},
                                         {14, 560}, {19, 760}, {24, 960}};
  // Six samples spread evenly over frames 0 to 24 are 4.8 frames apart: 4.8, 9.6, 14.4 and 19.2
  // round to 5, 10, 14 and 19. The times are the frame number times 40 ms, so frame 14 lies at
  // 560.
  const bj::array& planned = report.at("samplePlan").at("samples").as_array();
  // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(planned.size(), std::size(samples));
  for (std::size_t i = 0; i < planned.size(); ++i) {
    EXPECT_EQ(planned[i].at("frame"), samples[i].first) << i;
    EXPECT_EQ(planned[i].at("timeMs"), samples[i].second) << i;
  }
  // The issue keeps the sampled frame's time, not the model's.
  const bj::value& issue = report.at("issues").at(0);
  EXPECT_EQ(issue.at("timeMs"), 200);
  EXPECT_EQ(issue.at("summary"), "The caption is too small to read.");
  // Follow-ups belong to re-checked issues, and this first review named none.
  EXPECT_EQ(report.at("followups"), bj::array{});
  const fs::path stored =
      root_ / "Video" / "vp" / "revisions" / "rev-2" / "visual-critic" / "job-a.json";
  // The file holds the report itself, with nothing wrapped around it.
  EXPECT_EQ(bj::parse(testing::read_file(stored)), report);

  // The stored report reads back; a render without one reads null.
  const auto read_args = [&](const std::string& job) {
    // The read command takes its arguments at the top level, while review and commit expect them
    // inside "input".
    return bj::object{{"projectId", project_},
                      {"videoProjectId", "vp"},
                      {"revisionId", "rev-2"},
                      {"renderJobId", job}};
  };
  EXPECT_EQ(ok("video_editor_read_project_visual_critic", read_args("job-a")), report);
  EXPECT_TRUE(ok("video_editor_read_project_visual_critic", read_args("job-b")).is_null());
  EXPECT_EQ(refused("video_editor_read_project_visual_critic", read_args("job a")),
            "video_visual_critic_identifier_invalid");
  // A stored report that names a key twice does not read.
  {
    // substr(1) drops the opening brace of the kept text, and the new text brings its own brace
    // and a first "status". The result is well-formed but names "status" twice. The original is
    // put back afterwards because later checks compare against this file.
    const std::string kept = testing::read_file(stored);
    testing::write_file(stored, R"({"status":"no_material_issue",)" + kept.substr(1));
    EXPECT_EQ(refused("video_editor_read_project_visual_critic", read_args("job-a")),
              "video_visual_critic_report_invalid");
    testing::write_file(stored, kept);
  }
  // A commit of the same report again is accepted as it stands; any other is refused whole.
  const auto commit = [&](const std::string& job, bj::value report_json, std::string digest) {
    return bj::object{{"input", bj::object{{"projectId", project_},
                                           {"videoProjectId", "vp"},
                                           {"revisionId", "rev-2"},
                                           {"renderJobId", job},
                                           {"expectedOutputDigest", std::move(digest)},
                                           {"reportJson", std::move(report_json)}}}};
  };
  const std::string digest(report.at("outputDigest").as_string());
  // The same report for the same render is not a conflict, so a commit can be repeated. The file
  // is compared once more after the refusals below.
  const bj::value again =
      ok("video_editor_commit_project_visual_critic", commit("job-a", report, digest));
  EXPECT_EQ(again.at("path"), bj::value(stored.string()));
  EXPECT_EQ(again.at("renderJobId"), "job-a");
  // No job file was written for "job-f", and its commit still succeeds further down: a commit is
  // judged by the report, the ids and the digest it is given, not by a render job.
  bj::value moved = report;
  moved.as_object()["renderJobId"] = "job-f";
  bj::value verdict = report;
  verdict.as_object()["status"] = "no_material_issue";
  // job-a already has a different report, yet the expected error is "invalid" and not "conflict".
  // The report is checked for itself before it is compared with the kept one.
  bj::value fourth = report;
  fourth.as_object()["round"] = 4;
  // Each row breaks one rule: a valid report that differs from the kept one, a report naming
  // another render than the request, a digest other than the report's own, and a round out of
  // range.
  const struct {
    const char* name;
    std::string job;
    bj::value report;
    std::string digest;
    std::string error;
  } commits[] = {
      {"another verdict", "job-a", verdict, digest, "video_visual_critic_report_conflict"},
      {"another render's report", "job-g", moved, digest, "video_visual_critic_report_invalid"},
      {"another output", "job-f", moved, "sha256:" + std::string(64, '0'),
       "video_visual_critic_report_invalid"},
      {"round four", "job-a", fourth, digest, "video_visual_critic_report_invalid"},
  };
  for (const auto& c : commits) {
    EXPECT_EQ(
        refused("video_editor_commit_project_visual_critic", commit(c.job, c.report, c.digest)),
        c.error)
        << c.name;
  }
  // A key named twice inside the report fails its read, where the parsed value kept the last.
  {
    // A JSON object in memory cannot hold a key twice, so the second "round" is spliced into the
    // serialized text and sent raw. The false 9 comes before the real 1: a parser that keeps the
    // last value would see a good report and accept it.
    const std::string given = bj::serialize(bj::value(commit("job-f", moved, digest)));
    const std::size_t at = given.find(R"("round":)");
    // Without a match the position would be npos, and the second substr() below would throw.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(refused_text("video_editor_commit_project_visual_critic",
                           given.substr(0, at) + R"("round":9,)" + given.substr(at)),
              "video_visual_critic_report_invalid");
  }
  EXPECT_EQ(bj::parse(testing::read_file(stored)), report);
  // Neither refused commit left a file. The commit of job-f that follows therefore writes a new
  // report rather than repeating a kept one.
  EXPECT_FALSE(fs::exists(stored.parent_path() / "job-g.json"));
  EXPECT_FALSE(fs::exists(stored.parent_path() / "job-f.json"));
  const bj::value placed =
      ok("video_editor_commit_project_visual_critic", commit("job-f", moved, digest));
  EXPECT_EQ(placed.at("path"), bj::value((stored.parent_path() / "job-f.json").string()));
  EXPECT_EQ(ok("video_editor_read_project_visual_critic", read_args("job-f")), moved);

  // The model saw the six frames and the binding of this render.
  auto requests = model.requests();
  // One request for one review: reading and committing reports do not ask the model.
  ASSERT_EQ(requests.size(), 1u);
  const bj::value sent = bj::parse(requests[0].body);
  const bj::array& content = sent.at_pointer("/messages/0/content").as_array();
  // One text part with the prompt, then six images.
  ASSERT_EQ(content.size(), 7u);
  const std::string prompt(content[0].at("text").as_string());
  EXPECT_TRUE(
      prompt.starts_with("You are an independent Nuvra video critic. Inspect only the "
                         "supplied exported video frames."))
      << prompt;
  // The rubric is null because the request gave no contentPlanContext, and the id list is empty
  // because this is no re-check.
  EXPECT_NE(
      prompt.find("Approved content-plan rubric data: null. Current binding: project=" + project_ +
                  ", videoProject=vp, revision=rev-2, recheckIssueIds=[]. "
                  "Sample plan: {"),
      std::string::npos)
      << prompt;
  // "/9j/" is how base64 writes the bytes FF D8 FF, with which a JPEG file begins.
  EXPECT_TRUE(std::string(content[1].at_pointer("/image_url/url").as_string())
                  .starts_with("data:image/jpeg;base64,/9j/"));

  // Answers the review refuses leave no report behind.
  const struct {
    // Frame 3 is not among the sampled frames 0, 5, 10, 14, 19 and 24. In the second answer both
    // frames are sampled, so what is refused is the repeated issue id.
    const char* job;
    bj::value answer;
    std::string error;
  } refusals[] = {
      {"job-b",
       bj::object{{"status", "needs_review"}, {"issues", bj::array{answer_issue("issue-1", 3)}}},
       "video_visual_critic_response_invalid"},
      {"job-c",
       bj::object{{"status", "needs_review"},
                  {"issues", bj::array{answer_issue("issue-1", 5), answer_issue("issue-1", 10)}}},
       "video_visual_critic_response_invalid"},
  };
  for (const auto& r : refusals) {
    answer(r.answer);
    EXPECT_EQ(review(critic_input(r.job)), r.error) << r.job;
    EXPECT_FALSE(fs::exists(stored.parent_path() / (std::string(r.job) + ".json"))) << r.job;
  }

  // A re-check names both baseline ids; with one of them it is refused before any frame is
  // taken or the model is asked.
  const std::size_t asked = model.requests().size();
  bj::object half = critic_input("job-d");
  half["recheckIssueIds"] = bj::array{"issue-1"};
  half["baselineRevisionId"] = "rev-2";
  EXPECT_EQ(review(half), "video_visual_critic_recheck_baseline_required");
  half.erase("baselineRevisionId");
  half["baselineRenderJobId"] = "job-a";
  EXPECT_EQ(review(half), "video_visual_critic_recheck_baseline_required");
  EXPECT_EQ(model.requests().size(), asked);
  // Both baseline ids are named now, but no report was kept for "job-none", so the error changes
  // from a missing id to a missing report.
  bj::object missing = half;
  missing["baselineRevisionId"] = "rev-2";
  missing["baselineRenderJobId"] = "job-none";
  EXPECT_EQ(review(missing), "video_visual_critic_recheck_report_missing");

  // The next revision's render re-checks the issue at its frame and the frame's neighbours.
  document_ = store::testing::make_document("vp", 3);
  // The document is written and hashed before the job is put, since binding() reads document_. The
  // app is already running and still finds both the new document and the new job.
  ASSERT_TRUE(store::write_video_project_document(
      root_ / "Video" / "vp" / std::string(store::kVideoProjectDocumentName), document_));
  hash_ = "sha256:" + store::testing::hash_of(document_);
  put_job("job-e", "succeeded", output.string(), binding("rev-3"), 1, 25);
  bj::object recheck = critic_input("job-e");
  // input() always names "rev-2", so the revision has to be replaced for this request.
  recheck["revisionId"] = "rev-3";
  recheck["contentHash"] = hash_;
  recheck["recheckIssueIds"] = bj::array{"issue-1"};
  recheck["baselineRevisionId"] = "rev-2";
  recheck["baselineRenderJobId"] = "job-a";
  // The answer to a re-check keeps the id of the baseline issue and adds followupStatus, from
  // which the follow-up entry is made.
  bj::object improved = answer_issue("issue-1", 5);
  improved["followupStatus"] = "improved";
  improved["summary"] = "The caption is larger now.";
  answer(bj::object{{"status", "needs_review"}, {"issues", bj::array{improved}}});
  const bj::value rechecked = ok(kCommand, bj::object{{"input", recheck}});
  const bj::array& frames = rechecked.at("report").at("samplePlan").at("samples").as_array();
  std::vector<std::int64_t> taken;
  for (const bj::value& f : frames) taken.push_back(f.at("frame").to_number<std::int64_t>());
  // The six usual frames plus 4 and 6, the neighbours of the issue's frame 5. Frame 5 was already
  // sampled and is not taken twice, which leaves eight frames in ascending order.
  EXPECT_EQ(taken, (std::vector<std::int64_t>{0, 4, 5, 6, 10, 14, 19, 24}));
  const bj::value& followup = rechecked.at("report").at("followups").at(0);
  EXPECT_EQ(followup.at("issueId"), "issue-1");
  EXPECT_EQ(followup.at("status"), "improved");
  EXPECT_EQ(followup.at("summary"), "The caption is larger now.");
  EXPECT_EQ(followup.at("baselineRenderJobId"), "job-a");
  // The baseline side comes from the report kept for job-a, so its digest has to be the one
  // recorded there.
  EXPECT_EQ(followup.at("baselineOutputDigest"), report.at("outputDigest"));
  EXPECT_EQ(followup.at("candidateRenderJobId"), "job-e");
  EXPECT_EQ(followup.at("baselineRevision").at("revisionId"), "rev-2");
  EXPECT_EQ(followup.at("candidateRevision").at("revisionId"), "rev-3");
  // The status moves into the follow-up entry and is not kept on the issue.
  EXPECT_FALSE(rechecked.at("report").at("issues").at(0).as_object().contains("followupStatus"));

  // A report of a revision that is no longer the project's is not committed; read-only mode
  // refuses the commit before anything is read.
  bj::value of_d = report;
  // job-d has no report yet, so nothing can conflict with a kept one; what stands in the way is
  // the document, now at rev-3. The commit's conflict code begins with "video_project_", unlike
  // the one the review gives.
  of_d.as_object()["renderJobId"] = "job-d";
  EXPECT_EQ(refused("video_editor_commit_project_visual_critic", commit("job-d", of_d, digest)),
            "video_project_visual_critic_revision_conflict");
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  EXPECT_EQ(refused("video_editor_commit_project_visual_critic", commit("job-a", report, digest)),
            std::string(storage::kReadOnlyRefusal) + "video.project.visual_critic.commit");
}

TEST_F(VisualCriticChannelTest, TheCriticSeesFramesNineHundredSixtyWideAndKeepsNoFrameFiles) {
  // A render narrower than the critic's frames is scaled up to them.
  const fs::path output = temp_path() / "narrow.mp4";
  // 640x360 has the same proportions as 960x540, so scaling by 1.5 gives exactly the size expected
  // below.
  if (!make_render(output, "640x360")) FAIL() << "ffmpeg cannot make a test video here";
  put_job("job-narrow", "succeeded", output.string(), binding("rev-2"), 1, 25);
  // A temporary folder of the test's own, so that files found in it at the end come from this run.
  // It has to exist, and TMPDIR has to be set, before the app is started, because a process
  // receives its environment at its start.
  const fs::path tmp = temp_path() / "system-tmp";
  fs::create_directories(tmp);
  env_.set("TMPDIR", tmp.string());
  testing::FakeModelServer model;
  start_desktop();
  if (HasFatalFailure()) return;
  connect_critic(model);
  // An answer without issues is accepted together with the status "no_material_issue".
  model.push(testing::FakeModelServer::chat_text(
      bj::serialize(bj::object{{"status", "no_material_issue"}, {"issues", bj::array{}}})));
  bj::object in = input("job-narrow");
  in["connectionInstanceId"] = "ai-provider:fake";
  const bj::value reviewed = ok(kCommand, bj::object{{"input", in}});
  const bj::array& samples = reviewed.at("report").at("samplePlan").at("samples").as_array();

  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  const bj::value sent = bj::parse(requests[0].body);
  const bj::array& content = sent.at_pointer("/messages/0/content").as_array();
  // One image for each planned sample, plus the prompt.
  ASSERT_EQ(content.size(), samples.size() + 1);
  const std::string prefix = "data:image/jpeg;base64,";
  // Part 0 is the prompt, so image i belongs to sample i - 1.
  for (std::size_t i = 1; i < content.size(); ++i) {
    const std::string url(content[i].at_pointer("/image_url/url").as_string());
    ASSERT_TRUE(url.starts_with(prefix)) << i;
    auto jpeg = base64_decode(std::string_view(url).substr(prefix.size()));
    ASSERT_TRUE(jpeg) << i;
    const auto bytes = image_codec::byte_span(*jpeg);
    const auto size = image_codec::read_image_size(bytes, image_codec::ImageFormat::kJpeg);
    ASSERT_TRUE(size) << i;
    EXPECT_EQ(size->width, 960u) << i;
    EXPECT_EQ(size->height, 540u) << i;
    // The digest in the plan is the digest of the frame the model saw.
    EXPECT_EQ(samples[i - 1].at("sha256"), bj::value("sha256:" + sha256_hex_of_bytes(*jpeg))) << i;
  }
  // Each frame's file went once it was read.
  const fs::path frames = tmp / "nuvra-video-director-frames";
  // The folder itself stays behind. Checking for it first shows that frames were written here, so
  // the emptiness below cannot come from looking in the wrong place.
  ASSERT_TRUE(fs::is_directory(frames));
  EXPECT_TRUE(fs::is_empty(frames));
}

}  // namespace
}  // namespace nuvra
