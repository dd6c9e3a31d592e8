/*
 * Runs the media job worker against a test database, with the step that would ask a provider
 * replaced by a scripted fake. A test inserts running jobs, calls a whole tick or a single poll,
 * then checks which job ids reached the fake and what the row and the log hold afterwards. The
 * fake is registered through a process-wide hook, so the fixture has to put it in before a tick
 * and take it out before it dies. Tests that compare times install a manual clock before the job
 * is inserted, and tests that compare log lines create their sink before the tick.
 */
#include "commands/capability_runtime/media_jobs_worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "domain/execution_ledger/run_test_fixture.h"
#include "storage/read_only_guard.h"
#include "testing/files.h"
#include "utils/logging.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;
using wc::MediaJobRecord;

// Records the jobs it is handed and answers with a scripted outcome.
class FakeLifecycle : public MediaLifecycle {
 public:
  // The call is recorded before the pause and the scripted error, so a step that fails still
  // counts as seen. The interface makes this method const, which is why the recording members are
  // mutable.
  Result<MediaJobRecord> advance_media_job(
      const MediaJobRecord& job,
      const std::optional<wc::MediaJobRecoveryLease>& lease) const override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(job.id);
      leases_.push_back(lease);
    }
    // Runs after the inner block has released the mutex; holding it through the sleep would block
    // a call to seen() for the whole pause.
    if (pause) std::this_thread::sleep_for(*pause);
    if (error) return fail(*error);
    return job;
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Stays in force for later steps until a test resets it. Unset, a step succeeds and hands the
  // job back unchanged.
  std::optional<std::string> error;
  std::optional<std::chrono::milliseconds> pause;
  // Filled under mutex_ but read directly by a test, so look at it only once the tick has
  // returned.
  mutable std::vector<std::optional<wc::MediaJobRecoveryLease>> leases_;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> seen_;
};

class MediaJobsWorker : public domain::execution_ledger::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    install_media_lifecycle(&lifecycle_);
  }
  // The hook is cleared first, while lifecycle_ still exists, so that the worker is not left with
  // a pointer to a destroyed fake.
  void TearDown() override {
    install_media_lifecycle(nullptr);
    RunFixture::TearDown();
  }

  // Leaves next_poll_at unset, which makes the job due at once. Giving an owner inserts the row as
  // already leased by someone else. The returned record is the one the insert gave back, or the
  // unsaved one if the insert failed.
  MediaJobRecord add(std::string id, std::string kind = "image",
                     std::optional<std::string> remote = "task",
                     std::optional<std::string> owner = std::nullopt) {
    MediaJobRecord j;
    j.id = std::move(id);
    j.capability_id = kind + ".generate";
    j.kind = kind;
    j.status = "running";
    j.display_state = "running";
    j.prompt = "p";
    j.remote_id = remote;
    auto r = wc::insert_media_job(db_, j, owner);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : j;
  }
  // Call it only for an id that was inserted: the value is dereferenced twice, once for the result
  // and once for the row, even when the expectation has failed.
  MediaJobRecord read(std::string_view id) {
    auto r = wc::get_media_job(db_, id);
    EXPECT_TRUE(r && *r);
    return **r;
  }
  // The mode is a file on disk, so a change takes effect on the next tick without touching the
  // worker.
  void set_read_only(bool on) {
    nuvra::testing::write_file(storage::state_system_mode_path(),
                               on ? R"({"readOnly":true})" : R"({"readOnly":false})");
  }
  // Filters by level and by the worker's own log target, so that lines from the database or other
  // modules cannot upset an exact comparison.
  std::vector<std::string> warnings(const log::CaptureSink& sink) {
    std::vector<std::string> out;
    for (const auto& r : sink.records()) {
      if (r.level == log::Level::kWarn && r.target == kMediaJobsLogTarget) out.push_back(r.message);
    }
    return out;
  }

  FakeLifecycle lifecycle_;
};

TEST_F(MediaJobsWorker, ImagesFirstThenVideosUpToEightATick) {
  // Fifteen jobs are due and a tick takes eight: the five images, then 8 - 5 = 3 videos. Only the
  // prefixes are checked, so the order within one kind is left open.
  for (int i = 0; i < 5; ++i) add("img-" + std::to_string(i));
  for (int i = 0; i < 10; ++i) add("vid-" + std::to_string(i), "video");
  run_media_jobs_tick();
  const auto seen = lifecycle_.seen();
  ASSERT_EQ(seen.size(), 8u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(seen[i].starts_with("img-")) << seen[i];
  for (int i = 5; i < 8; ++i) EXPECT_TRUE(seen[i].starts_with("vid-")) << seen[i];
  // Each step ran under a lease of its own, released afterwards.
  for (const auto& lease : lifecycle_.leases_) ASSERT_TRUE(lease);
  EXPECT_FALSE(read("img-0").error_message);
  // Counts over the whole table, so a lease left behind on any of the fifteen rows would show.
  auto owner = db_.prepare("SELECT count(*) FROM media_jobs WHERE recovery_owner IS NOT NULL");
  ASSERT_TRUE(owner && owner->step());
  EXPECT_EQ(owner->column_int64(0), 0);
}

TEST_F(MediaJobsWorker, AFailedStepRecordsThePollErrorAMinuteOn) {
  // The clock stands at midnight UTC, so a retry one minute later must read exactly 00:01:00.
  ManualClock clock(Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)));
  ScopedClockForTesting scoped(clock);
  add("img-fail");
  lifecycle_.error = "provider missing";
  log::CaptureSink sink;
  run_media_jobs_tick();
  const MediaJobRecord after = read("img-fail");
  // One failed step does not end the job. It stays running, with the error kept both in its column
  // and in the metadata.
  EXPECT_EQ(after.status, "running");
  EXPECT_EQ(after.error_message, "provider missing");
  EXPECT_EQ(after.next_poll_at, "2026-03-01T00:01:00+00:00");
  EXPECT_EQ(after.metadata.at("lastPollError"), "provider missing");
  EXPECT_EQ(warnings(sink),
            std::vector<std::string>{"[MediaJobs] poll failed job_id=img-fail: provider missing"});
  // Not due again within the minute.
  lifecycle_.error.reset();
  // The manual clock has not moved, so the job is still sixty seconds from due. The fake would
  // succeed now, and the count staying at 1 shows it was not asked.
  run_media_jobs_tick();
  EXPECT_EQ(lifecycle_.seen().size(), 1u);
}

TEST_F(MediaJobsWorker, TheBuiltInLifeCycleRecordsARouteThatNoLongerResolves) {
  // Null brings back the built-in step. The job has the remote id "task", so that step gets past
  // its check for a missing id and fails on resolving the route.
  install_media_lifecycle(nullptr);
  add("img-none");
  run_media_jobs_tick();
  // No provider is configured any more: the route step's own text is the poll error.
  EXPECT_EQ(read("img-none").error_message, "尚未配置可用于媒体生成的 provider");
}

TEST_F(MediaJobsWorker, AJobHeldElsewhereIsNotAFailure) {
  // The foreign owner makes the lease claim fail, which the tick must treat as work in hand
  // elsewhere and not as a poll error.
  add("img-held", "image", "task", "other-owner");
  log::CaptureSink sink;
  run_media_jobs_tick();
  EXPECT_TRUE(lifecycle_.seen().empty());
  EXPECT_TRUE(warnings(sink).empty());
  const MediaJobRecord after = read("img-held");
  EXPECT_FALSE(after.error_message);
  // Claims and renewals raise the version, so 0 shows that the tick wrote nothing to this row.
  EXPECT_EQ(after.record_version, 0);
  bool completed = false;
  for (const auto& r : sink.records()) {
    completed |= r.message ==
                 "[MediaJobs] poll completed job_id=img-held status=running "
                 "remote_status=None";
  }
  EXPECT_TRUE(completed);
}

TEST_F(MediaJobsWorker, ReadOnlyModePausesEveryTick) {
  add("img-ro");
  set_read_only(true);
  log::CaptureSink sink;
  run_media_jobs_tick();
  EXPECT_TRUE(lifecycle_.seen().empty());
  // Exactly one warning for the paused tick. The job itself is untouched and therefore still due
  // when the mode is switched off below.
  ASSERT_EQ(warnings(sink).size(), 1u);
  EXPECT_TRUE(
      warnings(sink)[0].starts_with("[MediaJobs] async worker paused by operations guard: "))
      << warnings(sink)[0];
  set_read_only(false);
  run_media_jobs_tick();
  EXPECT_EQ(lifecycle_.seen(), std::vector<std::string>{"img-ro"});
}

TEST_F(MediaJobsWorker, AFailedStepPastTheReceiptWindowStopsTheJob) {
  ManualClock clock(Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)));
  ScopedClockForTesting scoped(clock);
  // Built by hand because add() cannot set a remote status or metadata. The job has no remote id,
  // only a submission whose client request id is its own id.
  MediaJobRecord j;
  j.id = "img-receipt";
  j.capability_id = "image.generate";
  j.kind = "image";
  j.status = "running";
  j.display_state = "running";
  j.prompt = "p";
  j.remote_status = "submission_unconfirmed";
  j.metadata = bj::object{{"submissionRecovery", bj::object{{"clientRequestId", "img-receipt"}}}};
  ASSERT_TRUE(wc::insert_media_job(db_, j));
  // One minute past the thirty-minute window that the expected error text names, so the failing
  // step ends the job instead of scheduling another poll.
  clock.advance(std::chrono::minutes(31));
  lifecycle_.error = "still no receipt";
  log::CaptureSink sink;
  run_media_jobs_tick();
  const MediaJobRecord after = read("img-receipt");
  EXPECT_EQ(after.status, "failed");
  EXPECT_TRUE(after.error_message->starts_with("超过 30 分钟仍未查到原请求回执"))
      << *after.error_message;
  // Stopping replaces the usual poll failure handling: neither its metadata key nor its warning
  // may appear.
  EXPECT_FALSE(after.metadata.as_object().contains("lastPollError"));
  EXPECT_TRUE(warnings(sink).empty());
}

TEST_F(MediaJobsWorker, PollRespectsTheScheduleAndFinishedJobs) {
  add("img-later");
  ASSERT_TRUE(db_.exec(
      "UPDATE media_jobs SET next_poll_at = '2200-01-01T00:00:00+00:00' WHERE id = 'img-later'"));
  auto later = poll_media_job_once("img-later", true);
  ASSERT_TRUE(later);
  EXPECT_TRUE(lifecycle_.seen().empty());
  // A time that cannot be parsed counts as due, so a damaged schedule does not keep a job from
  // being polled.
  ASSERT_TRUE(db_.exec("UPDATE media_jobs SET next_poll_at = 'soon' WHERE id = 'img-later'"));
  ASSERT_TRUE(poll_media_job_once("img-later", true));
  EXPECT_EQ(lifecycle_.seen().size(), 1u);
  // The unreadable schedule is still in place, so it is the status alone that now keeps the step
  // from running.
  ASSERT_TRUE(db_.exec("UPDATE media_jobs SET status = 'failed' WHERE id = 'img-later'"));
  ASSERT_TRUE(poll_media_job_once("img-later", true));
  EXPECT_EQ(lifecycle_.seen().size(), 1u);
  EXPECT_EQ(poll_media_job_once("gone", true).error().text(), "媒体任务不存在: gone");
}

TEST_F(MediaJobsWorker, TheHeartbeatRenewsTheLeaseAndALostLeaseEndsTheStep) {
  add("img-beat");
  // The lease is claimed and renewed apart from db_, which the step itself uses to watch the row.
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  auto lease = wc::claim_media_job_recovery_lease(*db, "img-beat", 0, 90);
  ASSERT_TRUE(lease);
  // A released lease has no expiry and reads as "-". The version goes along because each renewal
  // and the release raise it.
  const auto expiry = [&] {
    auto st = db_.prepare(
        "SELECT coalesce(recovery_lease_expires_at, '-'), record_version FROM media_jobs WHERE "
        "id = 'img-beat'");
    EXPECT_TRUE(st && st->step());
    return std::pair{st->column_text(0), st->column_int64(1)};
  };
  const std::int64_t claimed_version = expiry().second;
  auto outcome = with_media_job_lease(
      *lease,
      [&]() -> Result<MediaJobRecord> {
        // A step long enough for three renewals, however slowly the machine schedules them.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits on the row and not on a fixed time, so a slow machine only makes the test longer;
        // twenty seconds is the upper bound.
        while (expiry().second < claimed_version + 3 && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return read("img-beat");
      },
      std::chrono::milliseconds(50));
  ASSERT_TRUE(outcome) << outcome.error().text();
  // Three renewals at least, then the release.
  EXPECT_GE(expiry().second, claimed_version + 4);
  EXPECT_EQ(expiry().first, "-");

  // Taken over mid-step: the renewal finds it lost, and that is the outcome.
  auto second = wc::claim_media_job_recovery_lease(*db, "img-beat", expiry().second, 90);
  ASSERT_TRUE(second);
  auto lost = with_media_job_lease(
      *second,
      [&]() -> Result<MediaJobRecord> {
        EXPECT_TRUE(
            db_.exec("UPDATE media_jobs SET recovery_owner = 'thief' WHERE id = 'img-beat'"));
        // 120 ms covers several renewal intervals of 40 ms, so a renewal meets the changed owner
        // while the step still runs. The step returns success, yet the lost lease decides the
        // outcome.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        return read("img-beat");
      },
      std::chrono::milliseconds(40));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "media_job_operation_lease_lost");
  // The release left the other owner's lease alone.
  auto st = db_.prepare("SELECT recovery_owner FROM media_jobs WHERE id = 'img-beat'");
  ASSERT_TRUE(st && st->step());
  EXPECT_EQ(st->column_text(0), "thief");
}

TEST(MediaJobsWorkerText, RemoteStatusAsTheLogShowsIt) {
  EXPECT_EQ(remote_status_log_text(std::nullopt), "None");
  EXPECT_EQ(remote_status_log_text("queued"), "Some(\"queued\")");
  // Quote, backslash and newline each come out as two characters, which keeps the logged value on
  // one line.
  EXPECT_EQ(remote_status_log_text("a\"b\\c\nd"), "Some(\"a\\\"b\\\\c\\nd\")");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
