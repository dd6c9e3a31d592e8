// The bodies of the scene image world commands: the world generation runs of a project, and the
// acceptance of one succeeded run as a spatial scene asset. The saving itself belongs to the
// scene asset store, which installs its saver; until then an acceptance that passes every check
// answers that the store is unavailable.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow_capabilities/capability_runs.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::commands::workflow {

inline constexpr std::string_view kSceneImageWorldCapability = "scene.image_to_world";
inline constexpr std::uint32_t kSceneImageWorldListLimit = 24;

// What an acceptance hands the scene asset store.
struct SceneSpatialSave {
  std::string project_id;
  std::string run_id;
  std::string title;
  boost::json::value entry;
  boost::json::value candidate;
  std::optional<boost::json::value> cover;
  boost::json::value source_task;
};
using SceneSpatialSaver =
    std::function<Result<boost::json::value>(storage::Connection&, const SceneSpatialSave&)>;
// Installed by the scene asset store; none leaves acceptances refused.
void install_scene_spatial_saver(SceneSpatialSaver saver);

// The project's 24 newest world generation runs; the project must exist and not be archived.
Result<std::vector<domain::workflow_capabilities::CapabilityRunRecord>> list_scene_image_worlds(
    std::string_view project_id);
// Checks the project, the run and its output in order, then saves through the store.
Result<boost::json::value> accept_scene_image_world(std::string_view project_id,
                                                    std::string_view run_id,
                                                    const boost::json::value& entry);

}  // namespace nuvra::commands::workflow
