// The ComfyUI job path as the media life cycle meets it: a submission, a poll of a stored job
// and a cancel, each turned into the life cycle's own outcome records.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "commands/capability_runtime/media_provider_adapter/media_driver.h"
#include "commands/capability_runtime/media_submission.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"

namespace nuvra::commands::capability_runtime {

std::expected<ProviderOutcome, ProviderError> submit_media_to_comfyui(
    const ProviderSubmitCall& call);
Result<media_provider_adapter::MediaPollOutcome> poll_media_job_on_comfyui(
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    const domain::workflow_capabilities::MediaJobRecord& job,
    const config::MediaProviderRoute& route);
media_provider_adapter::MediaCancelAnswer cancel_media_job_on_comfyui(
    const config::MediaProviderRoute& route, std::string_view remote_id);

}  // namespace nuvra::commands::capability_runtime
