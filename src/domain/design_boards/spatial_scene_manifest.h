// The version-2 (spatial) scene manifest: one spatial representation with its splat visual,
// optional collider and entry view, an optional PNG cover and the generation task it came
// from; its validity rules, its reading back from "manifest.json" and the check that every
// resource it names can be used now.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/design_boards/spatial_resources.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

struct SceneSpatialTransformV2 {
  std::array<double, 3> position{};
  std::array<double, 4> rotation{};
  std::array<double, 3> scale{};
  friend bool operator==(const SceneSpatialTransformV2&, const SceneSpatialTransformV2&) = default;
};
NUVRA_RECORD(SceneSpatialTransformV2, "SceneSpatialTransformV2", field("position", &T::position),
             field("rotation", &T::rotation), field("scale", &T::scale), deny_unknown_fields())

struct SceneSpatialEntryV2 {
  std::array<double, 3> position{};
  std::array<double, 3> target{};
  friend bool operator==(const SceneSpatialEntryV2&, const SceneSpatialEntryV2&) = default;
};
NUVRA_RECORD(SceneSpatialEntryV2, "SceneSpatialEntryV2", field("position", &T::position),
             field("target", &T::target), deny_unknown_fields())

struct SceneSpatialSourceTaskV2 {
  std::string provider_id;
  std::string task_id;
  std::string world_id;
  std::string model_id;
  std::string coordinate_frame;
  double metric_scale_factor = 0;
  double ground_plane_offset = 0;
  friend bool operator==(const SceneSpatialSourceTaskV2&,
                         const SceneSpatialSourceTaskV2&) = default;
};
NUVRA_RECORD(SceneSpatialSourceTaskV2, "SceneSpatialSourceTaskV2",
             field("providerId", &T::provider_id), field("taskId", &T::task_id),
             field("worldId", &T::world_id), field("modelId", &T::model_id),
             field("coordinateFrame", &T::coordinate_frame),
             field("metricScaleFactor", &T::metric_scale_factor).defaulted(),
             field("groundPlaneOffset", &T::ground_plane_offset), deny_unknown_fields())

struct SceneSpatialRepresentationV2 {
  std::string kind = "spatial";
  std::string id;
  std::string label;
  std::string coordinate_frame;
  std::string scene_unit;
  std::string scale_evidence;
  SceneSpatialResourceV2 visual;
  SceneSpatialTransformV2 visual_to_scene;
  // Left out when there is no collider; a null given for either is refused.
  std::optional<SceneSpatialResourceV2> collider;
  std::optional<SceneSpatialTransformV2> collider_to_scene;
  SceneSpatialEntryV2 entry;
  friend bool operator==(const SceneSpatialRepresentationV2&,
                         const SceneSpatialRepresentationV2&) = default;
};
NUVRA_RECORD(SceneSpatialRepresentationV2, "SceneSpatialRepresentationV2", field("kind", &T::kind),
             field("id", &T::id), field("label", &T::label),
             field("coordinateFrame", &T::coordinate_frame), field("sceneUnit", &T::scene_unit),
             field("scaleEvidence", &T::scale_evidence), field("visual", &T::visual),
             field("visualToScene", &T::visual_to_scene),
             field("collider", &T::collider).omissible(),
             field("colliderToScene", &T::collider_to_scene).omissible(), field("entry", &T::entry),
             deny_unknown_fields())

struct SceneAssetManifestV2 {
  std::uint8_t schema_version = 2;
  std::string kind = "scene";
  std::string project_id;
  std::string asset_id;
  std::uint32_t revision = 0;
  std::string title;
  std::string description;
  std::string created_at;
  std::vector<SceneSpatialRepresentationV2> representations;
  // Left out when there is none; a null given for either is refused, as is a key the manifest
  // does not have.
  std::optional<SceneSpatialResourceV2> cover;
  std::optional<SceneSpatialSourceTaskV2> source_task;
  friend bool operator==(const SceneAssetManifestV2&, const SceneAssetManifestV2&) = default;
};
NUVRA_RECORD(SceneAssetManifestV2, "SceneAssetManifestV2",
             field("schemaVersion", &T::schema_version), field("kind", &T::kind),
             field("projectId", &T::project_id), field("assetId", &T::asset_id),
             field("revision", &T::revision), field("title", &T::title),
             field("description", &T::description), field("createdAt", &T::created_at),
             field("representations", &T::representations), field("cover", &T::cover).omissible(),
             field("sourceTask", &T::source_task).omissible(), deny_unknown_fields())

inline constexpr std::uint64_t kSpatialSceneResourceBudget = 128ull * 1024 * 1024;

Status validate_spatial_scene_manifest(const SceneAssetManifestV2& manifest);
// A stored manifest: at most 1 MiB, parsed and then held to the rules.
Result<SceneAssetManifestV2> parse_scene_manifest_v2(std::string_view bytes);
// The two-space text that "manifest.json" holds.
std::string spatial_scene_manifest_text(const SceneAssetManifestV2& manifest);
// Visual and collider of each representation, then the cover; the first failure.
Status check_spatial_manifest_resources(const std::filesystem::path& root,
                                        const SceneAssetManifestV2& manifest);

}  // namespace nuvra::domain::design_boards
