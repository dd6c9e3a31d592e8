// The two files the update download keeps on disk: the package cache file (an 8-byte header
// length, a compact JSON header and the package bytes) and the partial-download metadata
// beside the package ("part.json"). Both replace their target through a temporary file.
#pragma once

#include <filesystem>
#include <optional>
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
// The package of the cache file when its header names `identity` and its size and checksum
// hold; nothing when there is no file or it holds another release. A damaged cache gives
// "Invalid update cache file", "Invalid update cache header", "Invalid cached update size",
// "Cached update checksum changed" or the read error's text.
Result<std::optional<std::string>> read_cached_update_package(
    const std::filesystem::path& cache_path, const ReleaseIdentity& identity);
// Removes the cache file; a failure other than a missing file is only logged.
void clear_update_cache(const std::filesystem::path& cache_path);
// The verified package of `identity` from the cache, which is removed once read (also when it
// held another release); a damaged cache is left in place and its error returned. Runs on the
// blocking pool.
Result<std::string> take_cached_update_package(const ReleaseIdentity& identity);

// The package path with its last extension replaced by "part.json".
std::filesystem::path partial_update_metadata_path(const std::filesystem::path& package_path);
Status save_partial_update_metadata(const std::filesystem::path& package_path,
                                    const Checkpoint& metadata);

}  // namespace nuvra::domain::shared_helpers
