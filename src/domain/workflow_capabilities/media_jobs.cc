// Media job rows: the first table version with its indexes, insert and plain read.
#include "domain/workflow_capabilities/media_jobs.h"

#include <array>

#include <boost/json.hpp>

#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::workflow_capabilities {
namespace {
namespace bj = boost::json;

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

constexpr std::array kMigrations = {
    storage::Migration{280, "0028_media_jobs_v1", kMediaJobsV1},
};

constexpr std::string_view kColumns =
    "id, capability_id, kind, status, display_state, prompt, provider_id, binding_id, "
    "execution_target_id, route_id, run_id, role_id, project_id, artifact_id, preview_json, "
    "storage_json, metadata_json, error_message, remote_id, remote_status, attempt, created_at, "
    "updated_at, started_at, finished_at, next_poll_at";

Status bind_optional(storage::Statement& st, int index, const std::optional<std::string>& v) {
  return v ? st.bind_text(index, *v) : st.bind_null(index);
}

std::optional<std::string> optional_column(const storage::Statement& st, int index) {
  if (st.column_is_null(index)) return std::nullopt;
  return st.column_text(index);
}

Result<bj::value> json_column(const storage::Statement& st, int index) {
  auto v = nuvra::json::parse(st.column_text(index));
  if (!v) return fail("media job JSON column is unreadable: {}", v.error().text());
  return std::move(*v);
}

}  // namespace

Status register_media_job_migrations() { return storage::register_app_migrations(kMigrations); }

Result<MediaJobRecord> insert_media_job(storage::Connection& db, MediaJobRecord job) {
  job.created_at = job.updated_at = now_rfc3339();
  if (job.attempt < 2) job.attempt = 1;
  auto st = db.prepare("INSERT INTO media_jobs (" + std::string(kColumns) +
                       ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                       "?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26)");
  if (!st) return fail(st.error().with_prefix("写入 media job 失败: "));
  const std::optional<std::string> storage_text =
      job.storage ? std::optional<std::string>(bj::serialize(*job.storage)) : std::nullopt;
  const Status bound = [&]() -> Status {
    NUVRA_TRY(st->bind_text(1, job.id));
    NUVRA_TRY(st->bind_text(2, job.capability_id));
    NUVRA_TRY(st->bind_text(3, job.kind));
    NUVRA_TRY(st->bind_text(4, job.status));
    NUVRA_TRY(st->bind_text(5, job.display_state));
    NUVRA_TRY(st->bind_text(6, job.prompt));
    NUVRA_TRY(bind_optional(*st, 7, job.provider_id));
    NUVRA_TRY(bind_optional(*st, 8, job.binding_id));
    NUVRA_TRY(bind_optional(*st, 9, job.execution_target_id));
    NUVRA_TRY(bind_optional(*st, 10, job.route_id));
    NUVRA_TRY(bind_optional(*st, 11, job.run_id));
    NUVRA_TRY(bind_optional(*st, 12, job.role_id));
    NUVRA_TRY(bind_optional(*st, 13, job.project_id));
    NUVRA_TRY(bind_optional(*st, 14, job.artifact_id));
    NUVRA_TRY(st->bind_text(15, bj::serialize(job.preview)));
    NUVRA_TRY(bind_optional(*st, 16, storage_text));
    NUVRA_TRY(st->bind_text(17, bj::serialize(job.metadata)));
    NUVRA_TRY(bind_optional(*st, 18, job.error_message));
    NUVRA_TRY(bind_optional(*st, 19, job.remote_id));
    NUVRA_TRY(bind_optional(*st, 20, job.remote_status));
    NUVRA_TRY(st->bind_int64(21, job.attempt));
    NUVRA_TRY(st->bind_text(22, job.created_at));
    NUVRA_TRY(st->bind_text(23, job.updated_at));
    NUVRA_TRY(bind_optional(*st, 24, job.started_at));
    NUVRA_TRY(bind_optional(*st, 25, job.finished_at));
    NUVRA_TRY(bind_optional(*st, 26, job.next_poll_at));
    return st->run();
  }();
  if (!bound) return fail(bound.error().with_prefix("写入 media job 失败: "));
  return job;
}

Result<std::optional<MediaJobRecord>> get_media_job(storage::Connection& db, std::string_view id) {
  auto st = db.prepare("SELECT " + std::string(kColumns) + " FROM media_jobs WHERE id = ?1");
  if (!st) return fail(st.error().with_prefix("读取 media job 失败: "));
  NUVRA_TRY(st->bind_text(1, id));
  NUVRA_TRY_LET(auto step, st->step());
  if (step != storage::StepResult::kRow) return std::optional<MediaJobRecord>();
  MediaJobRecord r;
  r.id = st->column_text(0);
  r.capability_id = st->column_text(1);
  r.kind = st->column_text(2);
  r.status = st->column_text(3);
  r.display_state = st->column_text(4);
  r.prompt = st->column_text(5);
  r.provider_id = optional_column(*st, 6);
  r.binding_id = optional_column(*st, 7);
  r.execution_target_id = optional_column(*st, 8);
  r.route_id = optional_column(*st, 9);
  r.run_id = optional_column(*st, 10);
  r.role_id = optional_column(*st, 11);
  r.project_id = optional_column(*st, 12);
  r.artifact_id = optional_column(*st, 13);
  NUVRA_TRY_LET(r.preview, json_column(*st, 14));
  if (!st->column_is_null(15)) {
    NUVRA_TRY_LET(auto storage_json, json_column(*st, 15));
    r.storage = std::move(storage_json);
  }
  NUVRA_TRY_LET(r.metadata, json_column(*st, 16));
  r.error_message = optional_column(*st, 17);
  r.remote_id = optional_column(*st, 18);
  r.remote_status = optional_column(*st, 19);
  r.attempt = st->column_int64(20);
  r.created_at = st->column_text(21);
  r.updated_at = st->column_text(22);
  r.started_at = optional_column(*st, 23);
  r.finished_at = optional_column(*st, 24);
  r.next_poll_at = optional_column(*st, 25);
  return std::optional<MediaJobRecord>(std::move(r));
}

}  // namespace nuvra::domain::workflow_capabilities
