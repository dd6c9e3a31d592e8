// The two files the update download keeps on disk: the package cache file (an 8-byte header
// length, a compact JSON header and the package bytes) and the partial-download metadata
// beside the package ("part.json"). Both replace their target through a temporary file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "domain/app_update/update_records.h"
#include "utils/error.h"

namespace nuvra::domain::shared_helpers {

using app_update::Checkpoint;
using app_update::ReleaseIdentity;

inline constexpr std::size_t kMaxUpdateHeaderBytes = app_update::kMaxCacheHeaderBytes;

Status save_app_update_cache(const std::filesystem::path& cache_path,
                             const ReleaseIdentity& identity, std::string_view package);
// The package path with its last extension replaced by "part.json".
std::filesystem::path partial_update_metadata_path(const std::filesystem::path& package_path);
Status save_partial_update_metadata(const std::filesystem::path& package_path,
                                    const Checkpoint& metadata);

}  // namespace nuvra::domain::shared_helpers
