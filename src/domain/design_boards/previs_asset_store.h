// The previs asset store: models and backgrounds kept once per content under a project's
// "Design/Previs/Assets", named by their SHA-256, resolved folder by folder under the project
// root, verified on every read and replaced when damaged. No index, no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/design_boards/previs_asset_inspection.h"
#include "domain/shared_helpers/previs_package_assets.h"
#include "domain/workflow/neighbour_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

using workflow::PrevisAssetRef;

inline constexpr std::uint64_t kPrevisAssetByteLimit = 20 * 1024 * 1024;
inline constexpr std::string_view kPrevisAssetFolder = "Design/Previs/Assets/";

struct PrevisAssetPayload {
  std::string base64;
  std::string mime;
};
NUVRA_RECORD(PrevisAssetPayload, "PrevisAssetPayload", field("base64", &T::base64),
             field("mime", &T::mime))

struct LoadedPrevisAsset {
  std::string bytes;
  PrevisAssetLimits limits;
};

// "glb" for "model", "png" for "background"; "Unsupported previs asset kind" otherwise.
Result<std::string> previs_asset_extension(std::string_view kind);
// The reference's shape, before any file is touched.
Status verify_scene_asset_digest(const PrevisAssetRef& ref);

Result<std::filesystem::path> resolve_design_board_project_root(std::string_view project_id);
Result<std::filesystem::path> resolve_previs_asset_path(const std::filesystem::path& root,
                                                        const PrevisAssetRef& ref, bool create);
// A regular file (no link) of at most 20 MiB, inspected by kind.
Result<LoadedPrevisAsset> load_previs_asset_bytes(const std::filesystem::path& path,
                                                  std::string_view kind);
Result<PrevisAssetLimits> verify_previs_asset_bytes(const PrevisAssetRef& ref,
                                                    std::string_view bytes);
Result<std::string> read_stored_previs_asset(const std::filesystem::path& root,
                                             const PrevisAssetRef& ref);
// Written once: a valid file of the name is kept, a damaged one replaced with a warning, and a
// name taken meanwhile by another writer is accepted once its content proves to be the same.
Status store_previs_asset_file(const std::filesystem::path& root, const PrevisAssetRef& ref,
                               std::string_view bytes);
Status store_verified_previs_asset(const std::filesystem::path& root, const PrevisAssetRef& ref,
                                   std::string_view bytes);
Result<PrevisAssetPayload> read_previs_asset_payload(const std::filesystem::path& root,
                                                     const PrevisAssetRef& ref);
// The props', background's and environment's references, sorted by path, repeats dropped.
Result<std::vector<PrevisAssetRef>> collect_previs_asset_refs(const boost::json::value& scene);
// The same, each reference read from `scene_text` (the text `scene` was parsed from) when its own
// text there names a key twice: the parsed scene kept only the last value, which a reference
// refuses.
Result<std::vector<PrevisAssetRef>> collect_previs_asset_refs(const boost::json::value& scene,
                                                              std::string_view scene_text);

// The store's checks for the previs package export.
shared_helpers::PrevisAssetReader previs_asset_reader();

}  // namespace nuvra::domain::design_boards
