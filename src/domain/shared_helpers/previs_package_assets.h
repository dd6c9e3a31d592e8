// The asset entries of a previs package export: each reference of the preset under its entry
// name with its verified bytes, stopping at the first reference that fails.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "domain/workflow/neighbour_records.h"
#include "utils/error.h"

namespace nuvra::domain::shared_helpers {

struct PrevisPackageEntry {
  std::string name;
  std::string bytes;
  friend bool operator==(const PrevisPackageEntry&, const PrevisPackageEntry&) = default;
};

// The previs store's two checks: the entry name of a reference ("assets/<file name>") and the
// verified bytes of its file below the library. The previs store supplies them.
struct PrevisAssetReader {
  std::function<Result<std::string>(const workflow::PrevisAssetRef&)> entry_name;
  std::function<Result<std::string>(const std::filesystem::path& library,
                                    const workflow::PrevisAssetRef&)>
      load_verified;
};

// The name is checked before the file is read; a later reference is not looked at after a
// failure. All bytes are held at once.
Result<std::vector<PrevisPackageEntry>> collect_previs_package_asset_entries(
    const PrevisAssetReader& reader, const std::filesystem::path& library,
    std::span<const workflow::PrevisAssetRef> refs);

}  // namespace nuvra::domain::shared_helpers
