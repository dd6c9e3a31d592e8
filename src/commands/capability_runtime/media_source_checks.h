// The checks that an image request's sources are the local pictures the user picked and, where
// they name an earlier job, that this job finished, belongs to the project and produced that
// very file.
#pragma once

#include <optional>
#include <string>

#include "commands/config/media_materials.h"
#include "commands/config/media_records.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}  // namespace nuvra::storage

namespace nuvra::commands::capability_runtime {

inline constexpr std::size_t kMaxImageSourceAssets = 4;
inline constexpr std::uint64_t kMaxSafeImageSeed = 9007199254740991ULL;

// Only "image.generate" requests are looked at; the source jobs are read from `db`.
Status check_image_generation_sources(storage::Connection& db,
                                      const config::GenerateMediaArtifactInput& input);

// The job's output file: "absolutePath" of its storage document, else of its preview.
std::optional<std::string> media_job_output_path(
    const domain::workflow_capabilities::MediaJobRecord& job);

Status check_source_image_job(const std::optional<std::string>& project_id,
                              const config::MediaInputAsset& asset,
                              const domain::workflow_capabilities::MediaJobRecord& job);

// The job store and these checks, as the request source verification of the media settings
// (material sets, video source pictures) takes them.
const config::MediaMaterialServices& media_source_check_services();

// The prompt an image provider gets: the trimmed prompt, then one short sentence for each
// option the provider has no field for, separated by blank lines.
std::string compose_image_prompt(std::string_view prompt, const config::MediaProviderRoute& route,
                                 const config::GenerateMediaArtifactInput& input,
                                 std::size_t reference_image_count);

}  // namespace nuvra::commands::capability_runtime
