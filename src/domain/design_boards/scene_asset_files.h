// The file side of scene assets under a project's workspace folder: "Materials/Scenes/<asset>/
// revisions/<n>" with "manifest.json" and ".scene-operation.json", resolved folder by folder
// with links refused, read within budgets, published by renaming a staging folder, recovered
// only when its ownership marker and manifest digest prove it, and resources staged from the
// previs asset store within the revision's budget.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/design_boards/scene_asset_manifest.h"
#include "domain/design_boards/spatial_scene_manifest.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::design_boards {

inline constexpr std::uint64_t kSceneResourceBudget = 20 * 1024 * 1024;
inline constexpr std::uint64_t kSceneMarkerBudget = 4096;
inline constexpr std::uint64_t kSceneRevisionResourceBudget = 128ull * 1024 * 1024;
inline constexpr std::string_view kSceneManifestName = "manifest.json";
inline constexpr std::string_view kSceneMarkerName = ".scene-operation.json";

// <root>/Materials/Scenes/<asset>/revisions/<revision>; touches no file.
Result<std::filesystem::path> project_scene_materials_dir(const std::filesystem::path& root,
                                                          std::string_view asset_id,
                                                          std::uint32_t revision);

Result<std::filesystem::path> resolve_scene_path(const std::filesystem::path& root,
                                                 const std::filesystem::path& path,
                                                 bool create_missing);
Result<std::string> read_scene_file_bounded(const std::filesystem::path& path,
                                            std::uint64_t budget);
// Create-new, every byte flushed to the disk.
Status write_new_scene_file(const std::filesystem::path& path, std::string_view bytes);
Status publish_scene_staging(const std::filesystem::path& staging, std::string_view manifest,
                             const OperationMarker& marker, const std::filesystem::path& final_dir);
// A staging folder of this operation that a killed save left before it wrote its marker (none,
// or an empty one): the folder's name carries the operation and revision and the caller holds
// the write lock, so no live save owns it. Removed when it holds nothing but the two file names;
// a folder whose marker has content, readable or not, is left to recover_scene_directory, which
// refuses and keeps one that does not prove it.
Status clear_unmarked_scene_staging(const std::filesystem::path& root,
                                    const std::filesystem::path& staging);
Status recover_scene_directory(storage::Connection& c, const std::filesystem::path& root,
                               const std::filesystem::path& dir, const OperationMarker& expected);

struct IndexedSceneManifest {
  std::string bytes;
  std::string sha256;
};
Result<IndexedSceneManifest> read_indexed_scene_manifest(storage::Connection& c,
                                                         std::string_view project_id,
                                                         const std::filesystem::path& root,
                                                         std::string_view asset_id,
                                                         std::uint32_t revision);
Result<std::pair<SceneAssetManifestV1, std::string>> load_scene_manifest_v1(
    storage::Connection& c, std::string_view project_id, const std::filesystem::path& root,
    std::string_view asset_id, std::uint32_t revision);

// Either version: bytes that are not a valid version-1 manifest are read as a spatial one, and
// that reading's failure is the answer.
using SceneManifest = std::variant<SceneAssetManifestV1, SceneAssetManifestV2>;
Result<std::pair<SceneManifest, std::string>> load_scene_manifest(
    storage::Connection& c, std::string_view project_id, const std::filesystem::path& root,
    std::string_view asset_id, std::uint32_t revision);

Result<std::string> stage_scene_resource(const std::filesystem::path& root,
                                         const SceneRepresentationV1& representation);
Status check_scene_resource_budget(const std::filesystem::path& root,
                                   const std::vector<SceneRepresentationV1>& representations);

// A requested artifact id that the job does not carry; none requested never mismatches.
bool artifact_mismatch(const std::optional<std::string>& requested,
                       const std::optional<std::string>& job_artifact);
// An image made from a media job must be that job's ready output in this project.
Status verify_scene_source_media_job(storage::Connection& c, std::string_view project_id,
                                     const SceneRepresentationV1& representation,
                                     std::string_view staged_bytes);

}  // namespace nuvra::domain::design_boards
