// The chat snapshot tables as the numbered steps create them.
#include "domain/chat_store/snapshot_schema.h"

#include <array>

#include "storage/migrations.h"

namespace nuvra::domain::chat_store {
namespace {

// The text primary key is what the save's upsert conflicts on, so a snapshot id has at most one
// row. The descending index on updated_at matches the reads that pick the latest snapshot with
// ORDER BY updated_at DESC LIMIT 1.
constexpr std::string_view kSnapshots = R"sql(
CREATE TABLE IF NOT EXISTS chat_v2_snapshots (
  snapshot_id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  active_session_id TEXT NOT NULL,
  next_id INTEGER NOT NULL,
  snapshot_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chat_v2_snapshots_updated ON chat_v2_snapshots(updated_at DESC);
)sql";

// The reference to chat_v2_snapshots means that, with foreign keys enforced, a snapshot row must
// exist before its details are written, and deleting that row deletes them too.
constexpr std::string_view kSessionDetails = R"sql(
CREATE TABLE IF NOT EXISTS chat_v2_session_details (
  snapshot_id TEXT NOT NULL REFERENCES chat_v2_snapshots(snapshot_id) ON DELETE CASCADE,
  session_id TEXT NOT NULL,
  schema_version INTEGER NOT NULL DEFAULT 1,
  detail_json_gzip BLOB NOT NULL,
  uncompressed_bytes INTEGER NOT NULL,
  compressed_bytes INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (snapshot_id, session_id)
);
CREATE INDEX IF NOT EXISTS idx_chat_v2_session_details_updated
  ON chat_v2_session_details(updated_at DESC);
)sql";

// The system-scope half of this step comes with the store that owns it.
constexpr std::string_view kDetailScope = R"sql(
ALTER TABLE chat_v2_session_details ADD COLUMN scope_kind TEXT NOT NULL DEFAULT 'local_user';
ALTER TABLE chat_v2_session_details ADD COLUMN scope_id TEXT NOT NULL DEFAULT 'local-default';
UPDATE chat_v2_session_details SET scope_kind = 'project', scope_id = (
  SELECT l.project_id FROM chat_v2_session_ledgers l
  WHERE l.session_id = chat_v2_session_details.session_id AND l.project_id IS NOT NULL
    AND trim(l.project_id) != '' LIMIT 1)
WHERE EXISTS (SELECT 1 FROM chat_v2_session_ledgers l
  WHERE l.session_id = chat_v2_session_details.session_id AND l.project_id IS NOT NULL
    AND trim(l.project_id) != '');
)sql";

// The scope step alters the table made by the session details step, so it must stay behind it. It
// also reads chat_v2_session_ledgers, which has to exist by then. ADD COLUMN has no IF NOT EXISTS
// form, so that step cannot run twice on one database. Its WHERE EXISTS repeats the subquery's
// conditions; without it, a session with no project would get a NULL scope_id and break the NOT
// NULL rule.
constexpr std::array kSnapshotMigrations = {
    storage::Migration{450, "0045_chat_v2_snapshots_v1", kSnapshots},
    storage::Migration{740, "0074_chat_v2_session_details_v1", kSessionDetails},
    storage::Migration{830, "0083_explicit_system_and_chat_snapshot_scope_v1", kDetailScope},
};

}  // namespace

Status register_chat_snapshot_migrations() {
  return storage::register_app_migrations(kSnapshotMigrations);
}

}  // namespace nuvra::domain::chat_store
