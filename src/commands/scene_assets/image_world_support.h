// The pieces the image-to-world commands share: a reference picture becomes a spatial world
// through the managed gateway's "worldlabs.image_to_world" route, tracked as a capability run
// of "scene.image_to_world" whose files land in the spatial resource store.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/design_boards/spatial_resources.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/http_client/http_client.h"

namespace nuvra::commands::scene_assets {

inline constexpr std::string_view kImageWorldCapability = "scene.image_to_world";
inline constexpr std::string_view kImageWorldProvider = "velkora";
inline constexpr std::string_view kImageWorldRoute = "worldlabs.image_to_world";

// "scene-" and a new version-4 UUID.
std::string new_scene_world_run_id();

Result<domain::workflow_capabilities::CapabilityRunRecord> record_scene_world_transition(
    storage::Connection& c, std::string_view run_id, std::string_view status,
    std::optional<boost::json::value> output, std::optional<std::string> error);

// The "velkora/" default of "scene.image_to_world" without its prefix, else "marble-1.1".
std::string resolve_image_to_world_model();

// Requests of one gateway exchange set: their pool and the 90-second bound of each request.
struct SceneGatewayClient {
  std::shared_ptr<utils::http_client::HttpConnectionPool> pool;
  std::chrono::milliseconds timeout{90'000};
  utils::http_client::HttpRequest request(std::string method, std::string url) const;
};
Result<SceneGatewayClient> build_scene_gateway_client();

Result<std::string> parse_scene_gateway_task_id(const boost::json::value& response);
std::string scene_world_url(std::string_view gateway_base, std::string_view world_id);
std::vector<std::string> list_world_artifact_keys(const boost::json::value& world);

// Downloaded bytes through a temporary file into the spatial resource store.
Result<domain::design_boards::SceneSpatialResourceV2> stage_and_import_spatial_resource(
    const std::filesystem::path& root, std::string_view bytes, std::string_view format);

// A run of this project, capability and provider; any other is refused.
Result<domain::workflow_capabilities::CapabilityRunRecord> load_owned_scene_world_run(
    storage::Connection& c, std::string_view project_id, std::string_view run_id);

}  // namespace nuvra::commands::scene_assets
