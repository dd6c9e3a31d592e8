// The spatial save of a scene asset: one new version-2 revision under an operation id, in the
// legacy save's order (operation replay, head, resources, staging and publication, rows) under
// one BEGIN IMMEDIATE transaction; and the saver the image-to-world acceptance installs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/design_boards/scene_asset_store.h"
#include "domain/design_boards/spatial_scene_manifest.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

struct SceneSpatialSaveRequest {
  std::string project_id;
  std::string asset_id;
  std::string operation_id;
  std::uint32_t expected_revision = 0;
  std::string title;
  std::string description;
  std::vector<SceneSpatialRepresentationV2> representations;
  std::optional<SceneSpatialResourceV2> cover;
  std::optional<SceneSpatialSourceTaskV2> source_task;
};
NUVRA_RECORD(SceneSpatialSaveRequest, "SceneSpatialSaveRequest", field("projectId", &T::project_id),
             field("assetId", &T::asset_id), field("operationId", &T::operation_id),
             field("expectedRevision", &T::expected_revision), field("title", &T::title),
             field("description", &T::description), field("representations", &T::representations),
             field("cover", &T::cover).omit_if_none(),
             field("sourceTask", &T::source_task).omit_if_none())

Result<SceneAssetSaveReceipt> save_spatial_scene_revision(storage::Connection& c,
                                                          std::string_view project_id,
                                                          const std::filesystem::path& root,
                                                          const SceneSpatialSaveRequest& request);

}  // namespace nuvra::domain::design_boards
