// The media job worker of head-less nuvra_desktop on rows a second process wrote (as the
// command line would): jobs past their remote and receipt windows stop with their texts, a job
// whose provider cannot be polled gets its poll error and a poll a minute on, and jobs held
// elsewhere, not due or ready stay exactly as they were; read-only mode pauses the worker until
// it is lifted; after SIGKILL and a restart the rows stand and the worker goes on. The curation
// command changes such a row's curation alone, and refuses a job leased elsewhere.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/project_workspace.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;
using namespace std::chrono_literals;

// Checks done() about every 20 ms against the steady clock, so a change of the wall clock does not
// move the deadline. The predicates run on the test's own thread and mostly make channel calls, so
// a slow call can carry the wait past the limit.
template <class Pred>
bool within(std::chrono::seconds limit, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a limit of zero still evaluates the predicate once.
  return done();
}

// Rows go in through the test's own connection and are read back through the desktop's channel, so
// every test here crosses two processes that share one database. The worker is observed by its
// effect on the rows and by its log.
class MediaJobsWorkerChannelTest : public testing::DesktopChannelTest {
 protected:
  MediaJobsWorkerChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // The tests insert rows before they start the desktop, so the schema has to stand by the end of
  // this method. That is why the migrations are registered before the database is opened.
  void SetUp() override {
    DesktopChannelTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  // Inserts through the domain's record, then patches the columns a test needs in a special state
  // with plain SQL. The assignments and the id are joined into the statement as they are, so text
  // values bring their own quotes and must not contain a stray one.
  void add(std::string id, std::string status, std::optional<std::string> remote_id,
           std::string assignments = {}, bj::object metadata = {},
           std::optional<std::string> owner = std::nullopt) {
    wc::MediaJobRecord j;
    j.id = id;
    j.capability_id = "image.generate";
    j.kind = "image";
    j.status = status;
    // Any status but "ready" gets the display state "running", pending included: the row "later"
    // is inserted as pending and running.
    j.display_state = status == "ready" ? "previewable" : "running";
    j.prompt = "a lighthouse";
    // No provider goes by this id in these tests, so a poll that gets as far as the provider
    // lookup ends in an error and not in a remote call.
    j.provider_id = "not-configured";
    j.remote_id = std::move(remote_id);
    j.metadata = std::move(metadata);
    // With an owner the row starts out leased to that name, which is how a test stages a job
    // another process is working on; without one the worker may take it.
    auto inserted = wc::insert_media_job(db_, j, owner);
    ASSERT_TRUE(inserted) << inserted.error().text();
    if (!assignments.empty()) {
      ASSERT_TRUE(db_.exec("UPDATE media_jobs SET " + assignments + " WHERE id = '" + id + "'"));
    }
  }
  // Formats a past moment with the domain's own time text, so a backdated column reads like one
  // the program wrote.
  static std::string ago(std::chrono::seconds s) { return wc::media_job_time_text(now() - s); }
  // Needs a running desktop, unlike add(), so snapshots of a row can be taken only after
  // start_desktop().
  bj::value job(std::string_view id) { return ok("get_media_job", bj::object{{"jobId", id}}); }
  // The desktop notices a change of this file while it runs. Lifting the mode writes an explicit
  // false instead of removing the file.
  void set_read_only(bool on) {
    testing::write_file(storage::state_system_mode_path(),
                        on ? R"({"readOnly":true})" : R"({"readOnly":false})");
  }
  std::string log_text() { return testing::read_file(log_); }

  // Independent of the desktop process, so it outlives a SIGKILL and can change rows between two
  // runs.
  storage::Connection db_;
};

TEST_F(MediaJobsWorkerChannelTest, TheWorkerFollowsRowsAnotherProcessWrote) {
  // Seven hours since the start lies past the six-hour remote window. The row has a remote id, so
  // it is judged by that window and not by the receipt one.
  add("remote-window", "running", "task-r", "started_at = '" + ago(7h) + "'");
  // This row has no remote id, only an unconfirmed submission created 31 minutes ago, one minute
  // past the 30-minute receipt window. Here the age counts from created_at, while the row above is
  // aged by started_at.
  add("receipt-window", "running", std::nullopt,
      "remote_status = 'submission_unconfirmed', created_at = '" + ago(31min) + "'",
      bj::object{{"submissionRecovery", bj::object{{"clientRequestId", "receipt-window"}}}});
  add("fresh", "running", "task-f");
  add("held", "running", "task-h", {}, {}, "another-owner");
  // A due time this far ahead cannot arrive during the test, so the schedule alone keeps the
  // worker off this row.
  add("later", "pending", "task-l", "next_poll_at = '2200-01-01T00:00:00+00:00'");
  add("ready", "ready", "task-d");
  // All six rows are in place before the process starts, so the worker's first pass can meet every
  // one of them.
  start_desktop();
  const bj::value held_before = job("held");
  const bj::value later_before = job("later");
  const bj::value ready_before = job("ready");

  // Waits for the three rows the worker has to change. Without this the later comparisons of the
  // untouched rows could pass simply because no pass had run yet.
  ASSERT_TRUE(within(20s, [&] {
    return job("remote-window").at("status") == "failed" &&
           job("receipt-window").at("status") == "failed" &&
           !job("fresh").at("errorMessage").is_null();
  })) << log_text();
  const bj::value remote = job("remote-window");
  EXPECT_EQ(remote.at("displayState"), "failed");
  EXPECT_EQ(remote.at("errorMessage"),
            "远端超过 6 小时仍未完成这个任务，已停止自动查询。原任务可能仍会完成并计费；需要时可用"
            "「查询 / 恢复」查询原任务。");
  EXPECT_TRUE(remote.at("nextPollAt").is_null());
  // The finish, the last update and the end of the automatic queries below all carry the same
  // time, so the stop is written with one timestamp.
  EXPECT_EQ(remote.at("finishedAt"), remote.at("updatedAt"));
  const bj::value& query = remote.at("metadataJson").at("remoteQuery");
  EXPECT_EQ(query.at("reason"), "remote_window_elapsed");
  EXPECT_EQ(query.at("windowHours"), 6);
  EXPECT_EQ(query.at("autoQueryStoppedAt"), remote.at("finishedAt"));

  const bj::value receipt = job("receipt-window");
  EXPECT_EQ(
      receipt.at("errorMessage"),
      "超过 30 分钟仍未查到原请求回执，已停止自动查询。原任务可能已执行并计费，请先在用量记录中"
      "核对；需要时可手动查询原任务。");
  EXPECT_EQ(receipt.at("metadataJson").at("receiptQuery").at("windowMinutes"), 30);

  // The job's provider is no longer configured, so its route cannot be resolved: the worker's
  // error road.
  const bj::value fresh = job("fresh");
  // A poll that fails is not a job that failed: the status stays running, the error is recorded on
  // the row and another poll is scheduled.
  EXPECT_EQ(fresh.at("status"), "running");
  const std::string error(fresh.at("errorMessage").as_string());
  EXPECT_EQ(error, "媒体 provider 未找到: not-configured");
  EXPECT_EQ(fresh.at("metadataJson").at("lastPollError"), fresh.at("errorMessage"));
  auto polled = parse_rfc3339(fresh.at("metadataJson").at("lastPollAt").as_string());
  auto next = parse_rfc3339(fresh.at("nextPollAt").as_string());
  ASSERT_TRUE(polled && next);
  // The next poll comes from a second reading of the clock, just after the write time.
  EXPECT_GE(*next - *polled, std::chrono::seconds(60));
  // The upper bound leaves the two clock readings less than a second apart: a poll noted at
  // 10:00:00.100 and a next poll at 10:01:00.104 differ by 60.004 s and pass.
  EXPECT_LT(*next - *polled, std::chrono::seconds(61));
  EXPECT_NE(
      log_text().find("[MediaJobs] poll failed job_id=fresh: 媒体 provider 未找到: not-configured"),
      std::string::npos);

  // Whole records are compared, recordVersion and updatedAt included, so even a write that changed
  // no visible state would show up here.
  EXPECT_EQ(job("held"), held_before);
  EXPECT_EQ(job("later"), later_before);
  EXPECT_EQ(job("ready"), ready_before);
  // The log names the leased job as polled, so the worker did reach it and still left the row
  // alone. The equality above is therefore not just the result of a job it passed over.
  EXPECT_NE(log_text().find("[MediaJobs] poll completed job_id=held status=running "
                            "remote_status=None"),
            std::string::npos);

  // The answer is the record in its key order, and the listing carries the same records.
  const std::vector<std::string> keys = {"schemaVersion",
                                         "recordVersion",
                                         "id",
                                         "capabilityId",
                                         "kind",
                                         "status",
                                         "displayState",
                                         "prompt",
                                         "providerId",
                                         "bindingId",
                                         "executionTargetId",
                                         "routeId",
                                         "runId",
                                         "roleId",
                                         "projectId",
                                         "artifactId",
                                         "previewJson",
                                         "storageJson",
                                         "metadataJson",
                                         "errorMessage",
                                         "remoteId",
                                         "remoteStatus",
                                         "attempt",
                                         "createdAt",
                                         "updatedAt",
                                         "startedAt",
                                         "finishedAt",
                                         "nextPollAt"};
  // A JSON object here iterates in insertion order, so the walk yields the keys as the answer
  // listed them. Comparing the objects themselves would not notice a changed order.
  std::vector<std::string> seen;
  for (const auto& entry : ready_before.as_object()) seen.emplace_back(entry.key());
  EXPECT_EQ(seen, keys);
  const bj::value listed = ok("list_media_jobs", bj::object());
  ASSERT_TRUE(listed.is_array());
  EXPECT_EQ(listed.as_array().size(), 6u);
}

TEST_F(MediaJobsWorkerChannelTest, ReadOnlyModePausesTheWorkerUntilItIsLifted) {
  // Set before the start, so the worker's first pass already meets the guard. The insert below
  // still succeeds because it goes through the test's own connection.
  set_read_only(true);
  add("paused", "running", "task-p");
  start_desktop();
  // Waiting for the log line proves that the worker ran and was held back; an untouched row alone
  // could also mean that it had not started.
  ASSERT_TRUE(within(10s, [&] {
    return log_text().find("[MediaJobs] async worker paused by operations guard: ") !=
           std::string::npos;
  })) << log_text();
  EXPECT_TRUE(job("paused").at("errorMessage").is_null());
  // Changed while the desktop runs, with no restart. The 25 s wait below covers the 15 s to the
  // next pass and leaves 10 s for the poll itself.
  set_read_only(false);
  // The next tick comes 15 s after the paused one.
  ASSERT_TRUE(within(25s, [&] { return !job("paused").at("errorMessage").is_null(); }))
      << log_text();
}

TEST_F(MediaJobsWorkerChannelTest, RowsStandAfterSigkillAndTheRestartedWorkerGoesOn) {
  add("first", "running", "task-1");
  start_desktop();
  ASSERT_TRUE(within(20s, [&] { return !job("first").at("errorMessage").is_null(); }))
      << log_text();
  const bj::value first = job("first");
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // The process has been reaped, so the system may hand its number to another one; keeping it
  // would risk signalling a stranger.
  pid_ = -1;

  // A lease the killed process held has lapsed; a fresh job arrived meanwhile.
  add("orphan", "running", "task-o", {}, {}, "killed-worker");
  // As inserted the lease would still hold, as "held" shows in the first test. Moving its end into
  // the past lets the restarted worker take the job over.
  ASSERT_TRUE(
      db_.exec("UPDATE media_jobs SET recovery_lease_expires_at = '1' WHERE id = 'orphan'"));
  add("second", "running", "task-2");
  start_desktop();
  ASSERT_TRUE(within(20s, [&] {
    return !job("second").at("errorMessage").is_null() &&
           !job("orphan").at("errorMessage").is_null();
  })) << log_text();
  EXPECT_EQ(job("first"), first);  // its next poll is a minute away
  // The lease columns are not part of the record the channel returns, so they are read from the
  // table. Zero means the worker gave back its leases, including the one it took over from
  // "killed-worker".
  auto st = db_.prepare("SELECT count(*) FROM media_jobs WHERE recovery_owner IS NOT NULL");
  ASSERT_TRUE(st && st->step());
  EXPECT_EQ(st->column_int64(0), 0);
}

TEST_F(MediaJobsWorkerChannelTest, CurationWritesOnlyTheJobsAssetCuration) {
  add("curated", "ready", "task-c", {}, bj::object{{"title", "kept"}});
  add("busy", "ready", "task-b", {}, {}, "another-owner");
  start_desktop();
  const bj::value before = job("curated");

  // The input carries blanks on purpose: the id and the state are trimmed, and the tags "a", " ",
  // " b " become "a" and "b" because a blank one is dropped.
  const bj::value after = ok(
      "update_media_job_curation",
      bj::object{{"input", bj::object{{"jobId", " curated "},
                                      {"assetState", " final "},
                                      {"scene", "s1"},
                                      {"tags", bj::array{"a", " ", " b "}}}}});
  EXPECT_EQ(after, job("curated"));
  EXPECT_EQ(after.at("recordVersion").as_int64(), before.at("recordVersion").as_int64() + 1);
  const bj::value& metadata = after.at("metadataJson");
  EXPECT_EQ(metadata.at("title"), "kept");
  // The serialized time brings its own quotes, so it can be joined straight into the text. It ties
  // the curation's updatedAt to the row's: both must be the same instant.
  EXPECT_EQ(metadata.at("assetCuration"),
            bj::parse(R"({"assetState":"final","scene":"s1","tags":["a","b"],"schemaVersion":1,)"
                      R"("updatedAt":)" + bj::serialize(after.at("updatedAt")) + "}"));
  for (const char* unchanged : {"status", "displayState", "remoteId", "createdAt", "previewJson"}) {
    EXPECT_EQ(after.at(unchanged), before.at(unchanged)) << unchanged;
  }

  // The state names are case-sensitive, an id of blanks counts as empty after trimming, and the
  // missing job is named by its trimmed id, "ghost" and not " ghost ".
  const struct {
    bj::object input;
    const char* error;
  } refusals[] = {
      {{{"jobId", "curated"}, {"assetState", "Final"}}, "不支持的媒体资产状态: Final"},
      {{{"jobId", "busy"}, {"note", "n"}}, "media_job_operation_busy_or_stale"},
      {{{"jobId", "   "}}, "媒体任务 ID 不能为空"},
      // No database text reaches the user for a job that is not there.
      {{{"jobId", " ghost "}, {"note", "n"}}, "媒体任务不存在: ghost"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(refused("update_media_job_curation", bj::object{{"input", r.input}}), r.error)
        << bj::serialize(r.input);
  }
  const std::string missing = refused("update_media_job_curation", bj::object());
  EXPECT_NE(missing.find("input"), std::string::npos) << missing;
  EXPECT_EQ(job("curated"), after) << "refusals leave the row as it was";
}

// A review accepts a derived file only as the delivery evidence that later uses it would read
// it: a "." inside its path names nothing more, and its digest compares as recorded.
TEST_F(MediaJobsWorkerChannelTest, AReviewAcceptsADerivativeAsItsEvidenceWouldUseIt) {
  env_.set("NUVRA_STANDIN_REGISTRATION_PLATFORM", "1");
  auto root = domain::company::resolve_project_workspace_root(std::nullopt);
  ASSERT_TRUE(root) << root.error().text();
  // The file exists with known bytes, so a refusal below comes from the spelling of the path or
  // the digest and not from a missing file.
  std::filesystem::create_directories(root->workspace_root / "cuts");
  testing::write_file(root->workspace_root / "cuts" / "final.mp4", "frames");
  const std::string digest = sha256_hex_of_bytes(std::string_view("frames"));
  // The same digest in capital letters, to show that the comparison is by exact text. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One usage value serves both the stored request and the review, so the two agree and the usage
  // cannot be what a case is refused for.
  const bj::value usage = bj::parse(
      R"({"schemaVersion":1,"setId":"set-1","revision":2,"usage":"character_subject",)"
      R"("evidence":[{"referenceId":"r1","purpose":"subject","inputRole":"reference_image"}]})");
  struct Case {
    std::string path, sha256;
    std::string refusal;  // empty: accepted
  };
  // A "." between two parts of the path is accepted, while a leading "./" is refused although it
  // leads to the same file.
  const std::vector<Case> cases = {
      {"cuts/./final.mp4", digest, ""},
      {"./cuts/final.mp4", digest, "video_accepted_derivative_path_invalid"},
      {"cuts/final.mp4", upper, "video_accepted_derivative_digest_mismatch"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "reviewed-" + std::to_string(i);
    // add() inserts an image job; the assignments then turn it into a video job of this project
    // with its own artifact, such as "art-reviewed-0" for the first case. The review has to name
    // the same project and artifact.
    add(id, "ready", "task-" + id,
        "kind = 'video', capability_id = 'video.generate', project_id = '" + root->project_id +
            "', artifact_id = 'art-" + id + "'",
        bj::object{{"mediaRequest", {{"characterUsage", usage}}}});
  }
  start_desktop();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id = "reviewed-" + std::to_string(i);
    const bj::value before = job(id);
    // expectedUpdatedAt comes from the record read just before, so the review is made against the
    // row's present state.
    const bj::object input{
        {"jobId", id},
        {"characterReview",
         {{"projectId", root->project_id},
          {"artifactId", "art-" + id},
          {"expectedUpdatedAt", before.at("updatedAt")},
          {"characterUsage", usage},
          {"decision", "consistent"},
          {"acceptedDerivative", {{"projectRelativePath", c.path}, {"sha256", c.sha256}}}}}};
    if (!c.refusal.empty()) {
      EXPECT_EQ(refused("update_media_job_curation", bj::object{{"input", input}}), c.refusal)
          << c.path;
      EXPECT_EQ(job(id), before) << c.path;
      continue;
    }
    const bj::value after = ok("update_media_job_curation", bj::object{{"input", input}});
    ASSERT_TRUE(after.is_object()) << c.path;
    // The accepted path is stored as it was sent, with its "." still inside, not in a shortened
    // form.
    EXPECT_EQ(after.at("metadataJson")
                  .at("assetCuration")
                  .at("characterReview")
                  .at("acceptedDerivative")
                  .at("projectRelativePath"),
              bj::value(c.path));
  }
}

}  // namespace
}  // namespace nuvra
