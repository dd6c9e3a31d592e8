// Fixed scene selections: one representation of one indexed revision, pinned by its manifest
// digest so a later save never changes what a board shows; and the project's scene library in
// keyset pages of at most 24, each entry saying whether its resources can be used now.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/design_boards/scene_asset_files.h"
#include "domain/design_boards/scene_asset_manifest.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

struct SceneAssetSelectionV1 {
  std::uint8_t schema_version = 1;
  std::string project_id;
  std::string asset_id;
  std::uint32_t revision = 0;
  std::string representation_id;
  std::string manifest_sha256;
  friend bool operator==(const SceneAssetSelectionV1&, const SceneAssetSelectionV1&) = default;
};
NUVRA_RECORD(SceneAssetSelectionV1, "SceneAssetSelectionV1",
             field("schemaVersion", &T::schema_version), field("projectId", &T::project_id),
             field("assetId", &T::asset_id), field("revision", &T::revision),
             field("representationId", &T::representation_id),
             field("manifestSha256", &T::manifest_sha256), deny_unknown_fields())
// The spatial form carries the same members with schema version 2, under its own name.
struct SceneAssetSelectionV2 : SceneAssetSelectionV1 {
  friend bool operator==(const SceneAssetSelectionV2&, const SceneAssetSelectionV2&) = default;
};
NUVRA_RECORD(SceneAssetSelectionV2, "SceneAssetSelectionV2",
             field<T, std::uint8_t>("schemaVersion", &T::schema_version),
             field<T, std::string>("projectId", &T::project_id),
             field<T, std::string>("assetId", &T::asset_id),
             field<T, std::uint32_t>("revision", &T::revision),
             field<T, std::string>("representationId", &T::representation_id),
             field<T, std::string>("manifestSha256", &T::manifest_sha256),
             deny_unknown_fields())

Status validate_fixed_scene_selection(const SceneAssetSelectionV1& selection);
Status validate_spatial_scene_selection(const SceneAssetSelectionV2& selection);

struct ResolvedSceneSelection {
  SceneAssetManifestV1 manifest;
  std::string manifest_sha256;
  SceneRepresentationV1 representation;
};
Result<ResolvedSceneSelection> resolve_fixed_scene_selection(
    storage::Connection& c, std::string_view project_id, const std::filesystem::path& root,
    const SceneAssetSelectionV1& selection);
// The revision's manifest, of either version, only when every resource of it is usable now.
Result<std::pair<SceneManifest, std::string>> load_available_scene_revision(
    storage::Connection& c, std::string_view project_id, const std::filesystem::path& root,
    std::string_view asset_id, std::uint32_t revision);

struct SceneAssetSummary {
  std::uint8_t schema_version = 1;
  std::string asset_id;
  std::uint32_t revision = 0;
  std::string title;
  std::string description;
  std::string manifest_sha256;
  // The manifest's own list, version-1 or version-2 form, in its written key order.
  OrderedJson representations;
  std::optional<std::string> cover_representation_id;
  std::optional<SceneSpatialResourceV2> cover;
  std::string availability;
};
NUVRA_RECORD(SceneAssetSummary, "SceneAssetSummary", field("schemaVersion", &T::schema_version),
             field("assetId", &T::asset_id), field("revision", &T::revision),
             field("title", &T::title), field("description", &T::description),
             field("manifestSha256", &T::manifest_sha256),
             field("representations", &T::representations),
             field("coverRepresentationId", &T::cover_representation_id).omit_if_none(),
             field("cover", &T::cover).omit_if_none(), field("availability", &T::availability))

struct SceneAssetPageWarning {
  std::string asset_id;
  std::uint32_t revision = 0;
  std::string message;
};
NUVRA_RECORD(SceneAssetPageWarning, "SceneAssetPageWarning", field("assetId", &T::asset_id),
             field("revision", &T::revision), field("message", &T::message))

struct SceneAssetPage {
  std::vector<SceneAssetSummary> items;
  std::vector<SceneAssetPageWarning> warnings;
  bool has_more = false;
  std::optional<std::string> next_cursor;
};
NUVRA_RECORD(SceneAssetPage, "SceneAssetPage", field("items", &T::items),
             field("warnings", &T::warnings), field("hasMore", &T::has_more),
             field("nextCursor", &T::next_cursor))

Result<SceneAssetPage> list_scene_asset_page(storage::Connection& c, std::string_view project_id,
                                             const std::filesystem::path& root,
                                             const std::optional<std::string>& cursor,
                                             std::uint32_t limit);

}  // namespace nuvra::domain::design_boards
