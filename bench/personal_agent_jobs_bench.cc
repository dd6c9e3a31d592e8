// The personal-agent job queue's enqueue + claim + finish against the same statements and
// transactions written by hand on the same table, in one run. Prints the baseline's throughput
// as a multiple of ours (1.0 is even; the goal is at least 1 / 1.5).
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "domain/personal_agents/job_store.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
namespace pa = nuvra::domain::personal_agents;

// Times one enqueue, claim and finish through the job functions against the same phases written as
// raw SQL on the same connection. main first points the data folder at a new temporary one, then
// runs the migrations and opens the database. Each side leaves its row completed, so a round
// starts with no queued or claimed rows and its claim finds the row it has just inserted. Any
// failed step ends the process through must, so a broken round cannot reach the printed ratio.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark step failed: %s\n", what);
    std::exit(1);
  }
}

// Shared by both sides and not reset, so a key is not used twice in a run: "ours-0" may be
// followed by "hand-1". A repeated key would make the insert by hand do nothing, and the claim
// would then have no queued row to pick.
std::atomic<long> g_key{0};

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp replaces the X characters in place, so the string must be writable; afterwards pattern
  // holds the real path, which setenv and the final remove_all use.
  std::string pattern = (fs::temp_directory_path() / "nuvra-job-bench-XXXXXX").string();
  must(mkdtemp(pattern.data()) != nullptr, "temp dir");
  setenv("NUVRA_DATA_DIR", pattern.c_str(), 1);
  must(nuvra::wiring::register_all_app_migrations().has_value(), "migrations");
  // Held in an optional so that the connection can be closed by reset() before its folder is
  // deleted.
  std::optional<nuvra::storage::Connection> c;
  if (auto opened = nuvra::storage::open_app_database()) c = std::move(*opened);
  must(c.has_value(), "open");
  benchmark::Initialize(&argc, argv);

  auto ours = [&] {
    auto job =
        pa::insert_personal_agent_job(*c, {.project_id = "p",
                                           .role_id = "r",
                                           .source = "work_bar",
                                           .idempotency_key = fmt::format("ours-{}", g_key++),
                                           .request_text = "summarise my day"});
    must(job.has_value(), "enqueue");
    // The claim is given no job id, only the claimant's name. The finish must use the id that came
    // back and the same name, "page".
    auto claimed = pa::claim_personal_agent_job(*c, "page");
    // The outer value says that the call worked, the inner one that a job was there to claim.
    must(claimed.has_value() && claimed->has_value(), "claim");
    must(
        pa::finish_personal_agent_job(*c, (*claimed)->id, "page", "completed", std::string("quiet"))
            .has_value(),
        "finish");
  };
  auto step = [&](nuvra::storage::Statement& s) {
    auto r = s.step();
    must(r.has_value(), "step");
  };
  auto by_hand = [&] {
    // One timestamp serves all writes of the round by hand, and it is also the limit against which
    // old leases are compared.
    const std::string now = nuvra::format_rfc3339_millis(nuvra::now());
    const std::string id = "personal-job-" + nuvra::new_uuid_v4();
    const std::string key = fmt::format("hand-{}", g_key++);
    {
      auto s = c->prepare(
          "INSERT INTO personal_agent_jobs (id, project_id, role_id, source, source_ref, "
          "idempotency_key, request_text, status, inbox_task_id, created_at, updated_at) VALUES "
          "(?1, 'p', 'r', 'work_bar', NULL, ?2, 'summarise my day', 'queued', NULL, ?3, ?3) ON "
          "CONFLICT(idempotency_key) DO NOTHING");
      must(s && s->bind_text(1, id) && s->bind_text(2, key) && s->bind_text(3, now) && s->run(),
           "insert");
      // Reads by key and not by id: after a conflict the insert writes nothing, and the row that
      // holds the key would carry another id.
      auto back = c->prepare("SELECT * FROM personal_agent_jobs WHERE idempotency_key = ?1");
      must(back && back->bind_text(1, key), "read back");
      step(*back);
    }
    std::string picked;
    {
      // An immediate transaction takes SQLite's write lock at the start, so no other connection
      // can change the queue between the flags, the pick and the claim.
      auto tx = nuvra::storage::Transaction::immediate(*c);
      must(tx.has_value(), "begin");
      // The order matters. An expired claim with no chat run and 3 attempts fits both updates: run
      // first, the failing one settles it, while the other would put it back in the queue. With 2
      // attempts it fits only the second and is queued again.
      for (const char* sql :
           {"UPDATE personal_agent_jobs SET status = 'failed', outcome_code = 'job_interrupted', "
            "claimed_by = NULL, lease_expires_at = NULL, finished_at = ?1, updated_at = ?1 WHERE "
            "status = 'claimed' AND lease_expires_at < ?1 AND (chat_run_id IS NOT NULL OR "
            "attempts >= 3)",
            "UPDATE personal_agent_jobs SET status = 'queued', claimed_by = NULL, "
            "lease_expires_at = NULL, updated_at = ?1 WHERE status = 'claimed' AND "
            "lease_expires_at < ?1 AND chat_run_id IS NULL"}) {
        auto s = c->prepare(sql);
        must(s && s->bind_text(1, now) && s->run(), "expire");
      }
      auto flags = c->prepare(
          "SELECT EXISTS(SELECT 1 FROM personal_agent_jobs WHERE status = 'claimed'), "
          "EXISTS(SELECT 1 FROM personal_agent_jobs WHERE status = 'claimed' AND source IN "
          "('channel', 'app'))");
      must(flags.has_value(), "flags");
      step(*flags);
      // With ?1 = 0, nothing is claimed and all sources qualify; with 1, only 'channel' and 'app'
      // jobs do. Those two also sort first, then the oldest, with the id breaking ties. The
      // 'work_bar' row of this round is picked because the flag is 0.
      auto pick = c->prepare(
          "SELECT id FROM personal_agent_jobs WHERE status = 'queued' AND (?1 = 0 OR source IN "
          "('channel', 'app')) ORDER BY CASE WHEN source IN ('channel', 'app') THEN 0 ELSE 1 END, "
          "created_at ASC, id ASC LIMIT 1");
      must(pick && pick->bind_int64(1, flags->column_int64(0)), "pick");
      step(*pick);
      picked = pick->column_text(0);
      auto claim = c->prepare(
          "UPDATE personal_agent_jobs SET status = 'claimed', claimed_by = 'page', "
          "lease_expires_at = ?2, attempts = attempts + 1, updated_at = ?3 WHERE id = ?1 AND "
          "status = 'queued'");
      must(claim && claim->bind_text(1, picked) && claim->bind_text(2, now) &&
               claim->bind_text(3, now) && claim->run(),
           "claim");
      auto back = c->prepare("SELECT * FROM personal_agent_jobs WHERE id = ?1");
      must(back && back->bind_text(1, picked), "claim read");
      step(*back);
      must(tx->commit().has_value(), "commit");
    }
    // Runs after the commit, as a write of its own. The conditions on claimed_by and status let
    // only the current claimant complete the job.
    auto finish = c->prepare(
        "UPDATE personal_agent_jobs SET status = 'completed', outcome_code = 'quiet', claimed_by "
        "= NULL, lease_expires_at = NULL, finished_at = ?2, updated_at = ?2 WHERE id = ?1 AND "
        "claimed_by = 'page' AND status = 'claimed'");
    must(finish && finish->bind_text(1, picked) && finish->bind_text(2, now) && finish->run(),
         "finish");
    auto back = c->prepare("SELECT * FROM personal_agent_jobs WHERE id = ?1");
    must(back && back->bind_text(1, picked), "finish read");
    step(*back);
  };
  bench_paired::print_ratio("by hand / enqueue+claim+finish",
                            bench_paired::paired_ratio(ours, by_hand, 15));
  // Closes the database before its files are removed. A failed removal lands in ec and does not
  // change the exit code.
  c.reset();
  std::error_code ec;
  fs::remove_all(pattern, ec);
  return 0;
}
