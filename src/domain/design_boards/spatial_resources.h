// Spatial resources of spatial scene assets: Gaussian splats (SPZ), collider meshes (GLB) and
// PNG covers, each one content-addressed file under "Materials/Scenes/Resources", checked for
// its format's structure and limits whenever it is imported or read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

inline constexpr std::string_view kSpatialResourceFolder = "Materials/Scenes/Resources/";
inline constexpr std::uint64_t kSpatialSpzByteLimit = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kSpatialGlbPngByteLimit = 20ull * 1024 * 1024;

struct SceneSpatialResourceV2 {
  std::string digest;
  std::string relative_path;
  std::string format;
  std::uint64_t bytes = 0;
  friend bool operator==(const SceneSpatialResourceV2&, const SceneSpatialResourceV2&) = default;
};
NUVRA_RECORD(SceneSpatialResourceV2, "SceneSpatialResourceV2", field("digest", &T::digest),
             field("relativePath", &T::relative_path), field("format", &T::format),
             field("bytes", &T::bytes), deny_unknown_fields())

// The decoded size of each SPZ stream in file order; the budget texts on refusal.
Result<std::vector<std::uint64_t>> spz_stream_sizes(std::uint64_t points, std::uint32_t degree,
                                                    std::uint32_t version);

Status validate_spatial_resource_bytes(std::string_view bytes, std::string_view format);
Status validate_spatial_resource_record(const SceneSpatialResourceV2& record,
                                        std::string_view expected_format);
Result<std::string> load_spatial_resource(const std::filesystem::path& root,
                                          const SceneSpatialResourceV2& record);
Status verify_spatial_resource(const std::filesystem::path& root,
                               const SceneSpatialResourceV2& record);
// Stored once per content; a second import of the same bytes writes nothing.
Result<SceneSpatialResourceV2> import_spatial_resource(const std::filesystem::path& root,
                                                       const std::filesystem::path& source,
                                                       std::string_view format);

}  // namespace nuvra::domain::design_boards
