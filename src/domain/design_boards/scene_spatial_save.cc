// A spatial revision follows a spatial one only: a legacy head needs its own migration first.
#include "domain/design_boards/scene_spatial_save.h"

#include <variant>

#include "domain/design_boards/scene_asset_files.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::design_boards {

namespace fs = std::filesystem;

// Saves one new version 2 revision of a scene under an operation id. Checks that need no database
// come first; then one immediate transaction covers the replay lookup, the head check, the
// resource check and publication. Taking SQLite's write lock before reading the head keeps another
// writer from moving it before the commit. Every failure returns before the commit.
Result<SceneAssetSaveReceipt> save_spatial_scene_revision(storage::Connection& c,
                                                          std::string_view project_id,
                                                          const fs::path& root,
                                                          const SceneSpatialSaveRequest& request) {
  NUVRA_TRY(storage::guard_read_only_write("scene_asset.spatial.save"));
  NUVRA_TRY(validate_scene_project_id(project_id));
  NUVRA_TRY(validate_scene_asset_id(request.asset_id));
  NUVRA_TRY(validate_scene_asset_id(request.operation_id));
  if (request.project_id != project_id) return fail("Spatial scene project mismatch");

  SceneAssetManifestV2 manifest;
  manifest.project_id = std::string(project_id);
  manifest.asset_id = request.asset_id;
  // The real number is known only after the head is read, so the early validation runs with 1 and
  // the field is set again below.
  manifest.revision = 1;
  manifest.title = std::string(trim(request.title));
  manifest.description = request.description;
  manifest.created_at = now_rfc3339();
  manifest.representations = request.representations;
  manifest.cover = request.cover;
  manifest.source_task = request.source_task;
  NUVRA_TRY(validate_spatial_scene_manifest(manifest));
  // The hash covers the request as received, with its untrimmed title and expected revision, so a
  // retry must repeat every field.
  const std::string request_sha256 = scene_sha256_hex(to_json_text(request));

  NUVRA_TRY_LET(auto tx, storage::Transaction::immediate(c));
  NUVRA_TRY_LET(auto replay, find_scene_operation(c, project_id, request.operation_id));
  // A replay is answered before the head is looked at. A request that expected 3 and created 4
  // gets its receipt for 4 again, even though the head no longer matches 3.
  if (replay) {
    if (replay->asset_id != request.asset_id || replay->request_sha256 != request_sha256) {
      return fail("Scene operation id already belongs to a different request");
    }
    return SceneAssetSaveReceipt{std::string(project_id), replay->asset_id, replay->revision,
                                 replay->manifest_sha256, request.operation_id};
  }
  NUVRA_TRY_LET(auto head, read_scene_asset_head(c, project_id, request.asset_id));
  std::uint32_t revision = 1;
  if (!head) {
    if (request.expected_revision != 0) return fail("Scene asset revision conflict");
  } else {
    if (head->archived_at) return fail("Scene asset is archived");
    if (head->revision != request.expected_revision) return fail("Scene asset revision conflict");
    // The head's manifest is loaded to learn its version, so one that cannot be loaded also stops
    // the save.
    NUVRA_TRY_LET(auto current,
                  load_scene_manifest(c, project_id, root, request.asset_id, head->revision));
    if (std::holds_alternative<SceneAssetManifestV1>(current.first)) {
      return fail("Legacy scene requires explicit migration before spatial revision");
    }
    // This is the largest 32-bit value; adding one would wrap to 0.
    if (head->revision == 4294967295u) return fail("Scene revision overflow");
    revision = head->revision + 1;
  }
  manifest.revision = revision;
  NUVRA_TRY(check_spatial_manifest_resources(root, manifest));
  const std::string text = spatial_scene_manifest_text(manifest);
  // The limit applies to the very text that is hashed into the marker and published, so it must be
  // built after the final revision is set.
  if (text.size() > kSceneManifestByteLimit) return fail("Scene manifest exceeds 1 MiB");
  const OperationMarker marker{2,
                               std::string(project_id),
                               request.asset_id,
                               revision,
                               request.operation_id,
                               request_sha256,
                               scene_sha256_hex(text)};
  NUVRA_TRY(publish_scene_revision(c, root, marker, text, manifest.created_at));
  NUVRA_TRY(tx.commit());
  return SceneAssetSaveReceipt{std::string(project_id), request.asset_id, revision,
                               marker.manifest_sha256, request.operation_id};
}

}  // namespace nuvra::domain::design_boards
