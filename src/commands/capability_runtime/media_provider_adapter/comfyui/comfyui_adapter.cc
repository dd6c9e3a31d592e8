// The ComfyUI entry of the media adapter.
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_adapter.h"

#include <boost/json.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_client.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_graphs.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_jobs.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/previs_sequence.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::comfyui {

namespace bj = boost::json;

// Both submission paths take their request values from here, so a previs sequence and a plain job
// read the same fields. The prompt, reference images and media assets are not part of the result;
// submit_comfyui_media sets those itself.
ComfyUiRequest comfyui_request_values(const config::GenerateMediaArtifactInput& request,
                                      const std::optional<bj::value>& context) {
  ComfyUiRequest out;
  out.mode = request.mode;
  out.aspect_ratio = request.aspect_ratio;
  out.size = request.size;
  out.duration_seconds = request.duration_seconds;
  out.negative_prompt = request.negative_prompt;
  // An absent flag counts as false, while an absent seed leaves the default of ComfyUiRequest in
  // place.
  out.watermark = request.watermark.value_or(false);
  out.return_last_frame = request.return_last_frame.value_or(false);
  if (request.seed) out.seed = *request.seed;
  out.context = context;
  return out;
}

bool is_comfyui_previs_submission(const config::MediaProviderRoute& route,
                                  const std::optional<bj::value>& context) {
  // The order of the tests matters: the spec must exist before its kind is read, and as_object
  // throws on a context of another kind. Only the key's presence counts, so {"recording": null}
  // still selects the previs path.
  return route.comfyui_model_spec && route.comfyui_model_spec->kind == kMiniMaxH3R2vRecipe &&
         context && context->is_object() && context->as_object().contains("recording");
}

std::expected<ComfyUiOutcome, ComfyUiError> submit_comfyui_media(const ComfyUiSubmission& input) {
  if (is_comfyui_previs_submission(input.route, input.context)) {
    PrevisSubmitInput previs{.route = input.route};
    previs.prompt = input.prompt;
    previs.request = comfyui_request_values(input.request, input.context);
    previs.media_assets = input.media_assets;
    previs.job_id = input.job_id;
    previs.db = input.db;
    previs.lease = input.lease;
    previs.client = build_comfyui_client();
    return submit_comfyui_previs_sequence(previs);
  }
  ComfyUiJobInput job{.route = input.route};
  job.request = comfyui_request_values(input.request, input.context);
  job.prompt = input.prompt;
  // An empty job id leaves client_request_id untouched instead of passing on an empty id.
  if (!input.job_id.empty()) job.client_request_id = input.job_id;
  job.reference_images = input.reference_images;
  job.media_assets = input.media_assets;
  job.client = build_comfyui_client();
  return submit_comfyui_job(job);
}

std::expected<ComfyUiOutcome, std::string> poll_comfyui_media(
    storage::Connection& db,
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    const domain::workflow_capabilities::MediaJobRecord& job,
    const config::MediaProviderRoute& route) {
  const bj::object* metadata = job.metadata.if_object();
  // The stored metadata decides here, not the route's recipe: a job that began as a previs
  // sequence is polled as one. if_object gives null for metadata of another kind, which then
  // counts as an ordinary job.
  if (metadata != nullptr && metadata->contains(kPrevisMetadataKey)) {
    return poll_comfyui_previs_sequence(db, lease, job, route, build_comfyui_client());
  }
  // Only the message survives, since a poll's error is a plain text; code and HTTP status are
  // dropped.
  if (auto ok = check_comfyui_route(route); !ok) return std::unexpected(ok.error().message);
  if (!job.remote_id || is_blank(*job.remote_id)) {
    return std::unexpected(std::string("缺少 ComfyUI 任务编号。"));
  }
  return check_comfyui_prompt(build_comfyui_client(), route, *job.remote_id);
}

}  // namespace nuvra::commands::capability_runtime::comfyui
