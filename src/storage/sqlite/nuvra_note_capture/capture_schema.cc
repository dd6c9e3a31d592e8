#include "storage/sqlite/nuvra_note_capture/capture_schema.h"

#include "storage/migrations.h"

namespace nuvra::storage::nuvra_note_capture {
namespace {

// The notes store owns this table; captures are its first writer here, so the table is made
// with its full column list and left alone when it already stands.
constexpr std::string_view kNotes = R"sql(
CREATE TABLE IF NOT EXISTS nuvra_notes (
  id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL DEFAULT 1,
  project_id TEXT,
  title TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  source_kind TEXT NOT NULL,
  source_refs_json TEXT NOT NULL DEFAULT '[]',
  tags_json TEXT NOT NULL DEFAULT '[]',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_nuvra_notes_project_updated
  ON nuvra_notes(project_id, updated_at DESC);
)sql";

constexpr std::string_view kCaptureRecords = R"sql(
CREATE TABLE IF NOT EXISTS nuvra_note_capture_receipts (
  operation_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  note_id TEXT NOT NULL,
  request_sha256 TEXT NOT NULL,
  receipt_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  first_used_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_nuvra_note_capture_receipts_note
  ON nuvra_note_capture_receipts(note_id, created_at);
CREATE TABLE IF NOT EXISTS browser_capture_images (
  operation_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  owner_kind TEXT NOT NULL CHECK (owner_kind IN ('image_material', 'nuvra_note')),
  owner_id TEXT NOT NULL,
  reference_id TEXT,
  image_sha256 TEXT NOT NULL,
  source_host TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_browser_capture_images_sha256
  ON browser_capture_images(image_sha256);
CREATE INDEX IF NOT EXISTS idx_browser_capture_images_project
  ON browser_capture_images(project_id, owner_kind, created_at DESC);
)sql";

// The index is rebuilt to admit references as a third owner kind; every row is kept.
constexpr std::string_view kImageReferences = R"sql(
CREATE TABLE IF NOT EXISTS image_references (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  byte_size INTEGER NOT NULL,
  note TEXT,
  source_kind TEXT NOT NULL,
  source_url TEXT,
  source_title TEXT,
  image_url TEXT,
  source_host TEXT,
  tags_json TEXT NOT NULL DEFAULT '[]',
  captured_at TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_image_references_project_sha256
  ON image_references(project_id, sha256);
CREATE TABLE browser_capture_images_v2 (
  operation_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  owner_kind TEXT NOT NULL
    CHECK (owner_kind IN ('image_material', 'nuvra_note', 'image_reference')),
  owner_id TEXT NOT NULL,
  reference_id TEXT,
  image_sha256 TEXT NOT NULL,
  source_host TEXT,
  created_at TEXT NOT NULL
);
INSERT INTO browser_capture_images_v2 (operation_id, project_id, owner_kind, owner_id,
  reference_id, image_sha256, source_host, created_at)
  SELECT operation_id, project_id, owner_kind, owner_id, reference_id, image_sha256,
         source_host, created_at FROM browser_capture_images;
DROP TABLE browser_capture_images;
ALTER TABLE browser_capture_images_v2 RENAME TO browser_capture_images;
CREATE INDEX IF NOT EXISTS idx_browser_capture_images_sha256
  ON browser_capture_images(image_sha256);
CREATE INDEX IF NOT EXISTS idx_browser_capture_images_project
  ON browser_capture_images(project_id, owner_kind, created_at DESC);
)sql";

// The reference library's first-use time and its one-row-per-content rule. The notes were
// written NULL for "no note" before; they read as '' from now on. Saves of one content were
// serialised before, so the duplicate clean-up only guards the unique index against a damaged
// file.
constexpr std::string_view kImageReferencesFirstUse = R"sql(
ALTER TABLE image_references ADD COLUMN first_used_at TEXT;
UPDATE image_references SET note = '' WHERE note IS NULL;
DELETE FROM image_references WHERE rowid NOT IN
  (SELECT MIN(rowid) FROM image_references GROUP BY project_id, sha256);
DROP INDEX IF EXISTS idx_image_references_project_sha256;
CREATE UNIQUE INDEX IF NOT EXISTS idx_image_references_content
  ON image_references(project_id, sha256);
CREATE INDEX IF NOT EXISTS idx_image_references_recent
  ON image_references(created_at DESC, id);
)sql";

// The reference library's rules held by the table itself: a note is text ('' for none) and a
// picture comes from the web or the clipboard. Tables made by the two steps above allowed NULL
// notes and any source kind, so the table is rebuilt with every row kept. Writers only ever
// stored the two kinds; a row damaged to another one is read by its page address, which only a
// web capture has.
constexpr std::string_view kImageReferencesRules = R"sql(
CREATE TABLE image_references_v2 (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  byte_size INTEGER NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  source_kind TEXT NOT NULL CHECK (source_kind IN ('web', 'clipboard')),
  source_url TEXT,
  source_title TEXT,
  image_url TEXT,
  source_host TEXT,
  tags_json TEXT NOT NULL DEFAULT '[]',
  captured_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  first_used_at TEXT
);
INSERT INTO image_references_v2 (id, project_id, relative_path, sha256, mime_type, width,
  height, byte_size, note, source_kind, source_url, source_title, image_url, source_host,
  tags_json, captured_at, created_at, first_used_at)
  SELECT id, project_id, relative_path, sha256, mime_type, width, height, byte_size,
         COALESCE(note, ''),
         CASE WHEN source_kind IN ('web', 'clipboard') THEN source_kind
              WHEN source_url IS NULL THEN 'clipboard' ELSE 'web' END,
         source_url, source_title, image_url, source_host, tags_json, captured_at, created_at,
         first_used_at
  FROM image_references;
DROP TABLE image_references;
ALTER TABLE image_references_v2 RENAME TO image_references;
CREATE UNIQUE INDEX IF NOT EXISTS idx_image_references_content
  ON image_references(project_id, sha256);
CREATE INDEX IF NOT EXISTS idx_image_references_recent
  ON image_references(created_at DESC, id);
)sql";

constexpr Migration kMigrations[] = {
    {.position = 785, .id = "nuvra_notes_v1", .sql = kNotes},
    {.position = 791, .id = "0079_browser_capture_records_v1", .sql = kCaptureRecords},
    {.position = 815, .id = "0081_image_references_v1", .sql = kImageReferences},
    {.position = 840, .id = "0084_image_references_first_use_v1", .sql = kImageReferencesFirstUse},
    {.position = 841, .id = "0084_image_references_rules_v1", .sql = kImageReferencesRules},
};

}  // namespace

Status register_browser_capture_migrations() { return register_app_migrations(kMigrations); }

}  // namespace nuvra::storage::nuvra_note_capture
