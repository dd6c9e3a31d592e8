// A 3D world from one project picture: the submission to the managed gateway's image-to-world
// route and the poll that, once the world is complete, stages its files into the spatial
// resource store and leaves the candidate on the capability run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/design_boards/spatial_scene_manifest.h"
#include "domain/workflow/neighbour_records.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "utils/error.h"

namespace nuvra::commands::scene_assets {

// The origin of an https address with no credentials, no path beyond "/", no query and no
// fragment; "cloud_origin_invalid" otherwise.
Result<std::string> scene_gateway_origin(std::string_view address);

struct SpatialCalibration {
  double metric_scale_factor = 0;
  double ground_plane_offset = 0;
};
// None unless the world's "spatial_calibration" is usable.
std::optional<SpatialCalibration> read_spatial_calibration(const boost::json::value& world);

// The representation a completed world becomes: its splat visual (and collider) placed by the
// calibration, entered from eye height three metres back.
domain::design_boards::SceneSpatialRepresentationV2 world_candidate(
    const domain::design_boards::SceneSpatialResourceV2& visual,
    const std::optional<domain::design_boards::SceneSpatialResourceV2>& collider,
    const SpatialCalibration& calibration);

Result<domain::workflow_capabilities::CapabilityRunRecord> submit_scene_image_world(
    std::string_view project_id, const domain::workflow::PrevisAssetRef& input_image,
    std::string_view title, const std::optional<std::string>& prompt);
Result<domain::workflow_capabilities::CapabilityRunRecord> poll_scene_image_world(
    std::string_view project_id, std::string_view run_id);

}  // namespace nuvra::commands::scene_assets
