// The scene asset save in its fixed order: checks, the operation lookup, the head, the history's
// kinds, resources, then staging, recovery and publication under the write lock, then the rows.
#include "domain/design_boards/scene_asset_store.h"

#include <map>

#include <boost/json.hpp>

#include "domain/company/writable_project.h"
#include "domain/design_boards/scene_asset_files.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::design_boards {

namespace fs = std::filesystem;

namespace {

// Keeps scene assets as a head row, holding the current revision and archive time, plus one row
// per saved revision with its manifest and request digests. The public save and archive check that
// the project is writable, then hand their connection to the functions that do the work. A save
// holds one immediate transaction from the operation lookup to the commit, and publishes the
// revision's folder before it writes the rows. A save stopped in between leaves a folder without
// rows, which a retry of the same operation can recognise by its marker and recover.
constexpr std::string_view kSceneAssetsV1 = R"sql(
CREATE TABLE IF NOT EXISTS project_scene_assets (
  project_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK(revision BETWEEN 1 AND 4294967295),
  updated_at TEXT NOT NULL,
  archived_at TEXT,
  PRIMARY KEY(project_id, asset_id),
  FOREIGN KEY(project_id) REFERENCES projects(id)
);
CREATE INDEX IF NOT EXISTS idx_project_scene_assets_library
  ON project_scene_assets(project_id, archived_at, updated_at DESC, asset_id);
CREATE TABLE IF NOT EXISTS project_scene_asset_revisions (
  project_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK(revision BETWEEN 1 AND 4294967295),
  manifest_sha256 TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  request_sha256 TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY(project_id, asset_id, revision),
  UNIQUE(project_id, operation_id),
  FOREIGN KEY(project_id, asset_id) REFERENCES project_scene_assets(project_id, asset_id)
);
)sql";

// The statements use IF NOT EXISTS, so running them where the tables are already present leaves
// those tables as they are.
constexpr storage::Migration kMigrations[] = {
    {.position = 930, .id = "0093_project_scene_assets_v1", .sql = kSceneAssetsV1},
};

// Keeps a representation id tied to one kind for the asset's whole history, not just since the
// last revision. If "front" was an image in revision 1 and absent from revision 2, revision 3
// still can't bring it back as a panorama. Every earlier manifest is loaded, so one that fails its
// own checks also stops the save.
Status check_history_kinds(storage::Connection& c, std::string_view project_id,
                           const fs::path& root, const SceneAssetManifestV1& candidate) {
  std::vector<std::uint32_t> revisions;
  {
    // The revision numbers are collected first and the statement is closed with this block, so no
    // cursor is open when the manifests are loaded over the same connection.
    NUVRA_TRY_LET(auto s, c.prepare("SELECT revision FROM project_scene_asset_revisions WHERE "
                                    "project_id=?1 AND asset_id=?2 ORDER BY revision DESC"));
    NUVRA_TRY(s.bind_text(1, project_id));
    NUVRA_TRY(s.bind_text(2, candidate.asset_id));
    for (;;) {
      NUVRA_TRY_LET(auto step, s.step());
      if (step != storage::StepResult::kRow) break;
      revisions.push_back(static_cast<std::uint32_t>(s.column_int64(0)));
    }
    NUVRA_TRY(s.reset());
  }
  std::map<std::string, std::string> kinds;
  for (const auto& r : candidate.representations) kinds.emplace(r.id, r.kind);
  for (std::uint32_t revision : revisions) {
    NUVRA_TRY_LET(auto loaded,
                  load_scene_manifest_v1(c, project_id, root, candidate.asset_id, revision));
    for (const auto& earlier : loaded.first.representations) {
      auto now = kinds.find(earlier.id);
      // Ids the candidate no longer uses are ignored; only an id present in both with a different
      // kind is refused.
      if (now != kinds.end() && now->second != earlier.kind) {
        return fail("Scene representation kind requires a new id");
      }
    }
  }
  return ok();
}

}  // namespace

Status publish_scene_revision(storage::Connection& c, const fs::path& root,
                              const OperationMarker& marker, std::string_view manifest,
                              std::string_view created_at) {
  const std::string& project_id = marker.project_id;
  const std::string& asset_id = marker.asset_id;
  const std::uint32_t revision = marker.revision;
  NUVRA_TRY_LET(fs::path revision_dir, project_scene_materials_dir(root, asset_id, revision));
  if (!revision_dir.has_parent_path()) return fail("Scene revision parent missing");
  NUVRA_TRY_LET(fs::path parent, resolve_scene_path(root, revision_dir.parent_path(), true));
  const fs::path final_dir = parent / std::to_string(revision);
  // Operation "op-1" at revision 1 stages in ".scene-op-1-1", next to the final folder "1". The
  // name is the same on every retry, which is how a retry finds its own leftovers.
  const fs::path staging =
      parent / (".scene-" + marker.operation_id + "-" + std::to_string(revision));
  // The final folder may already exist if an earlier attempt was stopped after publishing but
  // before its rows were committed. It has to be recovered before this attempt can take that name.
  NUVRA_TRY(recover_scene_directory(c, root, final_dir, marker));
  // Recovery refuses a folder whose marker proves nothing, so a staging folder left before its
  // marker was written is cleared first. Swapping this with the next call would block such a
  // retry.
  NUVRA_TRY(clear_unmarked_scene_staging(root, staging));
  NUVRA_TRY(recover_scene_directory(c, root, staging, marker));
  std::error_code ec;
  // create_directory returns false with no error code when the folder already exists, hence the
  // two messages.
  if (!fs::create_directory(staging, ec) || ec) {
    return fail(ec ? ec.message() : std::string("Scene staging already exists"));
  }
  if (auto published = publish_scene_staging(staging, manifest, marker, final_dir); !published) {
    std::error_code ignored;
    // The clean-up error is dropped so that the caller sees why publishing failed.
    fs::remove_all(staging, ignored);
    return fail(published.error());
  }
  {
    // The first save inserts the head and later ones move it forward, leaving archived_at
    // untouched. The head must be written before the revision row, whose foreign key refers to it.
    NUVRA_TRY_LET(auto s, c.prepare("INSERT INTO project_scene_assets(project_id,asset_id,revision,"
                                    "updated_at) VALUES (?1,?2,?3,?4) ON CONFLICT(project_id,"
                                    "asset_id) DO UPDATE SET revision=excluded.revision,"
                                    "updated_at=excluded.updated_at"));
    NUVRA_TRY(s.bind_text(1, project_id));
    NUVRA_TRY(s.bind_text(2, asset_id));
    NUVRA_TRY(s.bind_int64(3, revision));
    NUVRA_TRY(s.bind_text(4, created_at));
    NUVRA_TRY(s.run());
  }
  // A plain insert, so a repeated revision or a repeated operation id breaks a table constraint
  // and fails the save instead of replacing history.
  NUVRA_TRY_LET(auto s, c.prepare("INSERT INTO project_scene_asset_revisions(project_id,asset_id,"
                                  "revision,manifest_sha256,operation_id,request_sha256,"
                                  "created_at) VALUES (?1,?2,?3,?4,?5,?6,?7)"));
  NUVRA_TRY(s.bind_text(1, project_id));
  NUVRA_TRY(s.bind_text(2, asset_id));
  NUVRA_TRY(s.bind_int64(3, revision));
  NUVRA_TRY(s.bind_text(4, marker.manifest_sha256));
  NUVRA_TRY(s.bind_text(5, marker.operation_id));
  NUVRA_TRY(s.bind_text(6, marker.request_sha256));
  NUVRA_TRY(s.bind_text(7, created_at));
  return s.run();
}

Status register_scene_asset_migrations() { return storage::register_app_migrations(kMigrations); }

// At most one row can match, because operation ids are unique within a project, across all its
// assets. An empty optional means the operation was never committed; a database failure comes back
// as an error instead.
Result<std::optional<SceneOperationRow>> find_scene_operation(storage::Connection& c,
                                                              std::string_view project_id,
                                                              std::string_view operation_id) {
  NUVRA_TRY_LET(auto s, c.prepare("SELECT asset_id,revision,manifest_sha256,request_sha256 FROM "
                                  "project_scene_asset_revisions WHERE project_id=?1 AND "
                                  "operation_id=?2"));
  NUVRA_TRY(s.bind_text(1, project_id));
  NUVRA_TRY(s.bind_text(2, operation_id));
  NUVRA_TRY_LET(auto step, s.step());
  std::optional<SceneOperationRow> out;
  if (step == storage::StepResult::kRow) {
    // The columns are copied out before the reset below, after which the row can no longer be
    // read.
    out = SceneOperationRow{s.column_text(0), static_cast<std::uint32_t>(s.column_int64(1)),
                            s.column_text(2), s.column_text(3)};
  }
  NUVRA_TRY(s.reset());
  return out;
}

Result<std::optional<SceneAssetHead>> read_scene_asset_head(storage::Connection& c,
                                                            std::string_view project_id,
                                                            std::string_view asset_id) {
  NUVRA_TRY_LET(auto s, c.prepare("SELECT revision,archived_at FROM project_scene_assets WHERE "
                                  "project_id=?1 AND asset_id=?2"));
  NUVRA_TRY(s.bind_text(1, project_id));
  NUVRA_TRY(s.bind_text(2, asset_id));
  NUVRA_TRY_LET(auto step, s.step());
  std::optional<SceneAssetHead> out;
  if (step == storage::StepResult::kRow) {
    SceneAssetHead head{static_cast<std::uint32_t>(s.column_int64(0)), std::nullopt};
    // A null column leaves archived_at empty, which callers read as an asset that is still open to
    // saves.
    if (!s.column_is_null(1)) head.archived_at = s.column_text(1);
    out = std::move(head);
  }
  NUVRA_TRY(s.reset());
  return out;
}

Result<SceneAssetSaveReceipt> commit_scene_asset_revision(storage::Connection& c,
                                                          std::string_view project_id,
                                                          const fs::path& root,
                                                          const SaveSceneAssetInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("scene_asset.save"));
  NUVRA_TRY(validate_scene_project_id(project_id));
  NUVRA_TRY(validate_scene_asset_id(input.asset_id));
  NUVRA_TRY(validate_scene_asset_id(input.operation_id));
  if (input.project_id != project_id) return fail("Scene asset project mismatch");

  SceneAssetManifestV1 candidate;
  candidate.project_id = std::string(project_id);
  candidate.asset_id = input.asset_id;
  // A provisional number that lets the manifest be validated before the lock is taken. The real
  // one is set once the head has been read.
  candidate.revision = 1;
  candidate.title = std::string(trim(input.title));
  candidate.description = input.description;
  // The same timestamp goes into the manifest and both rows.
  candidate.created_at = now_rfc3339();
  candidate.representations = input.representations;
  candidate.cover_representation_id = input.cover_representation_id;
  NUVRA_TRY(validate_scene_asset_manifest(candidate));
  // Hashed from the input as sent, not from the trimmed candidate. "  Harbour  " and "Harbour" are
  // thus different requests although both store the same title.
  const std::string request_sha256 = scene_sha256_hex(scene_request_text(input));

  // Takes the write lock before the lookup. With a deferred transaction, two processes repeating
  // one save could both find no operation and both go on to publish.
  NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(c));
  NUVRA_TRY_LET(auto replay, find_scene_operation(c, project_id, input.operation_id));
  // The replay is decided before the revision check. A repeated first save still expects revision
  // 0 while the head is already at 1, so the other order would report a conflict instead of the
  // receipt.
  if (replay) {
    if (replay->asset_id != input.asset_id || replay->request_sha256 != request_sha256) {
      return fail("Scene operation id already belongs to a different request");
    }
    // Nothing has been written at this point, so there is nothing to commit.
    return SceneAssetSaveReceipt{std::string(project_id), replay->asset_id, replay->revision,
                                 replay->manifest_sha256, input.operation_id};
  }
  NUVRA_TRY_LET(auto head, read_scene_asset_head(c, project_id, input.asset_id));
  std::uint32_t revision = 1;
  if (!head) {
    // An asset with no head can only be created by a caller that expects revision 0.
    if (input.expected_revision != 0) return fail("Scene asset revision conflict");
  } else {
    if (head->archived_at) return fail("Scene asset is archived");
    if (head->revision != input.expected_revision) return fail("Scene asset revision conflict");
    // Adding one to the largest 32-bit value would wrap to 0, which the tables do not accept as a
    // revision.
    if (head->revision == 4294967295u) return fail("Scene revision overflow");
    revision = head->revision + 1;
    NUVRA_TRY(check_history_kinds(c, project_id, root, candidate));
  }
  candidate.revision = revision;
  NUVRA_TRY(check_scene_resource_budget(root, candidate.representations));
  for (const auto& r : candidate.representations) {
    auto sources = scene_source_variant(r);
    // Only a representation with a source in one of the two slots is staged here and checked
    // against its media job.
    if (!sources || (!sources->first && !sources->second)) continue;
    NUVRA_TRY_LET(std::string staged, stage_scene_resource(root, r));
    NUVRA_TRY(verify_scene_source_media_job(c, project_id, r, staged));
  }
  // Serialised only after the real revision is set. The size limit, the marker's digest and the
  // published file all use this one string, so they describe the same bytes.
  const std::string manifest = scene_manifest_text(candidate);
  if (manifest.size() > kSceneManifestByteLimit) return fail("Scene manifest exceeds 1 MiB");
  const OperationMarker marker{1,
                               std::string(project_id),
                               input.asset_id,
                               revision,
                               input.operation_id,
                               request_sha256,
                               scene_sha256_hex(manifest)};

  NUVRA_TRY(publish_scene_revision(c, root, marker, manifest, candidate.created_at));
  // The rows become visible only here, after the folder is in place, so readers never find an
  // indexed revision whose folder was not yet published.
  NUVRA_TRY(tx.commit());
  return SceneAssetSaveReceipt{std::string(project_id), input.asset_id, revision,
                               marker.manifest_sha256, input.operation_id};
}

Status archive_scene_asset_revision(storage::Connection& c, std::string_view project_id,
                                    std::string_view asset_id, std::uint32_t revision) {
  NUVRA_TRY(storage::guard_read_only_write("scene_asset.archive"));
  NUVRA_TRY(validate_scene_project_id(project_id));
  NUVRA_TRY(validate_scene_asset_id(asset_id));
  // COALESCE keeps the first archive time. Archiving again still matches the row and SQLite counts
  // it as changed, so the repeat succeeds.
  NUVRA_TRY_LET(auto s, c.prepare("UPDATE project_scene_assets SET archived_at=COALESCE("
                                  "archived_at,?1) WHERE project_id=?2 AND asset_id=?3 AND "
                                  "revision=?4"));
  NUVRA_TRY(s.bind_text(1, now_rfc3339()));
  NUVRA_TRY(s.bind_text(2, project_id));
  NUVRA_TRY(s.bind_text(3, asset_id));
  NUVRA_TRY(s.bind_int64(4, revision));
  NUVRA_TRY(s.run());
  // No changed row means the revision is not the head's current one, or that this project has no
  // such asset.
  if (c.changes() != 1) return fail("Scene archive revision conflict or owner mismatch");
  return ok();
}

Result<SceneAssetSaveReceipt> save_scene_asset(const SaveSceneAssetInput& input) {
  // Models are refused before the write check and before the database is opened, so this answer
  // does not depend on the project's state.
  for (const auto& r : input.representations) {
    if (r.kind == "model") return fail("3D scene imports are not available in Faroven");
  }
  NUVRA_TRY(company::check_scene_write_request(input.project_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(fs::path root, company::check_writable_project(c, input.project_id));
  return commit_scene_asset_revision(c, std::string(input.project_id), root, input);
}

Status archive_scene_asset(std::string_view project_id, std::string_view asset_id,
                           std::uint32_t revision) {
  NUVRA_TRY(company::check_scene_write_request(project_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // Only the check matters here; the folder it returns is not needed because archiving changes a
  // row and no files.
  NUVRA_TRY(company::check_writable_project(c, project_id));
  return archive_scene_asset_revision(c, project_id, asset_id, revision);
}

}  // namespace nuvra::domain::design_boards
