// Importing a previs model or background the user picked: the source read within its budget,
// a model over the stored limits compacted by scaling its large textures down, then stored by
// content; and a stored asset read back for display.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "domain/design_boards/previs_asset_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

inline constexpr std::uint64_t kGlbSourceByteLimit = 64 * 1024 * 1024;

struct PrevisAssetImportResult {
  std::string digest;
  std::string relative_path;
  std::string kind;
  std::string asset_id;
  std::string rig_status = "display_only";
  PrevisAssetLimits limits;
};
NUVRA_RECORD(PrevisAssetImportResult, "PrevisAssetImportResult", field("digest", &T::digest),
             field("relativePath", &T::relative_path), field("kind", &T::kind),
             field("assetId", &T::asset_id), field("rigStatus", &T::rig_status),
             field("limits", &T::limits))

// The bytes to store and their limits; a model may come back compacted.
Result<LoadedPrevisAsset> load_previs_asset_source(const std::filesystem::path& path,
                                                   std::string_view kind);
// Every embedded texture over 2,048 px on a side scaled into 2,048 x 2,048 and re-encoded by
// its mimeType, the BIN chunk and the buffer views rebuilt around it. Does not inspect.
Result<std::string> compact_glb_textures(std::string_view glb);

Result<PrevisAssetImportResult> import_previs_asset(std::string_view project_id,
                                                    std::string_view source_path,
                                                    std::string_view kind);
Result<PrevisAssetPayload> resolve_previs_asset(std::string_view project_id,
                                                const PrevisAssetRef& ref);

}  // namespace nuvra::domain::design_boards
