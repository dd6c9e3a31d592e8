// The media generation request of a workflow media node, from its input, metadata and pins,
// and the two convenience keys of a finished generate node's output.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/workflow/workflow_records.h"
#include "domain/workflow_capabilities/media_jobs.h"

namespace nuvra::commands::workflow {

// Pure. The only failure: "Invalid media references: {reason}".
std::expected<domain::workflow_capabilities::MediaGenerationRequest, std::string>
build_workflow_media_request(const domain::workflow::WorkflowNode& node, std::string_view run_id,
                             std::string_view capability_id, const boost::json::value& input,
                             const std::optional<std::string>& role_id,
                             const std::optional<std::string>& project_id);

boost::json::value add_media_output_aliases(std::string_view capability_id,
                                            boost::json::value output);

}  // namespace nuvra::commands::workflow
