// The two files the update download keeps on disk: the package cache file (an 8-byte header
// length, a compact JSON header and the package bytes) and the partial-download metadata
// beside the package ("part.json"). Both replace their target through a temporary file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::shared_helpers {

struct UpdatePackageIdentity {
  std::string version, current_version, target, url, signature;
};
NUVRA_RECORD(UpdatePackageIdentity, "UpdatePackageIdentity", field("version", &T::version),
             field("current_version", &T::current_version), field("target", &T::target),
             field("url", &T::url), field("signature", &T::signature))

struct PartialUpdateMetadata {
  std::uint32_t schema_version = 1;
  UpdatePackageIdentity identity;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> sha256;
  std::optional<std::uint64_t> total;
  std::optional<std::string> etag;
};
NUVRA_RECORD(PartialUpdateMetadata, "PartialUpdateMetadata",
             field("schema_version", &T::schema_version), field("identity", &T::identity),
             field("size", &T::size), field("sha256", &T::sha256), field("total", &T::total),
             field("etag", &T::etag))

inline constexpr std::size_t kMaxUpdateHeaderBytes = 16384;

Status save_app_update_cache(const std::filesystem::path& cache_path,
                             const UpdatePackageIdentity& identity, std::string_view package);
// The package path with its last extension replaced by "part.json".
std::filesystem::path partial_update_metadata_path(const std::filesystem::path& package_path);
Status save_partial_update_metadata(const std::filesystem::path& package_path,
                                    const PartialUpdateMetadata& metadata);

}  // namespace nuvra::domain::shared_helpers
