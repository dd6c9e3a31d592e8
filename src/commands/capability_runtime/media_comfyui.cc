// ComfyUI submissions, polls and cancels mapped onto the media life cycle's records.
#include "commands/capability_runtime/media_comfyui.h"

#include <boost/json.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_adapter.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_client.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace mpa = media_provider_adapter;

}  // namespace

// Each projected asset becomes a media asset, and the adapter's answer becomes one of four status
// strings. An adapter error returns as ProviderError with its code, message and HTTP status. A job
// the adapter reports as kFailed is still a successful return here, with status "failed", so
// callers must check both.
std::expected<ProviderOutcome, ProviderError> submit_media_to_comfyui(
    const ProviderSubmitCall& call) {
  comfyui::ComfyUiSubmission in{call.route, call.request, call.provider_prompt,
                                std::string(call.job_id)};
  // Only an image job has reference images: the pictures of a video job (a first frame, a
  // subject's reference) are media assets its recipe wires in, never an image-to-image input.
  const bool image_job = call.kind == MediaKind::kImage;
  for (const ProviderInputAsset& a : call.projected_assets) {
    // The inlined picture is listed here in addition to its media_assets entry below, so an image
    // job carries it in both lists.
    if (image_job && a.kind == "image" && a.uri.starts_with("data:"))
      in.reference_images.push_back(a.uri);
    comfyui::ComfyUiMediaInput m;
    m.kind = a.kind;
    m.role = a.role;
    m.source_type = a.source_type;
    // The path follows the source type and the data URL follows the uri prefix, each
    // independently, so an asset may carry both, one or neither.
    if (a.source_type == "path") m.path = a.source;
    if (a.uri.starts_with("data:")) m.data_url = a.uri;
    m.mime_type = a.media_type;
    in.media_assets.push_back(std::move(m));
  }
  auto db = storage::open_app_database();
  // An unopened database does not stop a submission; the pointer is just not set. It points at the
  // local `db`, so it is valid only until this function returns.
  if (db) in.db = &*db;
  auto done = comfyui::submit_comfyui_media(in);
  if (!done)
    return std::unexpected(
        ProviderError{done.error().code, done.error().message, done.error().http_status});
  ProviderOutcome out;
  out.remote_id = done->remote_id;
  out.remote_status =
      done->remote_status.empty() ? std::nullopt : std::optional<std::string>(done->remote_status);
  out.message = done->message;
  out.provider_response = done->provider_response;
  switch (done->outcome_class) {
    case comfyui::ComfyUiOutcomeClass::kCompleted:
      out.status = "ready";
      out.delivered_output = true;
      // A completed job without content is still "ready" with delivered_output set; only the
      // payload fields stay untouched.
      if (done->content) {
        out.payload = done->content->base64;
        out.payload_mime_type = done->content->mime_type;
      }
      break;
    case comfyui::ComfyUiOutcomeClass::kRunning:
      out.status = "pending";
      break;
    case comfyui::ComfyUiOutcomeClass::kFailed:
      out.status = "failed";
      break;
    case comfyui::ComfyUiOutcomeClass::kCancelled:
      out.status = "cancelled";
      break;
  }
  return out;
}

Result<mpa::MediaPollOutcome> poll_media_job_on_comfyui(
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    const domain::workflow_capabilities::MediaJobRecord& job,
    const config::MediaProviderRoute& route) {
  // Unlike a submission, a poll cannot go on without the database: a failed open ends it with that
  // error.
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  auto done = comfyui::poll_comfyui_media(db, lease, job, route);
  if (!done) return fail("{}", done.error());
  return mpa::media_poll_outcome_of(*done);
}

mpa::MediaCancelAnswer cancel_media_job_on_comfyui(const config::MediaProviderRoute& route,
                                                   std::string_view remote_id) {
  const comfyui::ComfyUiCancelResult r = comfyui::cancel_comfyui_prompt(route, remote_id);
  mpa::MediaCancelAnswer out;
  out.endpoint = r.endpoint.empty() ? std::nullopt : std::optional<std::string>(r.endpoint);
  out.attempted = r.attempted;
  out.success = r.confirmed();
  // A cancel that was never attempted counts as "cancelled", and so does a confirmed one. Only an
  // attempt without confirmation leaves the job "running", while success and remote_status depend
  // on confirmation alone.
  out.state = !r.attempted || r.confirmed() ? "cancelled" : "running";
  if (r.confirmed()) out.remote_status = "cancelled";
  out.error = r.error;
  // Without an attempt there is no response object, which keeps "not tried" apart from an attempt
  // where both flags are false.
  if (r.attempted)
    out.response = bj::object{{"deleted", r.deleted}, {"interrupted", r.interrupted}};
  return out;
}

}  // namespace nuvra::commands::capability_runtime
