// Video auto-edit plan jobs on head-less nuvra_desktop: a refused start stores nothing; a job
// started here ends failed with the planner's error; a job a killed process left running reads
// back failed as interrupted after the restart, stays so, and is retried as a new attempt.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The expected value wherever an answer's `request` is checked. Boost.JSON compares objects by
// their keys and values and ignores key order, so these checks catch a field added, dropped or
// changed, but not one moved.
const bj::value kRequest = bj::parse(
    R"({"prompt":"cut the best bits","assets":[{"id":"v1","kind":"video","role":"primary_video"}]})");

// Each test drives the desktop program through channel commands and also works on its job files
// directly. `jobs_dir()` is resolved in the test process, so planted files are seen only while
// both processes agree on the data directory. Files that stand for an earlier run are written
// before `start_desktop()`.
class PlanJobsChannelTest : public testing::DesktopChannelTest {
 protected:
  PlanJobsChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  fs::path jobs_dir() {
    return storage_plane::data_dir() / "state" / "video-auto-edit" / "plan-jobs";
  }
  bj::value get(std::string_view id) {
    return ok("get_video_auto_edit_plan_job", bj::object{{"jobId", id}});
  }
  // Polls up to 500 times, 10 ms apart, so it waits about five seconds plus the time of the calls.
  // On running out it returns the last record read, still unfinished, without failing the test;
  // callers therefore check `status` themselves.
  bj::value settled(std::string_view id) {
    bj::value job;
    for (int i = 0; i < 500; ++i) {
      job = get(id);
      // Points into `job`, which the next round overwrites, so it has to be bound anew in each
      // round.
      const auto& status = job.at("status").as_string();
      if (status == "failed" || status == "succeeded" || status == "cancelled") break;
      std::this_thread::sleep_for(10ms);
    }
    return job;
  }
};

TEST_F(PlanJobsChannelTest, AStartedJobEndsFailedWithThePlannersError) {
  start_desktop();
  // A prompt of one blank counts as empty.
  EXPECT_EQ(refused("start_video_auto_edit_plan_job",
                    bj::object{{"input", bj::object{{"request", bj::object{{"prompt", " "}}}}}}),
            "AI 自动剪辑提示词不能为空");
  // Has to come before the first accepted start, since that one creates the directory with its
  // record.
  EXPECT_FALSE(fs::exists(jobs_dir()));
  const bj::value started =
      ok("start_video_auto_edit_plan_job", bj::object{{"input", bj::object{{"request", kRequest}}}});
  const std::string id(started.at("jobId").as_string());
  // The prefix `video-auto-edit-plan-` is 21 characters long and a UUID in text form is 36: 32 hex
  // digits and 4 hyphens.
  EXPECT_TRUE(id.starts_with("video-auto-edit-plan-") && id.size() == 21u + 36u) << id;
  // The answer is the record as it was queued, whatever the worker does meanwhile: no progress yet
  // and a single log line.
  EXPECT_EQ(started.at("status"), "queued");
  // The record keeps the caller's request itself, not the command's input around it.
  EXPECT_EQ(started.at("request"), kRequest);
  // Boost.JSON holds a double equal only to another double, so an integer 0 in the answer would
  // fail here.
  EXPECT_EQ(started.at("progressPercent"), 0.0);
  ASSERT_EQ(started.at("log").as_array().size(), 1u);
  EXPECT_TRUE(started.at("log").at(0).as_string().ends_with(" queued"));
  // Object equality would not notice a changed order, so the keys are gathered as they stand in
  // the answer. The list also shows that fields without a value yet, such as `result` and `error`,
  // are present and not left out.
  std::vector<std::string> keys;
  for (const auto& kv : started.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schemaVersion", "jobId", "status", "progressPercent", "stage", "queuedAt",
                      "startedAt", "finishedAt", "request", "result", "attempt", "retryOfJobId",
                      "log", "diagnostics", "error", "errorCode", "retryable"}));
  // The job is over from here on, so `ended` can be compared whole with later answers.
  const bj::value ended = settled(id);
  EXPECT_EQ(ended.at("status"), "failed");
  // No text model is configured here.
  EXPECT_EQ(ended.at("error"),
            "尚未配置可用于 AI 自动剪辑的文本模型；请先在 Provider 页面配置可用的 LLM。");
  EXPECT_EQ(ended.at("errorCode"), "planner.route_unavailable");
  // A set start time shows that the worker had taken up the job: the error comes from the run and
  // not from the start command.
  EXPECT_FALSE(ended.at("startedAt").is_null());
  // The file is named after the job id. The tests below rely on that when they plant records of
  // their own.
  EXPECT_TRUE(fs::exists(jobs_dir() / (id + ".json")));
  // Cancelling a finished job leaves it as it is.
  EXPECT_EQ(ok("cancel_video_auto_edit_plan_job", bj::object{{"jobId", id}}), ended);
  // An unknown id is refused with the same text by cancel and get, with the id quoted as it was
  // given.
  EXPECT_EQ(refused("cancel_video_auto_edit_plan_job", bj::object{{"jobId", "nope"}}),
            "Video auto edit plan job not found: nope");
  EXPECT_EQ(refused("get_video_auto_edit_plan_job", bj::object{{"jobId", "nope"}}),
            "Video auto edit plan job not found: nope");
}

TEST_F(PlanJobsChannelTest, AJobLeftRunningByAKilledProcessIsInterruptedAndRetried) {
  // SIGKILL cannot be caught, so the process gets no chance to tidy up its jobs. Waiting for it to
  // be reaped makes sure that it is gone before the job file is planted.
  start_desktop();
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // After the wait the system may give this number to another process, so the fixture must not go
  // on holding it as its child.
  pid_ = -1;
  // What the killed process had written of a job whose worker was in the planner.
  const std::string id = "video-auto-edit-plan-00000000-0000-4000-8000-000000000001";
  // A complete record with the same keys as a started job, caught halfway: it has a start time, no
  // finish time, 42 percent done, and `retryable` still false.
  bj::object job{{"schemaVersion", 1},
                 {"jobId", id},
                 {"status", "running"},
                 {"progressPercent", 42.0},
                 {"stage", "remote-model-planner"},
                 {"queuedAt", "2026-12-01T10:00:00Z"},
                 {"startedAt", "2026-12-01T10:00:01Z"},
                 {"finishedAt", nullptr},
                 {"request", kRequest},
                 {"result", nullptr},
                 {"attempt", 1},
                 {"retryOfJobId", nullptr},
                 {"log", bj::array{"2026-12-01T10:00:00Z queued", "2026-12-01T10:00:01Z started"}},
                 {"diagnostics", bj::array{}},
                 {"error", nullptr},
                 {"errorCode", nullptr},
                 {"retryable", false}};
  // The record must be on disk before the second start, to stand for what the killed process left
  // behind.
  testing::write_file(jobs_dir() / (id + ".json"), bj::serialize(job));
  start_desktop();

  // Recovery ends the job: progress goes from 42 to 100 although it failed, `retryable` turns from
  // false to true, and the reason is appended as the last log line.
  const bj::value recovered = get(id);
  EXPECT_EQ(recovered.at("status"), "failed");
  EXPECT_EQ(recovered.at("stage"), "interrupted");
  EXPECT_EQ(recovered.at("progressPercent"), 100.0);
  EXPECT_EQ(recovered.at("errorCode"), "planner.interrupted");
  EXPECT_EQ(recovered.at("retryable"), true);
  EXPECT_TRUE(recovered.at("log").as_array().back().as_string().ends_with(
      " recovered as interrupted after app restart"));
  // Recovery happens once and is kept. Were it done anew at each read, another log line would make
  // the second answer differ.
  EXPECT_EQ(get(id), recovered);

  const bj::value listed = ok("list_video_auto_edit_plan_jobs", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0), recovered);

  // A retry makes a new record with its own id. It counts the attempt up from 1 to 2, points back
  // to the old job and takes over its request.
  const bj::value retried = ok("retry_video_auto_edit_plan_job", bj::object{{"jobId", id}});
  EXPECT_NE(retried.at("jobId"), recovered.at("jobId"));
  EXPECT_EQ(retried.at("attempt"), 2);
  EXPECT_EQ(retried.at("retryOfJobId"), bj::value(id));
  EXPECT_EQ(retried.at("request"), kRequest);
  // The retry leaves the record of the failed job untouched.
  EXPECT_EQ(get(id), recovered);

  // Newest first; a page keeps its limit and the jobs before its cursor.
  const bj::value both = ok("list_video_auto_edit_plan_jobs", bj::object{{"page", nullptr}});
  ASSERT_EQ(both.as_array().size(), 2u);
  EXPECT_EQ(both.at(0).at("jobId"), retried.at("jobId"));
  // A page may also be given as an array by position, limit first and then cursor: `[1, null]`
  // means one job and no cursor.
  const bj::value one = ok("list_video_auto_edit_plan_jobs",
                           bj::object{{"page", bj::array{1, nullptr}}});
  ASSERT_EQ(one.as_array().size(), 1u);
  EXPECT_EQ(one.at(0).at("jobId"), retried.at("jobId"));
  // The cursor is exclusive: the job it names is not returned, only what follows it in the list.
  // Its extra `status` key is ignored.
  const bj::value before = ok(
      "list_video_auto_edit_plan_jobs",
      bj::object{{"page", bj::object{{"before", bj::object{{"queuedAt", retried.at("queuedAt")},
                                                           {"jobId", retried.at("jobId")},
                                                           {"status", "x"}}}}}});
  ASSERT_EQ(before.as_array().size(), 1u);
  EXPECT_EQ(before.at(0).at("jobId"), bj::value(id));

  // A page that cannot be read, and the end of the refusal it must get.
  struct Case {
    bj::value page;
    std::string reason;
  };
  // One array element where two are needed, a negative limit, a fractional limit, and a cursor
  // that lacks its job id.
  const std::vector<Case> cases = {
      {bj::array{10}, "invalid length 1, expected struct JobHistoryPage with 2 elements"},
      {bj::object{{"limit", -5}}, "invalid value: integer `-5`, expected usize"},
      {bj::object{{"limit", 2.5}}, "invalid type: floating point `2.5`, expected usize"},
      {bj::object{{"before", bj::object{{"queuedAt", "t"}}}}, "missing field `jobId`"},
  };
  for (const Case& c : cases) {
    // The refusal names both the argument and the command ahead of the reason.
    EXPECT_EQ(refused("list_video_auto_edit_plan_jobs", bj::object{{"page", c.page}}),
              "invalid args `page` for command `list_video_auto_edit_plan_jobs`: " + c.reason)
        << bj::serialize(c.page);
  }
}

// Only a failed job that says it may be retried is; the answer names why not, and the attempt
// count stops at its largest value instead of wrapping.
TEST_F(PlanJobsChannelTest, TheRetryRuleRefusesByStatusAndRetryableFlag) {
  // One stored job and what a retry of it must answer. `next_attempt` is read only for rows that
  // are retried; the 0 in the refused rows is a filler.
  struct Case {
    std::string status;
    bool retryable;
    bj::value error_code;
    std::uint32_t attempt;
    std::string refusal;  // empty: retried
    std::uint32_t next_attempt;
  };
  // Status is judged first: a succeeded or cancelled job is refused even with `retryable` true. A
  // failed job without an error code is refused under `planner.non_retryable`. A stored attempt of
  // 0 counts as 1, so its retry is 2; 3 gives 4; 4294967295, the largest 32-bit value, stays as it
  // is.
  const std::vector<Case> cases = {
      {"succeeded", true, nullptr, 1,
       "Video auto edit plan job is not retryable from status succeeded.", 0},
      {"cancelled", true, "planner.cancelled", 1,
       "Video auto edit plan job is not retryable from status cancelled.", 0},
      {"failed", false, nullptr, 1,
       "Video auto edit plan job is not retryable: planner.non_retryable.", 0},
      {"failed", false, "planner.invalid_answer", 1,
       "Video auto edit plan job is not retryable: planner.invalid_answer.", 0},
      {"failed", true, "planner.remote_failed", 0, "", 2},
      {"failed", true, nullptr, 3, "", 4},
      {"failed", true, nullptr, 4294967295u, "", 4294967295u},
  };
  std::vector<std::string> ids;
  // Pads `i + 10` to twelve digits, so the ids end in 000000000010 to 000000000016 and are as long
  // as real ones.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id =
        fmt::format("video-auto-edit-plan-00000000-0000-4000-8000-{:012}", i + 10);
    ids.push_back(id);
    // None of these jobs is running, so the restart has nothing to mark as interrupted and the
    // retry rule meets each status as planted.
    bj::object job{{"schemaVersion", 1},
                   {"jobId", id},
                   {"status", c.status},
                   {"progressPercent", 100.0},
                   {"stage", c.status},
                   {"queuedAt", "2026-12-01T10:00:00Z"},
                   {"startedAt", "2026-12-01T10:00:01Z"},
                   {"finishedAt", "2026-12-01T10:00:02Z"},
                   {"request", kRequest},
                   {"result", nullptr},
                   {"attempt", c.attempt},
                   {"retryOfJobId", nullptr},
                   {"log", bj::array{}},
                   {"diagnostics", bj::array{}},
                   {"error", c.status == "failed" ? bj::value("boom") : bj::value(nullptr)},
                   {"errorCode", c.error_code},
                   {"retryable", c.retryable}};
    testing::write_file(jobs_dir() / (id + ".json"), bj::serialize(job));
  }
  start_desktop();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Taken before the retry, to show afterwards that the old record did not change.
    const bj::value before = get(ids[i]);
    const bj::value args{{"jobId", ids[i]}};
    if (!c.refusal.empty()) {
      EXPECT_EQ(refused("retry_video_auto_edit_plan_job", args), c.refusal) << ids[i];
      continue;
    }
    const bj::value retried = ok("retry_video_auto_edit_plan_job", args);
    EXPECT_TRUE(retried.at("jobId").as_string().starts_with("video-auto-edit-plan-"));
    EXPECT_NE(retried.at("jobId"), bj::value(ids[i]));
    EXPECT_EQ(retried.at("retryOfJobId"), bj::value(ids[i]));
    // A parsed number may be held as signed or unsigned; `to_number` accepts both and still fails
    // on a value that does not fit.
    EXPECT_EQ(retried.at("attempt").to_number<std::uint64_t>(), c.next_attempt) << ids[i];
    EXPECT_EQ(get(ids[i]), before);
  }
  // An id with the right prefix but no file is reported as not found, not as malformed.
  EXPECT_EQ(refused("retry_video_auto_edit_plan_job", bj::object{{"jobId", "video-auto-edit-plan-x"}}),
            "Video auto edit plan job not found: video-auto-edit-plan-x");
}


// The listing index beside the job files: a damaged job file is left out when the index is
// rebuilt, a damaged entry fails the listing, and removing the ready marker rebuilds it whole.
TEST_F(PlanJobsChannelTest, TheJobHistoryIsRebuiltFromTheJobFiles) {
  start_desktop();
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const bj::value started = ok("start_video_auto_edit_plan_job",
                                 bj::object{{"input", bj::object{{"request", kRequest}}}});
    ids.emplace_back(started.at("jobId").as_string());
    // Waiting for each job to end keeps workers from writing records while the index is tampered
    // with below.
    ASSERT_EQ(settled(ids.back()).at("status"), "failed");
  }
  // A page is read from the index; without one every job file is read.
  const bj::object paged{{"page", bj::object{{"limit", 20}}}};
  // Asks for a page on purpose, so that each call goes through the index.
  const auto listed = [&] {
    std::vector<std::string> out;
    const bj::value jobs = ok("list_video_auto_edit_plan_jobs", paged);
    for (const bj::value& job : jobs.as_array()) out.emplace_back(job.at("jobId").as_string());
    return out;
  };
  const std::vector<std::string> newest_first{ids[1], ids[0]};
  ASSERT_EQ(listed(), newest_first);
  const fs::path journal = jobs_dir() / ".history-v1";
  // Every entry of plan jobs is filed under the empty stream key.
  const fs::path stream =
      journal / "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  ASSERT_TRUE(fs::is_directory(stream));
  // The lock lies beside the index directory and not in it, so emptying the index does not remove
  // it.
  EXPECT_TRUE(fs::exists(jobs_dir() / ".history-v1.lock"));

  // The damage is planted first; taking the marker away then makes the next paged listing rebuild
  // the index from the job files.
  testing::write_file(jobs_dir() / "broken.json", "{not a job");
  testing::write_file(stream / "left.tmp", "a leftover of an interrupted write");
  fs::remove(journal / "ready");
  EXPECT_EQ(listed(), newest_first) << "the damaged job file is simply missing";
  // The listing itself did the rebuild and put the marker back.
  EXPECT_EQ(testing::read_file(journal / "ready"), "1");
  EXPECT_FALSE(fs::exists(stream / "left.tmp")) << "the rebuild starts from an empty journal";

  // This time the marker stays, so the index is read as it is and the torn entry is met. Unlike a
  // damaged job file, it is not passed over.
  testing::write_file(stream / "zz.json", "{torn");
  const std::string torn = refused("list_video_auto_edit_plan_jobs", paged);
  // The wording of the parse error is left open; these checks only make sure that a real refusal
  // came back.
  EXPECT_NE(torn, "<ok>");
  EXPECT_NE(torn, "<no answer>");
  // The job files are intact, so a rebuild is enough to get rid of the bad entry.
  fs::remove(journal / "ready");
  EXPECT_EQ(listed(), newest_first);

  // An entry naming a key twice fails the page as a torn one does, whichever value is last.
  std::optional<fs::path> entry;
  // Directory order is unspecified, so either job's entry may be picked; the checks below hold for
  // both.
  for (const auto& e : fs::directory_iterator(stream)) {
    if (e.path().extension() == ".json") entry = e.path();
  }
  ASSERT_TRUE(entry);
  std::string text = testing::read_file(*entry);
  // The search text has no blank after the colon, so it relies on entries being written compactly;
  // the assertion catches a change of that.
  const std::size_t at = text.find(R"("jobId":)");
  ASSERT_NE(at, std::string::npos) << text;
  // The false id goes in front, giving `"jobId":"other","jobId":"video-..."`. A reader that lets
  // the last value win would see the right id and accept the entry, so a refusal shows that the
  // repetition itself is rejected.
  text.insert(at, R"("jobId":"other",)");
  testing::write_file(*entry, text);
  const std::string doubled = refused("list_video_auto_edit_plan_jobs", paged);
  EXPECT_TRUE(doubled.starts_with("duplicate field `jobId`")) << doubled;
  fs::remove(journal / "ready");
  EXPECT_EQ(listed(), newest_first);
}

}  // namespace
}  // namespace nuvra
