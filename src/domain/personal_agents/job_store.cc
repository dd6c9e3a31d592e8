// The personal-agent job statements. Every failing statement reads
// "personal_agent_job_unavailable": callers cannot act on the database's own text.
#include "domain/personal_agents/job_store.h"

#include <array>

#include <boost/json.hpp>

#include "storage/migrations.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::personal_agents {
namespace {

// Keeps a queue of assistant jobs in one SQLite table. A job is inserted as queued, becomes
// claimed under a time-limited lease, may be bound to one chat run, and ends as completed, failed
// or cancelled; a lapsed lease sends it back to the queue or fails it. The updates that depend on
// a claim name the expected holder or state in their WHERE clause, and the number of changed rows
// tells whether the claim still held. Claiming, recovery and cancelling read before they write, so
// each does both inside one immediate transaction.
constexpr std::string_view kUnavailable = "personal_agent_job_unavailable";

// Returns the bare unexpected value, which converts to the Result of whichever function returns
// it, so one helper serves them all.
std::unexpected<Error> unavailable() { return fail(std::string(kUnavailable)); }

// The first shape of the table. The UNIQUE on idempotency_key is more than a check: the insert's
// ON CONFLICT(idempotency_key) needs it as its target, so a rebuild of the table has to carry it
// over. This step does not yet allow the source 'app'.
constexpr std::string_view kJobsV1 = R"sql(
CREATE TABLE IF NOT EXISTS personal_agent_jobs (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1 CHECK (schema_version = 1),
  project_id TEXT NOT NULL,
  role_id TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('schedule', 'channel', 'work_bar')),
  source_ref TEXT,
  idempotency_key TEXT NOT NULL UNIQUE,
  request_text TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued', 'claimed', 'completed', 'failed', 'cancelled')),
  claimed_by TEXT,
  lease_expires_at TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  chat_run_id TEXT,
  inbox_task_id TEXT,
  outcome_code TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_personal_agent_jobs_status_created
  ON personal_agent_jobs(status, created_at);
)sql";

// SQLite cannot change a CHECK in place: the table is rebuilt with 'app' among the sources.
constexpr std::string_view kAppSource = R"sql(
CREATE TABLE personal_agent_jobs_next (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1 CHECK (schema_version = 1),
  project_id TEXT NOT NULL,
  role_id TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('schedule', 'channel', 'work_bar', 'app')),
  source_ref TEXT,
  idempotency_key TEXT NOT NULL UNIQUE,
  request_text TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued', 'claimed', 'completed', 'failed', 'cancelled')),
  claimed_by TEXT,
  lease_expires_at TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  chat_run_id TEXT,
  inbox_task_id TEXT,
  outcome_code TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  finished_at TEXT
);
INSERT INTO personal_agent_jobs_next (id, schema_version, project_id, role_id, source,
  source_ref, idempotency_key, request_text, status, claimed_by, lease_expires_at, attempts,
  chat_run_id, inbox_task_id, outcome_code, created_at, updated_at, finished_at)
SELECT id, schema_version, project_id, role_id, source, source_ref, idempotency_key,
  request_text, status, claimed_by, lease_expires_at, attempts, chat_run_id, inbox_task_id,
  outcome_code, created_at, updated_at, finished_at FROM personal_agent_jobs;
DROP TABLE personal_agent_jobs;
ALTER TABLE personal_agent_jobs_next RENAME TO personal_agent_jobs;
CREATE INDEX IF NOT EXISTS idx_personal_agent_jobs_status_created
  ON personal_agent_jobs(status, created_at);
)sql";

// The second step copies its rows out of the table that the first creates, so their positions must
// keep this order. Dropping the old table drops its index as well, which is why the second step
// creates the index again after the rename.
constexpr std::array<storage::Migration, 2> kMigrations{{
    {.position = 1150, .id = "0115_personal_agent_jobs_v1", .sql = kJobsV1},
    {.position = 1210, .id = "0121_personal_agent_jobs_app_source_v1", .sql = kAppSource},
}};

// Times of the queue: "+00:00" and the fewest fraction digits (none, 3, 6 or 9) that hold the
// instant; their text order is their time order, which the lease comparisons rely on.
std::string stamp(Timestamp t) { return format_rfc3339(t); }

// Columns are found by name, so SELECT * works whatever the column order, but a query that leaves
// one of these columns out fails. The first unreadable column ends the read, and callers replace
// its error with the common one.
Result<PersonalAgentJob> read_job(const storage::Statement& row) {
  storage::RowReader r(row);
  PersonalAgentJob j;
  NUVRA_TRY_ASSIGN(j.id, r.text("id"));
  NUVRA_TRY_ASSIGN(j.project_id, r.text("project_id"));
  NUVRA_TRY_ASSIGN(j.role_id, r.text("role_id"));
  NUVRA_TRY_ASSIGN(j.source, r.text("source"));
  NUVRA_TRY_ASSIGN(j.source_ref, r.optional_text("source_ref"));
  NUVRA_TRY_ASSIGN(j.idempotency_key, r.text("idempotency_key"));
  NUVRA_TRY_ASSIGN(j.request_text, r.text("request_text"));
  NUVRA_TRY_ASSIGN(j.status, r.text("status"));
  NUVRA_TRY_ASSIGN(j.claimed_by, r.optional_text("claimed_by"));
  NUVRA_TRY_ASSIGN(j.lease_expires_at, r.optional_text("lease_expires_at"));
  NUVRA_TRY_ASSIGN(j.attempts, r.int64("attempts"));
  NUVRA_TRY_ASSIGN(j.chat_run_id, r.optional_text("chat_run_id"));
  NUVRA_TRY_ASSIGN(j.inbox_task_id, r.optional_text("inbox_task_id"));
  NUVRA_TRY_ASSIGN(j.outcome_code, r.optional_text("outcome_code"));
  NUVRA_TRY_ASSIGN(j.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(j.updated_at, r.text("updated_at"));
  NUVRA_TRY_ASSIGN(j.finished_at, r.optional_text("finished_at"));
  return j;
}

// Binds texts (none as NULL) in order from ?1.
Status bind_all(storage::Statement& st, std::initializer_list<std::optional<std::string_view>> v) {
  // SQLite counts parameters from 1, not 0.
  int i = 1;
  for (const auto& text : v) {
    // Only a missing optional becomes NULL; an empty text is bound as a text, so the two stay
    // distinct in IS NULL tests.
    if (Status s = text ? st.bind_text(i, *text) : st.bind_null(i); !s) return s;
    ++i;
  }
  return ok();
}

// Has three outcomes: an error when the database fails, an empty optional when no row matches, and
// the job otherwise. Only the first row is read, which is enough because callers look up by id or
// idempotency key, both unique in the table.
Result<std::optional<PersonalAgentJob>> select_one(storage::Connection& c, std::string_view sql,
                                                   std::string_view key) {
  auto st = c.prepare(sql);
  if (!st || !st->bind_text(1, key)) return unavailable();
  auto step = st->step();
  if (!step) return unavailable();
  if (*step != storage::StepResult::kRow) return std::optional<PersonalAgentJob>();
  auto job = read_job(*st);
  if (!job) return unavailable();
  return std::optional<PersonalAgentJob>(std::move(*job));
}

// Runs one changing statement; the number of rows it changed.
Result<std::int64_t> change(storage::Connection& c, std::string_view sql,
                            std::initializer_list<std::optional<std::string_view>> binds,
                            std::optional<std::int64_t> int_at = std::nullopt, int int_index = 0) {
  auto st = c.prepare(sql);
  // The texts take ?1 upwards, so an integer needs an index after the last of them. The lease
  // expiry, for example, passes one text for ?1 and its integer with index 2.
  if (!st || !bind_all(*st, binds)) return unavailable();
  if (int_at && !st->bind_int64(int_index, *int_at)) return unavailable();
  if (!st->run()) return unavailable();
  // Must be read straight after the run: SQLite reports the rows of the latest INSERT, UPDATE or
  // DELETE on the connection, so another change in between would replace the number.
  return c.changes();
}

// Binds the role as ?1 and collects the first column of each row. A failing step drops what was
// gathered so far, so a caller gets the full list or an error, not a part of it.
Result<std::vector<std::string>> ids_of(storage::Connection& c, std::string_view sql,
                                        std::string_view role_id) {
  auto st = c.prepare(sql);
  if (!st || !st->bind_text(1, role_id)) return unavailable();
  std::vector<std::string> out;
  for (;;) {
    auto step = st->step();
    if (!step) return unavailable();
    if (*step != storage::StepResult::kRow) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

// Repeats the source list of the table's CHECK so that a wrong source gets its own error instead
// of the general database one. A new source has to be added here and, by another rebuild, in the
// table.
bool known_source(std::string_view s) {
  return s == "app" || s == "channel" || s == "schedule" || s == "work_bar";
}

}  // namespace

// The keys come from the NUVRA_RECORD list in the header, not from the struct itself. A new struct
// field stays out of the answer until it is listed there.
boost::json::value personal_agent_job_json(const PersonalAgentJob& job) {
  return to_json_value(job);
}

Status register_personal_agent_job_migrations() {
  return storage::register_app_migrations(kMigrations);
}

Result<PersonalAgentJob> insert_personal_agent_job(storage::Connection& c,
                                                   const NewPersonalAgentJob& job) {
  // Limits apply to the trimmed texts, and the trimmed texts are what is stored. A request of 4000
  // characters with blanks around it therefore passes, while one of blanks alone is refused.
  const std::string_view request = trim(job.request_text);
  const std::string_view key = trim(job.idempotency_key);
  if (request.empty() || char_count(request) > kJobRequestMaxChars || key.empty()) {
    return fail("personal_agent_job_invalid_input");
  }
  if (!known_source(job.source)) return fail("personal_agent_job_invalid_source");
  const std::string id = "personal-job-" + new_uuid_v4_hex();
  const std::string now = stamp(::nuvra::now());
  // A key that already exists makes this a no-op rather than an error, so repeating a request does
  // not queue it twice. Other broken constraints still fail.
  NUVRA_TRY(change(c,
                   "INSERT INTO personal_agent_jobs (id, project_id, role_id, source, source_ref, "
                   "idempotency_key, request_text, status, inbox_task_id, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'queued', ?8, ?9, ?9) "
                   "ON CONFLICT(idempotency_key) DO NOTHING",
                   {id, job.project_id, job.role_id, job.source, job.source_ref, key, request,
                    job.inbox_task_id, now}));
  // Looks up by key and not by the new id, since after a conflict that id was never stored. The
  // caller then gets the earlier job as it stands, perhaps already finished and with a different
  // request text.
  NUVRA_TRY_LET(auto stored,
                select_one(c, "SELECT * FROM personal_agent_jobs WHERE idempotency_key = ?1", key));
  if (!stored) return unavailable();
  return std::move(*stored);
}

// Opens no transaction of its own; the claim and the recovery call it inside theirs, so both
// updates take effect together there.
Status expire_personal_agent_job_leases(storage::Connection& c, Timestamp at) {
  const std::string t = stamp(at);
  // Has to run before the requeue below, which does not look at attempts: in the other order a job
  // on its third claim would be queued again. The lease test is strict, so a lease ending exactly
  // at the given time still holds. Comparing as text works for mixed precision because '+' sorts
  // before '.' and the digits: "05+00:00" comes before "05.123+00:00".
  NUVRA_TRY(change(c,
                   "UPDATE personal_agent_jobs SET status = 'failed', outcome_code = "
                   "'job_interrupted', claimed_by = NULL, lease_expires_at = NULL, finished_at = "
                   "?1, updated_at = ?1 WHERE status = 'claimed' AND lease_expires_at < ?1 AND "
                   "(chat_run_id IS NOT NULL OR attempts >= ?2)",
                   {t}, kJobMaxAttempts, 2));
  // What is left has no run and fewer than three attempts. The attempts count is kept, so a job
  // requeued after its second claim gets one more and then fails if that lease lapses too.
  NUVRA_TRY(change(c,
                   "UPDATE personal_agent_jobs SET status = 'queued', claimed_by = NULL, "
                   "lease_expires_at = NULL, updated_at = ?1 WHERE status = 'claimed' AND "
                   "lease_expires_at < ?1 AND chat_run_id IS NULL",
                   {t}));
  return ok();
}

Result<std::optional<PersonalAgentJob>> claim_personal_agent_job(storage::Connection& c,
                                                                 std::string_view claimant) {
  // Finish and bind trim the claimant as well, so the stored name and the later comparison agree.
  const std::string_view page = trim(claimant);
  if (page.empty()) return fail("personal_agent_job_invalid_claimant");
  // An immediate transaction takes the write lock at once. With a deferred one, two connections
  // could both see no claimed job and each go on to pick one.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return unavailable();
  const Timestamp now = ::nuvra::now();
  // Runs first so that a lapsed claim neither blocks the checks below nor keeps its job out of
  // this pick.
  NUVRA_TRY(expire_personal_agent_job_leases(c, now));
  bool any_claimed = false;
  bool interactive_claimed = false;
  {
    // 'channel' and 'app' jobs are interactive, 'schedule' and 'work_bar' jobs are background. A
    // claimed interactive job stops every further claim; a claimed background job still lets one
    // interactive job start beside it.
    auto st = c.prepare(
        "SELECT EXISTS(SELECT 1 FROM personal_agent_jobs WHERE status = 'claimed'), "
        "EXISTS(SELECT 1 FROM personal_agent_jobs WHERE status = 'claimed' AND source IN "
        "('channel', 'app'))");
    if (!st) return unavailable();
    auto step = st->step();
    if (!step || *step != storage::StepResult::kRow) return unavailable();
    any_claimed = st->column_int64(0) != 0;
    interactive_claimed = st->column_int64(1) != 0;
  }
  if (interactive_claimed) {
    // Commits although nothing was claimed, because the lease expiry above may have changed rows.
    if (!tx->commit()) return unavailable();
    return std::optional<PersonalAgentJob>();
  }
  std::string picked;
  {
    // With ?1 = 0 every queued job qualifies; with 1 a background job is already running and only
    // interactive ones do. Interactive jobs go first whatever their age: an 'app' job of 09:05 is
    // taken before a 'schedule' job of 09:00. The id settles equal times.
    auto st = c.prepare(
        "SELECT id FROM personal_agent_jobs WHERE status = 'queued' AND (?1 = 0 OR source IN "
        "('channel', 'app')) ORDER BY CASE WHEN source IN ('channel', 'app') THEN 0 ELSE 1 END, "
        "created_at ASC, id ASC LIMIT 1");
    if (!st || !st->bind_int64(1, any_claimed ? 1 : 0)) return unavailable();
    auto step = st->step();
    if (!step) return unavailable();
    if (*step == storage::StepResult::kRow) picked = st->column_text(0);
  }
  if (picked.empty()) {
    if (!tx->commit()) return unavailable();
    return std::optional<PersonalAgentJob>();
  }
  const std::string t = stamp(now);
  // Uses the same instant as the expiry above. With 1800 seconds, a claim at 10:00 holds until
  // 10:30; no statement here extends it.
  const std::string lease = stamp(now + std::chrono::seconds(kJobLeaseSeconds));
  // Counts the attempt at claim time, not at the end, so a claimant that vanishes has still used
  // one up.
  NUVRA_TRY_LET(std::int64_t changed,
                change(c,
                       "UPDATE personal_agent_jobs SET status = 'claimed', claimed_by = ?2, "
                       "lease_expires_at = ?3, attempts = attempts + 1, updated_at = ?4 WHERE id "
                       "= ?1 AND status = 'queued'",
                       {picked, page, lease, t}));
  if (changed != 1) return unavailable();
  // Read again after the update so that the returned job shows its new holder, lease and attempts.
  // The commit comes before the return: a job is not handed out unless its claim is stored.
  NUVRA_TRY_LET(auto job, select_one(c, "SELECT * FROM personal_agent_jobs WHERE id = ?1", picked));
  if (!job || !tx->commit()) return unavailable();
  return job;
}

// Meant for a time when no claimant can still be at work, since it ends all claims, including
// those with lease time left.
Result<std::int64_t> recover_personal_agent_job_claims(storage::Connection& c) {
  const Timestamp now = ::nuvra::now();
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return unavailable();
  NUVRA_TRY(change(c,
                   "UPDATE personal_agent_jobs SET lease_expires_at = ?1 WHERE status = 'claimed'",
                   {stamp(now)}));
  // Counted before the expiry, which leaves no claimed rows. The number covers both the jobs that
  // fail and those that are queued again.
  std::int64_t count = 0;
  {
    auto st = c.prepare("SELECT COUNT(*) FROM personal_agent_jobs WHERE status = 'claimed'");
    if (!st) return unavailable();
    auto step = st->step();
    if (!step || *step != storage::StepResult::kRow) return unavailable();
    count = st->column_int64(0);
  }
  // The leases were just set to now, and the expiry test is strict, so the time passed must lie
  // later; one second more is enough to catch all of them.
  NUVRA_TRY(expire_personal_agent_job_leases(c, now + std::chrono::seconds(1)));
  if (!tx->commit()) return unavailable();
  return count;
}

Status expire_retired_page_claims(storage::Connection& c,
                                  bool (*retired)(std::string_view page_instance_id)) {
  // Claims are gathered first and changed afterwards, so the table is not updated while the SELECT
  // is still stepping through it.
  std::vector<std::pair<std::string, std::string>> claims;
  {
    auto st = c.prepare(
        "SELECT id, claimed_by FROM personal_agent_jobs WHERE status = 'claimed' AND claimed_by "
        "IS NOT NULL");
    if (!st) return unavailable();
    for (;;) {
      auto step = st->step();
      if (!step) return unavailable();
      if (*step != storage::StepResult::kRow) break;
      claims.emplace_back(st->column_text(0), st->column_text(1));
    }
  }
  // Only the lease moves into the past here; status and holder stay until the next expiry, such as
  // the one in a claim, decides between failing and requeueing.
  const std::string past = stamp(::nuvra::now() - std::chrono::seconds(1));
  for (const auto& [id, page] : claims) {
    if (!retired || !retired(page)) continue;
    // Testing the holder again leaves a job alone if it was finished or claimed by another page
    // since the list was read.
    NUVRA_TRY(change(c,
                     "UPDATE personal_agent_jobs SET lease_expires_at = ?3 WHERE id = ?1 AND "
                     "claimed_by = ?2 AND status = 'claimed'",
                     {id, page, past}));
  }
  return ok();
}

Result<std::optional<PersonalAgentJob>> get_personal_agent_job(storage::Connection& c,
                                                               std::string_view id) {
  return select_one(c, "SELECT * FROM personal_agent_jobs WHERE id = ?1", id);
}

Result<std::vector<PersonalAgentJob>> list_personal_agent_jobs(storage::Connection& c,
                                                               std::uint32_t limit) {
  // Claimed and queued jobs have no finish time, so COALESCE sorts them by creation and the ended
  // ones by when they ended.
  auto st = c.prepare(
      "SELECT * FROM personal_agent_jobs ORDER BY CASE status WHEN 'claimed' THEN 0 WHEN "
      "'queued' THEN 1 ELSE 2 END, COALESCE(finished_at, created_at) DESC LIMIT ?1");
  // The unsigned limit is widened to 64 bits and so cannot turn negative, which SQLite would take
  // as no limit. A limit of 0 gives an empty list.
  if (!st || !st->bind_int64(1, static_cast<std::int64_t>(limit))) return unavailable();
  std::vector<PersonalAgentJob> out;
  for (;;) {
    auto step = st->step();
    if (!step) return unavailable();
    if (*step != storage::StepResult::kRow) break;
    auto job = read_job(*st);
    if (!job) return unavailable();
    out.push_back(std::move(*job));
  }
  return out;
}

Result<PersonalAgentJob> finish_personal_agent_job(storage::Connection& c, std::string_view id,
                                                   std::string_view claimant,
                                                   std::string_view status,
                                                   const std::optional<std::string>& outcome_code) {
  // Only end states are accepted; a claimant cannot put a job back in the queue this way.
  if (status != "completed" && status != "failed" && status != "cancelled") {
    return fail("personal_agent_job_invalid_status");
  }
  const std::string now = stamp(::nuvra::now());
  NUVRA_TRY_LET(std::int64_t changed,
                change(c,
                       "UPDATE personal_agent_jobs SET status = ?3, outcome_code = ?4, claimed_by "
                       "= NULL, lease_expires_at = NULL, finished_at = ?5, updated_at = ?5 WHERE "
                       "id = ?1 AND claimed_by = ?2 AND status = 'claimed'",
                       {id, trim(claimant), status, outcome_code, now}));
  // Covers an unknown id, another holder, a claim that was expired and a job already finished, so
  // a second finish fails. The lease time itself is not tested: a late finish still succeeds until
  // an expiry has released the claim.
  if (changed != 1) return fail("personal_agent_job_claim_changed");
  NUVRA_TRY_LET(auto job, get_personal_agent_job(c, id));
  if (!job) return unavailable();
  return std::move(*job);
}

// Binding changes what a lapsed lease means: a job with a run is failed instead of queued, so a
// run that has begun is not started a second time. The run can be set once per job; a second bind
// gets the claim error, even with the same run id.
Result<PersonalAgentJob> bind_personal_agent_job_run(storage::Connection& c, std::string_view id,
                                                     std::string_view claimant,
                                                     std::string_view chat_run_id) {
  const std::string now = stamp(::nuvra::now());
  NUVRA_TRY_LET(std::int64_t changed,
                change(c,
                       "UPDATE personal_agent_jobs SET chat_run_id = ?3, updated_at = ?4 WHERE id "
                       "= ?1 AND claimed_by = ?2 AND status = 'claimed' AND chat_run_id IS NULL",
                       {id, trim(claimant), trim(chat_run_id), now}));
  if (changed != 1) return fail("personal_agent_job_claim_changed");
  NUVRA_TRY_LET(auto job, get_personal_agent_job(c, id));
  if (!job) return unavailable();
  return std::move(*job);
}

Result<std::vector<std::string>> cancel_queued_schedule_jobs(storage::Connection& c,
                                                             std::string_view role_id) {
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return unavailable();
  // Reads the ids with the same conditions as the update below, and under the write lock, so the
  // list names exactly the jobs that are cancelled. The two WHERE clauses must change together.
  NUVRA_TRY_LET(std::vector<std::string> ids,
                ids_of(c,
                       "SELECT id FROM personal_agent_jobs WHERE role_id = ?1 AND status = "
                       "'queued' AND source = 'schedule' ORDER BY created_at, id",
                       role_id));
  const std::string now = stamp(::nuvra::now());
  NUVRA_TRY(change(c,
                   "UPDATE personal_agent_jobs SET status = 'cancelled', outcome_code = "
                   "'assistant_paused', finished_at = ?2, updated_at = ?2 WHERE role_id = ?1 AND "
                   "status = 'queued' AND source = 'schedule'",
                   {role_id, now}));
  if (!tx->commit()) return unavailable();
  return ids;
}

// Complements the cancelling above, which leaves claimed jobs alone. A claim whose lease has run
// out is still listed until an expiry resolves it.
Result<std::vector<std::string>> claimed_schedule_job_ids(storage::Connection& c,
                                                          std::string_view role_id) {
  return ids_of(c,
                "SELECT id FROM personal_agent_jobs WHERE role_id = ?1 AND status = 'claimed' "
                "AND source = 'schedule' ORDER BY created_at, id",
                role_id);
}

}  // namespace nuvra::domain::personal_agents
