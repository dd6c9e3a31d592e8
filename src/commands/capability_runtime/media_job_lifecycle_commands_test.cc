/*
 * Runs the cancel and recovery bodies directly against a test database, a fake HTTP provider and a
 * config file written for the test. A test first writes the config, since add_running resolves the
 * route from it and pins that route in the job's checkpoint, then calls a body and checks the
 * returned record, the stored row and the requests the server saw. Most calls pass no lease; those
 * that pass one show that a lease the row does not hold blocks the write. Unchanged record
 * versions and empty request lists serve as proof that a refusal had no effect.
 */
#include "commands/capability_runtime/media_job_lifecycle_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_lifecycle.h"
#include "commands/config/app_config.h"
#include "commands/config/media_routes.h"
#include "domain/execution_ledger/run_test_fixture.h"
#include "storage_plane/data_dir.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

// An empty body leaves `pieces` unset, which gives the 204 case a reply without content.
FakeModelReply reply(int status, std::string body) {
  FakeModelReply r;
  r.status = status;
  r.content_type = "application/json";
  if (!body.empty()) r.pieces = {std::move(body)};
  return r;
}

// Holds the config and job setup the tests share. The jobs belong to provider "acme" and model
// "vid-1", so the names here and in write_config must stay equal or the route will not resolve.
class MediaJobBodies : public domain::execution_ledger::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    // Keeps a request that gets no answer from holding up the run for long. The setting lives
    // outside the fixture, so TearDown has to put 60 seconds back for later tests.
    media_provider_adapter::set_media_poll_timeout_for_testing(std::chrono::seconds(5));
  }
  void TearDown() override {
    media_provider_adapter::set_media_poll_timeout_for_testing(std::chrono::seconds(60));
    RunFixture::TearDown();
  }
  // Replaces the whole config file, so a later call in the same test changes the route for jobs
  // added after it.
  void write_config(const std::string& base_url, const bj::object& video) {
    bj::object provider{{"baseUrl", base_url},
                        {"apiKey", "k"},
                        {"media", {{"video", video}}},
                        {"models", bj::array{bj::object{{"id", "vid-1"}, {"output", {"video"}}}}}};
    nuvra::testing::write_file(
        storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
        json::write(bj::object{{"models", {{"providers", {{"acme", provider}}}}}}));
  }
  // A running video job whose checkpoint pins the route the config resolves to now.
  wc::MediaJobRecord add_running(const std::string& id, std::optional<std::string> remote_id) {
    // The route is resolved exactly as configured at this moment, because its identity goes into
    // the checkpoint below. Call write_config first.
    auto app_config = config::load_app_config(false);
    EXPECT_TRUE(app_config) << app_config.error().text();
    config::MediaRouteRequest req;
    req.provider_id = "acme";
    req.model_id = "vid-1";
    req.is_video = true;
    auto route = config::resolve_media_provider_route(*app_config, req);
    EXPECT_TRUE(route) << route.error().text();
    wc::MediaJobRecord j;
    j.id = id;
    // The blanks are deliberate: the cancel cases reach the server only if the capability id is
    // still recognised with them.
    j.capability_id = " video.generate ";
    j.kind = "video";
    j.status = "running";
    j.display_state = "running";
    j.prompt = "waves";
    j.provider_id = "acme";
    j.artifact_id = "media-" + id;
    j.remote_id = std::move(remote_id);
    j.remote_status = "running";
    workflow::RecoveryCheckpoint c;
    c.workspace.root = fs::canonical(work_root()).string();
    c.workspace.source = "explicit_cwd";
    c.route_identity = compute_route_identity(*route, true);
    // "keep" has no meaning to the code under test; it shows later that a metadata patch is merged
    // and does not replace the object.
    j.metadata = bj::object{{"recoveryCheckpoint", to_json_value(c)},
                            {"mediaRequest", {{"providerId", "acme"}, {"modelId", "vid-1"}}},
                            {"keep", "me"}};
    auto inserted = wc::insert_media_job(db_, j);
    EXPECT_TRUE(inserted) << inserted.error().text();
    return *inserted;
  }
  wc::MediaJobRecord read(const std::string& id) {
    auto r = wc::get_media_job(db_, id);
    // `r` tells that the query worked and `*r` that the row exists.
    EXPECT_TRUE(r && *r);
    return **r;
  }
};

// Each case runs one job through run_media_job_cancel and compares the local end, which is the
// same in all of them, with the remote outcome, which differs.
TEST_F(MediaJobBodies, CancelSendsWhatTheRouteSupportsAndAlwaysEndsTheJob) {
  struct Case {
    std::string name;
    bj::object video;
    std::optional<std::string> remote_id;
    std::vector<FakeModelReply> replies;
    std::vector<std::string> requests;  // "METHOD target"
    std::string text;
    bool attempted;
    bool confirmed;
    // Compared as a prefix, so a case can leave out the part of the message that depends on the
    // parser or the network.
    std::optional<std::string> error;  // null when absent
    std::string remote_status;
    bool unreachable = false;
  };
  // Names no cancelMethod; the cases using it expect DELETE.
  const bj::object openai{{"endpoint", "videos"},
                          {"pollEndpoint", "videos/{id}"},
                          {"pollMethod", "GET"},
                          {"cancelEndpoint", "videos/{id}"}};
  bj::object post = openai;
  post["cancelEndpoint"] = "videos/{id}/cancel";
  post["cancelMethod"] = "POST";
  bj::object no_cancel = openai;
  no_cancel.erase("cancelEndpoint");
  // This route's cancel may answer 204 with no status to read, so its case queues a second reply
  // for the poll that follows.
  const bj::object ark{{"endpoint", "contents/generations/tasks"},
                       {"pollEndpoint", "contents/generations/tasks/{id}"},
                       {"pollMethod", "GET"},
                       {"cancelEndpoint", "contents/generations/tasks/{id}"}};
  const std::string unsupported(kMediaCancelUnsupportedText);
  const std::string unconfirmed(kMediaCancelUnconfirmedText);
  const std::string confirmed(kMediaCancelConfirmedText);
  // For "deleted", the id " t1 " is trimmed into DELETE /v1/videos/t1, the reply's "Deleted"
  // counts as confirmation, and the job stores that spelling. For "post still queued", the request
  // succeeds but "queued" is no cancel word, so the text is the unconfirmed one and the remote
  // status stays "running".
  const std::vector<Case> cases = {
      {"blank remote id", openai, std::string("  "), {}, {}, unsupported, false, false, {},
       "running"},
      {"no cancel endpoint", no_cancel, std::string("t1"), {}, {}, unsupported, false, false, {},
       "running"},
      {"deleted", openai, std::string(" t1 "), {reply(200, R"({"status":"Deleted"})")},
       {"DELETE /v1/videos/t1"}, confirmed, true, true, {}, "Deleted"},
      {"post still queued", post, std::string("t1"), {reply(200, R"({"status":"queued"})")},
       {"POST /v1/videos/t1/cancel"}, unconfirmed, true, false, {}, "running"},
      {"404", openai, std::string("t1"), {reply(404, "gone")}, {"DELETE /v1/videos/t1"},
       unconfirmed, true, false, std::string("媒体任务取消失败: HTTP 404 - gone"), "running"},
      {"unparseable", openai, std::string("t1"), {reply(200, "not json")},
       {"DELETE /v1/videos/t1"}, unconfirmed, true, false,
       std::string("解析媒体任务取消响应失败: "), "running"},
      {"ark 204 then poll", ark, std::string("t1"),
       {reply(204, ""), reply(200, R"({"status":"cancelled"})")},
       {"DELETE /v1/contents/generations/tasks/t1", "GET /v1/contents/generations/tasks/t1"},
       confirmed, true, true, {}, "cancelled"},
      {"unreachable", openai, std::string("t1"), {}, {}, unconfirmed, true, false,
       std::string("媒体任务取消请求失败: "), "running", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps replies and recorded requests from leaking into the next
    // one.
    FakeModelServer server;
    for (const FakeModelReply& r : c.replies) server.push(r);
    // The unreachable case points at local port 1, where no server is expected to listen, so the
    // connection fails and the fake server records nothing.
    write_config(c.unreachable ? "http://127.0.0.1:1/v1" : server.base_url(), c.video);
    const std::string id = "job-" + std::to_string(++n);
    const wc::MediaJobRecord job = add_running(id, c.remote_id);
    auto done = run_media_job_cancel(job, std::nullopt);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->status, "failed");
    EXPECT_EQ(done->display_state, "failed");
    EXPECT_EQ(done->error_message, c.text);
    EXPECT_EQ(done->remote_status, c.remote_status);
    // An ended job must leave the polling schedule and carry a finish time, whatever the provider
    // said.
    EXPECT_FALSE(done->next_poll_at);
    EXPECT_TRUE(done->finished_at);
    std::vector<std::string> seen;
    for (const auto& r : server.requests()) seen.push_back(r.method + " " + r.target);
    // Compares the full list in order, so an extra request fails too. The 204 case must show
    // DELETE first and then GET.
    EXPECT_EQ(seen, c.requests);
    // Only this case sends a POST, and its body carries the id under both names.
    if (c.name == "post still queued") {
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(server.requests()[0].body, R"({"id":"t1","remoteId":"t1"})");
    }
    const bj::object& meta = done->metadata.as_object();
    EXPECT_EQ(meta.at("cancelRequested"), true);
    EXPECT_EQ(meta.at("keep"), "me");
    EXPECT_TRUE(meta.contains("recoveryCheckpoint"));
    ASSERT_TRUE(meta.at("cancelRequestedAt").is_string());
    EXPECT_TRUE(meta.at("cancelRequestedAt").as_string().ends_with("+00:00"));
    const bj::object& rc = meta.at("remoteCancel").as_object();
    EXPECT_EQ(rc.at("attempted"), c.attempted);
    EXPECT_EQ(rc.at("confirmed"), c.confirmed);
    // Success means the provider took the request, not that the task is gone: "post still queued"
    // gives true, "404" false because of its error, and "blank remote id" false because nothing
    // was attempted.
    EXPECT_EQ(rc.at("success").as_bool(), c.confirmed || (c.attempted && !c.error));
    // A cancel that was not attempted reports "cancelled" as well, which is why
    // finish_media_job_cancel also asks for success.
    EXPECT_EQ(rc.at("state"), c.confirmed || !c.attempted ? "cancelled" : "running");
    if (!c.error) {
      EXPECT_TRUE(rc.at("error").is_null()) << rc.at("error");
    } else {
      ASSERT_TRUE(rc.at("error").is_string());
      EXPECT_TRUE(rc.at("error").as_string().starts_with(*c.error)) << rc.at("error");
    }
    if (c.attempted) {
      ASSERT_TRUE(rc.at("endpoint").is_string());
      EXPECT_TRUE(rc.at("endpoint").as_string().ends_with("/t1") ||
                  rc.at("endpoint").as_string().ends_with("/t1/cancel"));
    } else {
      EXPECT_TRUE(rc.at("endpoint").is_null());
    }
  }
}

// Covers the three ways apply_media_job_cancel ends without a write: a finished job, an absent job
// and a lease held by someone else.
TEST_F(MediaJobBodies, CancelOfAJobThatIsNoLongerActiveChangesNothing) {
  FakeModelServer server;
  write_config(server.base_url(), bj::object{{"endpoint", "videos"}});
  add_running("job-r", std::string("t1"));
  // Plain SQL stands in for a job finishing while its cancel was under way. `before` is read after
  // it, so the version compared below already includes this change.
  exec("UPDATE media_jobs SET status = 'ready', display_state = 'previewable' WHERE id = 'job-r'");
  const wc::MediaJobRecord before = read("job-r");
  auto after = apply_media_job_cancel(std::nullopt, "job-r", kMediaCancelConfirmedText,
                                      std::string("cancelled"),
                                      bj::object{{"cancelRequested", true}});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->status, "ready");
  // The call returns success, so the unchanged version is what shows that no update was made.
  EXPECT_EQ(read("job-r").record_version, before.record_version);
  EXPECT_FALSE(read("job-r").metadata.as_object().contains("cancelRequested"));

  auto missing = apply_media_job_cancel(std::nullopt, "job-gone", kMediaCancelConfirmedText,
                                        std::nullopt, bj::object{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "媒体任务不存在");

  // A lease another actor holds refuses the write.
  add_running("job-l", std::string("t2"));
  // The expiry lies far in the future, so the lease of 'other' counts as live and "mine" cannot
  // take its place.
  exec("UPDATE media_jobs SET recovery_owner = 'other', recovery_lease_expires_at = '99999999999' "
       "WHERE id = 'job-l'");
  auto busy = apply_media_job_cancel(wc::MediaJobRecoveryLease{"job-l", "mine"}, "job-l",
                                     kMediaCancelUnsupportedText, std::nullopt, bj::object{});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "media_job_operation_busy_or_stale");
  EXPECT_EQ(read("job-l").status, "running");
}

TEST_F(MediaJobBodies, RecoveryRefusesIntentsTheAssessmentDoesNotAllow) {
  FakeModelServer server;
  // Gives only the submit endpoint and no pollEndpoint, which leaves the original task without a
  // way to be queried.
  write_config(server.base_url(), bj::object{{"endpoint", "videos"}});
  add_running("job-x", std::string("t1"));
  const wc::MediaJobRecord before = read("job-x");
  // No local file, and a route that cannot be asked about the original task.
  for (MediaRecoveryIntent intent :
       {MediaRecoveryIntent::kQueryOriginal, MediaRecoveryIntent::kRestoreResult,
        MediaRecoveryIntent::kRepairProjection, MediaRecoveryIntent::kSyncOutput}) {
    auto refused = run_media_job_recovery(std::nullopt, "job-x", intent);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "media_recovery_intent_unavailable");
  }
  // The refusals must come before the first write and the first request, so neither the row nor
  // the server shows a trace of the four attempts.
  EXPECT_EQ(read("job-x").record_version, before.record_version);
  EXPECT_TRUE(server.requests().empty());
  auto missing = run_media_job_recovery(std::nullopt, "job-none", MediaRecoveryIntent::kQueryOriginal);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "media_job_missing");
}

// A job finished before checkpoints existed: its storage record names a verified file in the
// data folder's workspace.
TEST_F(MediaJobBodies, RepairingALegacyJobStoresItsCheckpointFirst) {
  FakeModelServer server;
  write_config(server.base_url(), bj::object{{"endpoint", "videos"}});
  // The length 12 is needed because the text starts with a zero byte, where a plain C string would
  // end: four bytes plus the eight of "ftypisom". The literal is split so that the "f" is not read
  // as another hex digit of \x18.
  const std::string video = std::string("\0\0\0\x18" "ftypisom", 12) + "legacy body";
  const fs::path workspace = storage_plane::data_dir() / "workspace";
  // fs::canonical below fails on a path that does not exist, so the folder is made first.
  fs::create_directories(workspace);
  const fs::path file =
      fs::canonical(workspace) / ".nuvra/artifacts/media/media-job-old/media-job-old.mp4";
  nuvra::testing::write_file(file, video);
  wc::MediaJobRecord j;
  j.id = "job-old";
  j.capability_id = "video.generate";
  j.kind = "video";
  j.status = "failed";
  j.display_state = "failed";
  j.prompt = "waves";
  j.provider_id = "acme";
  j.artifact_id = "media-job-old";
  // The path and size must match the file written above, since the job has neither a checkpoint
  // nor a remote id and this record is all that leads to its result.
  j.storage = bj::object{{"absolutePath", file.string()},
                         {"mimeType", "video/mp4"},
                         {"sizeBytes", video.size()}};
  j.metadata = bj::object{{"mediaRequest", {{"providerId", "acme"}, {"modelId", "vid-1"}}}};
  ASSERT_TRUE(wc::insert_media_job(db_, j));

  // With the output folder absent, syncing is not on offer.
  auto refused = run_media_job_recovery(std::nullopt, "job-old", MediaRecoveryIntent::kSyncOutput);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "media_recovery_intent_unavailable");
  // The intent is checked before a checkpoint is adopted, so a refused one leaves the old job as
  // it was.
  EXPECT_FALSE(read("job-old").metadata.as_object().contains("recoveryCheckpoint"));

  // A lease nobody granted: the adoption's write is refused and nothing is stored.
  auto stale = run_media_job_recovery(wc::MediaJobRecoveryLease{"job-old", "nobody"}, "job-old",
                                      MediaRecoveryIntent::kRepairProjection);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "media_job_operation_busy_or_stale");
  EXPECT_FALSE(read("job-old").metadata.as_object().contains("recoveryCheckpoint"));

  auto repaired =
      run_media_job_recovery(std::nullopt, "job-old", MediaRecoveryIntent::kRepairProjection);
  ASSERT_TRUE(repaired) << repaired.error().text();
  const wc::MediaJobRecord after = read("job-old");
  // The job began as "failed"; the completion found its file and made it ready.
  EXPECT_EQ(after.status, "ready");
  const bj::value& checkpoint = after.metadata.at("recoveryCheckpoint");
  // The source tells an adopted checkpoint from one made with an explicit folder, which
  // add_running marks "explicit_cwd".
  EXPECT_EQ(checkpoint.at("workspace").at("source"), "legacy_file");
  // The hash is taken from the bytes in memory, so it also proves that the checkpoint describes
  // this very file.
  EXPECT_EQ(checkpoint.at("file").at("sha256"), bj::value(sha256_hex_of_bytes(video)));
  EXPECT_EQ(nuvra::testing::read_file(file), video);
  // The repair works from the local file alone; the provider is not asked.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
