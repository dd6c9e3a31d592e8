// Plan jobs: the request check, the job file with its history entry, the registry in front of
// the store, the start with a refusing or failing worker.
#include "commands/capability_runtime/video_auto_edit/plan_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/shared_helpers/video_editor_jobs.h"
#include "platform/override.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/runtime.h"
#include "utils/time.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;
using domain::shared_helpers::is_terminal_job_status;
namespace fs = std::filesystem;

// Dereferences the parse result without looking at it, so it is meant for text that has to be
// valid JSON. Broken text is tested through the functions that read it.
bj::value parsed(std::string_view text) { return *json::parse(text); }

// Binary mode keeps the bytes as they were written, which the text comparisons below depend on. A
// file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The checks run in a fixed order: prompt, then assets, then primary video. The first case breaks
// more than one rule, with no prompt and an empty asset list, and must still answer with the
// prompt message.
TEST(PlanRequestCheck, FirstFailingMessage) {
  constexpr std::string_view kPrompt = "AI 自动剪辑提示词不能为空";
  constexpr std::string_view kAssets = "AI 自动剪辑需要至少一个视频或图片素材";
  constexpr std::string_view kPrimary = "AI 自动剪辑需要一个主视频素材";
  struct Case {
    const char* request;
    // Empty stands for a request that is accepted.
    std::optional<std::string_view> message;
  };
  // A value of the wrong type counts as absent: the prompt 7 gives the same message as a blank
  // one, and an assets object the same as no assets. A primary needs a usable id and the video
  // kind, so a blank id, a broll_video role or an image listed in primaryAssetIds does not provide
  // one. Kinds are compared after trimming, which lets " video " pass.
  const Case cases[] = {
      {R"({"assets":[]})", kPrompt},
      {R"({"prompt":"  ","assets":[{"id":"v","kind":"video"}]})", kPrompt},
      {R"({"prompt":7,"assets":[{"id":"v","kind":"video"}]})", kPrompt},
      {R"([1])", kPrompt},
      {R"({"prompt":"cut"})", kAssets},
      {R"({"prompt":"cut","assets":{}})", kAssets},
      {R"({"prompt":"cut","assets":[]})", kAssets},
      {R"({"prompt":"cut","assets":[{"id":"i","kind":"image"}]})", kPrimary},
      {R"({"prompt":"cut","assets":[{"kind":"video"}]})", kPrimary},
      {R"({"prompt":"cut","assets":[{"id":" ","kind":"video"}]})", kPrimary},
      {R"({"prompt":"cut","assetRoles":{"v":"broll_video"},"assets":[{"id":"v","kind":"video"}]})",
       kPrimary},
      {R"({"prompt":"cut","primaryAssetIds":["i"],"assets":[{"id":"i","kind":"image"}]})",
       kPrimary},
      // A role that does not fit the kind falls back to the kind's own.
      {R"({"prompt":"cut","assetRoles":{"v":"audio"},"assets":[{"id":"v","kind":"video"}]})",
       std::nullopt},
      {R"({"prompt":"cut","assets":[{"id":"i","kind":"image"},{"id":"v","kind":" video "}]})",
       std::nullopt},
      {R"({"prompt":" cut ","assets":[{"id":"v","kind":"video","metadata":{}}]})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = validate_auto_edit_plan_request(parsed(c.request));
    // The expected view is copied into a string first, so that both sides are the same optional
    // type and an accepted request compares as empty against empty.
    EXPECT_EQ(got, c.message ? std::optional<std::string>(*c.message) : std::nullopt) << c.request;
  }
}

// The classifier works on the message text alone, so a message that fits several rules is decided
// by their order. The table has to hold such messages, or a reordering would go unnoticed.
TEST(PlannerErrors, FirstMatchingRuleWins) {
  struct Case {
    const char* message;
    const char* code;
    bool retryable;
  };
  // "401 after timeout" mentions a timeout but is an authentication failure, which a retry would
  // not cure. The two spawn messages share their opening, yet the one ending in "Resource
  // temporarily unavailable" is classed as network, so that rule is tried before the spawn rule.
  // "Timed Out" shows that case does not matter, and a text that fits nothing ends as
  // planner.failed and stays retryable.
  const Case cases[] = {
      {"尚未配置可用于 AI 自动剪辑的文本模型；请先在 Provider 页面配置可用的 LLM。",
       "planner.route_unavailable", false},
      {"AI 自动剪辑提示词不能为空", "planner.invalid_request", false},
      {"HTTP 429 Too Many Requests", "planner.rate_limited", true},
      {"the request Timed Out", "planner.timeout", true},
      {"connection reset by peer", "planner.network", true},
      {"缺少 steps 数组", "planner.invalid_schema", true},
      {"401 after timeout", "planner.auth_failed", false},
      {"spawn video.auto_edit.plan worker failed: no threads left", "planner.worker_spawn_failed",
       true},
      {"spawn video.auto_edit.plan worker failed: Resource temporarily unavailable",
       "planner.network", true},
      {"Video auto edit plan job was interrupted before the app restarted.", "planner.interrupted",
       true},
      {"something else", "planner.failed", true},
  };
  for (const Case& c : cases) {
    auto [code, retryable] = classify_planner_error(c.message);
    EXPECT_EQ(code, c.code) << c.message;
    EXPECT_EQ(retryable, c.retryable) << c.message;
  }
}

// A record can be read from an object with named keys or from an array by position. The cases fix
// which fields may be left out in each form, and the exact error text when a required one is
// missing or has the wrong type.
TEST(PlanJobRecordsTest, RecordsReadBothFormsWithTheirDefaultsAndTails) {
  struct Case {
    std::string text, error, text_error = {};
  };
  // The job's object with `progressPercent` and `request` as given and `extra` keys after.
  const auto job_text = [](std::string progress, std::string request, std::string extra) {
    return R"({"schemaVersion":1,"jobId":"j","status":"queued","progressPercent":)" + progress +
           R"(,"stage":"queued","queuedAt":"t","request":)" + request +
           R"(,"log":["t queued"],"diagnostics":[])" + extra + "}";
  };
  const std::string request = R"({"prompt":"p"})";
  const std::string head = job_text("0", request, "");
  // Leaving a key out and setting it to null are different things: attempt and retryable have
  // defaults when absent but refuse null, while request accepts null but must be present. The
  // 15-element array is accepted because errorCode and retryable, the last two, may be left off.
  // The last case gives 9 elements yet reports length 12: result, attempt and retryOfJobId at
  // positions 9 to 11 can be filled in, and log at position 12 is the first that cannot.
  const std::vector<Case> jobs = {
      {head, ""},
      {job_text("0", "null", R"(,"attempt":3,"retryable":true,"x":{})"), ""},
      {R"([1,"j","failed",100,"failed","t",null,"f",{"request":{}},null,2,"o",[],["e"],"e"])", ""},
      {R"([1,"j","failed",100,"failed","t",null,"f",{"request":{}},null,2,"o",[],["e"],"e","c",true])",
       ""},
      {job_text("0", request, R"(,"attempt":null)"), "invalid type: null, expected u32"},
      {job_text("0", request, R"(,"retryable":null)"), "invalid type: null, expected a boolean"},
      {job_text(R"("0")", request, ""), "invalid type: string \"0\", expected f64"},
      {R"({"schemaVersion":1,"jobId":"j","status":"queued","progressPercent":0,"stage":"queued",)"
       R"("queuedAt":"t","log":[],"diagnostics":[]})",
       "missing field `request`"},
      {job_text("0", request,
                R"(,"result":{"schemaVersion":1,"providerId":"p","model":"m","diagnostics":[]})"),
       "missing field `plan`"},
      {R"([1,"j","queued",0,"queued","t",null,null,{"request":{}}])",
       "invalid length 12, expected struct VideoAutoEditPlanJobRecord with 17 elements"},
  };
  for (const Case& c : jobs) {
    ::nuvra::testing::expect_record_case<VideoAutoEditPlanJobRecord>(c.text, c.error, c.text_error);
  }
  // The source text has no result, attempt, retryOfJobId, error, errorCode or retryable. Reading
  // supplies their defaults, and writing then spells each of them out.
  const auto bare = from_json_text<VideoAutoEditPlanJobRecord>(head).value();
  EXPECT_EQ(bare.attempt, 0u);
  EXPECT_FALSE(bare.retryable);
  const std::string written = to_json_text(bare);
  // Compared as text and not as parsed JSON, because the key order and the compact form are part
  // of what is being checked.
  EXPECT_NE(written.find(R"("request":{"prompt":"p"},"result":null,"attempt":0,)"
                         R"("retryOfJobId":null,)"),
            std::string::npos)
      << written;
  EXPECT_TRUE(written.ends_with(R"("error":null,"errorCode":null,"retryable":false})"));

  // The plan may be null but not absent, as the job case with the missing plan shows. In the array
  // form, diagnostics is the seventh element and has no default, so six elements fail with length
  // 6.
  const std::vector<Case> results = {
      {R"({"schemaVersion":1,"providerId":"p","model":"m","plan":null,"diagnostics":["n"]})", ""},
      {R"([1,"p","m",{"id":"a"},[{"id":"a"}],null,[]])", ""},
      {R"([1,"p","m",{"id":"a"},null,null])",
       "invalid length 6, expected struct VideoAutoEditModelPlanResult with 7 elements"},
      {R"({"schemaVersion":1,"providerId":"p","model":"m","plan":{},"plans":{},"diagnostics":[]})",
       "invalid type: map, expected a sequence"},
  };
  for (const Case& c : results) {
    ::nuvra::testing::expect_record_case<VideoAutoEditModelPlanResult>(c.text, c.error,
                                                                       c.text_error);
  }
  // An unset plan is written as null, while an unset plans list is left out of the text
  // altogether.
  EXPECT_EQ(to_json_text(VideoAutoEditModelPlanResult{.provider_id = "p", .model = "m"}),
            R"({"schemaVersion":1,"providerId":"p","model":"m","plan":null,"diagnostics":[]})");
  ::nuvra::testing::expect_record_case<VideoAutoEditModelPlanInput>(R"({"request":null})", "");
  ::nuvra::testing::expect_record_case<VideoAutoEditModelPlanInput>("{}",
                                                                    "missing field `request`");
}

// Builds an unfinished job whose request passes the request check. Tests that need another state
// change the returned record before they store it.
VideoAutoEditPlanJobRecord job(std::string id, std::string queued_at = "2026-12-17T18:00:00.000Z") {
  VideoAutoEditPlanJobRecord r;
  r.job_id = std::move(id);
  r.status = "queued";
  r.stage = "queued";
  r.queued_at = std::move(queued_at);
  r.request = parsed(R"({"prompt":"cut","assets":[{"id":"v","kind":"video"}]})");
  // Uses the record's own queue time, since the parameter has been moved from by this point. The
  // log line starts with that time and a space, the layout other log lines follow too.
  r.log = {r.queued_at + " queued"};
  return r;
}

// The job registry belongs to the process and not to the test, so it is emptied before and after
// each test; otherwise a job of an earlier test could answer a read here. Clearing it touches
// memory only, and tests also call it in the middle of their run to stand for a restart of the
// program.
class PlanJobStore : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    clear_auto_edit_plan_jobs_for_testing();
  }
  void TearDown() override { clear_auto_edit_plan_jobs_for_testing(); }
  fs::path dir() const { return auto_edit_plan_jobs_dir(); }
  fs::path bucket() const { return dir() / ".history-v1" / sha256_hex_bytes(""); }
  // The overload with an error code turns a missing bucket into an empty list instead of an
  // exception. Directory order is unspecified, so callers check that there is exactly one entry
  // before they index it.
  std::vector<fs::path> entries() const {
    std::vector<fs::path> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bucket(), ec)) names.push_back(e.path());
    return names;
  }
};

// Calls the store's write directly, without the registry, to see exactly which files one write
// leaves behind.
TEST_F(PlanJobStore, AFreshWriteLeavesLockJobFileAndEntryButNoMarker) {
  ASSERT_EQ(dir(), data_dir() / "state" / "video-auto-edit" / "plan-jobs");
  const VideoAutoEditPlanJobRecord r = job("video-auto-edit-plan-1");
  ASSERT_TRUE(write_plan_job_and_history(*auto_edit_plan_job_path(r.job_id), r));
  EXPECT_TRUE(fs::exists(dir() / ".history-v1.lock"));
  // A write does not create the marker by itself. It only puts back one that was there before, and
  // here there was none.
  EXPECT_FALSE(fs::exists(dir() / ".history-v1" / "ready"));
  EXPECT_EQ(bucket().filename(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto names = entries();
  ASSERT_EQ(names.size(), 1u);
  // The name ends in a hash of the job id, so two jobs queued at the same moment still get
  // separate entries.
  EXPECT_TRUE(names[0].filename().string().starts_with(
      "323032362d31322d31375431383a30303a30302e3030305a-" + sha256_hex_bytes(r.job_id)))
      << names[0];

  // All seventeen keys, in the record's order, two-space indentation.
  const std::string text = slurp(dir() / "video-auto-edit-plan-1.json");
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"jobId\""));
  const bj::value stored = parsed(text);
  std::vector<std::string> keys;
  std::size_t at = 0;
  for (const auto& m : stored.as_object()) {
    keys.emplace_back(m.key());
    // Each search starts from the previous hit, so the keys must occur in the text in the same
    // order as in the parsed object.
    at = text.find("\"" + std::string(m.key()) + "\"", at);
    EXPECT_NE(at, std::string::npos) << m.key();
  }
  EXPECT_EQ(keys.size(), 17u);
  // Unset optional fields are stored as null and not dropped, which is how the count reaches
  // seventeen even for a job that has only been queued.
  EXPECT_TRUE(stored.at("retryOfJobId").is_null());
  EXPECT_TRUE(stored.at("errorCode").is_null());

  // Written again with the same queuedAt: still one entry.
  VideoAutoEditPlanJobRecord running = r;
  running.status = "running";
  ASSERT_TRUE(write_plan_job_and_history(*auto_edit_plan_job_path(r.job_id), running));
  ASSERT_EQ(entries().size(), 1u);
  // The single entry now carries the new status, so the second write replaced the first entry's
  // content instead of leaving it stale.
  EXPECT_EQ(parsed(slurp(entries()[0])).at("status"), "running");
}

// The marker states that the history is complete. It has to be away while a write is under way, so
// that a write that fails halfway cannot leave a history that claims to be whole.
TEST_F(PlanJobStore, TheMarkerIsPutBackOnlyAfterAWholeWrite) {
  const VideoAutoEditPlanJobRecord r = job("video-auto-edit-plan-2");
  fs::create_directories(dir() / ".history-v1");
  // The temporary stream is destroyed at the end of this statement, so the marker is flushed and
  // closed before the write below looks for it.
  std::ofstream(dir() / ".history-v1" / "ready") << "1";
  ASSERT_TRUE(write_plan_job_and_history(*auto_edit_plan_job_path(r.job_id), r));
  EXPECT_EQ(slurp(dir() / ".history-v1" / "ready"), "1");

  // The bucket cannot be made (a file stands in its place): the marker stays away, so the
  // next reader rebuilds the history from the job files.
  fs::remove_all(bucket());
  std::ofstream(bucket()) << "in the way";
  auto failed = write_plan_job_and_history(*auto_edit_plan_job_path(r.job_id), r);
  EXPECT_FALSE(failed);
  EXPECT_FALSE(fs::exists(dir() / ".history-v1" / "ready"));
  // A bare file name has no directory in which the lock and the history could be placed, so the
  // write is refused with an error of its own.
  EXPECT_EQ(write_plan_job_and_history("plain.json", r).error().text(), "Job path has no parent");
}

// A history entry has to stay small however large its job is. Long texts are cut to 500, bulky
// parts are emptied, and the request shrinks to its prompt and a title for display.
TEST_F(PlanJobStore, HistoryEntriesAreCompact) {
  VideoAutoEditPlanJobRecord r = job("j");
  // The prompt of 600 is longer than the limit on purpose. The title has to come from asset b,
  // since primaryAssetIds names it, although b is an image and asset a is a video that stands
  // earlier in the list.
  r.request = bj::object{{"prompt", std::string(600, 'p')},
                         {"primaryAssetIds", bj::array{"b"}},
                         {"assets", parsed(R"([{"id":"a","kind":"video","metadata":{"title":"A"}},
                                                {"id":"b","kind":"image","metadata":{"title":" B "}}])")}};
  r.error = std::string(650, 'e') + "终";
  r.result = VideoAutoEditModelPlanResult{.plan = bj::object{}};
  r.diagnostics = {"d"};
  const bj::value entry = auto_edit_job_history_entry(r);
  // The whole object is compared, so assets or primaryAssetIds left in the entry would fail here.
  // The title " B " arrives trimmed.
  EXPECT_EQ(entry.at("request"),
            (bj::object{{"prompt", std::string(500, 'p')}, {"sourceTitle", "B"}}));
  EXPECT_EQ(entry.at("error").as_string().size(), 500u);
  EXPECT_TRUE(entry.at("result").is_null());
  EXPECT_TRUE(entry.at("log").as_array().empty());
  EXPECT_TRUE(entry.at("diagnostics").as_array().empty());
  EXPECT_EQ(entry.at("jobId"), "j");

  struct Case {
    const char* request;
    std::optional<std::string> title;
  };
  // Without primaryAssetIds the first video provides the title, so an image alone gives none. A
  // title of blanks counts as none.
  const Case cases[] = {
      {R"({"prompt":"x","assets":[{"id":"a","kind":"video","metadata":{"title":"A"}},{"id":"b","metadata":{"title":"B"}}]})",
       "A"},
      {R"({"prompt":"x","assets":[{"id":"b","kind":"image","metadata":{"title":"B"}}]})",
       std::nullopt},
      {R"({"prompt":"x","assets":[{"id":"a","kind":"video","metadata":{"title":"   "}}]})",
       std::nullopt},
      {R"({"prompt":5})", std::nullopt},
  };
  for (const Case& c : cases) {
    r.request = parsed(c.request);
    const bj::value e = auto_edit_job_history_entry(r);
    // Looks the key up instead of reading its value, because a request without a title must have
    // no sourceTitle key at all, not one that is null or empty.
    const bj::value* title = e.at("request").as_object().if_contains("sourceTitle");
    EXPECT_EQ(title ? std::optional<std::string>(title->as_string()) : std::nullopt, c.title)
        << c.request;
  }
  r.request = parsed(R"({"prompt":5})");
  // A prompt that is not a string becomes an empty one, so the key is present in the entry even
  // for a malformed request.
  EXPECT_EQ(auto_edit_job_history_entry(r).at("request").at("prompt"), "");
}

// Job ids become file names inside the job directory, so an id that could name a directory or lead
// out of it gets no path. The backslash and the colon are refused whatever platform the test runs
// on. Loading such an id finds no job instead of reporting an error.
TEST_F(PlanJobStore, JobIdsThatAreNoFileNamesNameNoFile) {
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "c:d"}) {
    EXPECT_FALSE(auto_edit_plan_job_path(id)) << id;
    EXPECT_FALSE(load_auto_edit_plan_job(id)) << id;
  }
}

// Follows one job through the places a read looks in: the registry while the process holds it,
// then the file. The stage "from-disk" marks the file's version, so each check can tell which of
// the two answered.
TEST_F(PlanJobStore, ReadsTheRegistryFirstThenTheStore) {
  VideoAutoEditPlanJobRecord r = job("video-auto-edit-plan-3");
  register_auto_edit_plan_job(r);
  ASSERT_TRUE(fs::exists(dir() / "video-auto-edit-plan-3.json"));
  // The file says otherwise: the registry's record wins while the process holds the job.
  VideoAutoEditPlanJobRecord on_disk = r;
  on_disk.stage = "from-disk";
  // Writes past the registry, so memory and file now disagree about the stage.
  ASSERT_TRUE(write_plan_job_and_history(*auto_edit_plan_job_path(r.job_id), on_disk));
  EXPECT_EQ(read_auto_edit_plan_job(r.job_id)->stage, "queued");
  // Without the registry (a new process) an unfinished stored job was interrupted; the read
  // stores that and keeps it in memory.
  clear_auto_edit_plan_jobs_for_testing();
  const auto recovered = read_auto_edit_plan_job(r.job_id);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->status, "failed");
  EXPECT_EQ(recovered->stage, "interrupted");
  EXPECT_EQ(parsed(slurp(dir() / "video-auto-edit-plan-3.json")).at("stage"), "interrupted");
  // The log is the same as after the first read. A second recovery would have added another line
  // to it.
  EXPECT_EQ(read_auto_edit_plan_job(r.job_id)->log, recovered->log);
  EXPECT_FALSE(read_auto_edit_plan_job("video-auto-edit-plan-none"));
  // A file that does not parse is treated like a job that does not exist.
  std::ofstream(dir() / "broken.json") << "{";
  EXPECT_FALSE(read_auto_edit_plan_job("broken"));
  clear_auto_edit_plan_jobs_for_testing();
  // The read above stored the job as failed and kept it in memory. The registry is cleared and the
  // unfinished version written back, so that the update starts from the file and from an open job.
  ASSERT_TRUE(write_plan_job_and_history(*auto_edit_plan_job_path(r.job_id), on_disk));

  // A change of a job the registry lacks loads it first and stores the result.
  auto changed = update_auto_edit_plan_job(r.job_id, [](VideoAutoEditPlanJobRecord& j) {
    j.status = "running";
    j.progress_percent = 12;
  });
  ASSERT_TRUE(changed);
  // The stage is still the file's, so an update takes the stored record as it stands and does not
  // turn it into an interrupted one, as a read would.
  EXPECT_EQ(changed->stage, "from-disk");
  EXPECT_EQ(parsed(slurp(dir() / "video-auto-edit-plan-3.json")).at("status"), "running");
  // For an unknown job the change function must not be called at all, which the failure inside it
  // would report.
  EXPECT_FALSE(update_auto_edit_plan_job("video-auto-edit-plan-none",
                                         [](VideoAutoEditPlanJobRecord&) { FAIL(); }));
}

// Cancelling races with the worker, which goes on reporting progress until it notices. An update
// of a cancelled job is therefore ignored without an error and hands back the record unchanged, so
// the worker's late "succeeded" has no effect.
TEST_F(PlanJobStore, ACancelledJobIsNeverOverwritten) {
  VideoAutoEditPlanJobRecord r = job("video-auto-edit-plan-4");
  r.status = "cancelled";
  r.stage = "cancelled";
  register_auto_edit_plan_job(r);
  auto after = update_auto_edit_plan_job(
      r.job_id, [](VideoAutoEditPlanJobRecord& j) { j.status = "succeeded"; });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, "cancelled");
  EXPECT_EQ(read_auto_edit_plan_job(r.job_id)->status, "cancelled");
}

// Registers 130 finished jobs, two more than the registry keeps, so job-000 and job-001 drop out.
// Deleting a job's file shows where it is held: job-129 is still readable without one, job-000 is
// not.
TEST_F(PlanJobStore, TheRegistryKeepsTheNewest128FinishedJobs) {
  for (int i = 0; i < 130; ++i) {
    // Queue times rise with i, since the milliseconds are i itself and the seconds are i / 10: job
    // 129 gets 12.129 seconds. No two jobs tie, so which ones are oldest does not depend on their
    // ids.
    VideoAutoEditPlanJobRecord r = job(
        fmt::format("job-{:03}", i), fmt::format("2026-12-17T18:00:{:02}.{:03}+00:00", i / 10, i));
    r.status = "succeeded";
    register_auto_edit_plan_job(r);
  }
  // The two oldest left the registry but come back from their files unchanged.
  std::filesystem::remove(dir() / "job-129.json");
  EXPECT_TRUE(read_auto_edit_plan_job("job-129"));  // still held
  std::filesystem::remove(dir() / "job-000.json");
  EXPECT_FALSE(read_auto_edit_plan_job("job-000"));
  EXPECT_EQ(read_auto_edit_plan_job("job-001")->status, "succeeded");
}

TEST_F(PlanJobStore, CancelEndsAnUnfinishedJobAndLeavesAFinishedOne) {
  VideoAutoEditPlanJobRecord running = job("plan-running", "2026-12-17T18:00:00+00:00");
  running.status = "running";
  register_auto_edit_plan_job(running);
  auto cancelled = cancel_auto_edit_plan_job("plan-running");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_EQ(cancelled->stage, "cancelled");
  EXPECT_TRUE(cancelled->finished_at);
  ASSERT_FALSE(cancelled->log.empty());
  const std::string last = cancelled->log.back();
  ASSERT_TRUE(last.ends_with(" cancelled by user")) << last;
  // Its own reading of the clock, a time not before the finish.
  const std::string stamp = last.substr(0, last.size() - std::string(" cancelled by user").size());
  const auto at = parse_rfc3339(stamp);
  const auto end = parse_rfc3339(*cancelled->finished_at);
  ASSERT_TRUE(at && end) << last;
  // The finish time is taken before the log line's own time, so the two may differ, but only in
  // this direction.
  EXPECT_GE(*at, *end) << last;
  EXPECT_EQ(parsed(slurp(dir() / "plan-running.json")).at("status"), "cancelled");

  VideoAutoEditPlanJobRecord done = job("plan-done");
  done.status = "succeeded";
  register_auto_edit_plan_job(done);
  // Removing the file makes a later write visible: if it exists again after the cancel, the cancel
  // stored the finished job even though it changed nothing in it.
  fs::remove(dir() / "plan-done.json");
  auto unchanged = cancel_auto_edit_plan_job("plan-done");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, "succeeded");
  EXPECT_EQ(unchanged->log, done.log);
  EXPECT_TRUE(fs::exists(dir() / "plan-done.json")) << "persisted again";

  EXPECT_FALSE(cancel_auto_edit_plan_job("plan-unknown"));
}

// Cancel obtains the job the way a read does. A job that exists only as an unfinished file is
// first recovered as interrupted, which makes it failed and therefore finished, and a finished job
// is left alone. The caller gets the failed record and not an error.
TEST_F(PlanJobStore, CancelOfAJobOnlyOnDiskFindsItInterrupted) {
  VideoAutoEditPlanJobRecord queued = job("plan-disk");
  ASSERT_TRUE(write_plan_job_and_history(*auto_edit_plan_job_path(queued.job_id), queued));
  auto cancelled = cancel_auto_edit_plan_job("plan-disk");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "failed") << "a failed job is not cancelled";
  EXPECT_EQ(cancelled->stage, "interrupted");
  EXPECT_EQ(cancelled->progress_percent, 100.0);
  EXPECT_EQ(cancelled->error, "Video auto edit plan job was interrupted before the app restarted.");
  EXPECT_EQ(cancelled->error_code, "planner.interrupted");
  EXPECT_TRUE(cancelled->retryable);
  // Recovery appends its explanation to the diagnostics and its line to the log, so both are found
  // at the end.
  EXPECT_EQ(cancelled->diagnostics.back(),
            "Previous video.auto_edit.plan worker did not survive app restart; create a new plan "
            "job.");
  EXPECT_TRUE(cancelled->log.back().ends_with(" recovered as interrupted after app restart"));
  EXPECT_EQ(read_auto_edit_plan_job("plan-disk")->stage, "interrupted") << "now in the registry";
}

// Both failed and succeeded jobs count towards the 128, while a running job is kept however old it
// is: run-0 was queued an hour before the others and still has to be there.
TEST_F(PlanJobStore, StoringKeeps128FinishedJobsAndEveryRunningOne) {
  for (int i = 0; i < 130; ++i) {
    VideoAutoEditPlanJobRecord r =
        job(fmt::format("fin-{:03}", 129 - i), fmt::format("2026-12-17T18:{:02}:00+00:00", i / 2));
    r.status = i % 3 == 0 ? "failed" : "succeeded";
    register_auto_edit_plan_job(r);
  }
  VideoAutoEditPlanJobRecord running = job("run-0", "2026-12-17T17:00:00+00:00");
  running.status = "running";
  register_auto_edit_plan_job(running);
  // Queue times tie in pairs; the id orders each pair: fin-128 and fin-129 are the oldest.
  for (const char* gone : {"fin-129", "fin-128"}) {
    // With its file gone, a job can only be answered from the registry, so the read tells whether
    // it is still held.
    fs::remove(dir() / (std::string(gone) + ".json"));
    EXPECT_FALSE(read_auto_edit_plan_job(gone)) << gone;
  }
  for (const char* kept : {"fin-127", "fin-000", "run-0"}) {
    fs::remove(dir() / (std::string(kept) + ".json"));
    EXPECT_TRUE(read_auto_edit_plan_job(kept)) << kept;
  }
}

// Plays the planner: the worker body finishes the job as the test says.
struct FakePlanner : AutoEditPlanRunner {
  // When set, the start is refused with this text and the body never runs.
  std::optional<std::string> spawn_failure;
  void run(std::string id, bj::value) const override {
    update_auto_edit_plan_job(id, [](VideoAutoEditPlanJobRecord& j) { j.status = "succeeded"; });
  }
  Status spawn(std::string name, std::function<void()> body) const override {
    // The text is passed as an argument and not as the format string, so braces in it would be
    // taken literally.
    if (spawn_failure) return fail("{}", *spawn_failure);
    // The worker's name is a fixed prefix followed by the job id, which itself starts with
    // "video-auto-edit-plan-"; hence the repetition.
    EXPECT_TRUE(name.starts_with("nuvra-video-auto-edit-plan-video-auto-edit-plan-")) << name;
    body();
    return {};
  }
};

TEST_F(PlanJobStore, CreateChecksTheRequestThenStoresAndStarts) {
  const bj::value good = parsed(R"({"prompt":"cut","assets":[{"id":"v","kind":"video"}]})");
  EXPECT_EQ(create_auto_edit_plan_job(parsed(R"({"prompt":""})")).error().text(),
            "AI 自动剪辑提示词不能为空");
  // The request is checked before anything is written, so not even the job directory appears.
  EXPECT_FALSE(fs::exists(dir())) << "a refused start stores nothing";

  FakePlanner planner;
  // Holds the fake in place until the test ends. It refers to the planner object itself, so
  // setting spawn_failure further down takes effect without a new override.
  platform::ScopedOverride<const AutoEditPlanRunner> use(planner);
  auto created = create_auto_edit_plan_job(good);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->job_id.starts_with("video-auto-edit-plan-"));
  // The returned record is the job as it was queued, although the fake worker has already finished
  // it. The current state comes from a read, as the succeeded status below shows.
  EXPECT_EQ(created->status, "queued");
  EXPECT_EQ(created->log.size(), 1u);
  EXPECT_TRUE(created->log[0].ends_with(" queued"));
  EXPECT_EQ(read_auto_edit_plan_job(created->job_id)->status, "succeeded");

  planner.spawn_failure = "no threads left";
  auto failed = create_auto_edit_plan_job(good);
  // A worker that cannot be started is not an error of the create call. The job exists by then, so
  // the caller gets it back as failed, with the reason inside it.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->stage, "failed");
  EXPECT_EQ(failed->progress_percent, 100);
  EXPECT_EQ(failed->error, "spawn video.auto_edit.plan worker failed: no threads left");
  EXPECT_EQ(failed->error_code, "planner.worker_spawn_failed");
  EXPECT_EQ(failed->diagnostics,
            std::vector<std::string>{"Video auto edit planner worker could not be started."});
  ASSERT_EQ(failed->log.size(), 2u);
  EXPECT_TRUE(failed->log[1].ends_with(" failed to spawn worker"));
  // The failure is also in the file, so it survives a restart and is not taken there for an
  // interrupted job.
  const bj::value stored = parsed(slurp(*auto_edit_plan_job_path(failed->job_id)));
  EXPECT_EQ(stored.at("status"), "failed");
}

// Without a configured text model the built-in planning run refuses, and the job ends failed.
TEST_F(PlanJobStore, TheBuiltInWorkerEndsAJobItCannotPlan) {
  register_auto_edit_plan_job(job("video-auto-edit-plan-5"));
  // Runs the worker body directly on the test's thread, without the spawn step, so the job has
  // ended when the call returns.
  AutoEditPlanRunner{}.run("video-auto-edit-plan-5", job("x").request);
  const auto ended = read_auto_edit_plan_job("video-auto-edit-plan-5");
  const std::string no_model =
      "尚未配置可用于 AI 自动剪辑的文本模型；请先在 Provider 页面配置可用的 LLM。";
  EXPECT_EQ(ended->status, "failed");
  EXPECT_EQ(ended->error, no_model);
  EXPECT_EQ(ended->progress_percent, 100);
  EXPECT_TRUE(ended->finished_at);
  EXPECT_TRUE(ended->started_at);
  EXPECT_EQ(ended->stage, "failed");
  EXPECT_EQ(ended->error_code, "planner.route_unavailable");
  EXPECT_FALSE(ended->retryable);
  // The same message goes into the error and the diagnostics. The error code is derived from that
  // text, which makes the wording part of the behaviour.
  EXPECT_EQ(ended->diagnostics, std::vector<std::string>{no_model});
  // The first line, "queued", comes from the job helper and the other three from the run. The
  // third shows that the run got as far as calling the planner before it failed.
  ASSERT_EQ(ended->log.size(), 4u);
  EXPECT_TRUE(ended->log[1].ends_with(" started"));
  EXPECT_TRUE(ended->log[2].ends_with(" invoking remote model planner"));
  EXPECT_TRUE(ended->log[3].ends_with(" failed"));

  register_auto_edit_plan_job(job("video-auto-edit-plan-6"));
  ASSERT_TRUE(cancel_auto_edit_plan_job("video-auto-edit-plan-6"));
  // A job cancelled before its worker gets going stays cancelled: the run must neither restart it
  // nor record a failure of its own.
  AutoEditPlanRunner{}.run("video-auto-edit-plan-6", bj::object{});
  EXPECT_EQ(read_auto_edit_plan_job("video-auto-edit-plan-6")->status, "cancelled");
}

// The planner's call is handed the job's cancel, so cancelling the job ends the model call.
TEST_F(PlanJobStore, TheJobsCancelReachesThePlannersCall) {
  // Overrides only the planning call, so the base class's run is what gets tested: it supplies the
  // cancel check and handles the error that comes back.
  struct CancelledWhileAsked : AutoEditPlanRunner {
    mutable std::vector<bool> seen;
    Result<bj::value> plan(const bj::value&,
                           const std::function<bool()>& cancelled) const override {
      // Asked twice around the cancel, because the check has to look at the job's current state. A
      // value taken once when the run started would still say false the second time.
      seen.push_back(cancelled());
      EXPECT_TRUE(cancel_auto_edit_plan_job("video-auto-edit-plan-8"));
      seen.push_back(cancelled());
      return fail(
          "AI 自动剪辑远端模型 planner 失败：p/m-1: Chat Completions request failed: cancelled");
    }
  };
  register_auto_edit_plan_job(job("video-auto-edit-plan-8"));
  CancelledWhileAsked planner;
  planner.run("video-auto-edit-plan-8", job("x").request);
  EXPECT_EQ(planner.seen, (std::vector<bool>{false, true}));
  // The planner returned an error after the cancel, and that error must not turn the cancelled job
  // into a failed one.
  EXPECT_EQ(read_auto_edit_plan_job("video-auto-edit-plan-8")->status, "cancelled");
}

// A planner whose model call the program's stop cut off has no outcome to record: the job is
// left unfinished, and read after the next start it is interrupted, never failed by the cut.
TEST_F(PlanJobStore, APlannerCutOffByTheStopLeavesTheJobToReadInterrupted) {
  struct CutOffPlanner : AutoEditPlanRunner {
    Result<bj::value> plan(const bj::value&, const std::function<bool()>&) const override {
      // Stops the runtime from inside the call, so when the planner's error reaches the run the
      // program is already stopping. The message is the same as for a cancelled job; only the stop
      // tells the two apart.
      runtime::Runtime::shared().stop();
      return fail(
          "AI 自动剪辑远端模型 planner 失败：p/m-1: Chat Completions request failed: cancelled");
    }
  };
  runtime::Runtime::shared().start();
  register_auto_edit_plan_job(job("video-auto-edit-plan-7"));
  CutOffPlanner{}.run("video-auto-edit-plan-7", job("x").request);
  const auto left = read_auto_edit_plan_job("video-auto-edit-plan-7");
  // Started again before the checks, because a failing ASSERT leaves the test at once and would
  // leave the shared runtime stopped for the tests that follow.
  runtime::Runtime::shared().start();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->status, "running");
  EXPECT_FALSE(left->error);

  clear_auto_edit_plan_jobs_for_testing();  // the next start
  const auto read = read_auto_edit_plan_job("video-auto-edit-plan-7");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, "failed");
  EXPECT_EQ(read->stage, "interrupted");
  EXPECT_EQ(read->error, "Video auto edit plan job was interrupted before the app restarted.");
  EXPECT_EQ(read->error_code, "planner.interrupted");
}

// A planner that answers `answer`, first letting the test act while the model "is asked".
struct AnsweringPlanner : AutoEditPlanRunner {
  std::string answer;
  std::function<void()> while_asked;
  Result<bj::value> plan(const bj::value&, const std::function<bool()>&) const override {
    // The hook is optional, and calling an empty function object would throw.
    if (while_asked) while_asked();
    // The answer goes through the real parser, so text that does not parse would reach the run as
    // an error, like a failed model call.
    return json::parse(answer);
  }
};

TEST_F(PlanJobStore, ASuccessfulRunLogsEachStepAndKeepsTheResult) {
  VideoAutoEditPlanJobRecord queued = job("video-auto-edit-plan-7");
  // An error left from before is planted here to see that starting the run removes it.
  queued.error = "old";
  queued.error_code = "planner.failed";
  register_auto_edit_plan_job(queued);
  AnsweringPlanner planner;
  planner.answer = R"({"schemaVersion":1,"providerId":"p","model":"m","plan":{"clips":[]},)"
                   R"("diagnostics":["compiled 1 short"]})";
  // Runs in the middle of the planning call, the only moment at which the intermediate stage and
  // its progress of 42 can be seen. After the run they have been overwritten by the final ones.
  planner.while_asked = [] {
    const auto asking = read_auto_edit_plan_job("video-auto-edit-plan-7");
    EXPECT_EQ(asking->stage, "remote-model-planner");
    EXPECT_EQ(asking->progress_percent, 42);
    EXPECT_EQ(asking->error, std::nullopt) << "running clears an earlier error";
  };
  planner.run("video-auto-edit-plan-7", bj::object{});
  const auto done = read_auto_edit_plan_job("video-auto-edit-plan-7");
  EXPECT_EQ(done->status, "succeeded");
  EXPECT_EQ(done->stage, "succeeded");
  EXPECT_EQ(done->progress_percent, 100);
  EXPECT_TRUE(done->started_at && done->finished_at);
  EXPECT_EQ(done->result->provider_id, "p");
  EXPECT_EQ(done->diagnostics, std::vector<std::string>{"compiled 1 short"});
  std::vector<std::string> events;
  // Each line is a time, a space and an event. Cutting at the first space leaves the event, which
  // may contain spaces itself, and drops the part that differs from run to run.
  for (const std::string& line : done->log) events.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(events, (std::vector<std::string>{"queued", "started", "invoking remote model planner",
                                              "succeeded"}));
  // The file holds the same record.
  clear_auto_edit_plan_jobs_for_testing();
  // Compares whole records, so a field lost or changed on the way to the file and back fails here.
  // A finished job is returned as stored, without recovery.
  EXPECT_EQ(load_auto_edit_plan_jobs_file("video-auto-edit-plan-7"), done);
}

// The planner answers successfully, but the job was cancelled in the meantime. The answer is
// discarded: no result is kept, and no log line follows the one from the cancel.
TEST_F(PlanJobStore, ACancelWhileTheModelAnswersWins) {
  register_auto_edit_plan_job(job("video-auto-edit-plan-8"));
  AnsweringPlanner planner;
  planner.answer = R"({"schemaVersion":1,"providerId":"p","model":"m","plan":{},"diagnostics":[]})";
  planner.while_asked = [] { ASSERT_TRUE(cancel_auto_edit_plan_job("video-auto-edit-plan-8")); };
  planner.run("video-auto-edit-plan-8", bj::object{});
  const auto job = read_auto_edit_plan_job("video-auto-edit-plan-8");
  EXPECT_EQ(job->status, "cancelled");
  EXPECT_EQ(job->result, std::nullopt);
  EXPECT_TRUE(job->log.back().ends_with(" cancelled by user")) << job->log.back();
  // A job that does not exist counts as not cancelled.
  EXPECT_FALSE(is_plan_job_cancelled("video-auto-edit-plan-none"));
}

// A worker runs on a thread of its own. Once ended it is joined at the exit, so nothing it
// touched (the job registry, the planner, the record tables) is still its own while the exit
// destroys the program's objects: the thread checker fails the exit of the child otherwise.
TEST_F(PlanJobStore, TheExitJoinsTheWorkersThatEnded) {
  // In this style the child process runs the test from its beginning in a fresh copy of the
  // program, instead of being forked in the middle of one that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static AnsweringPlanner planner;
        planner.answer = R"({"schemaVersion":1,"providerId":"p","model":"m","plan":{},)"
                         R"("diagnostics":[]})";
        static const platform::ScopedOverride<const AutoEditPlanRunner> use(planner);
        auto created = create_auto_edit_plan_job(
            parsed(R"({"prompt":"cut","assets":[{"id":"v","kind":"video"}]})"));
        if (!created) std::_Exit(3);
        // Seen from its file only, and a while after: the worker's end orders nothing here.
        bool done = false;
        std::string text;
        for (int i = 0; i < 4000 && !done; ++i) {
          // Reads the file afresh each round, up to 4000 times with 5 ms between, or about 20
          // seconds of waiting. Going through the registry would take its lock and so order this
          // thread after the worker, which would hide the very thing being tested.
          std::ifstream in(*auto_edit_plan_job_path(created->job_id));
          text.assign(std::istreambuf_iterator<char>(in), {});
          auto stored = json::parse(text);
          // A read may catch the file missing or incomplete. Each condition guards the next, so
          // such a read counts as not done yet and is tried again.
          done = stored && stored->is_object() && stored->as_object().contains("status") &&
                 stored->at("status") == "succeeded";
          if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!done) {
          std::fprintf(stderr, "the job never succeeded: %s\n", text.c_str());
          // Leaves without running destructors, with a code of its own, so a failed run can be
          // told apart from one where the exit itself went wrong.
          std::_Exit(4);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        end_auto_edit_plan_workers(std::chrono::seconds(10));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A worker whose planner call the stop cut off is still on its way out when the stop returns;
// the exit waits for it instead of leaving it to run on while the program's objects go.
TEST_F(PlanJobStore, TheExitWaitsForAWorkerTheStopCutOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct StopAwarePlanner : AutoEditPlanRunner {
          // Written by the worker thread and read by the main one, hence atomic. They are mutable
          // because the planning call is const.
          mutable std::atomic<bool> asked{false};
          mutable std::atomic<bool> returned{false};
          Result<bj::value> plan(const bj::value&,
                                 const std::function<bool()>& cancelled) const override {
            asked = true;
            // Ends on the stop as well as on a cancel. Nobody cancels the job here, so it is the
            // stop that releases the worker.
            while (!runtime::Runtime::shared().stopping() && !cancelled()) {
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // A call winds down a while after it saw the stop.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Set only after the 300 ms wind-down. If the exit did not wait for the worker, the
            // check after it would still find this false.
            returned = true;
            return fail("Chat Completions request failed: cancelled");
          }
        };
        static StopAwarePlanner planner;
        static const platform::ScopedOverride<const AutoEditPlanRunner> use(planner);
        runtime::Runtime::shared().start();
        auto created = create_auto_edit_plan_job(
            parsed(R"({"prompt":"cut","assets":[{"id":"v","kind":"video"}]})"));
        if (!created) std::_Exit(3);
        for (int i = 0; i < 4000 && !planner.asked; ++i) {
          // The stop must not come before the worker is inside the planning call, or there would
          // be no call to cut off. The wait gives up after 4000 rounds.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!planner.asked) std::_Exit(4);
        runtime::Runtime::shared().stop();
        end_auto_edit_plan_workers(std::chrono::seconds(10));
        if (!planner.returned) {
          std::fprintf(stderr, "the exit went on while the worker ran\n");
          std::_Exit(5);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Eight threads read the same unfinished job at once with an empty registry, so each of them could
// start a recovery. Repeating it 20 times gives the threads a chance to overlap in different ways.
TEST_F(PlanJobStore, ConcurrentReadsOfAStaleJobRecoverItOnce) {
  VideoAutoEditPlanJobRecord running = job("video-auto-edit-plan-11");
  running.status = "running";
  register_auto_edit_plan_job(running);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // The previous round left the job stored as interrupted. Writing the running version back and
    // clearing the registry makes it stale again.
    ASSERT_TRUE(write_plan_job_and_history(*auto_edit_plan_job_path(running.job_id), running));
    clear_auto_edit_plan_jobs_for_testing();
    // Every reader sees the one recovery, and the file holds that same record.
    std::vector<std::optional<VideoAutoEditPlanJobRecord>> seen(8);
    std::vector<std::thread> readers;
    for (auto& slot : seen) {
      readers.emplace_back([&slot, &running] { slot = read_auto_edit_plan_job(running.job_id); });
    }
    for (auto& reader : readers) reader.join();
    ASSERT_TRUE(seen[0]);
    EXPECT_EQ(seen[0]->stage, "interrupted");
    for (const auto& other : seen) {
      ASSERT_TRUE(other);
      // Every recovery would take its own time from the clock, so equal finish times and logs show
      // that the readers share a single one.
      EXPECT_EQ(other->finished_at, seen[0]->finished_at);
      EXPECT_EQ(other->log, seen[0]->log);
    }
    EXPECT_EQ(load_auto_edit_plan_job(running.job_id)->finished_at, seen[0]->finished_at);
  }
}

TEST_F(PlanJobStore, AnInterruptedJobIsStoredAsRead) {
  VideoAutoEditPlanJobRecord running = job("video-auto-edit-plan-9");
  running.status = "running";
  register_auto_edit_plan_job(running);
  clear_auto_edit_plan_jobs_for_testing();
  // This loader recovers an unfinished job and stores the result. The one used below returns what
  // the file holds, and that is how the stored state is checked.
  ASSERT_EQ(load_auto_edit_plan_jobs_file("video-auto-edit-plan-9")->stage, "interrupted");
  // The file itself now says so, and the history entry with it.
  EXPECT_EQ(load_auto_edit_plan_job("video-auto-edit-plan-9")->status, "failed");
  EXPECT_EQ(load_auto_edit_plan_job("video-auto-edit-plan-9")->error_code, "planner.interrupted");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

// Keeps the order of the list, since that order is what the callers compare.
std::vector<std::string> ids_of(const std::vector<VideoAutoEditPlanJobRecord>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.job_id);
  return out;
}

// The jobs are registered in an order that is neither oldest nor newest first, so the expected
// order can only come from sorting by queue time.
TEST_F(PlanJobStore, PagesComeFromTheHistoryNewestFirstAndCompact) {
  for (auto [id, at] : {std::pair{"nine", "2026-12-17T09:00:00Z"},
                        {"eleven", "2026-12-17T11:00:00Z"},
                        {"ten", "2026-12-17T10:00:00Z"}}) {
    VideoAutoEditPlanJobRecord r = job(id, at);
    r.status = "succeeded";
    r.result = VideoAutoEditModelPlanResult{.provider_id = "p", .model = "m"};
    register_auto_edit_plan_job(r);
  }
  auto first = list_auto_edit_plan_jobs(JobHistoryPage{Usize{2}, std::nullopt});
  ASSERT_TRUE(first);
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"eleven", "ten"}));
  // The rows of a page are the compact history entries: although each job has a result and a log,
  // neither shows up, and the request is reduced to its prompt. It has no title because the asset
  // carries no metadata.
  EXPECT_FALSE(first->at(0).result);
  EXPECT_TRUE(first->at(0).log.empty());
  EXPECT_EQ(first->at(0).request, bj::parse(R"({"prompt":"cut"})"));
  // The cursor names the last row already seen, by queue time and id, and the page begins after
  // it: past "ten" only "nine" is left.
  auto rest = list_auto_edit_plan_jobs(
      JobHistoryPage{std::nullopt, JobHistoryCursor{"2026-12-17T10:00:00Z", "ten"}});
  ASSERT_TRUE(rest);
  EXPECT_EQ(ids_of(*rest), std::vector<std::string>{"nine"});
  // Without a page the full records come from the registry and the files.
  auto all = list_auto_edit_plan_jobs(std::nullopt);
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"eleven", "ten", "nine"}));
  EXPECT_TRUE(all->at(0).result);
  // The marker was written by the first read, which built the history from the job files.
  EXPECT_EQ(slurp(dir() / ".history-v1" / "ready"), "1");
}

TEST_F(PlanJobStore, AnUnfinishedEntryIsRefreshedOrItsMissingJobIsTheError) {
  register_auto_edit_plan_job(job("stale", "2026-12-17T09:00:00Z"));
  // The first listing builds the history while the job is still queued, so the entry on disk says
  // queued.
  ASSERT_TRUE(list_auto_edit_plan_jobs(JobHistoryPage{}));
  // Another process left it queued: the page reads it back as interrupted.
  clear_auto_edit_plan_jobs_for_testing();
  auto page = list_auto_edit_plan_jobs(JobHistoryPage{});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  // The entry itself still said queued. An unfinished entry is not believed but looked up as a
  // job, and that read recovers it.
  EXPECT_EQ(page->at(0).status, "failed");
  EXPECT_EQ(page->at(0).stage, "interrupted");

  register_auto_edit_plan_job(job("gone", "2026-12-17T10:00:00Z"));
  clear_auto_edit_plan_jobs_for_testing();
  // Removes the job file but not its history entry. As the entry is unfinished, the page has to
  // look the job up and cannot find it; the whole listing then fails and names the job instead of
  // leaving the row out.
  fs::remove(*auto_edit_plan_job_path("gone"));
  EXPECT_EQ(list_auto_edit_plan_jobs(JobHistoryPage{}).error().text(),
            "Video auto edit plan job not found: gone");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
