// The ingest commands through the command harness: a finished job's proxy granted to the web
// view only in the governed cache's exact shape, cancels of live and finished jobs, jobs read
// back from their files (an unfinished one as interrupted) and listed newest first.
#include "commands/video_editor/ingest_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "commands/video_editor/cache/ingest_cache.h"
#include "commands/video_editor/ingest_jobs.h"
#include "domain/shared_helpers/video_editor_jobs.h"
#include "domain/video_records/ingest_records.h"
#include "domain/video_records/source_segment_evidence.h"
#include "invoke/asset_scope_grants.h"
#include "testing/commands/command_cases.h"
#include "storage/atomic_file.h"
#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace sh = domain::shared_helpers;
namespace vr = domain::video_records;

// Creates the missing parent folders first, so a case can name a file at any depth.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Twenty-four lower-case hex digits, the length a cache key folder needs; the cases below shorten
// or spoil it by one character.
constexpr std::string_view kKey = "0123456789abcdef01234567";

class IngestCommandsTest : public nuvra::testing::CommandTest {
 protected:
  // Jobs and grants live in process-wide state, so both are cleared before and after each test.
  // Clearing the jobs empties the memory only; the job files stay on disk, which the restart tests
  // depend on.
  void SetUp() override {
    nuvra::testing::CommandTest::SetUp();
    sh::clear_ingest_jobs_for_testing();
    invoke::clear_asset_file_grants_for_testing();
  }
  void TearDown() override {
    sh::clear_ingest_jobs_for_testing();
    invoke::clear_asset_file_grants_for_testing();
    nuvra::testing::CommandTest::TearDown();
  }
  // Builds the smallest record the tests need: the stage repeats the status, the queue time is
  // fixed, and a result exists only when a proxy path is given.
  static sh::VideoEditorIngestJobRecord job(std::string id, std::string status,
                                            std::optional<std::string> proxy) {
    sh::VideoEditorIngestJobRecord record;
    record.job_id = std::move(id);
    record.status = std::move(status);
    record.stage = record.status;
    record.queued_at = "2026-12-01T10:00:00Z";
    if (proxy) {
      record.result.emplace();
      record.result->proxy = vr::VideoEditorIngestProxy{.path = *proxy, .mode = "proxy"};
    }
    return record;
  }
  // Expects success and returns the parsed answer. A failed call is recorded without ending the
  // test and gives a null value.
  bj::value ok(const std::string& command, bj::object args) {
    nuvra::testing::CommandOutcome out = call(command, bj::serialize(args));
    EXPECT_TRUE(out.ok) << command << ": " << out.json;
    return out.ok ? *json::parse(out.json) : bj::value();
  }
  // The counterpart for calls that have to fail: returns the error text for comparison.
  std::string refused(const std::string& command, bj::object args) {
    nuvra::testing::CommandOutcome out = call(command, bj::serialize(args));
    EXPECT_FALSE(out.ok) << command << ": " << out.json;
    return out.error();
  }
};

// Each case asks for the job through the command and then looks at the grants, so the status rule
// and the path rule are tested together.
TEST_F(IngestCommandsTest, OnlyAFinishedProxyOfTheGovernedShapeIsGranted) {
  const fs::path root = cache::video_ingest_derivatives_root();
  const std::string key(kKey);
  struct Case {
    std::string status;
    fs::path proxy;
    bool granted;
  };
  // The granted case uses upper-case digits in its second key. The others each break one rule: the
  // status, the depth, the file name, the key length of 24, the hex digits or the place below the
  // root.
  const std::vector<Case> cases = {
      {"succeeded", root / key / "ABCDEF0123456789abcdef01" / "proxy.mp4", true},
      {"running", root / key / key / "proxy.mp4", false},
      {"succeeded", root / key / "proxy.mp4", false},
      {"succeeded", root / key / key / "proxy.mov", false},
      {"succeeded", root / key / key.substr(0, 23) / "proxy.mp4", false},
      {"succeeded", root / key / (key.substr(0, 23) + "g") / "proxy.mp4", false},
      {"succeeded", root / key / key / "x" / "proxy.mp4", false},
      // Outside the cache, also when reached through "..".
      {"succeeded", temp_path() / "elsewhere" / key / key / "proxy.mp4", false},
      {"succeeded", root / key / ".." / ".." / ".." / "derivatives2" / key / key / "proxy.mp4",
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The file is really written for each case, so a missing grant comes from the status or the
    // path and not from an absent file.
    write(c.proxy, "mp4");
    const std::string id = "video-ingest-" + std::to_string(i);
    sh::put_ingest_job(job(id, c.status, c.proxy.string()));
    const bj::value answer = ok("video_editor_get_ingest_job", {{"jobId", id}});
    EXPECT_EQ(answer.at("jobId"), bj::value(id));
    EXPECT_EQ(answer.at("status"), bj::value(c.status));
    // The grant is made for the resolved path, so the path asked about is resolved too, which
    // matters for the case with "..". The proxies all differ, so the one grant cannot hide a wrong
    // answer later on.
    EXPECT_EQ(invoke::asset_file_granted(fs::weakly_canonical(c.proxy)), c.granted) << c.proxy;
  }
  // A proxy path that does not resolve is no error either.
  sh::put_ingest_job(job("video-ingest-gone", "succeeded", (root / key / key / "gone.mp4").string()));
  EXPECT_EQ(ok("video_editor_get_ingest_job", {{"jobId", "video-ingest-gone"}}).at("status"),
            "succeeded");
  EXPECT_EQ(refused("video_editor_get_ingest_job", {{"jobId", "video-ingest-none"}}),
            "Video editor ingest job not found: video-ingest-none");
}

// Cancels one job twice and a finished one once; both kinds answer with a record, and only an
// unknown id is an error.
TEST_F(IngestCommandsTest, CancelEndsALiveJobOnceAndLeavesAFinishedOneAlone) {
  sh::put_ingest_job(job("video-ingest-live", "running", std::nullopt));
  sh::put_ingest_job(job("video-ingest-done", "succeeded", std::nullopt));
  const bj::value first = ok("video_editor_cancel_ingest_job", {{"jobId", "video-ingest-live"}});
  const bj::value second = ok("video_editor_cancel_ingest_job", {{"jobId", "video-ingest-live"}});
  for (const bj::value& answer : {first, second}) {
    EXPECT_EQ(answer.at("status"), "cancelled");
    EXPECT_EQ(answer.at("stage"), "cancelled");
    // Still one line after the second cancel, so repeating it adds nothing to the log.
    ASSERT_EQ(answer.at("log").as_array().size(), 1u) << answer;
    // The line begins with a changing time, so only its ending is compared.
    EXPECT_TRUE(answer.at("log").at(0).as_string().ends_with(" cancelled by user"));
  }
  EXPECT_EQ(first, second);
  const bj::value done = ok("video_editor_cancel_ingest_job", {{"jobId", "video-ingest-done"}});
  EXPECT_EQ(done.at("status"), "succeeded");
  // The empty log shows that the cancel left no trace on the finished job.
  EXPECT_TRUE(done.at("log").as_array().empty());
  EXPECT_EQ(refused("video_editor_cancel_ingest_job", {{"jobId", "video-ingest-none"}}),
            "Video editor ingest job not found: video-ingest-none");
}

// Saves each record to its file and empties the memory, so the read has to go to disk. Running and
// queued jobs come back as failed, since no worker is left to finish them; jobs that had ended
// come back as they were.
TEST_F(IngestCommandsTest, AJobNotHeldIsReadFromItsFileAndAnUnfinishedOneAsInterrupted) {
  struct Case {
    std::string status;
    std::string want_status, want_stage;
  };
  const Case cases[] = {
      {"running", "failed", "interrupted"},
      {"queued", "failed", "interrupted"},
      {"succeeded", "succeeded", "succeeded"},
      {"cancelled", "cancelled", "cancelled"},
  };
  for (const Case& c : cases) {
    sh::VideoEditorIngestJobRecord stored = job("video-ingest-" + c.status, c.status, std::nullopt);
    // A value other than 100, so the check below shows that the recovery really sets the progress.
    stored.progress_percent = 40;
    stored.log = {"2026-12-01T10:00:00+00:00 queued"};
    ASSERT_TRUE(write_ingest_job_file(stored));
    sh::clear_ingest_jobs_for_testing();  // as after a restart
    const bj::value answer = ok("video_editor_get_ingest_job", {{"jobId", stored.job_id}});
    EXPECT_EQ(answer.at("status"), bj::value(c.want_status)) << c.status;
    EXPECT_EQ(answer.at("stage"), bj::value(c.want_stage)) << c.status;
    if (c.want_stage == "interrupted") {
      EXPECT_EQ(answer.at("progressPercent"), 100.0);
      EXPECT_EQ(answer.at("error"), "Video ingest was interrupted before the app restarted.");
      EXPECT_EQ(answer.at("diagnostics"),
                bj::array{"Previous ingest worker did not survive app restart; retry the ingest job."});
      // Looks at entry 1 because the stored "queued" line stays at 0 and the recovery is appended
      // after it.
      EXPECT_TRUE(answer.at("log").at(1).as_string().ends_with(
          " recovered as interrupted after app restart"));
    } else {
      EXPECT_EQ(answer, to_json_value(stored)) << c.status;
    }
    // The recovery is stored, and a second read answers the same record.
    auto text = storage::read_file_if_exists(ingest_job_file_path(stored.job_id));
    // Two checks in one: the read itself succeeded, and the file was there.
    ASSERT_TRUE(text && *text);
    EXPECT_EQ(*json::parse(**text), answer) << c.status;
    // Pins the layout of the file: two-space indentation, the schema version first and the job id
    // second.
    EXPECT_TRUE(text->value().starts_with("{\n  \"schemaVersion\": 1,\n  \"jobId\": "));
    EXPECT_EQ(ok("video_editor_get_ingest_job", {{"jobId", stored.job_id}}), answer);
    // Cancelling what a restart left behind changes nothing more.
    EXPECT_EQ(ok("video_editor_cancel_ingest_job", {{"jobId", stored.job_id}}), answer);
  }
  // The id names a file of the jobs folder only: a job stored beside the folder is not found.
  sh::VideoEditorIngestJobRecord outside = job("video-ingest-outside", "succeeded", std::nullopt);
  // Lies one folder above the jobs folder, exactly where the id "../video-ingest-outside" would
  // lead if it were joined to the path unchecked.
  write(ingest_jobs_dir().parent_path() / "video-ingest-outside.json",
        bj::serialize(to_json_value(outside)));
  EXPECT_EQ(refused("video_editor_get_ingest_job", {{"jobId", "../video-ingest-outside"}}),
            "Video editor ingest job not found: ../video-ingest-outside");
  // A file that holds another job's record does not answer for this id.
  write(ingest_job_file_path("video-ingest-alias"), bj::serialize(to_json_value(outside)));
  // The file has the right name but the record in it says "video-ingest-outside", and the id
  // inside has to match the one asked for.
  EXPECT_EQ(refused("video_editor_get_ingest_job", {{"jobId", "video-ingest-alias"}}),
            "Video editor ingest job not found: video-ingest-alias");
}

// Mixes valid files, a newer record in memory and three files to be skipped, then checks the list
// as a whole.
TEST_F(IngestCommandsTest, TheListPrefersHeldJobsSkipsBadFilesAndPutsTheNewestFirst) {
  // The ids are chosen against the times: newest first gives a, c, b, so sorting by id would not
  // pass. One time has a fraction of a second, which the ordering has to cope with.
  sh::VideoEditorIngestJobRecord old_job = job("video-ingest-b", "succeeded", std::nullopt);
  old_job.queued_at = "2026-12-01T09:00:00+00:00";
  sh::VideoEditorIngestJobRecord new_job = job("video-ingest-a", "succeeded", std::nullopt);
  new_job.queued_at = "2026-12-01T11:00:00.5+00:00";
  sh::VideoEditorIngestJobRecord held = job("video-ingest-c", "running", std::nullopt);
  held.queued_at = "2026-12-01T10:00:00+00:00";
  for (const auto& stored : {old_job, new_job, held}) ASSERT_TRUE(write_ingest_job_file(stored));
  // The file of the held job lags behind its record in memory.
  held.progress_percent = 60;
  // The progress of 60 exists only in memory, so finding it in the list shows that the held record
  // wins over its file.
  sh::put_ingest_job(held);
  write(ingest_job_file_path("video-ingest-broken"), "{\"jobId\":");
  sh::VideoEditorIngestJobRecord missing_key = job("video-ingest-d", "succeeded", std::nullopt);
  bj::value partial = to_json_value(missing_key);
  // Valid JSON without a required key: such a record is skipped and not filled in with a default.
  partial.as_object().erase("log");
  write(ingest_job_file_path("video-ingest-d"), bj::serialize(partial));
  // Holds a complete record, but the extension is not the one of a job file.
  write(ingest_jobs_dir() / "video-ingest-e.txt", bj::serialize(to_json_value(new_job)));

  const bj::value listed = ok("video_editor_list_ingest_jobs", {});
  EXPECT_EQ(listed, (bj::array{to_json_value(new_job), to_json_value(held), to_json_value(old_job)}));
  sh::clear_ingest_jobs_for_testing();
  // With the memory emptied, the running job is read from its file and turns into an interrupted
  // one. It keeps its place in the middle, since its queue time is unchanged.
  EXPECT_EQ(ok("video_editor_list_ingest_jobs", {}).at(1).at("stage"), "interrupted");
  // The recovery neither adds an entry nor loses one.
  EXPECT_EQ(ok("video_editor_list_ingest_jobs", {}).as_array().size(), 3u);
}

// A plain file takes the folder's place, so creating the folder fails and the start has to fail
// with it.
TEST_F(IngestCommandsTest, AStartWhoseJobCannotBeStoredIsRefusedAndLeavesNoJob) {
  // A file where the jobs folder belongs.
  write(ingest_jobs_dir(), "in the way");
  const std::string error = refused("video_editor_start_ingest_job",
                                    {{"input", bj::object{{"path", "clip.mp4"}}}});
  // Only the beginning is compared, because the rest of the message depends on the system.
  EXPECT_TRUE(error.starts_with("create ingest jobs directory failed: ")) << error;
  // The refused job must not stay in the registry, where it would be listed without a file behind
  // it.
  EXPECT_EQ(sh::ingest_job_count(), 0u);
  // Listing still works with the folder unusable and answers an empty list instead of an error.
  EXPECT_EQ(ok("video_editor_list_ingest_jobs", {}), bj::array{});
}

}  // namespace
}  // namespace nuvra::commands::video_editor
