// A previs scene's background taken from an image on the user's disk (flat or equirectangular
// panorama): the file stored by content under the project's previs assets, and the scene
// representation that points to it.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/design_boards/scene_asset_manifest.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

struct ImportSceneRepresentationInput {
  std::string project_id, source_path, id, label, kind;
  std::optional<std::string> coordinate_frame;
  std::optional<double> meters_per_unit;
  friend bool operator==(const ImportSceneRepresentationInput&,
                         const ImportSceneRepresentationInput&) = default;
};
NUVRA_RECORD(ImportSceneRepresentationInput, "ImportSceneRepresentationInput",
             field("projectId", &T::project_id), field("sourcePath", &T::source_path),
             field("id", &T::id), field("label", &T::label), field("kind", &T::kind),
             field("coordinateFrame", &T::coordinate_frame),
             field("metersPerUnit", &T::meters_per_unit))

Result<SceneRepresentationV1> import_scene_representation(
    const ImportSceneRepresentationInput& input);

}  // namespace nuvra::domain::design_boards
