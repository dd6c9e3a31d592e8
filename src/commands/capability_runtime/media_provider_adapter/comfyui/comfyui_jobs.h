// A ComfyUI media job's submission: the finishing, imported-workflow and built-in branches, the
// reference-video preparation of MiniMax H3 (ffprobe, an ffmpeg clip, uploads, prompt tags), the
// finishing inputs (probe, budget, size) and the first bounded wait for the result. This is the
// entry the media adapter calls for a ComfyUI route that is not a previs sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_client.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_types.h"
#include "commands/config/media_records.h"
#include "commands/config/media_route_kinds.h"
#include "utils/error.h"

namespace nuvra::commands::capability_runtime::comfyui {

// The prompt of a reference-video job: its first video (and picture) tokens made canonical, and
// a sentence naming each canonical token the prompt does not hold.
std::string tag_reference_prompt(std::string_view prompt, bool picture);

// The duration in seconds of the first video stream (ffprobe, 8 s), or none.
std::optional<double> probe_reference_video_duration(const std::filesystem::path& path);

struct ReferenceClipPlan {
  std::uint32_t frames = 0;
  double speed_factor = 0;
};
// None below about 2 seconds.
std::optional<ReferenceClipPlan> plan_reference_clip(double duration_seconds);

// Wires the reference video (and the optional picture) into node "5" of the MiniMax H3
// reference-to-video graph and tags the prompt.
std::expected<void, ComfyUiError> prepare_reference_video(const ComfyUiClient& client,
                                                          const config::MediaProviderRoute& route,
                                                          const std::filesystem::path& video,
                                                          const ComfyUiMediaInput* picture,
                                                          std::string_view prompt,
                                                          boost::json::object& graph);

// The finishing branch's preparation: checks, probe, upload and graph.
std::expected<boost::json::object, ComfyUiError> prepare_finishing_input(
    const config::FinishingProfileId& profile, const config::MediaProviderRoute& route,
    const std::vector<std::string>& reference_images,
    const std::vector<ComfyUiMediaInput>& media_assets, const ComfyUiClient& client);

// The stored graph of an imported workflow; the error text is "<code>: <message>".
Result<boost::json::object> load_imported_comfyui_workflow(const config::UserWorkflow& workflow);

struct ComfyUiJobInput {
  const config::MediaProviderRoute& route;
  ComfyUiRequest request;
  std::string prompt;
  // The media job's id: the key of the default seed and the prompt's client id.
  std::optional<std::string> client_request_id;
  // Inline data (data URLs) of the job's reference images, in order.
  std::vector<std::string> reference_images;
  std::vector<ComfyUiMediaInput> media_assets;
  ComfyUiClient client;
  ComfyUiWait wait;
};

std::expected<ComfyUiOutcome, ComfyUiError> submit_comfyui_job(const ComfyUiJobInput& input);

// The client id a job's prompt carries: the job id, or a fresh one without.
std::string comfyui_job_client_id(const std::optional<std::string>& client_request_id);

}  // namespace nuvra::commands::capability_runtime::comfyui
