// The knowledge migrations. 0038 gives every index that has no knowledge base one of the same
// id, so indexes written before knowledge bases existed show up as bases.
#include "domain/knowledge/knowledge_schema.h"

#include <array>
#include <string_view>

#include "storage/migrations.h"

namespace nuvra::domain::knowledge {
namespace {

// Creates and upgrades the knowledge tables through three SQL scripts, listed as migrations and
// handed to the storage layer. The order matters: the second script alters the chunk table made by
// the first, and the third refers to the index table and copies rows from it. Deleting an index
// takes its sources, chunks and refresh runs along, while bases and test runs stay with their
// reference set to NULL. SQLite applies these foreign key rules only on connections that have
// foreign keys switched on.
constexpr std::string_view kIndexV1 = R"sql(
CREATE TABLE IF NOT EXISTS knowledge_indexes (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  backend TEXT NOT NULL,
  scope_kind TEXT,
  scope_id TEXT,
  source_count INTEGER NOT NULL DEFAULT 0,
  chunk_count INTEGER NOT NULL DEFAULT 0,
  last_refreshed_at TEXT,
  last_error TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS knowledge_index_sources (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  index_id TEXT NOT NULL REFERENCES knowledge_indexes(id) ON DELETE CASCADE,
  source_kind TEXT NOT NULL,
  title TEXT NOT NULL,
  uri TEXT,
  connector_id TEXT,
  resource_id TEXT,
  source_ref TEXT,
  content_hash TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  provenance_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS knowledge_index_chunks (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  index_id TEXT NOT NULL REFERENCES knowledge_indexes(id) ON DELETE CASCADE,
  source_id TEXT NOT NULL REFERENCES knowledge_index_sources(id) ON DELETE CASCADE,
  chunk_index INTEGER NOT NULL,
  title TEXT NOT NULL,
  uri TEXT,
  text TEXT NOT NULL,
  token_count INTEGER NOT NULL DEFAULT 0,
  connector_id TEXT,
  resource_id TEXT,
  provenance_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS knowledge_refresh_runs (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  index_id TEXT NOT NULL REFERENCES knowledge_indexes(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  source_count INTEGER NOT NULL DEFAULT 0,
  chunk_count INTEGER NOT NULL DEFAULT 0,
  error_message TEXT,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  summary_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_knowledge_indexes_scope
  ON knowledge_indexes(scope_kind, scope_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_knowledge_index_sources_index
  ON knowledge_index_sources(index_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_knowledge_index_chunks_index
  ON knowledge_index_chunks(index_id, source_id, chunk_index);
CREATE INDEX IF NOT EXISTS idx_knowledge_refresh_runs_index
  ON knowledge_refresh_runs(index_id, started_at DESC);
)sql";

// Unlike the CREATE statements, ADD COLUMN has no IF NOT EXISTS in SQLite, so a second run of this
// script would stop on a duplicate column. A NOT NULL column added to an existing table needs a
// default that is not NULL; rows already there get dimension 0 and the vector '[]'. Provider and
// model stay NULL on them, which tells chunks without a recorded embedding from embedded ones.
constexpr std::string_view kIndexVectors = R"sql(
ALTER TABLE knowledge_index_chunks ADD COLUMN embedding_provider TEXT;
ALTER TABLE knowledge_index_chunks ADD COLUMN embedding_model TEXT;
ALTER TABLE knowledge_index_chunks ADD COLUMN embedding_dim INTEGER NOT NULL DEFAULT 0;
ALTER TABLE knowledge_index_chunks ADD COLUMN embedding_vector_json TEXT NOT NULL DEFAULT '[]';
CREATE INDEX IF NOT EXISTS idx_knowledge_index_chunks_embedding
  ON knowledge_index_chunks(index_id, embedding_provider, embedding_model);
)sql";

// The tables come first, because the closing INSERT fills knowledge_bases from the indexes. A
// "ready" index without an error becomes "indexed" and "ready", and with an error "indexed" and
// "needs_review"; an "empty" one without an error becomes "connected" and "not_configured";
// another status gives "draft" and "needs_review". json_valid is tested before json_type, which
// raises an error on malformed text, and metadata that is not an object is replaced by '{}' before
// the marker key is set. NOT EXISTS skips indexes that already have a base of the same id.
constexpr std::string_view kBaseDomainV1 = R"sql(
CREATE TABLE IF NOT EXISTS knowledge_bases (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  lifecycle_status TEXT NOT NULL,
  readiness_status TEXT NOT NULL,
  index_id TEXT REFERENCES knowledge_indexes(id) ON DELETE SET NULL,
  backend TEXT NOT NULL DEFAULT 'nuvra_local',
  scope_kind TEXT,
  scope_id TEXT,
  source_count INTEGER NOT NULL DEFAULT 0,
  chunk_count INTEGER NOT NULL DEFAULT 0,
  binding_count INTEGER NOT NULL DEFAULT 0,
  last_test_status TEXT,
  last_test_run_id TEXT,
  last_refreshed_at TEXT,
  last_published_at TEXT,
  last_error TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  revoked_at TEXT
);
CREATE TABLE IF NOT EXISTS knowledge_base_bindings (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  knowledge_base_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  consumer_kind TEXT NOT NULL,
  consumer_id TEXT NOT NULL,
  scope_kind TEXT,
  scope_id TEXT,
  status TEXT NOT NULL,
  policy_json TEXT NOT NULL DEFAULT '{}',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  UNIQUE (knowledge_base_id, consumer_kind, consumer_id)
);
CREATE TABLE IF NOT EXISTS knowledge_test_runs (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  knowledge_base_id TEXT REFERENCES knowledge_bases(id) ON DELETE SET NULL,
  index_id TEXT REFERENCES knowledge_indexes(id) ON DELETE SET NULL,
  query TEXT NOT NULL,
  status TEXT NOT NULL,
  answer TEXT,
  citation_count INTEGER NOT NULL DEFAULT 0,
  citations_json TEXT NOT NULL DEFAULT '[]',
  provenance_json TEXT NOT NULL DEFAULT '{}',
  diagnostics_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_knowledge_bases_scope
  ON knowledge_bases(scope_kind, scope_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_knowledge_bases_status
  ON knowledge_bases(lifecycle_status, readiness_status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_knowledge_base_bindings_base
  ON knowledge_base_bindings(knowledge_base_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_knowledge_base_bindings_consumer
  ON knowledge_base_bindings(consumer_kind, consumer_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_knowledge_test_runs_base
  ON knowledge_test_runs(knowledge_base_id, created_at DESC);
INSERT INTO knowledge_bases (
  id, schema_version, title, summary, lifecycle_status, readiness_status, index_id, backend,
  scope_kind, scope_id, source_count, chunk_count, binding_count, last_test_status,
  last_test_run_id, last_refreshed_at, last_published_at, last_error, metadata_json,
  created_at, updated_at, archived_at, revoked_at)
SELECT i.id, 1, i.title, '',
  CASE i.status WHEN 'ready' THEN 'indexed' WHEN 'empty' THEN 'connected' ELSE 'draft' END,
  CASE
    WHEN i.status = 'ready' AND i.last_error IS NULL THEN 'ready'
    WHEN i.status = 'empty' AND i.last_error IS NULL THEN 'not_configured'
    ELSE 'needs_review'
  END,
  i.id, i.backend, i.scope_kind, i.scope_id, i.source_count, i.chunk_count, 0, NULL, NULL,
  i.last_refreshed_at, NULL, i.last_error,
  json_set(CASE WHEN json_valid(i.metadata_json) AND json_type(i.metadata_json) = 'object'
                THEN i.metadata_json ELSE '{}' END,
           '$.backfilledFromIndex', i.id),
  i.created_at, i.updated_at, NULL, NULL
FROM knowledge_indexes i
WHERE NOT EXISTS (SELECT 1 FROM knowledge_bases b WHERE b.id = i.id);
)sql";

// Each number is ten times the one in the name, so 0036 is 360, and they rise in the order the
// scripts depend on each other. The array takes its size from the entries. The script texts are
// views of string literals, which live as long as the program, so the entries never dangle.
constexpr std::array kMigrations = {
    storage::Migration{360, "0036_knowledge_index_v1", kIndexV1},
    storage::Migration{370, "0037_knowledge_index_vectors", kIndexVectors},
    storage::Migration{380, "0038_knowledge_base_domain_v1", kBaseDomainV1},
};

}  // namespace

// Passes the storage layer's status straight on, so a failed registration reaches the caller. It
// hands over the list and touches no database connection itself.
Status register_knowledge_migrations() { return storage::register_app_migrations(kMigrations); }

}  // namespace nuvra::domain::knowledge
