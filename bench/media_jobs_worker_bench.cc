// One media job worker tick over 8 due jobs whose step fails at once, against the same
// statements issued by hand on one connection of the same schema: the due query, and for each
// job its read, the claim, the two window checks, the poll-error write and the release.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_dir.h"
#include "commands/capability_runtime/media_jobs_worker.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/logging.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace wc = nuvra::domain::workflow_capabilities;
namespace cr = nuvra::commands::capability_runtime;

// Also the LIMIT of the handwritten due query and the count expected at the end, so the three stay
// in step.
constexpr int kJobs = 8;

// Returns an error at once, leaving only the worker's own bookkeeping to time.
// check_all_failed_once() searches for this exact text.
class FailingLifecycle : public cr::MediaLifecycle {
 public:
  nuvra::Result<wc::MediaJobRecord> advance_media_job(
      const wc::MediaJobRecord&, const std::optional<wc::MediaJobRecoveryLease>&) const override {
    return nuvra::fail("provider missing");
  }
};

struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-media-jobs-worker-bench"};
  nuvra::storage::Connection db;
  FailingLifecycle lifecycle;
  Setup() {
    ::setenv("NUVRA_DATA_DIR", (dir.path() / "data").c_str(), 1);
    ::setenv("NUVRA_STANDIN_ROOT", (dir.path() / "standin").c_str(), 1);
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    auto c = nuvra::storage::open_app_database();
    if (!c) std::abort();
    db = std::move(*c);
    // A running status and a non-blank remote_id such as "task-0" are what the due query asks for.
    // The ids job-0 to job-7 are rebuilt by the handwritten loop.
    for (int i = 0; i < kJobs; ++i) {
      wc::MediaJobRecord j;
      j.id = "job-" + std::to_string(i);
      j.capability_id = "image.generate";
      j.kind = "image";
      j.status = "running";
      j.display_state = "running";
      j.prompt = "a lighthouse at dusk";
      j.remote_id = "task-" + std::to_string(i);
      if (!wc::insert_media_job(db, j)) std::abort();
    }
    // The worker keeps using this member through the pointer, so the Setup object must stay alive;
    // setup() does not free it.
    cr::install_media_lifecycle(&lifecycle);
  }
  // Every job due again, as a minute later.
  void make_due() {
    // A NULL next_poll_at counts as due. Resetting the metadata and the error gives each round the
    // same starting rows and lets the final check see only what the last round wrote.
    if (!db.exec("UPDATE media_jobs SET next_poll_at = NULL, error_message = NULL, "
                 "metadata_json = '{}'")) {
      std::abort();
    }
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

// Run after the loop, it judges the last round: 8 rows must hold the error, a next poll time and
// no owner. A job left unpolled or still claimed lowers the count and marks the benchmark as
// failed.
void check_all_failed_once(benchmark::State& state) {
  auto st = setup().db.prepare(
      "SELECT count(*) FROM media_jobs WHERE error_message = 'provider missing' AND "
      "next_poll_at IS NOT NULL AND recovery_owner IS NULL");
  if (!st || !st->step() || st->column_int64(0) != kJobs) state.SkipWithError("tick incomplete");
}

void BM_WorkerTick(benchmark::State& state) {
  Setup& s = setup();
  nuvra::log::CaptureSink quiet("off");
  for (auto _ : state) {
    // The reset is an UPDATE over the whole table and not part of a tick, so the clock is stopped
    // around it.
    state.PauseTiming();
    s.make_due();
    state.ResumeTiming();
    cr::run_media_jobs_tick();
  }
  check_all_failed_once(state);
}

// The worker's statements in its order, on one connection, without its frames.
void BM_SameStatementsByHand(benchmark::State& state) {
  Setup& s = setup();
  nuvra::storage::Connection& db = s.db;
  // Steps until there are no more rows, so the whole result is fetched and the statement does not
  // keep a read open into the next transaction.
  const auto step_all = [](nuvra::storage::Statement& st) {
    while (true) {
      auto r = st.step();
      if (!r) std::abort();
      if (*r != nuvra::storage::StepResult::kRow) break;
    }
  };
  // Returns with the transaction still open, and the caller must end it with COMMIT or ROLLBACK;
  // SQLite refuses a second BEGIN inside one. IMMEDIATE takes the write lock at the start, so the
  // lease that was read cannot change before a write that follows.
  const auto guarded_read = [&](const std::string& id) {
    if (!db.exec("BEGIN IMMEDIATE")) std::abort();
    auto lease = db.prepare(
        "SELECT recovery_owner, recovery_lease_expires_at FROM media_jobs WHERE id = ?1");
    if (!lease || !lease->bind_text(1, id)) std::abort();
    step_all(*lease);
    auto row = db.prepare("SELECT * FROM media_jobs WHERE id = ?1");
    if (!row || !row->bind_text(1, id)) std::abort();
    step_all(*row);
  };
  for (auto _ : state) {
    state.PauseTiming();
    s.make_due();
    state.ResumeTiming();
    const std::string now = wc::media_job_time_text(nuvra::now());
    // After make_due() the 8 jobs pass by their remote_id and their NULL next_poll_at, and LIMIT 8
    // returns them all. Jobs without a poll time sort by created_at.
    auto due = db.prepare(
        "SELECT * FROM media_jobs WHERE kind = ?1 AND status IN ('pending', 'running') AND "
        "((remote_id IS NOT NULL AND TRIM(remote_id) <> '') OR (kind IN ('video', 'image') AND "
        "json_extract(metadata_json, '$.submissionRecovery.clientRequestId') = id)) AND "
        "(next_poll_at IS NULL OR next_poll_at <= ?2) ORDER BY COALESCE(next_poll_at, "
        "created_at) ASC LIMIT ?3");
    if (!due || !due->bind_text(1, "image") || !due->bind_text(2, now) ||
        !due->bind_int64(3, kJobs)) {
      std::abort();
    }
    step_all(*due);
    for (int i = 0; i < kJobs; ++i) {
      const std::string id = "job-" + std::to_string(i);
      auto read = db.prepare("SELECT * FROM media_jobs WHERE id = ?1");
      if (!read || !read->bind_text(1, id)) std::abort();
      step_all(*read);
      // Claim.
      if (!db.exec("BEGIN IMMEDIATE")) std::abort();
      // Takes a job that is free or whose lease has run out. The expiry is stored as text, hence
      // the CAST: compared as text, "9" would come after "10". With 0 as the current time no
      // stored lease counts as expired, so the claim relies on the release of the previous round.
      auto claim = db.prepare(
          "UPDATE media_jobs SET recovery_owner = ?2, recovery_lease_expires_at = ?3 WHERE id = "
          "?1 AND (recovery_owner IS NULL OR CAST(recovery_lease_expires_at AS INTEGER) <= ?4)");
      if (!claim || !claim->bind_text(1, id) || !claim->bind_text(2, "owner") ||
          !claim->bind_text(3, "99999999999") || !claim->bind_int64(4, 0) || !claim->run()) {
        std::abort();
      }
      if (!db.exec("COMMIT")) std::abort();
      // The two windows: a guarded read each, rolled back.
      guarded_read(id);
      if (!db.exec("ROLLBACK")) std::abort();
      guarded_read(id);
      if (!db.exec("ROLLBACK")) std::abort();
      // Release, as the step's frame does before the poll error is recorded.
      auto release = db.prepare(
          "UPDATE media_jobs SET recovery_owner = NULL, recovery_lease_expires_at = NULL WHERE "
          "id = ?1 AND recovery_owner = ?2");
      if (!release || !release->bind_text(1, id) || !release->bind_text(2, "owner") ||
          !release->run()) {
        std::abort();
      }
      // The poll-error write with its re-read.
      guarded_read(id);
      // Runs inside the transaction that guarded_read() opened. The status condition keeps a job
      // that has already finished from being given a poll error.
      auto write = db.prepare(
          "UPDATE media_jobs SET metadata_json = ?2, error_message = ?3, updated_at = ?4, "
          "next_poll_at = ?5 WHERE id = ?1 AND status IN ('pending', 'running')");
      if (!write || !write->bind_text(1, id) ||
          !write->bind_text(
              2, R"({"lastPollAt":")" + now + R"(","lastPollError":"provider missing"})") ||
          !write->bind_text(3, "provider missing") || !write->bind_text(4, now) ||
          !write->bind_text(5, now) || !write->run()) {
        std::abort();
      }
      // Read before the COMMIT, on the same connection, so it sees the update just made.
      auto reread = db.prepare("SELECT * FROM media_jobs WHERE id = ?1");
      if (!reread || !reread->bind_text(1, id)) std::abort();
      step_all(*reread);
      if (!db.exec("COMMIT")) std::abort();
    }
  }
  // The same check as for the worker, so both sides must reach the same end state for their times
  // to be comparable.
  check_all_failed_once(state);
}

BENCHMARK(BM_WorkerTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SameStatementsByHand)->Unit(benchmark::kMicrosecond);

}  // namespace
