// The reading side of the scene asset commands: one fixed revision of either generation, a
// legacy representation's file as Base64, and the raw files of spatial candidates and of
// spatial revisions, each checked against its recorded size and digest before it is answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/design_boards/previs_asset_store.h"
#include "domain/design_boards/scene_selections.h"
#include "domain/design_boards/spatial_resources.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

// A revision's manifest written in the shape of its own generation.
struct SceneAssetRevision {
  RawJson manifest;
  std::string manifest_sha256;
};
NUVRA_RECORD(SceneAssetRevision, "SceneAssetRevision", field("manifest", &T::manifest),
             field("manifestSha256", &T::manifest_sha256))

struct ResolvedSceneAssetSelection {
  SceneAssetManifestV1 manifest;
  std::string manifest_sha256;
  SceneRepresentationV1 representation;
};
NUVRA_RECORD(ResolvedSceneAssetSelection, "ResolvedSceneAssetSelection",
             field("manifest", &T::manifest), field("manifestSha256", &T::manifest_sha256),
             field("representation", &T::representation))

// The library page with the project it belongs to.
struct SceneAssetListPage {
  std::string project_id;
  std::string project_name;
  std::vector<SceneAssetSummary> items;
  std::vector<SceneAssetPageWarning> warnings;
  bool has_more = false;
  std::optional<std::string> next_cursor;
};
NUVRA_RECORD(SceneAssetListPage, "SceneAssetListPage", field("projectId", &T::project_id),
             field("projectName", &T::project_name), field("items", &T::items),
             field("warnings", &T::warnings), field("hasMore", &T::has_more),
             field("nextCursor", &T::next_cursor))

enum class SpatialRevisionPart { kVisual, kCollider, kCover };

Result<SceneAssetRevision> load_scene_asset_revision(std::string_view project_id,
                                                     std::string_view asset_id,
                                                     std::uint32_t revision);
Result<ResolvedSceneAssetSelection> resolve_scene_asset_selection(
    const SceneAssetSelectionV1& selection);
Result<PrevisAssetPayload> preview_fixed_scene_representation(
    const SceneAssetSelectionV1& selection);
// `format` is "spz" for the visual and "glb" for the collider.
Result<std::string> read_spatial_candidate_resource(std::string_view project_id,
                                                    const SceneSpatialResourceV2& resource,
                                                    std::string_view format);
Result<std::string> read_spatial_revision_resource(const SceneAssetSelectionV2& selection,
                                                   SpatialRevisionPart part);

}  // namespace nuvra::domain::design_boards
