// Previs preset packages: one ".nuvraprevis" zip file holding a rich preset's manifest and the
// asset files its scene needs, exported from the library and imported into it after the whole
// file has been checked.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "domain/design_boards/previs_presets.h"
#include "utils/error.h"

namespace nuvra::domain::design_boards {

inline constexpr std::uint64_t kPrevisPackageLimit = 256ull * 1024 * 1024;
inline constexpr std::size_t kPrevisPackageEntryLimit = 33;

enum class PackageDirection { kExport, kImport };

Result<std::string> package_asset_entry_name(const PrevisAssetRef& ref);
Result<std::filesystem::path> resolve_previs_package_path(std::string_view path,
                                                          PackageDirection direction);

Result<std::string> export_previs_preset_package(std::string_view preset_id,
                                                 std::string_view destination_path);
Result<PrevisPreset> import_previs_preset_package(std::string_view source_path);

}  // namespace nuvra::domain::design_boards
