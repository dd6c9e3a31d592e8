// Material selections and character usages of media requests: the source-image checks of
// video requests, the folding of selected materials into the request, and the checks that a
// character request still matches its preview. The job store and image checks behind them
// belong to the media commands and are handed in as MediaMaterialServices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/media_records.h"
#include "utils/error.h"

namespace nuvra::commands::config {

// One image of a material set at a revision.
struct MaterialEntry {
  std::string item_id;
  std::string path;
  std::optional<std::string> label, source_job_id, source_artifact_id;
};
struct ResolvedMaterialSet {
  std::string set_id;
  std::uint64_t revision = 0;
  // The set asks its users for image references.
  bool wants_image_references = false;
  std::vector<MaterialEntry> entries;
  // The revision as the store loaded it, which the compiler checks the selection against.
  domain::image_materials::ImageMaterialSet loaded;
};
// The model route a character preview was made with: four identifiers and one list.
struct CharacterModelRoute {
  std::string provider_id, model_id, route_id, execution_target_id;
  std::vector<std::string> binding_ids;
  friend bool operator==(const CharacterModelRoute&, const CharacterModelRoute&) = default;
};

// The media job store and the image checks behind a request, which the media generation
// commands supply; the material set calls use the image material store unless replaced.
class MediaMaterialServices {
 public:
  virtual ~MediaMaterialServices() = default;
  // The job row as JSON, or nothing when there is no such job.
  virtual Result<std::optional<boost::json::value>> get_media_job(
      std::string_view job_id) const = 0;
  virtual Status check_source_image_task(std::string_view project_id, const MediaInputAsset& asset,
                                         const boost::json::value& job) const = 0;
  virtual Status check_media_request_images(const GenerateMediaArtifactInput& request) const = 0;
  virtual Result<ResolvedMaterialSet> resolve_material_selection(
      std::string_view project_id, const MaterialSelection& selection) const;
  virtual Result<CompiledMaterial> compile_material_references(
      const ResolvedMaterialSet& set, const MaterialSelection& selection, std::string_view prompt,
      std::string_view capability_id, std::string_view mode,
      const std::vector<std::string>& selected_paths,
      const std::vector<std::string>& candidate_paths) const;
};

Status apply_media_material_selection(GenerateMediaArtifactInput& request,
                                      const MediaMaterialServices& services);
// True when the selection only repeats the usage and is to be dropped.
Result<bool> check_legacy_material_selection(const std::optional<MaterialSelection>& selection,
                                             const CharacterUsageSelection& usage);
Status check_character_route_pinned(const CharacterModelRoute& preview_route,
                                    const CharacterModelRoute& current_route);

}  // namespace nuvra::commands::config
