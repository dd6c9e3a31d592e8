// The measurement authority: an evidence file counts only when it is the recorded product of a
// video production run of the same company project, for the very output digest.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/company/records.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

inline constexpr std::string_view kMeasurementCapability = "video.production.run";
inline constexpr std::string_view kPostflightLogTarget = "nuvra.video.postflight";

// The artifact an evidence "ref" names: the id behind the prefix when it is a live-artifact
// id, else "video-postflight-" and the hex SHA-256 of it.
std::string measurement_artifact_id(std::string_view ref_identifier);

// The run is of this project and capability, and "succeeded" or "running".
Status check_postflight_run_scope(const company::Project& project, std::string_view run_id);

Status verify_measurement_authority(const company::Project& project,
                                    const boost::json::value& evidence,
                                    std::string_view output_digest);

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
