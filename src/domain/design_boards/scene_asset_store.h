// The scene asset store: a head row and one index row per revision in app.db (migration
// "0093_project_scene_assets_v1"), each revision's folder published inside the save's BEGIN
// IMMEDIATE transaction, saves idempotent under their operation id, and archiving.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/design_boards/scene_asset_manifest.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

struct SceneAssetSaveReceipt {
  std::string project_id;
  std::string asset_id;
  std::uint32_t revision = 0;
  std::string manifest_sha256;
  std::string operation_id;
  friend bool operator==(const SceneAssetSaveReceipt&, const SceneAssetSaveReceipt&) = default;
};
NUVRA_RECORD(SceneAssetSaveReceipt, "SceneAssetSaveReceipt", field("projectId", &T::project_id),
             field("assetId", &T::asset_id), field("revision", &T::revision),
             field("manifestSha256", &T::manifest_sha256), field("operationId", &T::operation_id))

Status register_scene_asset_migrations();

struct SceneOperationRow {
  std::string asset_id;
  std::uint32_t revision = 0;
  std::string manifest_sha256;
  std::string request_sha256;
};
Result<std::optional<SceneOperationRow>> find_scene_operation(storage::Connection& c,
                                                              std::string_view project_id,
                                                              std::string_view operation_id);
struct SceneAssetHead {
  std::uint32_t revision = 0;
  std::optional<std::string> archived_at;
};
Result<std::optional<SceneAssetHead>> read_scene_asset_head(storage::Connection& c,
                                                            std::string_view project_id,
                                                            std::string_view asset_id);

Result<SceneAssetSaveReceipt> commit_scene_asset_revision(storage::Connection& c,
                                                          std::string_view project_id,
                                                          const std::filesystem::path& root,
                                                          const SaveSceneAssetInput& input);
// Under the caller's write transaction: leftovers of the marker's operation cleared, the revision
// folder published from its staging folder, then the head and revision rows written.
Status publish_scene_revision(storage::Connection& c, const std::filesystem::path& root,
                              const OperationMarker& marker, std::string_view manifest,
                              std::string_view created_at);
Status archive_scene_asset_revision(storage::Connection& c, std::string_view project_id,
                                    std::string_view asset_id, std::uint32_t revision);

// The bodies of save_scene_asset and archive_scene_asset: the writable project first.
Result<SceneAssetSaveReceipt> save_scene_asset(const SaveSceneAssetInput& input);
Status archive_scene_asset(std::string_view project_id, std::string_view asset_id,
                           std::uint32_t revision);

}  // namespace nuvra::domain::design_boards
