// The media life cycle of head-less nuvra_desktop seen from outside: a simulated Seedance video
// job followed to one verified file by poll_media_job and by the worker, a cancel, a retry as a
// new job, a deleted result restored by recover_media_job, and a job submitted just before a
// SIGKILL finished after the restart with one file.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/json_keys.h"
#include "utils/hash.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The placeholder the simulated provider hands back for a task.
std::string mock_video(std::string_view task_id) {
  // The length is given because the text starts with zero bytes, at which a plain conversion would
  // stop: four escaped bytes and eight letters make 12. The literal is split in two because the
  // "f" is a hex digit and would otherwise be read as part of the escape before it.
  return std::string(
             "\0\0\0\x18"
             "ftypisom",
             12) +
         "nuvra mock seedance video " + std::string(task_id);
}

// The provider is simulated, so the content of a finished file can be computed from the job's
// remote id and checked byte for byte. Tests look at three places: the channel's answers, the
// database through short-lived connections, and the files in the workspace.
class MediaLifecycleChannelTest : public testing::DesktopChannelTest {
 protected:
  MediaLifecycleChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // The environment and the runtime configuration are prepared here because the tests start the
  // desktop afterwards, and it has to find the simulated provider at that point.
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_ENABLE_MOCK_PROVIDERS", "1");
    ASSERT_TRUE(wiring::register_all_app_migrations());
    workspace_ = temp_path() / "workspace";
    fs::create_directories(workspace_);
    // Done after the folder is created, since canonical() fails on a missing path. media_files()
    // builds its paths from this root and they are compared with the absolutePath the desktop
    // reports; a symbolic link in the temporary path would make equal files look different.
    workspace_ = fs::canonical(workspace_);
    // The provider and model ids here are the ones video_request() selects, so the two have to be
    // changed together.
    testing::write_file(
        storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
        R"({"models":{"providers":{"mock-seedance":{"baseUrl":"mock://seedance",)"
        R"("api":"nuvra-mock-seedance","models":[{"id":"seedance-fake-2.0",)"
        R"("name":"Seedance Fake 2.0","api":"nuvra-mock-seedance","input":["text","image"]}]}}}})");
  }
  // An absent option is left out of the input altogether, not sent as null. The workspace goes
  // along as cwd, which is where the results are expected.
  bj::value video_request(std::optional<fs::path> output = std::nullopt,
                          std::optional<std::string> file_name = std::nullopt) {
    bj::object in{
        {"capabilityId", "video.generate"},
        {"profileId", "text-to-video"},
        {"prompt", "waves at night"},
        {"cwd", workspace_.string()},
        {"selection", {{"providerId", "mock-seedance"}, {"modelId", "seedance-fake-2.0"}}}};
    if (output) in["outputDirectory"] = output->string();
    if (file_name) in["outputFileName"] = *file_name;
    return bj::object{{"input", std::move(in)}};
  }
  // Reads the table directly, oldest job first, so back() is the newest one; equal creation times
  // fall back to the id. A failed step ends the loop like the end of the rows, so an error shows
  // up as a shorter list.
  std::vector<std::string> job_ids() {
    auto db = storage::open_app_database();
    EXPECT_TRUE(db) << db.error().text();
    auto st = db->prepare("SELECT id FROM media_jobs ORDER BY created_at, id");
    EXPECT_TRUE(st);
    std::vector<std::string> out;
    while (true) {
      auto row = st->step();
      if (!row || *row != storage::StepResult::kRow) break;
      out.push_back(st->column_text(0));
    }
    return out;
  }
  // The one job the request made, submitted and left pending with its remote task.
  std::string submit() {
    // The id is taken from the newest row and not from the answer, which works because the tests
    // submit one job at a time. The checks are EXPECT and not ASSERT because a function that
    // returns a value cannot use the latter; with no row it returns an empty id.
    const bj::value record = ok("generate_media_artifact_v2", video_request());
    EXPECT_EQ(record.at("status"), "pending") << bj::serialize(record);
    auto ids = job_ids();
    EXPECT_FALSE(ids.empty());
    return ids.empty() ? std::string() : ids.back();
  }
  std::vector<fs::path> media_files() {
    std::vector<fs::path> out;
    const fs::path root = workspace_ / ".nuvra" / "artifacts" / "media";
    // No job may have delivered yet, and the recursive iterator would throw on a missing folder,
    // so that case counts as no files.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }
  // The ASSERT on the status guards what follows, because the storage and remote id of an
  // unfinished job may not have the shape read here. It leaves this helper only; the calling test
  // runs on after a failure.
  void expect_ready_with_one_file(const bj::value& job) {
    ASSERT_EQ(job.at("status"), "ready") << bj::serialize(job);
    EXPECT_EQ(job.at("displayState"), "previewable");
    const std::string remote(job.at("remoteId").as_string());
    EXPECT_TRUE(remote.starts_with("mock-seedance-media-job-")) << remote;
    const bj::value& storage = job.at("storageJson");
    // The stored location is given twice, as an absolute path and as a workspace URI, and both
    // have to name the same file. The relative part is therefore derived from the path and put
    // back into the expected URI.
    const fs::path file(std::string(storage.at("absolutePath").as_string()));
    const std::string relative = fs::relative(file, workspace_).generic_string();
    EXPECT_EQ(storage.at("uri"), bj::value("nuvra://workspace/" + relative));
    EXPECT_TRUE(relative.starts_with(".nuvra/artifacts/media/")) << relative;
    EXPECT_TRUE(relative.ends_with(".mp4")) << relative;
    EXPECT_EQ(storage.at("mimeType"), "video/mp4");
    // The expected bytes contain the remote id, so a file that belonged to another task would fail
    // here even if it had the same type and place.
    EXPECT_EQ(testing::read_file(file), mock_video(remote));
    EXPECT_EQ(storage.at("sizeBytes"), mock_video(remote).size());
    EXPECT_EQ(job.at("previewJson").at("mode"), "video");
    EXPECT_EQ(job.at("previewJson").at("title"), "Generate video");
    EXPECT_EQ(job.at("previewJson").at("uri"), storage.at("uri"));
    // The checkpoint's digest is compared with one computed from the expected bytes, not with one
    // of the file on disk, so a wrong file cannot vouch for itself.
    const bj::value& proof = job.at("metadataJson").at("recoveryCheckpoint").at("file");
    EXPECT_EQ(proof.at("sha256"), bj::value(sha256_hex_of_bytes(mock_video(remote))));
    // Exactly one regular file may lie under the media folder, so a leftover partial or a
    // duplicate fails. The helper thus suits a workspace in which a single job has delivered.
    EXPECT_EQ(media_files(), std::vector<fs::path>{file});
  }
  fs::path workspace_;
};

TEST_F(MediaLifecycleChannelTest, PollFinishesASimulatedSeedanceJobWithOneVerifiedFile) {
  start_desktop();
  const std::string id = submit();
  // Not due yet: the schedule is kept.
  const bj::value waiting =
      ok("poll_media_job", bj::object{{"jobId", id}, {"respectSchedule", true}});
  // Just "ready" is ruled out; which waiting status the job has is left open.
  EXPECT_NE(waiting.at("status"), "ready");
  // Without respectSchedule the poll goes out at once although the job is not due, and the blanks
  // around the id are trimmed. This one call takes the job from submitted to a verified file.
  const bj::value job = ok("poll_media_job", bj::object{{"jobId", "  " + id + " "}});
  expect_ready_with_one_file(job);
  // The answer is the full job record, the same 28 keys that the worker channel test lists by
  // name.
  EXPECT_EQ(job.as_object().size(), 28u);
  // A second poll restores nothing new and writes no second file.
  expect_ready_with_one_file(ok("poll_media_job", bj::object{{"jobId", id}}));
  EXPECT_EQ(refused("poll_media_job", bj::object{{"jobId", "nope"}}), "媒体任务不存在: nope");
}

TEST_F(MediaLifecycleChannelTest, TheWorkerFollowsTheJobToReady) {
  start_desktop();
  const std::string id = submit();
  bj::value job;
  // Up to 120 rounds half a second apart give the worker about a minute. The loop uses
  // get_media_job, which just reads, so it is the worker that moves the job on. If time runs out,
  // the helper below fails and prints the last record.
  for (int i = 0; i < 120; ++i) {
    job = ok("get_media_job", bj::object{{"jobId", id}});
    if (job.at("status") == "ready") break;
    std::this_thread::sleep_for(500ms);
  }
  expect_ready_with_one_file(job);
}

TEST_F(MediaLifecycleChannelTest, CancelRetryAndRecover) {
  start_desktop();
  const std::string cancelled = submit();
  const bj::value after = ok("cancel_media_job", bj::object{{"jobId", cancelled}});
  // A cancelled job ends as "failed"; what sets it apart is the message and the remoteCancel
  // record, which says that the provider confirmed it. That confirmation is what allows the retry
  // further down.
  EXPECT_EQ(after.at("status"), "failed");
  EXPECT_EQ(after.at("errorMessage"), "媒体任务已取消，远端 provider 已确认取消/删除。");
  const bj::value& remote_cancel = after.at("metadataJson").at("remoteCancel");
  EXPECT_EQ(remote_cancel.at("confirmed"), true);
  EXPECT_EQ(remote_cancel.at("attempted"), true);
  EXPECT_EQ(remote_cancel.at("state"), "cancelled");
  EXPECT_EQ(after.at("metadataJson").at("cancelRequested"), true);
  // A finished job is returned as it is.
  EXPECT_EQ(ok("cancel_media_job", bj::object{{"jobId", cancelled}}), after);

  // A running job cannot be retried; a confirmed failure can, as a new job.
  const std::string running = submit();
  EXPECT_EQ(refused("retry_media_job", bj::object{{"input", {{"jobId", running}}}}),
            "任务仍需查询或取回原结果，暂不能重试提交。");
  // A retry makes a second row and leaves the old one in place: together with the cancelled and
  // the running job that gives the three ids expected below.
  const bj::value retried = ok("retry_media_job", bj::object{{"input", {{"jobId", cancelled}}}});
  EXPECT_EQ(retried.at("status"), "pending");
  const auto ids = job_ids();
  ASSERT_EQ(ids.size(), 3u);
  // The link runs both ways. The newest row names the job it repeats, while the old row counts the
  // request and keeps its failed status.
  const bj::value fresh = ok("get_media_job", bj::object{{"jobId", ids.back()}});
  EXPECT_EQ(fresh.at("metadataJson").at("retryOfJobId"), bj::value(cancelled));
  const bj::value old = ok("get_media_job", bj::object{{"jobId", cancelled}});
  EXPECT_EQ(old.at("metadataJson").at("retryRequestedCount"), 1);
  EXPECT_EQ(old.at("status"), "failed");

  // A deleted result comes back from the original task.
  const bj::value ready = ok("poll_media_job", bj::object{{"jobId", running}});
  ASSERT_EQ(ready.at("status"), "ready");
  const fs::path file(std::string(ready.at("storageJson").at("absolutePath").as_string()));
  // Removes the result behind the program's back: the row still says ready, and the recovery below
  // has to notice the gap and fill it.
  fs::remove(file);
  // Two kinds of bad version are told apart: -1 is refused as no version at all, while 0 in the
  // next call is well formed but does not match the row and is refused as stale.
  EXPECT_EQ(
      refused("recover_media_job",
              bj::object{
                  {"input",
                   {{"jobId", running}, {"expectedVersion", -1}, {"intent", "restore_result"}}}}),
      "media_recovery_version_invalid");
  EXPECT_EQ(
      refused(
          "recover_media_job",
          bj::object{{"input",
                      {{"jobId", running}, {"expectedVersion", 0}, {"intent", "restore_result"}}}}),
      "media_job_operation_busy_or_stale");
  // This time the version comes from the record just polled, so it matches the row. The file has
  // to return to the very path it was deleted from, and still be the only one.
  const bj::value recovered =
      ok("recover_media_job", bj::object{{"input",
                                          {{"jobId", running},
                                           {"expectedVersion", ready.at("recordVersion")},
                                           {"intent", "restore_result"}}}});
  EXPECT_TRUE(fs::exists(file));
  expect_ready_with_one_file(recovered.at("job"));
  EXPECT_EQ(recovered.at("recovery").at("localFileAvailable"), true);

  // Every answer carries the job record in its own key order, the recovery beside it; the
  // job's free members are sorted.
  EXPECT_EQ(testing::keys_of(recovered), (std::vector<std::string>{"job", "recovery"}));
  // The first four keys are pinned by name and the rest serve as the pattern: the cancel and
  // recover answers must list their keys just like this record.
  const std::vector<std::string> job_keys = testing::keys_of(ready);
  ASSERT_GE(job_keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(job_keys.begin(), job_keys.begin() + 4),
            (std::vector<std::string>{"schemaVersion", "recordVersion", "id", "capabilityId"}));
  // The table holds references, so no record is copied; "after" and "recovered" live until the end
  // of the test and outlast it.
  const struct {
    const char* what;
    const bj::value& job;
  } jobs[] = {{"cancel", after}, {"recover", recovered.at("job")}};
  for (const auto& j : jobs) {
    EXPECT_EQ(testing::keys_of(j.job), job_keys) << j.what;
    EXPECT_TRUE(testing::sorted_at_every_level(j.job.at("metadataJson"))) << j.what;
  }
  EXPECT_EQ(testing::keys_of(retried).front(), "schemaVersion");
  // A record in its own order is not sorted, since "schemaVersion" comes before "recordVersion".
  // An answer whose keys had been put in alphabetical order on the way would fail here.
  EXPECT_FALSE(testing::sorted_at_every_level(retried));
}

// Only the intents the assessment offers run: syncing needs an output folder, and a lost copy
// in that folder comes back from the verified result file.
TEST_F(MediaLifecycleChannelTest, RecoveryRunsOnlyTheOfferedIntent) {
  start_desktop();
  // Takes the id and the version from the same record, so the caller decides by the record it
  // passes which state of the row the recovery is made against.
  const auto recover = [&](const bj::value& job, std::string_view intent) {
    return bj::object{{"input",
                       {{"jobId", job.at("id")},
                        {"expectedVersion", job.at("recordVersion")},
                        {"intent", intent}}}};
  };
  const std::string plain = submit();
  const bj::value ready = ok("poll_media_job", bj::object{{"jobId", plain}});
  ASSERT_EQ(ready.at("status"), "ready");
  // This job was submitted without an output folder, so there is nothing to sync to and the intent
  // is not on offer.
  EXPECT_EQ(refused("recover_media_job", recover(ready, "sync_output")),
            "media_recovery_intent_unavailable");
  // The refusal wrote nothing into the job (its lease came and went).
  const bj::value after = ok("get_media_job", bj::object{{"jobId", plain}});
  // Compares the metadata and the update time but not the whole record: taking and releasing the
  // lease may move the version. For the same reason the repair below works from "after" and not
  // from the older "ready".
  EXPECT_EQ(after.at("metadataJson"), ready.at("metadataJson"));
  EXPECT_EQ(after.at("updatedAt"), ready.at("updatedAt"));
  const bj::value repaired = ok("recover_media_job", recover(after, "repair_projection"));
  expect_ready_with_one_file(repaired.at("job"));
  EXPECT_EQ(repaired.at("recovery").at("projectionRegistered"), true);

  // The folder lies beside the workspace and not inside it, so the copy is not among the files
  // media_files() counts.
  const fs::path out = workspace_.parent_path() / "delivered";
  fs::create_directories(out);
  ok("generate_media_artifact_v2", video_request(out));
  const std::string copied = job_ids().back();
  const bj::value done = ok("poll_media_job", bj::object{{"jobId", copied}});
  ASSERT_EQ(done.at("status"), "ready");
  // The folder was empty before the job, so its one entry must be the copy. Its path and bytes are
  // kept to check that the sync brings back the same file under the same name.
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(out)) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  const std::string bytes = testing::read_file(copies[0]);
  fs::remove(copies[0]);
  // Losing the copy does not take the job out of "ready", since the result in the workspace is
  // still there. The record is read again so that the sync uses the current version.
  const bj::value before = ok("get_media_job", bj::object{{"jobId", copied}});
  EXPECT_EQ(before.at("status"), "ready");
  const bj::value synced = ok("recover_media_job", recover(before, "sync_output"));
  EXPECT_EQ(synced.at("job").at("status"), "ready");
  EXPECT_EQ(testing::read_file(copies[0]), bytes);
  EXPECT_EQ(synced.at("recovery").at("outputSynced"), true);
}

// The copy into the output folder never takes a name the user's files hold, and an output
// folder that is a file is refused before any job is made.
TEST_F(MediaLifecycleChannelTest, TheOutputCopyTakesAFreeNameAndTheFolderMustBeOne) {
  start_desktop();
  const fs::path out = workspace_.parent_path() / "delivered";
  testing::write_file(out / "clip.mp4", "the user's first cut");
  testing::write_file(out / "clip-2.mp4", "the user's second cut");
  // The name is given without an extension and gets ".mp4" from the result. "clip.mp4" and
  // "clip-2.mp4" are taken, so the copy lands on "clip-3.mp4".
  ok("generate_media_artifact_v2", video_request(out, "clip"));
  const bj::value done = ok("poll_media_job", bj::object{{"jobId", job_ids().back()}});
  ASSERT_EQ(done.at("status"), "ready") << bj::serialize(done);
  const bj::value& sync = done.at("metadataJson").at("outputSync");
  EXPECT_EQ(sync.at("fileName"), "clip-3.mp4") << bj::serialize(sync);
  EXPECT_EQ(sync.at("absolutePath"), bj::value((out / "clip-3.mp4").string()));
  EXPECT_EQ(testing::read_file(out / "clip-3.mp4"),
            mock_video(std::string(done.at("remoteId").as_string())));
  // Both user files are read again: a free name in the record would not by itself show that
  // nothing was overwritten.
  EXPECT_EQ(testing::read_file(out / "clip.mp4"), "the user's first cut");
  EXPECT_EQ(testing::read_file(out / "clip-2.mp4"), "the user's second cut");

  // The count before and after shows that the refusal comes ahead of the insert; otherwise a job
  // would be left behind that could not deliver its copy.
  const std::size_t jobs = job_ids().size();
  const fs::path file = out / "clip.mp4";
  EXPECT_EQ(refused("generate_media_artifact_v2", video_request(file)),
            "输出目录不是文件夹: " + file.string());
  EXPECT_EQ(job_ids().size(), jobs);
  EXPECT_EQ(testing::read_file(file), "the user's first cut");
}

TEST_F(MediaLifecycleChannelTest, AJobSubmittedBeforeAKillIsFinishedAfterTheRestart) {
  start_desktop();
  const std::string id = submit();
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // The killed process has been reaped, so its number is forgotten before a new one is started.
  pid_ = 0;
  // The second process knows the job by its row alone: the submission, with its remote task, was
  // stored before submit() returned, so nothing held in the first process's memory is needed.
  start_desktop();
  bj::value job;
  // The same wait of about a minute as for the worker above, again with reads alone, so the
  // restarted worker has to pick the job up unasked. The helper then checks that the restart did
  // not lead to a second file.
  for (int i = 0; i < 120; ++i) {
    job = ok("get_media_job", bj::object{{"jobId", id}});
    if (job.at("status") == "ready") break;
    std::this_thread::sleep_for(500ms);
  }
  expect_ready_with_one_file(job);
}

// A retry submits the job's character inputs again: a stored usage without its preview proof is
// refused before any new row, and a complete pair reaches the character check of the
// submission instead of going out as a plain request.
TEST_F(MediaLifecycleChannelTest, ARetryCarriesTheStoredCharacterInputs) {
  start_desktop();
  const std::string id = submit();
  // A job that may still deliver cannot be retried, so it is cancelled first; otherwise the
  // refusals below would come from its status and not from the stored inputs.
  ASSERT_EQ(ok("cancel_media_job", bj::object{{"jobId", id}}).at("status"), "failed");
  // Sets one member of the stored request and leaves the others, so the steps build on each other:
  // the usage stays while the preview is replaced. json() makes SQLite store an object and not a
  // quoted string. The text stands between single quotes and must not contain one.
  const auto store = [&](const char* member, const char* json) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(
        db->exec(std::string("UPDATE media_jobs SET metadata_json = json_set(metadata_json, "
                             "'$.mediaRequest.") +
                 member + "', json('" + json + "')) WHERE id = '" + id + "'"));
  };
  store("characterUsage",
        R"({"schemaVersion":1,"setId":"set-1","revision":2,"usage":"character_subject",)"
        R"("evidence":[{"referenceId":"r1","purpose":"subject","inputRole":"reference_image"}]})");
  const bj::object retry{{"input", {{"jobId", id}}}};
  EXPECT_EQ(refused("retry_media_job", retry), "Stored character job is missing its preview proof");
  // A preview with a digest alone is present but incomplete. It gets past the missing-proof
  // refusal and fails at the next check; just the start of the message is pinned, as the rest
  // depends on the parser.
  store("characterPreview", R"({"previewDigest":"p"})");
  EXPECT_TRUE(
      refused("retry_media_job", retry).starts_with("Stored character preview is invalid: "));
  // With every member in place the preview is read successfully, and the retry gets as far as
  // looking up the material set. Had the character inputs been dropped, the retry would have gone
  // out as a plain request and succeeded.
  store("characterPreview",
        R"({"previewDigest":"p","semanticInputDigest":"s","capabilityDigest":"c","offer":)"
        R"({"offerId":"o","capabilityId":"video.generate","profileId":"pr",)"
        R"("providerId":"mock-seedance","modelId":"seedance-fake-2.0","routeId":"r",)"
        R"("bindingId":"b","executionTargetId":"t","referenceImage":true,)"
        R"("characterReference":false,"firstFrame":false,"lastFrame":false,)"
        R"("maxReferenceImages":4,"pricingModel":"provider_billed","currency":"USD"}})");
  // The pinned set is looked up again, and this project has none.
  EXPECT_EQ(refused("retry_media_job", retry), "Material revision not found in this project");
  // One look at the end covers all three refusals, since none of them may have added a row.
  EXPECT_EQ(job_ids(), std::vector<std::string>{id});
}

// A record stored in a job's metadata is read from the column's text: one that names a key twice
// is refused as that record, where the parsed column would hand over the last value. The
// character usage is an error of the retry; a brand palette that does not read is left out.
TEST_F(MediaLifecycleChannelTest, ARecordStoredInAJobNamingAKeyTwiceIsRefused) {
  start_desktop();
  // The job's metadata with `text` as its stored request's `member`, written as it stands.
  const auto store = [&](const std::string& id, const char* member, const std::string& text) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto read = db->prepare("SELECT metadata_json FROM media_jobs WHERE id = ?1");
    ASSERT_TRUE(read && read->bind_text(1, id) && read->step());
    bj::value metadata = bj::parse(read->column_text(0));
    // A parsed object cannot hold the same key twice, so a placeholder is stored first and swapped
    // for the raw text after serializing. The 15 replaced characters are the 13 of the placeholder
    // and its two quotes.
    metadata.at("mediaRequest").as_object()[member] = "stored-member";
    std::string written = bj::serialize(metadata);
    written.replace(written.find(R"("stored-member")"), 15, text);
    auto update = db->prepare("UPDATE media_jobs SET metadata_json = ?1 WHERE id = ?2");
    ASSERT_TRUE(update && update->bind_text(1, written) && update->bind_text(2, id) &&
                update->step());
  };
  // The revision is given as 2 and then as 3. Everything else is sound, so a reader that kept the
  // last value would accept this usage.
  const std::string usage =
      R"({"schemaVersion":1,"setId":"set-1","revision":2,"revision":3,)"
      R"("usage":"character_subject","evidence":[{"referenceId":"r1","purpose":"subject",)"
      R"("inputRole":"reference_image"}]})";
  struct Case {
    const char* member;
    std::string text;
    std::string refusal;  // the start of the retry's refusal; none: it goes out
    bj::value carried;    // what the new job stores then
  };
  // The last case is the counterpart of the second: the same palette with "colors" named once is
  // carried over, so it is the repeated key that makes the other one arrive as null.
  const std::vector<Case> cases = {
      {"characterUsage", usage, "Stored character usage is invalid: duplicate field `revision`",
       nullptr},
      {"brandPalette", R"({"id":"brand","colors":["#112233"],"colors":["#445566"]})", "", nullptr},
      {"brandPalette", R"({"id":"brand","colors":["#445566"]})", "",
       bj::parse(R"({"id":"brand","colors":["#445566"]})")},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh job that is cancelled at once, so it can be retried and carries none
    // of the previous case's text.
    const std::string id = submit();
    ASSERT_EQ(ok("cancel_media_job", bj::object{{"jobId", id}}).at("status"), "failed");
    store(id, c.member, c.text);
    // Jobs pile up from case to case, so a refusal is measured against the count just before it
    // and not against a fixed number.
    const std::size_t rows = job_ids().size();
    const bj::object retry{{"input", {{"jobId", id}}}};
    if (!c.refusal.empty()) {
      const std::string refusal = refused("retry_media_job", retry);
      EXPECT_TRUE(refusal.starts_with(c.refusal)) << refusal;
      EXPECT_EQ(job_ids().size(), rows) << c.text;
      continue;
    }
    ASSERT_EQ(ok("retry_media_job", retry).at("status"), "pending") << c.text;
    // The retry's row is the newest one. The link back to the cancelled job confirms that the
    // right row is examined before its stored request is compared.
    const bj::value fresh = ok("get_media_job", bj::object{{"jobId", job_ids().back()}});
    EXPECT_EQ(fresh.at("metadataJson").at("retryOfJobId"), bj::value(id));
    EXPECT_EQ(fresh.at("metadataJson").at("mediaRequest").at(c.member), c.carried) << c.text;
  }
}

// The recovery checkpoint is read from the column's text: one naming a key twice is invalid,
// though its last values would read as a sound checkpoint, so no recovery is offered from it.
TEST_F(MediaLifecycleChannelTest, ARecoveryCheckpointNamingAKeyTwiceIsInvalid) {
  start_desktop();
  const std::string id = submit();
  const bj::value ready = ok("poll_media_job", bj::object{{"jobId", id}});
  ASSERT_EQ(ready.at("status"), "ready") << bj::serialize(ready);
  const fs::path file(std::string(ready.at("storageJson").at("absolutePath").as_string()));
  // With the file gone a restore would have real work to do, so the refusal cannot be explained by
  // there being nothing to recover.
  fs::remove(file);
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto read = db->prepare("SELECT metadata_json FROM media_jobs WHERE id = ?1");
    ASSERT_TRUE(read && read->bind_text(1, id) && read->step());
    std::string text = read->column_text(0);
    // Looks for the exact compact text of the column, without blanks. If the program wrote it
    // differently, the ASSERT below stops the test before it edits the wrong place.
    const std::string opening = R"("recoveryCheckpoint":{)";
    const std::size_t at = text.find(opening);
    ASSERT_NE(at, std::string::npos) << text;
    // Put right after the opening brace, the extra schemaVersion comes before the one already
    // there. A parser that keeps the last value would see the untouched checkpoint.
    text.insert(at + opening.size(), R"("schemaVersion":2,)");
    auto update = db->prepare("UPDATE media_jobs SET metadata_json = ?1 WHERE id = ?2");
    ASSERT_TRUE(update && update->bind_text(1, text) && update->bind_text(2, id) && update->step());
  }
  // Read after the edit, so the version is current and the refusal is about the intent, not about
  // a stale record.
  const bj::value before = ok("get_media_job", bj::object{{"jobId", id}});
  const bj::object recover{{"input",
                            {{"jobId", id},
                             {"expectedVersion", before.at("recordVersion")},
                             {"intent", "restore_result"}}}};
  EXPECT_EQ(refused("recover_media_job", recover), "media_recovery_intent_unavailable");
  // The refusal leaves both sides as they were: the file is not brought back and, as checked
  // below, the metadata keeps its doubled key's reading and the job its status.
  EXPECT_FALSE(fs::exists(file));
  const bj::value after = ok("get_media_job", bj::object{{"jobId", id}});
  EXPECT_EQ(after.at("metadataJson"), before.at("metadataJson"));
  EXPECT_EQ(after.at("status"), "ready");
}

// A retried job takes the board production source its request stored and has it verified as it
// stands, never rebuilt: each breach is refused before a new row, and a sound one goes out.
TEST_F(MediaLifecycleChannelTest, ARetryVerifiesTheStoredProductionSource) {
  // The id is written into the stored source and into the job's row, so the two agree except in
  // the case that changes the source's project on purpose.
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  start_desktop();
  const std::string id = submit();
  ASSERT_EQ(ok("cancel_media_job", bj::object{{"jobId", id}}).at("status"), "failed");
  // Replaces the whole stored source, so a breach from one case does not leak into the next. The
  // values are bound, and json() keeps the source an object inside the metadata.
  const auto store = [&](const bj::value& source) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto st = db->prepare(
        "UPDATE media_jobs SET project_id = ?1, metadata_json = json_set(metadata_json, "
        "'$.mediaRequest.previsSource', json(?2)) WHERE id = ?3");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, *project) && st->bind_text(2, bj::serialize(source)) &&
                st->bind_text(3, id));
    ASSERT_TRUE(st->step());
  };
  const std::string digest(64, 'c');
  // Builds a sound source and applies one set of changes: a null removes the member, anything else
  // sets it. For example {"sceneRevision", 0} gives the source below with just that number
  // changed.
  const auto source = [&](bj::object change) {
    // A board revision of 0 is valid, as the successful retry at the end shows, while a scene
    // revision of 0 is one of the refused cases.
    bj::object s{{"schemaVersion", 1},
                 {"projectId", *project},
                 {"boardId", "board-1"},
                 {"boardRevision", 0},
                 {"generationNodeId", "shot-1"},
                 {"shotNodeId", "shot-1"},
                 {"sourceKind", "shot_document"},
                 {"sceneRevision", 1},
                 {"sceneDigest", digest},
                 {"resources", bj::array()}};
    for (auto& [k, v] : change) {
      if (v.is_null()) {
        s.erase(k);
      } else {
        s[k] = v;
      }
    }
    return bj::value(std::move(s));
  };
  const bj::object resource{{"digest", digest},
                            {"relativePath", "Design/Previs/Assets/" + digest + ".glb"},
                            {"kind", "model"}};
  bj::array many;
  // The list repeats one well-formed entry, so it is refused for the list as a whole and not for
  // any single entry in it.
  for (int i = 0; i < 131; ++i) many.push_back(resource);
  // A sound timeline: both cuts lie inside the 48 frames. The refused ones below differ by a rate
  // of 29 or by a cut at frame 0.
  const bj::value recording{{"fps", 24}, {"durationFrames", 48}, {"cuts", bj::array{12, 24}}};
  struct Case {
    bj::value stored;
    std::string error;
  };
  // Nearly every case breaks one rule of the sound source, so its message shows which check caught
  // it. The last one is well formed, with a recording and a resource, and is refused because the
  // asset folder is not there; the check thus goes beyond the record to the disk.
  const std::vector<Case> cases = {
      {source({{"sceneAssets", bj::array()}}), "Unexpected v1 Scene source"},
      {source({{"schemaVersion", 2}}), "Missing frozen Scene assets"},
      {source({{"sceneRevision", 0}}), "Invalid previs production source scope or version"},
      {source({{"resources", many}}), "Invalid previs production source scope or version"},
      {source({{"sourceKind", "keyframe_capture"}}),
       "Invalid previs production source scope or version"},
      {source({{"projectId", "another-project"}}),
       "Invalid previs production source scope or version"},
      {source({{"shotNodeId", "shot-2"}}), "Invalid shot document source"},
      {source({{"boardId", " board-1"}}), "Invalid previs source id"},
      {source({{"zoom", 2}}), "Invalid previs production source"},
      {source(
           {{"recording", bj::object{{"fps", 29}, {"durationFrames", 48}, {"cuts", bj::array()}}}}),
       "Invalid previs recording timeline"},
      {source({{"recording",
                bj::object{{"fps", 24}, {"durationFrames", 48}, {"cuts", bj::array{0}}}}}),
       "Invalid previs recording timeline"},
      {source({{"recording", recording}, {"resources", bj::array{resource}}}),
       "Previs asset directory unavailable"},
  };
  const bj::object retry{{"input", {{"jobId", id}}}};
  for (const Case& c : cases) {
    store(c.stored);
    EXPECT_EQ(refused("retry_media_job", retry), c.error) << c.stored;
    // Checked after every case, so a row added by one refusal is blamed on that case.
    EXPECT_EQ(job_ids(), std::vector<std::string>{id});
  }
  // The counterpart to the refusals: the same recording without resources needs no asset folder
  // and passes, so the job goes out and the second row appears.
  store(source({{"recording", recording}}));
  const bj::value retried = ok("retry_media_job", retry);
  EXPECT_EQ(retried.at("status"), "pending") << bj::serialize(retried);
  EXPECT_EQ(job_ids().size(), 2u);
}

}  // namespace
}  // namespace nuvra
