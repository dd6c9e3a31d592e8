// Media job rows: the table and its migrations, the record read by column name with its JSON
// form, insert, plain reads and the listing.
#include "domain/workflow_capabilities/media_jobs.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <initializer_list>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "storage/migrations.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/installed_hooks.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow_capabilities {
namespace {
namespace bj = boost::json;

// Defines the table of media jobs, maps its rows to records, and judges what a job's state means
// for a retry and for its artifact. Rows are read by column name with their JSON columns parsed on
// the way, and lookup, insert and listing share that one mapper. Time, JSON and merge helpers give
// job writes a common stored form. A finished job's preview and storage pass through the record
// readers before they reach the artifact. The media pipeline is a process-wide pointer that has to
// be installed before it is first asked for.
constexpr std::string_view kMediaJobsV1 = R"sql(
CREATE TABLE IF NOT EXISTS media_jobs (
  id TEXT PRIMARY KEY,
  capability_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('image', 'video')),
  status TEXT NOT NULL CHECK(status IN ('pending', 'running', 'ready', 'failed')),
  display_state TEXT NOT NULL,
  prompt TEXT NOT NULL,
  provider_id TEXT,
  binding_id TEXT,
  execution_target_id TEXT,
  route_id TEXT,
  run_id TEXT,
  role_id TEXT,
  project_id TEXT,
  artifact_id TEXT,
  preview_json TEXT NOT NULL DEFAULT '{}',
  storage_json TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  error_message TEXT,
  remote_id TEXT,
  remote_status TEXT,
  attempt INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  next_poll_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_media_jobs_capability_created ON media_jobs(capability_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_media_jobs_kind_status_created ON media_jobs(kind, status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_media_jobs_run_id ON media_jobs(run_id);
CREATE INDEX IF NOT EXISTS idx_media_jobs_remote ON media_jobs(provider_id, remote_id);
)sql";

// The recovery lease a media worker holds over its job, and the version every update raises.
constexpr std::string_view kRecoveryOwnershipV1 = R"sql(
ALTER TABLE media_jobs ADD COLUMN record_version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE media_jobs ADD COLUMN recovery_owner TEXT;
ALTER TABLE media_jobs ADD COLUMN recovery_lease_expires_at TEXT;
CREATE TRIGGER IF NOT EXISTS media_jobs_record_version AFTER UPDATE ON media_jobs
WHEN NEW.record_version = OLD.record_version
BEGIN
  UPDATE media_jobs SET record_version = OLD.record_version + 1 WHERE id = NEW.id;
END;
)sql";

// The list indexes also stand in "0066_hot_list_query_indexes_v1", but databases that applied
// that step before it carried them never run it again, so they come here too (a no-op where
// 0066 made them).
constexpr std::string_view kBoardContextSubmissionUniqueV1 = R"sql(
CREATE INDEX IF NOT EXISTS idx_media_jobs_created ON media_jobs(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_media_jobs_kind_created ON media_jobs(kind, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_media_jobs_status_created ON media_jobs(status, created_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS media_jobs_board_context_submission_v1
  ON media_jobs(project_id, run_id)
  WHERE json_extract(metadata_json, '$.mediaRequest.boardContextRef.schemaVersion') = 1;
)sql";

// A number is the one in the step's name times ten, as 280 for 0028, which leaves room to slot a
// step in between, as 951 after 0095. The later two steps need the table made by the first.
constexpr std::array kMigrations = {
    storage::Migration{280, "0028_media_jobs_v1", kMediaJobsV1},
    // Between "0095_connection_content_sync_scope_v1" and
    // "0114_board_context_submission_unique_v1".
    storage::Migration{951, "media_job_recovery_ownership_v1", kRecoveryOwnershipV1},
    storage::Migration{1140, "0114_board_context_submission_unique_v1",
                       kBoardContextSubmissionUniqueV1},
};

// Puts the column's name before a parse error, since a row holds several JSON texts.
Result<bj::value> json_column(const storage::RowReader& row, std::string_view column) {
  NUVRA_TRY_LET(std::string text, row.text(column));
  auto v = storage::parse_json_column(std::move(text));
  if (!v) return fail("{}: {}", column, v.error());
  return v;
}

}  // namespace

// Expects a `SELECT *` row and reads it by column name, so columns added by later migrations shift
// nothing. The first column that fails ends the read: broken JSON makes the job unreadable as a
// whole, not partly filled.
Result<MediaJobRecord> map_media_job_row(const storage::Statement& st) {
  const storage::RowReader row(st);
  MediaJobRecord r;
  NUVRA_TRY_ASSIGN(r.record_version, row.int64("record_version"));
  NUVRA_TRY_ASSIGN(r.id, row.text("id"));
  NUVRA_TRY_ASSIGN(r.capability_id, row.text("capability_id"));
  NUVRA_TRY_ASSIGN(r.kind, row.text("kind"));
  NUVRA_TRY_ASSIGN(r.status, row.text("status"));
  NUVRA_TRY_ASSIGN(r.display_state, row.text("display_state"));
  NUVRA_TRY_ASSIGN(r.prompt, row.text("prompt"));
  NUVRA_TRY_ASSIGN(r.provider_id, row.optional_text("provider_id"));
  NUVRA_TRY_ASSIGN(r.binding_id, row.optional_text("binding_id"));
  NUVRA_TRY_ASSIGN(r.execution_target_id, row.optional_text("execution_target_id"));
  NUVRA_TRY_ASSIGN(r.route_id, row.optional_text("route_id"));
  NUVRA_TRY_ASSIGN(r.run_id, row.optional_text("run_id"));
  NUVRA_TRY_ASSIGN(r.role_id, row.optional_text("role_id"));
  NUVRA_TRY_ASSIGN(r.project_id, row.optional_text("project_id"));
  NUVRA_TRY_ASSIGN(r.artifact_id, row.optional_text("artifact_id"));
  NUVRA_TRY_ASSIGN(r.preview, json_column(row, "preview_json"));
  NUVRA_TRY_LET(std::optional<std::string> storage_text, row.optional_text("storage_json"));
  auto storage = storage::parse_optional_json_column(std::move(storage_text));
  if (!storage) return fail("storage_json: {}", storage.error());
  r.storage = std::move(*storage);
  // The raw text is kept beside the parsed value because parsing loses doubled keys, which
  // `doubled_metadata_member_text` looks for. That is why it is not moved into the parser as the
  // other JSON texts are.
  NUVRA_TRY_ASSIGN(r.metadata_text, row.text("metadata_json"));
  auto metadata = storage::parse_json_column(r.metadata_text);
  if (!metadata) return fail("metadata_json: {}", metadata.error());
  r.metadata = std::move(*metadata);
  NUVRA_TRY_ASSIGN(r.error_message, row.optional_text("error_message"));
  NUVRA_TRY_ASSIGN(r.remote_id, row.optional_text("remote_id"));
  NUVRA_TRY_ASSIGN(r.remote_status, row.optional_text("remote_status"));
  NUVRA_TRY_ASSIGN(r.attempt, row.int64("attempt"));
  NUVRA_TRY_ASSIGN(r.created_at, row.text("created_at"));
  NUVRA_TRY_ASSIGN(r.updated_at, row.text("updated_at"));
  NUVRA_TRY_ASSIGN(r.started_at, row.optional_text("started_at"));
  NUVRA_TRY_ASSIGN(r.finished_at, row.optional_text("finished_at"));
  NUVRA_TRY_ASSIGN(r.next_poll_at, row.optional_text("next_poll_at"));
  return r;
}

namespace {
constexpr std::string_view kSelectById = "SELECT * FROM media_jobs WHERE id = ?1";
}  // namespace

// Hands out raw metadata text if it parses to the very value the caller holds in `stored`;
// otherwise it gives nothing, so old text cannot stand in for a different value. The result is a
// view, so the job has to outlive it.
std::optional<std::string_view> doubled_metadata_member_text(
    const MediaJobRecord& job, const bj::value& stored, std::string_view key,
    std::initializer_list<std::string_view> path) {
  const std::optional<std::string_view> text =
      nuvra::json::doubled_member_text(job.metadata_text, key, path);
  if (!text) return std::nullopt;
  const Result<bj::value> parsed = nuvra::json::parse(*text);
  if (!parsed || *parsed != stored) return std::nullopt;
  return text;
}

Status register_media_job_migrations() { return storage::register_app_migrations(kMigrations); }

std::string media_job_time_text(Timestamp t) { return format_rfc3339(t); }

// Brings a time into the form the table stores, because the due list and the sorting compare times
// as text. Text that does not read as RFC 3339 is passed on unchanged rather than refused.
std::optional<std::string> media_job_time_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const Result<Timestamp> at = parse_rfc3339(*text);
  return at ? media_job_time_text(*at) : *text;
}

std::string media_job_json_text(const bj::value& value) { return nuvra::json::write(value); }

// Merges one level deep: `{"a":1,"b":{"x":1}}` with `{"b":{"y":2}}` gives `{"a":1,"b":{"y":2}}`. A
// null in the patch is stored as null and deletes nothing. A base or patch that is not an object
// counts as empty.
bj::object merge_media_job_metadata(const bj::value& base, const bj::value& patch) {
  bj::object out = base.is_object() ? base.as_object() : bj::object();
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.as_object()) out[key] = value;
  }
  return out;
}

// Trims the id so that a padded one finds its row; blank text is an error.
Result<std::string> normalize_media_job_id(std::string_view id) {
  std::string_view trimmed = trim(id);
  if (trimmed.empty()) return fail("媒体任务 ID 不能为空");
  return std::string(trimmed);
}

// `list_due_media_jobs` and the poll error update spell out the same two states in SQL, so a new
// active state has to be added there too.
bool is_active_media_job_status(std::string_view status) {
  return status == "pending" || status == "running";
}

// Inserts a job and returns the row as stored. The caller's creation and update times are
// overwritten with the current time, and an attempt below 1 becomes 1. With an owner, the row
// starts out under a lease, so no other worker can claim it between the insert and the first work
// on it.
Result<MediaJobRecord> insert_media_job(storage::Connection& db, MediaJobRecord job,
                                        const std::optional<std::string>& owner) {
  const Timestamp now = nuvra::now();
  job.created_at = job.updated_at = media_job_time_text(now);
  job.started_at = media_job_time_text(job.started_at);
  job.next_poll_at = media_job_time_text(job.next_poll_at);
  if (job.attempt < 2) job.attempt = 1;
  std::optional<std::string> expires_at;
  // The expiry is unix seconds as decimal text, the form the lease check reads. It has to be set
  // together with the owner: an owner without an expiry counts as expired.
  if (owner) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    expires_at = std::to_string(seconds + kMediaJobLeaseSeconds);
  }
  const std::optional<std::string> storage_text =
      job.storage ? std::optional<std::string>(media_job_json_text(*job.storage)) : std::nullopt;
  // `finished_at` is a literal NULL whatever the record says, so from there on parameters run one
  // behind the columns: `next_poll_at` is the 26th column but ?25.
  const Status inserted = [&]() -> Status {
    NUVRA_TRY_LET(storage::Statement st,
                  db.prepare("INSERT INTO media_jobs (id, capability_id, kind, status, "
                             "display_state, prompt, provider_id, binding_id, execution_target_id, "
                             "route_id, run_id, role_id, project_id, artifact_id, preview_json, "
                             "storage_json, metadata_json, error_message, remote_id, "
                             "remote_status, attempt, created_at, updated_at, started_at, "
                             "finished_at, next_poll_at, recovery_owner, "
                             "recovery_lease_expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                             "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
                             "?22, ?23, ?24, NULL, ?25, ?26, ?27)"));
    NUVRA_TRY(st.bind_text(1, job.id));
    NUVRA_TRY(st.bind_text(2, job.capability_id));
    NUVRA_TRY(st.bind_text(3, job.kind));
    NUVRA_TRY(st.bind_text(4, job.status));
    NUVRA_TRY(st.bind_text(5, job.display_state));
    NUVRA_TRY(st.bind_text(6, job.prompt));
    NUVRA_TRY(storage::bind_optional_text(st, 7, job.provider_id));
    NUVRA_TRY(storage::bind_optional_text(st, 8, job.binding_id));
    NUVRA_TRY(storage::bind_optional_text(st, 9, job.execution_target_id));
    NUVRA_TRY(storage::bind_optional_text(st, 10, job.route_id));
    NUVRA_TRY(storage::bind_optional_text(st, 11, job.run_id));
    NUVRA_TRY(storage::bind_optional_text(st, 12, job.role_id));
    NUVRA_TRY(storage::bind_optional_text(st, 13, job.project_id));
    NUVRA_TRY(storage::bind_optional_text(st, 14, job.artifact_id));
    NUVRA_TRY(st.bind_text(15, media_job_json_text(job.preview)));
    NUVRA_TRY(storage::bind_optional_text(st, 16, storage_text));
    NUVRA_TRY(st.bind_text(17, media_job_json_text(job.metadata)));
    NUVRA_TRY(storage::bind_optional_text(st, 18, job.error_message));
    NUVRA_TRY(storage::bind_optional_text(st, 19, job.remote_id));
    NUVRA_TRY(storage::bind_optional_text(st, 20, job.remote_status));
    NUVRA_TRY(st.bind_int64(21, job.attempt));
    NUVRA_TRY(st.bind_text(22, job.created_at));
    NUVRA_TRY(st.bind_text(23, job.updated_at));
    NUVRA_TRY(storage::bind_optional_text(st, 24, job.started_at));
    NUVRA_TRY(storage::bind_optional_text(st, 25, job.next_poll_at));
    NUVRA_TRY(storage::bind_optional_text(st, 26, owner));
    NUVRA_TRY(storage::bind_optional_text(st, 27, expires_at));
    return st.run();
  }();
  if (!inserted) return fail(inserted.error().with_prefix("创建媒体任务失败: "));
  // Read again because the row holds values the record passed in does not know, such as the
  // default `record_version`.
  NUVRA_TRY_LET(std::optional<MediaJobRecord> back, get_media_job(db, job.id));
  if (!back) return fail("媒体任务写入后无法读取: {}", job.id);
  return std::move(*back);
}

// A missing row gives an empty option here, not an error as in `reread_media_job`.
Result<std::optional<MediaJobRecord>> get_media_job(storage::Connection& db, std::string_view id) {
  auto read = [&]() -> Result<std::optional<MediaJobRecord>> {
    NUVRA_TRY_LET(storage::Statement st, db.prepare(kSelectById));
    NUVRA_TRY(st.bind_text(1, id));
    NUVRA_TRY_LET(storage::StepResult step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<MediaJobRecord>();
    NUVRA_TRY_LET(MediaJobRecord r, map_media_job_row(st));
    return std::optional<MediaJobRecord>(std::move(r));
  };
  auto job = read();
  if (!job) return fail(job.error().with_prefix("读取媒体任务失败: "));
  return job;
}

// For callers that expect the row to exist, such as the guarded writes: a missing one is an error.
// No prefix is added to it.
Result<MediaJobRecord> reread_media_job(storage::Connection& db, std::string_view id) {
  NUVRA_TRY_LET(storage::Statement st, db.prepare(kSelectById));
  NUVRA_TRY(st.bind_text(1, id));
  NUVRA_TRY(storage::step_to_row(st));
  return map_media_job_row(st);
}

// Builds the listing from the filters that are set. Column names come from the fixed table and
// values are bound, so no caller text enters the SQL. A project and a status give `WHERE 1 = 1 AND
// project_id = ?1 AND status = ?2`.
Result<std::vector<MediaJobRecord>> list_media_jobs(storage::Connection& db,
                                                    const MediaJobListQuery& query) {
  std::string sql = "SELECT * FROM media_jobs WHERE 1 = 1";
  std::vector<std::string> binds;
  const std::pair<const char*, const std::optional<std::string>*> filters[] = {
      {"project_id", &query.project_id},
      {"capability_id", &query.capability_id},
      {"run_id", &query.run_id},
      {"kind", &query.kind},
      {"status", &query.status}};
  bool by_run = false;
  for (const auto& [column, value] : filters) {
    if (!*value) continue;
    // The interface sends "all" or a blank for a filter it does not apply.
    const std::string_view wanted = trim(**value);
    if (wanted.empty() || wanted == "all") continue;
    binds.emplace_back(wanted);
    // The parameter's number is the size of the list after the push, so skipped filters leave no
    // gap.
    sql += fmt::format(" AND {} = ?{}", column, binds.size());
    // The address tells which filter this is; a run filter that was skipped above does not change
    // the order.
    if (value == &query.run_id) by_run = true;
  }
  // A run's jobs come by readiness first, so its finished output leads.
  if (by_run) {
    sql +=
        " ORDER BY CASE status WHEN 'ready' THEN 0 WHEN 'running' THEN 1 WHEN 'pending' THEN 2 "
        "ELSE 3 END, created_at DESC";
  } else {
    sql += " ORDER BY created_at DESC";
  }
  // Without a limit the list stops at 80 rows; 0 is raised to 1 and 500 is cut to 200.
  const std::uint32_t limit = std::clamp<std::uint32_t>(query.limit.value_or(80), 1, 200);
  sql += fmt::format(" LIMIT {}", limit);
  auto st = db.prepare(sql);
  if (!st) return fail(st.error().with_prefix("读取媒体任务失败: "));
  for (std::size_t i = 0; i < binds.size(); ++i) {
    NUVRA_TRY(st->bind_text(static_cast<int>(i + 1), binds[i]));
  }
  return storage::collect_rows(*st, map_media_job_row, "读取媒体任务失败: ", "读取媒体任务失败: ");
}

// An artifact may have several ready jobs; the newest by creation wins, not the last to finish.
// Without a ready job the option is empty.
Result<std::optional<MediaJobRecord>> latest_ready_media_job_for_artifact(
    storage::Connection& db, std::string_view artifact_id) {
  auto st = db.prepare(
      "SELECT * FROM media_jobs WHERE artifact_id = ?1 AND status = 'ready' ORDER BY "
      "created_at DESC LIMIT 1");
  if (!st) return fail(st.error().with_prefix("读取媒体任务失败: "));
  NUVRA_TRY(st->bind_text(1, artifact_id));
  NUVRA_TRY_LET(auto step, st->step());
  if (step != storage::StepResult::kRow) return std::optional<MediaJobRecord>();
  NUVRA_TRY_LET(MediaJobRecord r, map_media_job_row(*st));
  return std::optional<MediaJobRecord>(std::move(r));
}

bj::value media_job_to_json(const MediaJobRecord& r) { return to_json_value(r); }

namespace {

// Passes a null on, so lookups can be nested: a missing or non-object step gives null at the end.
const bj::value* member(const bj::value* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->as_object().if_contains(key);
}

// Takes nothing but a JSON true; a missing member, 1 or the text "true" does not count.
bool is_true(const bj::value* v) { return v && v->is_bool() && v->as_bool(); }

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// An attempt that may have created remote work nobody can confirm: no answer on whether it
// did, and not marked as safe to repeat. A missing flag counts as unknown, so as unsafe.
bool has_unconfirmed_attempt(const bj::value& metadata) {
  const bj::value* attempts = member(member(&metadata, "mediaProviderFailover"), "attempts");
  if (!attempts || !attempts->is_array()) return false;
  for (const bj::value& a : attempts->as_array()) {
    if (!a.is_object()) continue;
    const bj::value* created = a.as_object().if_contains("remoteWorkCreated");
    const bj::value* retryable = a.as_object().if_contains("retryable");
    // An attempt of `{}` is reported and `{"retryable":true}` is not. Once `remoteWorkCreated`
    // holds a value, true or false, the attempt no longer counts as open.
    if ((!created || created->is_null()) && !is_true(retryable)) return true;
  }
  return false;
}

}  // namespace

// Decides where a job stands and whether it may be submitted again; the order of the tests is part
// of the rule. The row's own status comes first, then an unconfirmed cancellation, the remote's
// word for success, doubt about the submission, and after those a confirmed failure. Just
// `ready_variant` and `confirmed_failure` allow a retry, so a job that fits no test ends up not
// retryable.
MediaJobRecoveryState classify_media_job_recovery_state(const MediaJobRecord& job) {
  // An absent remote status becomes empty text, which matches none of the word lists below.
  const std::string rs = ascii_lowercase(trim(job.remote_status.value_or("")));
  const bool cancel = is_true(member(&job.metadata, "cancelRequested")) ||
                      one_of(rs, {"deleted", "canceled", "cancelled"});
  const bj::value* remote_cancel = member(&job.metadata, "remoteCancel");
  const bool cancel_confirmed = is_true(member(remote_cancel, "confirmed"));
  const bool terminal_observed = is_true(member(remote_cancel, "terminalObserved"));
  const bool failure_word =
      one_of(rs, {"failed", "failure", "errored", "expired", "error", "rejected"});
  if (job.status == "ready") return {"ready_variant", true};
  if (job.status == "pending" || job.status == "running") return {"original_task_active", false};
  // A cancellation stays open until it is confirmed, unless the remote was seen to end in failure:
  // `cancelRequested` with status `expired` and `terminalObserved` goes on and can then count as a
  // confirmed failure.
  if (cancel && !cancel_confirmed && !(failure_word && terminal_observed)) {
    return {"cancellation_unconfirmed", false};
  }
  if (one_of(rs, {"done", "ready", "success", "complete", "finished", "completed", "succeeded"})) {
    return {"original_result_available", false};
  }
  // Has to come before the failure test: one unconfirmed attempt may have left work running
  // remotely, so it blocks a retry even when the remote status reads `failed`.
  if (one_of(rs, {"queued", "pending", "running", "processing", "in_progress",
                  "submission_unconfirmed"}) ||
      has_unconfirmed_attempt(job.metadata)) {
    return {"submission_unconfirmed", false};
  }
  if (job.status == "failed" && (failure_word || (cancel && cancel_confirmed))) {
    return {"confirmed_failure", true};
  }
  // A failed job with no remote status and no cancellation ends here, because nothing confirms
  // that the remote work failed.
  return {"original_task_unresolved", false};
}

// Recognizes a submission to this provider that can be traced by the job's own id. Either the
// metadata carries that id as `clientRequestId`, or, for images alone, the raw provider error
// contains the pending verification code. The row's status is not looked at, so callers have to
// check it themselves if it matters.
bool is_pending_velkora_submission(const MediaJobRecord& job) {
  if (!job.provider_id || *job.provider_id != "velkora" || !is_valid_path_segment(job.id)) {
    return false;
  }
  if (job.kind != "video" && job.kind != "image") return false;
  const bj::value* request = member(member(&job.metadata, "submissionRecovery"), "clientRequestId");
  if (request && request->is_string() && request->as_string() == job.id) return true;
  const bj::value* raw = member(&job.metadata, "rawProviderError");
  return job.kind == "image" && raw && raw->is_string() &&
         std::string_view(raw->as_string()).find("media_submission_pending_verification") !=
             std::string_view::npos;
}

}  // namespace nuvra::domain::workflow_capabilities

// --- media artifacts ---

namespace nuvra::domain::workflow_capabilities {
namespace {

// A function-local static is set up on first use, so installing from a static initializer
// elsewhere works too.
std::atomic<const MediaPipeline*>& installed_pipeline() {
  static std::atomic<const MediaPipeline*> slot{nullptr};
  return slot;
}

}  // namespace

bj::value media_storage_to_json(const ArtifactStorage& s) { return to_json_value(s); }

bj::value media_artifact_to_json(const MediaArtifactRecord& r) { return to_json_value(r); }

namespace {

// One body for the three public readers, which fix the type; the error becomes plain text that a
// caller can prefix.
template <class T>
std::expected<T, std::string> read_record(const bj::value& json) {
  auto read = from_json_value<T>(json);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

}  // namespace

std::expected<ArtifactStorage, std::string> read_artifact_storage(const bj::value& json) {
  return read_record<ArtifactStorage>(json);
}

std::expected<MediaArtifactPreview, std::string> read_artifact_preview(const bj::value& json) {
  return read_record<MediaArtifactPreview>(json);
}

std::expected<MediaArtifactRecord, std::string> read_media_artifact(const bj::value& json) {
  return read_record<MediaArtifactRecord>(json);
}

// Copies a ready job's result into its artifact. Artifact, run, project and capability have to
// match first, so a job cannot write into another's record. A failed job is an error, while a
// pending or running one succeeds and changes nothing, so success alone does not mean the artifact
// is ready.
std::expected<void, std::string> apply_media_job_to_artifact_record(MediaArtifactRecord& record,
                                                                    const MediaJobRecord& job) {
  if (!job.artifact_id || *job.artifact_id != record.id || job.run_id != record.provenance.run_id ||
      job.project_id != record.provenance.project_id || job.capability_id != record.capability_id)
    return std::unexpected(std::string("workflow_media_job_provenance_mismatch"));
  if (job.status == "failed")
    return std::unexpected("workflow_media_job_failed: " + job.error_message.value_or(""));
  if (job.status != "ready") return {};
  if (job.storage) {
    auto storage = read_artifact_storage(*job.storage);
    if (!storage) return std::unexpected("workflow_media_storage_invalid: " + storage.error());
    record.storage = std::move(*storage);
  } else {
    // A ready job without storage clears the old one, so the record does not keep pointing at an
    // earlier result.
    record.storage.reset();
  }
  auto preview = read_artifact_preview(job.preview);
  if (!preview) return std::unexpected("workflow_media_preview_invalid: " + preview.error());
  record.preview = std::move(*preview);
  record.status = job.status;
  record.display_state = job.display_state;
  record.metadata = job.metadata;
  return {};
}

// Checks the prompt alone; one made of nothing but blanks counts as missing.
std::expected<void, std::string> MediaPipeline::validate_media_generation_request(
    const MediaGenerationRequest& request) const {
  if (trim(request.prompt).empty())
    return std::unexpected(std::string("media_request_invalid: a prompt is required"));
  return {};
}

// Returns a reference, which cannot express "none", so a call before installation ends the
// program.
const MediaPipeline& media_pipeline() {
  const auto* installed = installed_pipeline().load();
  if (installed == nullptr) {
    NUVRA_LOG_ERROR("nuvra::workflow_capabilities",
                    "no media pipeline is installed: the program's wiring skipped it");
    std::abort();
  }
  return *installed;
}

// Stores the bare pointer without taking ownership, so the pipeline has to outlive its use.
// Passing null removes it, after which `media_pipeline` aborts.
void install_media_pipeline(const MediaPipeline* pipeline) {
  if (pipeline) note_hook_installed("media_pipeline");
  installed_pipeline().store(pipeline);
}

}  // namespace nuvra::domain::workflow_capabilities
