// The one entry the media adapter calls for a ComfyUI route: a submission (a previs sequence
// when the MiniMax H3 R2V route gets a request whose context carries "recording", any other
// ComfyUI job otherwise) and the poll of a stored ComfyUI job.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_types.h"
#include "commands/config/media_records.h"
#include "domain/workflow_capabilities/media_jobs.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::commands::capability_runtime::comfyui {

// The request values the graphs read; a seed counts when it is a non-negative integer.
ComfyUiRequest comfyui_request_values(const config::GenerateMediaArtifactInput& request,
                                      const std::optional<boost::json::value>& context);

struct ComfyUiSubmission {
  const config::MediaProviderRoute& route;
  const config::GenerateMediaArtifactInput& request;
  std::string prompt;
  std::string job_id;
  // The request's context document; a previs production has "recording" there.
  std::optional<boost::json::value> context;
  // The job's reference images as data URLs, and its media inputs.
  std::vector<std::string> reference_images;
  std::vector<ComfyUiMediaInput> media_assets;
  // The job store and the caller's lease; a previs sequence needs them.
  storage::Connection* db = nullptr;
  std::optional<domain::workflow_capabilities::MediaJobRecoveryLease> lease;
};

bool is_comfyui_previs_submission(const config::MediaProviderRoute& route,
                                  const std::optional<boost::json::value>& context);
std::expected<ComfyUiOutcome, ComfyUiError> submit_comfyui_media(const ComfyUiSubmission& input);

// A job whose metadata holds a previs sequence advances it; any other job's prompt (its remote
// id) is checked once. The error is a text.
std::expected<ComfyUiOutcome, std::string> poll_comfyui_media(
    storage::Connection& db,
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    const domain::workflow_capabilities::MediaJobRecord& job,
    const config::MediaProviderRoute& route);

}  // namespace nuvra::commands::capability_runtime::comfyui
