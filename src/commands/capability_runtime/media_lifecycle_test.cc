/*
 * Runs media jobs through polling, publication, download, cancellation and crash recovery, and
 * checks the returned records, the stored rows and the files left in the workspace. The fixture
 * writes a runtime config, resolves a mock route from it and inserts running jobs whose checkpoint
 * carries that route's identity; the tests then poll them or feed poll outcomes in by hand. Tests
 * that need HTTP rewrite the same config file to point at a local fake server, so the file must be
 * written before the config is loaded and a route resolved. Download limits, the completion stage
 * hook and the credential renewal hook are set through free functions and outlast a test unless
 * they are put back. The kill test runs this same binary again as a child process and picks the
 * job up after the child's death.
 */
#include "commands/capability_runtime/media_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_job_lifecycle_commands.h"
#include "commands/capability_runtime/media_jobs_worker.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/fake_comfyui_test_server.h"
#include "commands/config/app_config.h"
#include "commands/config/media_routes.h"
#include "domain/company/company_creation.h"
#include "domain/company/company_service.h"
#include "domain/company/project_service.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "domain/execution_ledger/run_test_fixture.h"
#include "storage_plane/data_dir.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;
namespace mpa = media_provider_adapter;
using config::MediaProviderRoute;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

// Builds the bytes the mock provider returns for a task, so a test can predict a whole file. The
// length 12 is passed explicitly because the header starts with NUL bytes, at which a plain C
// string would end: 4 length bytes plus 8 for ftypisom. The literal is split after \x18 because
// the f that follows is a hex digit and would be read into the escape. mock_video("t") and
// mock_video("u") have equal length and differ in their last byte alone.
std::string mock_video(std::string_view task) {
  return std::string(
             "\0\0\0\x18"
             "ftypisom",
             12) +
         "nuvra mock seedance video " + std::string(task);
}

// Fixture with a workspace folder and a resolved mock video route. The jobs made by add() point at
// both, so a test that swaps the config must also give its jobs a matching route identity.
class MediaLifecycleSteps : public domain::execution_ledger::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    env_.set("NUVRA_ENABLE_MOCK_PROVIDERS", "1");
    nuvra::testing::write_file(
        storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
        R"({"models":{"providers":{"mock-seedance":{"baseUrl":"mock://seedance",)"
        R"("api":"nuvra-mock-seedance","models":[{"id":"seedance-fake-2.0",)"
        R"("name":"Seedance Fake 2.0","api":"nuvra-mock-seedance","input":["text","image"]}]}}}})");
    // canonical() requires an existing path, so the folder is created first. The canonical form is
    // kept because results are compared with root_ as text and as paths, where a link in the
    // temporary path would make equal places look different.
    fs::create_directories(work_root() / "ws");
    root_ = fs::canonical(work_root() / "ws");
    auto app_config = config::load_app_config(false);
    ASSERT_TRUE(app_config) << app_config.error().text();
    config::MediaRouteRequest req;
    req.provider_id = "mock-seedance";
    req.model_id = "seedance-fake-2.0";
    req.is_video = true;
    // The route is resolved from the loaded config instead of being filled in by hand, so its
    // identity can match the one a poll works out from the same config.
    auto resolved = config::resolve_media_provider_route(*app_config, req);
    ASSERT_TRUE(resolved) << resolved.error().text();
    route_ = *resolved;
    // Replaces the 1000 ms that TearDown puts back with 1 ms, which keeps tests with repeated
    // downloads fast. The size limit stays at its normal value.
    set_media_download_limits_for_testing(kMaxMediaResultBytes, std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // The limits do not belong to the fixture object, so they are put back here. This also covers
    // tests that lower the size limit and end without raising it again.
    set_media_download_limits_for_testing(kMaxMediaResultBytes, std::chrono::milliseconds(1000));
    RunFixture::TearDown();
  }
  // A video job submitted to the simulated provider, running with its remote task.
  wc::MediaJobRecord add(const std::string& id) {
    wc::MediaJobRecord j;
    j.id = id;
    j.capability_id = "video.generate";
    j.kind = "video";
    j.status = "running";
    j.display_state = "running";
    j.prompt = "waves";
    j.provider_id = route_.provider_id;
    j.route_id = route_.route_id;
    // The space and the slash are deliberate: neither may reach the file system as written, and
    // the published path has to show this id as Run_7_8.
    j.run_id = "Run 7/8";
    // The artifact id becomes the stem of the published file, for example media-job-1.mp4 for
    // job-1.
    j.artifact_id = "media-" + id;
    // The mock provider's result contains this remote id, so the contents of a published file show
    // which job it belongs to.
    j.remote_id = "mock-seedance-" + id;
    workflow::RecoveryCheckpoint c;
    c.workspace.root = root_.string();
    c.workspace.source = "explicit_cwd";
    c.workspace.run_id = j.run_id;
    // The identity of the very route the job will be polled over. The tests that change the
    // provider replace this value too, so that checkpoint and route keep agreeing.
    c.route_identity = compute_route_identity(route_, true);
    // Both members are needed to record progress: a job without mediaRequest or without
    // recoveryCheckpoint is refused, as the protocol checkpoint test shows.
    j.metadata = bj::object{
        {"recoveryCheckpoint", to_json_value(c)},
        {"mediaRequest", {{"providerId", route_.provider_id}, {"modelId", route_.model}}}};
    auto inserted = wc::insert_media_job(db_, j);
    EXPECT_TRUE(inserted) << inserted.error().text();
    return *inserted;
  }
  // Fetches the row afresh, since records held by a test do not follow later updates. The result
  // has two layers: the outer one tells whether the query worked, the inner one whether the row
  // exists.
  wc::MediaJobRecord read(const std::string& id) {
    auto r = wc::get_media_job(db_, id);
    EXPECT_TRUE(r && *r);
    return **r;
  }
  // Lists the published files under .nuvra. A missing folder gives an empty list, where the
  // iterator would throw. Names starting with .tmp are left out because they are staging files,
  // which a killed process can leave behind. The order is that of the directory walk, so
  // comparisons with a fixed list suit a single file.
  std::vector<fs::path> files() {
    std::vector<fs::path> out;
    if (!fs::exists(root_ / ".nuvra")) return out;
    for (const auto& e : fs::recursive_directory_iterator(root_ / ".nuvra")) {
      if (e.is_regular_file() && !e.path().filename().string().starts_with(".tmp"))
        out.push_back(e.path());
    }
    return out;
  }
  fs::path root_;
  MediaProviderRoute route_;
};

TEST_F(MediaLifecycleSteps, RouteIdentityCoversWhereRequestsGo) {
  MediaProviderRoute r;
  r.provider_id = "p";
  r.base_url = "https://a";
  r.model = "m";
  r.endpoint = "tasks";
  r.poll_endpoint = "tasks/{id}";
  r.api_key = "k";
  const auto identity = compute_route_identity(r, true);
  // The exact text that is hashed. Keys stand in alphabetical order, unset optional values appear
  // as null, unset strings as empty text, and the API key enters as its own SHA-256 instead of in
  // clear. Changing a key name, the order or a default changes the digest, and checkpoints stored
  // earlier would no longer match their route.
  const std::string doc =
      R"({"adapter":"OpenaiCompatibleHttp","api":null,"base":"https://a","binding":"",)"
      R"("cancel":null,"cancelMethod":"DELETE","method":"GET","model":"m","poll":"tasks/{id}",)"
      R"("provider":"p","route":"","subject":")" +
      sha256_hex_of_bytes("k") + R"(","submit":"tasks","target":""})";
  EXPECT_EQ(identity.digest, sha256_hex_of_bytes(doc));
  EXPECT_TRUE(identity.original_query_supported);
  // A change in how a task is cancelled makes it a different route, even though submit and poll
  // stay the same.
  MediaProviderRoute other = r;
  other.cancel_method = "POST";
  EXPECT_NE(compute_route_identity(other, true).digest, identity.digest);
  // With an account id present the digest no longer depends on the API key: replacing k by changed
  // leaves it equal. A renewed token therefore does not cut a running job off from its route.
  other = r;
  other.chatgpt_account_id = "acct";
  const auto oauth = compute_route_identity(other, true);
  other.api_key = "changed";
  EXPECT_EQ(compute_route_identity(other, true).digest, oauth.digest);

  // Each row varies the poll method or the poll path while the submit path stays tasks. The method
  // must be exactly GET, so get fails, and the path must contain the {id} placeholder, so /tasks/
  // and an absent path fail.
  struct Case {
    std::string method;
    std::optional<std::string> poll;
    std::string submit;
    bool want;
  } cases[] = {{"GET", "tasks/{id}", "tasks", true},
               {"get", "tasks/{id}", "tasks", false},
               {"GET", "/tasks/", "tasks", false},
               {"GET", {}, "tasks", false},
               {"POST", "tasks/{id}", "tasks", false}};
  for (const Case& c : cases) {
    r.poll_method = c.method;
    r.poll_endpoint = c.poll;
    r.endpoint = c.submit;
    EXPECT_EQ(original_query_supported(true, r), c.want) << c.method << c.poll.value_or("-");
  }
  // The mock route has to pass as well, since the other tests poll their jobs over it.
  EXPECT_TRUE(original_query_supported(true, route_));
}

TEST_F(MediaLifecycleSteps, APollFinishesTheJobWithOneFileUnderTheSegmentForms) {
  add("job-1");
  auto done = poll_media_job_once("job-1", false);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, "ready");
  // Derived from the job's fields: run id Run 7/8 gives the folder Run_7_8, artifact id
  // media-job-1 gives the stem, and the video type gives the extension.
  const fs::path file = root_ / ".nuvra/artifacts/media/Run_7_8/media-job-1.mp4";
  // Comparing the whole list also rules out a second copy elsewhere under .nuvra.
  EXPECT_EQ(files(), std::vector<fs::path>{file});
  EXPECT_EQ(nuvra::testing::read_file(file), mock_video("mock-seedance-job-1"));
  EXPECT_EQ(done->remote_status, "succeeded");
  // A finished job has no next poll time, so nothing schedules it again.
  EXPECT_FALSE(done->next_poll_at);
  const bj::value& checkpoint = done->metadata.at("recoveryCheckpoint");
  // at() throws for an absent key, so this checks that the member is present and null, not that it
  // was dropped.
  EXPECT_TRUE(checkpoint.at("failureStage").is_null());
  EXPECT_EQ(checkpoint.at("file").at("relativePath"),
            ".nuvra/artifacts/media/Run_7_8/media-job-1.mp4");
  EXPECT_EQ(done->storage->at("uri"),
            "nuvra://workspace/.nuvra/artifacts/media/Run_7_8/media-job-1.mp4");
  // The file changed on disk: the registration refuses and leaves the job as it was.
  nuvra::testing::write_file(file, mock_video("mock-seedance-job-X"));
  // The replacement has the same length, job-X in place of job-1, so a size comparison alone could
  // not notice it. The refusal has to come from the contents.
  auto again = run_media_original_completion("job-1", std::nullopt, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "media_recovery_file_changed");
}

TEST_F(MediaLifecycleSteps, PollOutcomesWrittenIntoTheJob) {
  const wc::MediaJobRecord job = add("job-2");
  mpa::MediaPollOutcome running;
  // A waiting outcome that carries no remote status leaves the job running and stores remoteStatus
  // as null, not as an invented value.
  running.poll_class = mpa::MediaPollClass::kWaiting;
  auto waited = apply_media_poll_outcome(std::nullopt, job, route_, true, running);
  ASSERT_TRUE(waited) << waited.error().text();
  EXPECT_EQ(waited->status, "running");
  auto next = parse_rfc3339(*waited->next_poll_at);
  ASSERT_TRUE(next);
  // The next poll lies about 20 seconds ahead. The tolerance of 2 covers the time spent since the
  // call and the rounding to whole seconds.
  EXPECT_NEAR(
      double(std::chrono::duration_cast<std::chrono::seconds>(*next - nuvra::now()).count()), 20.0,
      2.0);
  EXPECT_TRUE(waited->metadata.at("remoteStatus").is_null());

  // Puts a member of its own into remoteCancel first, so the check below can tell a merge from a
  // replacement.
  ASSERT_TRUE(wc::update_media_job_metadata(db_, std::nullopt, "job-2",
                                            bj::object{{"remoteCancel", {{"mine", 1}}}}));
  mpa::MediaPollOutcome cancelled;
  cancelled.poll_class = mpa::MediaPollClass::kCancelled;
  cancelled.remote_status = "cancelled";
  // The row is read again because the record in job predates the metadata update and does not
  // contain mine.
  auto ended = apply_media_poll_outcome(std::nullopt, read("job-2"), route_, true, cancelled);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(ended->status, "failed");
  EXPECT_EQ(ended->error_message, "远端媒体任务失败");
  // The observed cancellation adds confirmed, observedBy and terminalObserved beside the existing
  // mine. A cancellation seen by a poll ends the job as failed; the detail about the cancel is
  // kept here.
  EXPECT_EQ(
      json::write(ended->metadata.at("remoteCancel")),
      R"({"confirmed":true,"mine":1,"observedBy":"original_task_query","terminalObserved":true})");

  // A ready job whose poll brings nothing back keeps its state and notes the stage.
  add("job-3");
  ASSERT_TRUE(poll_media_job_once("job-3", false));
  auto refused = apply_media_poll_outcome(std::nullopt, read("job-3"), route_, true, running);
  ASSERT_FALSE(refused);
  // The call fails, yet it still writes: the failure stage checked below is stored in the row
  // while the status stays ready.
  EXPECT_EQ(refused.error().text(), "media_original_result_unavailable");
  const wc::MediaJobRecord kept = read("job-3");
  EXPECT_EQ(kept.status, "ready");
  EXPECT_EQ(kept.metadata.at("recoveryCheckpoint").at("failureStage"), "materialization");
}

// An adapter's resumable state is kept in its own member beside the recovery checkpoint, never
// written for a job that cannot take it, and read back only by the adapter that wrote it.
TEST_F(MediaLifecycleSteps, ProtocolCheckpointsAreKeptForTheAdapterThatWroteThem) {
  // Adapter name, adapter state and number. The number lets the later steps tell an old checkpoint
  // from a new one.
  const mpa::MediaProtocolCheckpoint checkpoint{
      "MockSeedance", bj::object{{"taskId", "t-9"}, {"cursor", 3}}, 7};
  const wc::MediaJobRecord job = add("job-p");
  // Lacks the request and the recovery checkpoint alike. The error expected for it names the
  // request, which fixes the order of the two checks.
  wc::MediaJobRecord bare = job;
  bare.id = "job-bare";
  bare.metadata = bj::object{{"note", "no request"}};
  ASSERT_TRUE(wc::insert_media_job(db_, bare));
  // Has the request, so it gets past the first check and fails on the missing recovery checkpoint.
  wc::MediaJobRecord unchecked = job;
  unchecked.id = "job-unchecked";
  unchecked.metadata = bj::object{{"mediaRequest", {{"providerId", "p"}}}};
  ASSERT_TRUE(wc::insert_media_job(db_, unchecked));
  const struct {
    const char* id;
    const char* error;
  } refusals[] = {{"job-none", "media_job_missing"},
                  {"job-bare", "media_request_missing"},
                  {"job-unchecked", "media_recovery_checkpoint_missing"}};
  for (const auto& r : refusals) {
    // Taken before the call so that a refusal can be shown to leave the metadata unchanged. There
    // is no row for job-none, so the comparison is skipped there.
    const auto before = wc::get_media_job(db_, r.id);
    Status recorded = record_media_protocol_checkpoint(r.id, std::nullopt, checkpoint);
    ASSERT_FALSE(recorded) << r.id;
    EXPECT_EQ(recorded.error().text(), r.error);
    if (before && *before) {
      EXPECT_EQ(read(r.id).metadata, (*before)->metadata) << r.id;
    }
  }

  ASSERT_TRUE(record_media_protocol_checkpoint("job-p", std::nullopt, checkpoint));
  const wc::MediaJobRecord stored = read("job-p");
  // Object equality does not depend on key order, so listing cursor before taskId here makes no
  // difference. Wrapping the expected value in parentheses keeps its commas from splitting the
  // macro arguments.
  EXPECT_EQ(stored.metadata.at("protocolCheckpoint"),
            (bj::object{{"adapter", "MockSeedance"},
                        {"state", {{"cursor", 3}, {"taskId", "t-9"}}},
                        {"number", 7}}));
  EXPECT_EQ(stored.metadata.at("recoveryCheckpoint"), job.metadata.at("recoveryCheckpoint"));
  // Recording the checkpoint also stores the media request under request.
  EXPECT_EQ(stored.metadata.at("request"), job.metadata.at("mediaRequest"));
  EXPECT_EQ(stored_media_protocol_checkpoint(stored, "MockSeedance"), checkpoint);
  // Asking under another adapter's name gives nothing, so one adapter cannot resume from state in
  // another's format. The next line uses the record from before the write, which has no checkpoint
  // yet.
  EXPECT_FALSE(stored_media_protocol_checkpoint(stored, "OpenaiCompatibleHttp"));
  EXPECT_FALSE(stored_media_protocol_checkpoint(job, "MockSeedance"));

  // A poll's checkpoint lands in the same row update as the job's new state.
  mpa::MediaPollOutcome running;
  running.poll_class = mpa::MediaPollClass::kRunning;
  running.remote_status = "processing";
  running.protocol_checkpoint = checkpoint;
  // 8 instead of the stored 7, so the reads below show whether the poll's checkpoint replaced the
  // old one.
  running.protocol_checkpoint->number = 8;
  auto applied = apply_media_poll_outcome(std::nullopt, stored, route_, true, running);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(applied->status, "running");
  EXPECT_EQ(applied->remote_status, "processing");
  EXPECT_EQ(stored_media_protocol_checkpoint(*applied, "MockSeedance")->number, 8u);
  // An outcome without one leaves the stored checkpoint alone.
  running.protocol_checkpoint.reset();
  // Works on the record returned by the previous call, so it starts from the stored number 8 and
  // must still have it afterwards.
  auto again = apply_media_poll_outcome(std::nullopt, *applied, route_, true, running);
  ASSERT_TRUE(again);
  EXPECT_EQ(stored_media_protocol_checkpoint(*again, "MockSeedance")->number, 8u);
}

TEST_F(MediaLifecycleSteps, PublicationNeverReplacesAnotherFileNorFollowsALink) {
  const std::string bytes = mock_video("t");
  auto first =
      publish_media_file(root_, ".nuvra/x/a.mp4", bytes, "video/mp4", std::nullopt, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  // The same bytes again are already published.
  ASSERT_TRUE(
      publish_media_file(root_, ".nuvra/x/a.mp4", bytes, "video/mp4", std::nullopt, std::nullopt));
  // The other video has the same size and differs in one byte, so the conflict must be found by
  // content. The file already there has to survive, which is read back below.
  auto conflict = publish_media_file(root_, ".nuvra/x/a.mp4", mock_video("u"), "video/mp4",
                                     std::nullopt, std::nullopt);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), "media_recovery_file_conflict");
  EXPECT_EQ(nuvra::testing::read_file(root_ / ".nuvra/x/a.mp4"), bytes);
  fs::create_directories(temp_path() / "elsewhere");
  // The link sits inside the workspace but leads out of it. A check of the path text alone would
  // let it through, so the folder it leads to is also checked for being empty.
  fs::create_directory_symlink(temp_path() / "elsewhere", root_ / ".nuvra/link");
  auto linked = publish_media_file(root_, ".nuvra/link/a.mp4", bytes, "video/mp4", std::nullopt,
                                   std::nullopt);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "media_recovery_symlink_blocked");
  EXPECT_TRUE(fs::is_empty(temp_path() / "elsewhere"));
  // A parent step would leave the root, so the path itself is refused.
  EXPECT_EQ(
      publish_media_file(root_, "../a.mp4", bytes, "video/mp4", std::nullopt, std::nullopt).error(),
      "media_recovery_path_invalid");
  // The bytes are a video while the declared type is image/png: the declared type must agree with
  // what the content looks like.
  EXPECT_EQ(
      publish_media_file(root_, ".nuvra/x/b.png", bytes, "image/png", std::nullopt, std::nullopt)
          .error(),
      "media_recovery_content_format_invalid");
  // Nothing staged is left behind.
  for (const auto& e : fs::directory_iterator(root_ / ".nuvra/x"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
}

TEST_F(MediaLifecycleSteps, AJobsOutputIsPublishedOnlyWhenItsTypeFitsTheJob) {
  const std::string video = mock_video("t");
  add("job-1");
  // A root reached through a link is published under the folder it leads to.
  fs::create_directory_symlink(root_, temp_path() / "ws-link");
  // The root is passed as the link, and the absolute path checked below is under root_. Passing
  // the job id also stores the file's proof in that job's recovery checkpoint.
  auto published = publish_media_job_output(temp_path() / "ws-link", video, "video/mp4",
                                            ".nuvra/clips/a.mp4", "job-1", std::nullopt, true);
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(published->uri, "nuvra://workspace/.nuvra/clips/a.mp4");
  EXPECT_EQ(published->absolute_path, (root_ / ".nuvra/clips/a.mp4").string());
  EXPECT_EQ(published->content_type, "video/mp4");
  EXPECT_EQ(published->job_id, "job-1");
  EXPECT_EQ(published->proof.size_bytes, video.size());
  EXPECT_EQ(nuvra::testing::read_file(root_ / ".nuvra/clips/a.mp4"), video);
  EXPECT_EQ(read("job-1").metadata.at("recoveryCheckpoint").at("file").at("relativePath"),
            ".nuvra/clips/a.mp4")
      << "the job passed in gets the proof";

  // Refusals, tried on the path that already holds the first video. The type vide is shorter than
  // the prefix it would be compared with, and VIDEO/MP4 shows that the comparison respects case.
  // No job id is passed, so nothing but the returned error matters.
  struct Case {
    const char* name;
    fs::path root;
    std::string type;
    bool is_video;
    std::string code;
  } cases[] = {
      {"video bytes for an image job", root_, "video/mp4", false,
       "media_recovery_content_kind_mismatch"},
      {"type too short", root_, "vide", true, "media_recovery_content_kind_mismatch"},
      {"type in upper case", root_, "VIDEO/MP4", true, "media_recovery_content_kind_mismatch"},
      {"no such workspace", temp_path() / "gone", "video/mp4", true,
       "media_recovery_workspace_unavailable"},
      {"refusal of the publication", root_, "video/mp4", true, "media_recovery_file_conflict"},
  };
  for (const Case& c : cases) {
    // Publishing the same bytes again would succeed, so the conflict row needs different ones. The
    // other rows keep the valid video, which leaves the type or the root as the reason for their
    // refusal.
    const std::string bytes = c.code == "media_recovery_file_conflict" ? mock_video("u") : video;
    auto got = publish_media_job_output(c.root, bytes, c.type, ".nuvra/clips/a.mp4",
                                        std::nullopt, std::nullopt, c.is_video);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.code) << c.name;
  }
  // None of the refused calls changed the file that was published first.
  EXPECT_EQ(nuvra::testing::read_file(root_ / ".nuvra/clips/a.mp4"), video);
}

// Wraps a whole body as a reply made of one piece. The default type fits the PNG downloads; error
// replies pass text/plain.
FakeModelReply bytes_reply(int status, std::string body, std::string type = "image/png") {
  FakeModelReply r;
  r.status = status;
  r.content_type = std::move(type);
  r.pieces = {std::move(body)};
  return r;
}

TEST_F(MediaLifecycleSteps, DownloadsRetryTransientFailuresAndKeepCredentialsHome) {
  // The PNG signature plus four letters, 12 bytes in all. It contains no NUL, so it can be built
  // from a plain literal.
  const std::string png = "\x89PNG\r\n\x1a\nbody";
  FakeModelServer server;
  // Replies are handed out in the order they are pushed: two 503 answers and then the image, which
  // makes three requests for one download.
  server.push(bytes_reply(503, "busy", "text/plain"));
  server.push(bytes_reply(503, "busy", "text/plain"));
  server.push(bytes_reply(200, png));
  MediaProviderRoute r;
  r.provider_id = "p";
  r.base_url = server.base_url();
  r.api_key = "sk-route-key";
  auto got = download_media_result(server.base_url() + "/files/out.png", r, false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->bytes, png);
  EXPECT_EQ(got->mime_type, "image/png");
  ASSERT_EQ(server.requests().size(), 3u);
  // The last of the three requests is checked, so the credential is shown to be sent on repeats as
  // well.
  EXPECT_EQ(server.requests()[2].header("authorization"), "Bearer sk-route-key");

  // Another host gets no credentials.
  FakeModelServer other;
  other.push(bytes_reply(200, png, "image/png; charset=binary"));
  // Addressed through localhost and a port of its own, so the URL does not lie under the route's
  // base URL although the route is the same. The parameter after image/png is cut from the
  // reported type.
  auto foreign = download_media_result(
      "http://localhost:" + std::to_string(other.port()) + "/out.png", r, false);
  ASSERT_TRUE(foreign) << foreign.error().text();
  EXPECT_EQ(foreign->mime_type, "image/png");
  EXPECT_EQ(other.requests().at(0).header("authorization"), "");

  // A 403 fails at once; a body one byte over the limit is refused.
  FakeModelServer refusing;
  // One reply is enough because a 403 is not tried again; the request count below confirms it. The
  // error carries the status and the body text.
  refusing.push(bytes_reply(403, "no", "text/plain"));
  EXPECT_EQ(download_media_result(refusing.base_url() + "/x", r, false).error().text(),
            "下载媒体文件失败: HTTP 403 - no");
  EXPECT_EQ(refusing.requests().size(), 1u);
  // The limit is inclusive. With a body of 12 bytes, a limit of 11 refuses it and, further down, a
  // limit of 12 accepts it.
  set_media_download_limits_for_testing(png.size() - 1, std::chrono::milliseconds(1));
  FakeModelServer big;
  big.push(bytes_reply(200, png));
  EXPECT_EQ(download_media_result(big.base_url() + "/x", r, false).error().text(),
            "media_content_too_large");
  set_media_download_limits_for_testing(png.size(), std::chrono::milliseconds(1));
  FakeModelServer exact;
  exact.push(bytes_reply(200, png));
  EXPECT_TRUE(download_media_result(exact.base_url() + "/x", r, false));
  // The extension is matched without regard to case, and the query string is not taken as part of
  // it.
  EXPECT_EQ(media_type_from_url("https://a/out.JPEG?x=1"), "image/jpeg");
}

// These two names are the whole agreement between the kill test, which sets them for its child,
// and the code that runs in the child.
constexpr const char* kDieAt = "NUVRA_TEST_DIE_AT";
constexpr const char* kPolledJob = "NUVRA_TEST_KILLED_POLL_JOB";

// Kills the process when the stage just reached is the wanted one. SIGKILL cannot be caught, so no
// destructor, handler or cleanup runs, which is as close to a sudden crash as a process can bring
// about. Without the variable it does nothing.
void die_at_stage(std::string_view stage) {
  const char* wanted = std::getenv(kDieAt);
  if (wanted && stage == wanted) ::kill(::getpid(), SIGKILL);
}

// Run by the kill test below as a process of its own (this program again, on the test's data
// folder): one poll of the job, killed at the stage named in the environment.
TEST(MediaLifecycleKilledPoller, Run) {
  // In an ordinary run of the whole suite the variable is unset and this test skips itself.
  const char* id = std::getenv(kPolledJob);
  if (id == nullptr) GTEST_SKIP() << "only run as the child of a process test";
  // This is a plain TEST without the fixture, so the child does the registration and the download
  // limit setup itself before it polls.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  set_media_download_limits_for_testing(kMaxMediaResultBytes, std::chrono::milliseconds(1));
  set_media_completion_stage_hook_for_testing(&die_at_stage);
  (void)poll_media_job_once(id, false);
  // Reached when the kill did not happen. The parent demands death by SIGKILL, so exit code 3
  // counts as a failure there. _Exit also keeps the child from running global destructors.
  std::_Exit(3);
}

// Killed at each completion stage, the job still ends ready with its one verified file once it
// is polled again: never a torn file, never a second one.
TEST_F(MediaLifecycleSteps, AKillAtAnyCompletionStageLosesNothing) {
  // The names must equal those the completion code passes to its hook. A name that never comes up
  // lets the child run to its end, and the signal check below fails.
  const char* stages[] = {"staged", "renamed", "marked_running", "registered"};
  const fs::path log = temp_path() / "poller.log";
  int round = 0;
  for (int repeat = 0; repeat < 5; ++repeat) {
    for (const char* stage : stages) {
      // Five repeats of four stages give ids crash-0 to crash-19. The counter runs across both
      // loops, so no round meets a job or a file name of an earlier one.
      const std::string id = "crash-" + std::to_string(round++);
      add(id);
      // Prepared before the fork, so the child has little left to do before it runs the program.
      // /proc/self/exe finds this test binary whatever name or folder it was started from.
      const nuvra::testing::PreparedExec poller(
          fs::read_symlink("/proc/self/exe").string(),
          {"--gtest_filter=MediaLifecycleKilledPoller.Run"}, {{kDieAt, stage}, {kPolledJob, id}});
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Opened for appending because the rounds share one log, which the failure message prints.
        // If it cannot be opened the child goes on with the test's own output.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
          ::dup2(out, STDOUT_FILENO);
          ::dup2(out, STDERR_FILENO);
        }
        poller.run();
      }
      int status = 0;
      // The child must be dead and collected before the clock moves, otherwise two pollers could
      // work on the job at once.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << stage << "\n" << nuvra::testing::read_file(log);
      // The killed poller's lease lapses; a later poll takes the job again.
      OffsetClock later(std::chrono::seconds(91));
      // Moves the clock 91 seconds ahead for the rest of this round, without waiting. The object
      // ends with the loop body, so the next round adds its job at normal time again.
      ScopedClockForTesting scoped(later);
      auto done = poll_media_job_once(id, false);
      ASSERT_TRUE(done) << stage << ": " << done.error().text();
      EXPECT_EQ(done->status, "ready") << stage;
      // Goes through the stored checkpoint to find the file and checks it against the proof kept
      // there, instead of trusting a path put together by the test.
      auto path = workflow::verify_media_recovery_local_file(
          *from_json_value<workflow::RecoveryCheckpoint>(done->metadata.at("recoveryCheckpoint")));
      ASSERT_TRUE(path) << stage << ": " << path.error();
      EXPECT_EQ(nuvra::testing::read_file(*path), mock_video("mock-seedance-" + id)) << stage;
      std::vector<fs::path> own;
      for (const fs::path& f : files()) {
        // The dot after the id matters: media-crash-1. does not match media-crash-10.mp4, while a
        // bare prefix would. The jobs share one run id and therefore one folder.
        if (f.filename().string().starts_with("media-" + id + ".")) own.push_back(f);
      }
      EXPECT_EQ(own, std::vector<fs::path>{*path}) << stage;
    }
  }
}

// A ComfyUI image job is looked up in the server's history, brought home as one file, and a
// second job is cancelled through the queue.
TEST_F(MediaLifecycleSteps, AComfyUiJobCompletesFromHistoryAndAnotherIsCancelled) {
  comfyui::testing::FakeComfyUi fake;
  // Replaces the config from SetUp. Submit, poll and cancel get separate endpoints here, and {id}
  // in the history path takes the prompt id.
  nuvra::testing::write_file(
      storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
      R"({"models":{"providers":{"comfyui":{"baseUrl":")" + fake.base_url() +
          R"(","media":{"image":{"api":"comfyui","endpoint":"prompt",)"
          R"("pollEndpoint":"history/{id}","pollMethod":"GET","cancelEndpoint":"queue",)"
          R"("cancelMethod":"POST"}},"models":[{"id":"sd_xl_base_1.0.safetensors"}]}}}})");
  // route_ still comes from the earlier config, so the config is loaded and resolved again.
  // is_video keeps its default because this route is for images.
  auto app_config = config::load_app_config(false);
  ASSERT_TRUE(app_config) << app_config.error().text();
  config::MediaRouteRequest req;
  req.provider_id = "comfyui";
  req.model_id = "sd_xl_base_1.0.safetensors";
  auto resolved = config::resolve_media_provider_route(*app_config, req);
  ASSERT_TRUE(resolved) << resolved.error().text();
  // Inserts an image job by hand, since add() makes video jobs on the mock route. It sets no run
  // id, and its identity is computed with false for video to match the image route.
  auto add_image = [&](const std::string& id, const std::string& prompt_id) {
    wc::MediaJobRecord j;
    j.id = id;
    j.capability_id = "image.generate";
    j.kind = "image";
    j.status = "running";
    j.display_state = "running";
    j.prompt = "a red fox";
    j.provider_id = "comfyui";
    j.artifact_id = "media-" + id;
    j.remote_id = prompt_id;
    workflow::RecoveryCheckpoint c;
    c.workspace.root = root_.string();
    c.workspace.source = "explicit_cwd";
    c.route_identity = compute_route_identity(*resolved, false);
    j.metadata =
        bj::object{{"recoveryCheckpoint", to_json_value(c)},
                   {"mediaRequest", {{"providerId", "comfyui"}, {"modelId", resolved->model}}}};
    ASSERT_TRUE(wc::insert_media_job(db_, j));
  };
  // Two prompts the server accepted earlier (ids p-1 and p-2), as their submissions left them.
  for (int i = 0; i < 2; ++i) {
    // The fake server must know the prompts before a job can refer to them. The two posts produce
    // the ids p-1 and p-2, in this order.
    utils::http_client::HttpRequest post;
    post.method = "POST";
    post.url = fake.base_url() + "/prompt";
    post.headers = {{"Content-Type", "application/json"}};
    post.body = R"({"prompt":{},"client_id":"earlier"})";
    ASSERT_EQ(utils::http_client::fetch(post).status, 200);
  }
  add_image("comfy-1", "p-1");
  const std::string png = "\x89PNG\r\n\x1a\nfox";
  // Puts the result into the server's history under p-1. The poll has to find it there and fetch
  // the image bytes.
  fake.finish("p-1", {"9", "Nuvra_00001_.png", png, "image/png"});
  auto done = poll_media_job_once("comfy-1", false);
  ASSERT_TRUE(done) << done.error().text();
  // Asserted, not merely expected, because the next line dereferences the storage value of the
  // finished job.
  ASSERT_EQ(done->status, "ready") << done->error_message.value_or("");
  EXPECT_EQ(nuvra::testing::read_file(std::string(done->storage->at("absolutePath").as_string())),
            png);

  add_image("comfy-2", "p-2");
  // p-2 was never finished, so the cancel finds it waiting in the queue. The answer deleted true
  // and interrupted false records that it was removed and that no running work was stopped.
  auto cancelled = cancel_media_job("comfy-2");
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  // A confirmed cancel ends as failed as well, and the message tells it apart from other failures.
  EXPECT_EQ(cancelled->status, "failed");
  EXPECT_EQ(cancelled->error_message, std::string(kMediaCancelConfirmedText));
  EXPECT_EQ(json::write(cancelled->metadata.at("remoteCancel").at("response")),
            R"({"deleted":true,"interrupted":false})");
}

// A managed route's 401 renews the cloud credentials once and asks again over the renewed
// route; a failed renewal ends the poll with its text, and no other provider renews.
std::atomic<int> renewals{0};
// Kept at namespace scope because counting_renewal is a plain function without arguments or
// captures, so a test can reach its behaviour and its count in no other way.
std::atomic<bool> renewal_fails{false};
// Counts before it decides, so a failed renewal is included in the number.
Result<std::string> counting_renewal() {
  ++renewals;
  if (renewal_fails) return fail("cloud_managed_credential_unavailable");
  return std::string("renewed");
}

TEST_F(MediaLifecycleSteps, AManagedPollRenewsItsCredentialOnceAfterA401) {
  FakeModelServer server;
  // Both providers get the same server and endpoints and differ in name alone, so a difference in
  // renewal comes from the provider's name.
  const auto write_config = [&](std::string_view provider) {
    nuvra::testing::write_file(
        storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
        R"({"models":{"providers":{")" + std::string(provider) + R"(":{"baseUrl":")" +
            server.base_url() +
            R"(","apiKey":"k","media":{"video":{"endpoint":"/videos","pollEndpoint":"/tasks",)"
            R"("pollMethod":"GET"}},"models":[{"id":"vid-1","output":["video"]}]}}}})");
  };
  // A running video job of `provider` whose checkpoint names the route it was submitted to.
  const auto job_of = [&](const std::string& id, const std::string& provider) {
    // add() gives the job the mock route's identity. The steps below replace the identity, the
    // media request and the provider column together; if one were left behind, the job would
    // describe two routes.
    add(id);
    auto app_config = config::load_app_config(false);
    EXPECT_TRUE(app_config);
    config::MediaRouteRequest req;
    req.provider_id = provider;
    req.model_id = "vid-1";
    req.is_video = true;
    auto resolved = config::resolve_media_provider_route(*app_config, req);
    EXPECT_TRUE(resolved) << resolved.error().text();
    bj::value checkpoint = read(id).metadata.at("recoveryCheckpoint");
    checkpoint.as_object()["routeIdentity"] =
        to_json_value(compute_route_identity(*resolved, true));
    EXPECT_TRUE(wc::update_media_job_metadata(
        db_, std::nullopt, id,
        bj::object{{"mediaRequest", {{"providerId", provider}, {"modelId", "vid-1"}}},
                   {"recoveryCheckpoint", checkpoint}}));
    // The metadata update does not reach the provider_id column, so it is set directly in SQL. The
    // row is then read again to return the combined state.
    exec(fmt::format("UPDATE media_jobs SET provider_id = '{}' WHERE id = '{}'", provider, id));
    return read(id);
  };
  set_managed_credential_renewal_for_testing(&counting_renewal);
  // Takes the hook out again on every way out of the test, including the early return of a failed
  // ASSERT, so later tests do not count or fail renewals.
  struct Restore {
    ~Restore() { set_managed_credential_renewal_for_testing(nullptr); }
  } restore;

  // Written before job_of runs, because job_of loads the config to work out the route identity.
  write_config("velkora");
  const wc::MediaJobRecord job = job_of("job-401", "velkora");
  server.push(bytes_reply(401, R"({"error":"expired"})", "application/json"));
  server.push(bytes_reply(200, R"({"status":"running"})", "application/json"));
  renewals = 0;
  auto polled = poll_media_job_lifecycle(std::nullopt, job);
  ASSERT_TRUE(polled) << polled.error().text();
  EXPECT_EQ(renewals.load(), 1);
  // Two requests: the one answered with 401 and its single repeat after the renewal.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(polled->status, "running");

  // Expired again after the renewal: one renewal only, and the poll fails plainly.
  server.push(bytes_reply(401, "{}", "application/json"));
  // Two replies are queued for the first attempt and the repeat. The second 401 must not start
  // another renewal, so the count stays at 1.
  server.push(bytes_reply(401, "{}", "application/json"));
  renewals = 0;
  auto twice = poll_media_job_lifecycle(std::nullopt, job);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "media_original_query_failed");
  EXPECT_EQ(renewals.load(), 1);

  // A renewal that fails ends the poll with its own text, nothing asked again.
  server.push(bytes_reply(401, "{}", "application/json"));
  renewal_fails = true;
  // Remembered so the check below shows one more request: the 401 itself, with no repeat after the
  // failed renewal.
  const std::size_t asked = server.requests().size();
  auto refused = poll_media_job_lifecycle(std::nullopt, job);
  // Cleared before the assertions, since a failed ASSERT returns at once and would leave the flag
  // set.
  renewal_fails = false;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cloud_managed_credential_unavailable");
  EXPECT_EQ(server.requests().size(), asked + 1);

  // Another provider's 401 is no managed expiry: no renewal.
  write_config("other");
  const wc::MediaJobRecord other = job_of("job-other", "other");
  server.push(bytes_reply(401, "{}", "application/json"));
  renewals = 0;
  auto plain = poll_media_job_lifecycle(std::nullopt, other);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "media_original_query_failed");
  EXPECT_EQ(renewals.load(), 0);
}

// Everything a poll settles from the stored job alone, before a provider is asked.
TEST_F(MediaLifecycleSteps, APollSettlesWhatTheJobAloneDecides) {
  add("blank");
  // Three spaces are treated like a missing id. Such a job is put off, not failed, and it stays
  // running.
  exec("UPDATE media_jobs SET remote_id = '   ' WHERE id = 'blank'");
  auto deferred = poll_media_job_lifecycle(std::nullopt, read("blank"));
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_EQ(deferred->status, "running");
  EXPECT_EQ(deferred->metadata.at("pollAdapter"), "deferred");
  EXPECT_EQ(deferred->metadata.at("pollDeferredReason"), "remote_id_missing");
  auto next = parse_rfc3339(deferred->next_poll_at.value_or(""));
  ASSERT_TRUE(next);
  // The deferred poll is due at least 58 whole seconds ahead. The time since the call and the cut
  // to whole seconds both lower the measured value.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::seconds>(*next - nuvra::now()).count(), 58);

  // A remote id that is no path segment stops even a previs job, and nothing is written.
  for (const bool previs : {false, true}) {
    const std::string id = previs ? "dots-previs" : "dots";
    add(id);
    // The two dots would step up a folder if they were placed in a URL path, so the id is refused
    // as a segment.
    exec(fmt::format("UPDATE media_jobs SET remote_id = '..' WHERE id = '{}'", id));
    if (previs) {
      ASSERT_TRUE(wc::update_media_job_metadata(
          db_, std::nullopt, id, bj::object{{"comfyuiPrevisSequence", bj::object()}}));
    }
    const wc::MediaJobRecord before = read(id);
    auto refused = poll_media_job_lifecycle(std::nullopt, before);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().text(), "media_recovery_remote_id_invalid") << id;
    // An unchanged record version shows that the refusal wrote nothing to the row, not even a note
    // about the error.
    EXPECT_EQ(read(id).record_version, before.record_version) << id;
  }

  // A previs job without remote id goes to its driver instead of waiting for a remote id.
  add("previs");
  exec("UPDATE media_jobs SET remote_id = NULL WHERE id = 'previs'");
  // An empty object under this key is enough to send the job to the previs driver.
  ASSERT_TRUE(wc::update_media_job_metadata(
      db_, std::nullopt, "previs", bj::object{{"comfyuiPrevisSequence", bj::object()}}));
  auto driven = poll_media_job_lifecycle(std::nullopt, read("previs"));
  ASSERT_FALSE(driven);
  // The prefix shows which code failed: the driver was reached and gave up on the empty sequence.
  // Without the previs branch the job would have been deferred like the blank one above.
  EXPECT_TRUE(driven.error().text().starts_with("comfyui_previs_poll: ")) << driven.error().text();
  EXPECT_FALSE(read("previs").metadata.as_object().contains("pollDeferredReason"));

  // A ready job restores its result and is never polled: its remote id is not even looked at.
  add("done");
  ASSERT_TRUE(poll_media_job_once("done", false));
  // Set after the job is ready. The same value stopped the running jobs above, so success here
  // means that a ready job takes its way out before the remote id is checked.
  exec("UPDATE media_jobs SET remote_id = '..' WHERE id = 'done'");
  auto restored = run_media_job_poll(read("done"), std::nullopt);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->status, "ready");
  EXPECT_TRUE(restored->metadata.at("recoveryCheckpoint").at("failureStage").is_null());
}

// Jobs submitted to the managed provider whose answer carried no task id.
TEST_F(MediaLifecycleSteps, UnconfirmedManagedSubmissionsAskForTheirReceipt) {
  FakeModelServer server;
  nuvra::testing::write_file(
      storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
      R"({"models":{"providers":{"velkora":{"baseUrl":")" + server.base_url() +
          R"(","apiKey":"k","media":{"video":{"endpoint":"/videos","pollEndpoint":"/tasks",)"
          R"("pollMethod":"GET"}},"models":[{"id":"vid-1","output":["video"]},)"
          R"({"id":"img-1","output":["image"]}]}}}})");
  auto app_config = config::load_app_config(false);
  ASSERT_TRUE(app_config) << app_config.error().text();
  // A job of `model` whose receipt was never confirmed, started `minutes` ago.
  const auto unconfirmed = [&](const std::string& id, const std::string& model, bool video,
                               int minutes) {
    add(id);
    config::MediaRouteRequest req;
    req.provider_id = "velkora";
    req.model_id = model;
    req.is_video = video;
    auto resolved = config::resolve_media_provider_route(*app_config, req);
    EXPECT_TRUE(resolved) << resolved.error().text();
    bj::value checkpoint = read(id).metadata.at("recoveryCheckpoint");
    checkpoint.as_object()["routeIdentity"] =
        to_json_value(compute_route_identity(*resolved, video));
    EXPECT_TRUE(wc::update_media_job_metadata(
        db_, std::nullopt, id,
        bj::object{{"mediaRequest", {{"providerId", "velkora"}, {"modelId", model}}},
                   {"recoveryCheckpoint", checkpoint},
                   {"submissionRecovery", {{"clientRequestId", id}}}}));
    // These columns put the row into the unconfirmed state: no remote id, a remote status of
    // submission_unconfirmed, and a start time in the past, from which the waiting limit is
    // measured.
    exec(fmt::format(
        "UPDATE media_jobs SET provider_id = 'velkora', remote_id = NULL, remote_status = "
        "'submission_unconfirmed', capability_id = '{}', kind = '{}', started_at = '{}' "
        "WHERE id = '{}'",
        video ? "video.generate" : "image.generate", video ? "video" : "image",
        wc::media_job_time_text(nuvra::now() - std::chrono::minutes(minutes)), id));
    return read(id);
  };

  EXPECT_TRUE(managed_submission_recoverable(unconfirmed("recent", "vid-1", true, 10)));
  // A 404 means that no receipt was found. At 10 minutes of age this is not final, so the job
  // keeps running and notes why it was put off.
  server.push(bytes_reply(404, "", "application/json"));
  auto waiting = poll_media_job_lifecycle(std::nullopt, read("recent"));
  ASSERT_TRUE(waiting) << waiting.error().text();
  // The path ends with the client request id, here recent, instead of a remote task id.
  EXPECT_TRUE(server.requests().back().target.ends_with("/video/requests/recent"))
      << server.requests().back().target;
  EXPECT_EQ(waiting->status, "running");
  EXPECT_EQ(waiting->metadata.at("pollDeferredReason"), "submission_receipt_unconfirmed");

  // 31 minutes lies just past the 30 minute limit. The same 404 that let the 10 minute job wait
  // now ends this one as failed.
  unconfirmed("late", "vid-1", true, 31);
  server.push(bytes_reply(404, "", "application/json"));
  auto stopped = poll_media_job_lifecycle(std::nullopt, read("late"));
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->status, "failed");
  EXPECT_TRUE(stopped->error_message.value_or("").starts_with("超过 30 分钟仍未查到原请求回执"))
      << stopped->error_message.value_or("");

  // An image receipt is only kept by the managed cloud endpoint, which this server is not.
  const std::size_t asked = server.requests().size();
  auto image = poll_media_job_lifecycle(std::nullopt, unconfirmed("picture", "img-1", false, 1));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().text(), "media_original_query_route_unsupported");
  // The unchanged request count shows that the route was refused before anything was sent, which
  // is why no reply was queued.
  EXPECT_EQ(server.requests().size(), asked);
}

// Where a new job's result will belong, decided once when it is admitted.
TEST_F(MediaLifecycleSteps, TheAdmissionCheckpointNamesTheWorkspaceFoundFirst) {
  auto company = domain::company::create_company("Acme", std::nullopt);
  ASSERT_TRUE(company) << company.error().text();
  fs::create_directories(work_root() / "proj");
  auto project = domain::company::create_project(
      domain::company::OpcProjectCreateInput{.company_id = company->id,
                                             .workspace_root = (work_root() / "proj").string(),
                                             .workspace_mode = "external",
                                             .name = "P"});
  ASSERT_TRUE(project) << project.error().text();
  const std::string p = project->id;
  // Binds a run to root_ under a given project. One run goes to the project used in the cases and
  // one to a different project, which has to be refused.
  const auto bind = [&](const std::string& run, std::optional<std::string> owner) {
    domain::execution_ledger::RunWorkspaceBinding b;
    b.run_id = run;
    b.project_id = std::move(owner);
    b.path = root_.string();
    b.created_by = "test";
    b.created_at = b.updated_at = "t";
    ASSERT_TRUE(domain::execution_ledger::upsert_run_workspace_binding_row(db_, b));
  };
  bind("bound", p);
  bind("foreign", "another-project");
  // The text is taken from the lookup itself, so the case checks that the error is passed on
  // unchanged and does not repeat its wording here.
  const std::string unknown_project =
      domain::company::get_active_project("no-such-project").error().text();
  // Left uncreated on purpose, with its parent missing too, because one case expects the folder to
  // be made.
  const fs::path fresh = work_root() / "fresh" / "deep";
  fs::create_directories(work_root() / "out");
  const std::string out = fs::canonical(work_root() / "out").string();

  // One request and what should come of it. A non-empty error means the build must fail with that
  // text; otherwise source and root name the expected workspace.
  struct Case {
    std::string name;
    std::optional<std::string> run, project, cwd, output;
    std::string error;  // empty: built
    std::string source, root;
  };
  // The rows fix the order of choice: a run binding wins over a given folder, a usable folder
  // comes next, and the project is the last resort. A folder of blanks counts as not given, while
  // a relative one is an error even though the project could have served.
  const Case cases[] = {
      {"run binding first", "bound", p, "/ignored", std::nullopt, "", "run_binding",
       root_.string()},
      {"binding of another project", "foreign", p, std::nullopt, std::nullopt,
       "media_recovery_workspace_binding_mismatch"},
      {"no binding and a blank folder: the project", "unbound", p, "  ", out, "", "project",
       fs::canonical(work_root() / "proj").string()},
      {"a folder not made yet is made", std::nullopt, std::nullopt, fresh.string(),
       std::nullopt, "", "explicit_cwd", (work_root() / "fresh" / "deep").string()},
      {"relative folder", std::nullopt, p, "rel/dir", std::nullopt,
       "media_recovery_workspace_invalid"},
      {"nothing to go by", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "media_recovery_project_missing"},
      {"a project that cannot be read", std::nullopt, "no-such-project", std::nullopt,
       std::nullopt, unknown_project},
      {"missing output folder", std::nullopt, p, std::nullopt,
       (work_root() / "nowhere").string(), "media_recovery_output_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::GenerateMediaArtifactInput request;
    request.capability_id = "video.generate";
    request.run_id = c.run;
    request.project_id = c.project;
    request.cwd = c.cwd;
    request.output_directory = c.output;
    // The outer spaces are there to show that the name is stored as given; the checkpoint does not
    // trim it.
    request.output_file_name = " Clip One ";
    auto built = build_recovery_checkpoint(request, route_, true);
    if (!c.error.empty()) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_EQ(built->workspace.source, c.source);
    // Taking the canonical form again changes nothing, so the stored root contains no links or
    // relative steps.
    EXPECT_EQ(fs::canonical(built->workspace.root).string(), built->workspace.root);
    // The fresh folder can be resolved here because building the checkpoint has created it. Before
    // that, canonical() would have thrown.
    EXPECT_EQ(built->workspace.root, fs::canonical(c.root).string());
    EXPECT_EQ(built->workspace.project_id, c.project);
    EXPECT_EQ(built->workspace.run_id, c.run);
    EXPECT_EQ(built->workspace.output_directory, c.output);
    EXPECT_EQ(built->workspace.output_file_name, " Clip One ");
    EXPECT_EQ(built->route_identity, compute_route_identity(route_, true));
    // A checkpoint made at admission describes where the result will go. The file, the target and
    // the failure details belong to later steps and must start out empty.
    EXPECT_FALSE(built->file || built->output_target || built->failure_stage ||
                 built->last_error_code);
  }
}


}  // namespace
}  // namespace nuvra::commands::capability_runtime
