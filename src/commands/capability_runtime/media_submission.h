// The provider submission of a media job: the route candidates tried in order, a recovery
// checkpoint before every provider call, failover by a fixed rule, one credential renewal per
// candidate when the managed gateway answers 401, and the settlement of the job as ready,
// pending or failed. The provider adapters (the wire formats of each protocol) and the
// completion of delivered output are built in; tests may install their own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/capability_runtime/media_input_assets.h"
#include "commands/config/media_records.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"

namespace nuvra::commands::capability_runtime {

enum class MediaKind { kImage, kVideo };

// What an accepted submission call gives back.
struct ProviderOutcome {
  bool delivered_output = false;
  std::optional<std::string> remote_id;
  std::optional<std::string> remote_status;
  std::optional<std::string> message;
  boost::json::value provider_response;
  std::string status;  // "ready", "pending", "running", "failed" or "cancelled"
  // Delivered media: a base64 text or data URI, or the address to fetch it from.
  std::optional<std::string> payload;
  bool payload_is_url = false;
  std::optional<std::string> payload_mime_type;
};

// What a failed submission call gives back.
struct ProviderError {
  std::string reason_code;
  std::string message;
  std::optional<std::uint16_t> http_status;
};

// One submission call as the adapters receive it.
struct ProviderSubmitCall {
  std::string provider_prompt;
  const std::vector<ProviderInputAsset>& projected_assets;
  std::string_view job_id;
  const config::MediaProviderRoute& route;
  const config::GenerateMediaArtifactInput& request;
  std::string_view protocol;
  MediaKind kind;
};

// One poll of a provider's remote task: still pending, or its answer with the URL of the
// produced artifact when it gave one.
struct RemoteMediaPoll {
  bool pending = false;
  std::optional<std::string> artifact_url;
  boost::json::value answer;
};

// The media provider adapters over the wire formats of each protocol; tests may install their
// own.
class MediaProviderAdapters {
 public:
  virtual ~MediaProviderAdapters() = default;
  virtual std::string classify_media_route_protocol(MediaKind kind,
                                                    const config::MediaProviderRoute& route) const;
  // Appends one entry to `calls` per HTTP call it makes.
  virtual std::expected<ProviderOutcome, ProviderError> submit_media_to_provider(
      const ProviderSubmitCall& call, boost::json::array& calls) const;
  // The error is the poll's text.
  virtual Result<RemoteMediaPoll> poll_remote_media_task(std::string_view remote_id,
                                                         const config::MediaProviderRoute& route,
                                                         std::string_view protocol) const;
};
const MediaProviderAdapters& media_provider_adapters();
// Null restores the built-in adapters; the replacement must outlive its use.
void install_media_provider_adapters(const MediaProviderAdapters* adapters);

// The completion of delivered output: the file published under the workspace, the job ready,
// its artifact registered and its output copied.
class MediaOutputCompletion {
 public:
  virtual ~MediaOutputCompletion() = default;
  virtual Result<domain::workflow_capabilities::MediaJobRecord> complete_media_job_output(
      const ProviderOutcome& outcome, const domain::workflow_capabilities::MediaJobRecord& job,
      const config::MediaProviderRoute& route, MediaKind kind,
      const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease) const;
};
const MediaOutputCompletion& media_output_completion();
void install_media_output_completion(const MediaOutputCompletion* completion);

// True for the reasons that mean the submission may have reached the provider.
bool classify_provider_submit_error(const ProviderError& error);
// Whether an error may move on to the next candidate: no status, 5xx, or one of 401, 402,
// 403, 404, 408, 409 and 429, and never a submission that may have been delivered.
bool provider_error_allows_failover(const ProviderError& error);

// {"attempt", "providerId", "modelId", "routeId", "outcome", "httpStatus", "reasonCode",
// "error", "retryable", "remoteId", "remoteStatus", "remoteWorkCreated"}; whether remote work
// was created is true, false or unknown (null).
boost::json::object media_provider_attempt_json(const config::MediaProviderRoute& route,
                                                std::uint32_t attempt, std::string_view outcome,
                                                const ProviderError* error,
                                                const std::optional<std::string>& remote_id,
                                                const std::optional<std::string>& remote_status,
                                                std::optional<bool> remote_work_created);
// {"providerId", "modelId", "api", "routeId", "bindingId", "executionTargetId"}.
boost::json::object media_route_candidate_json(const config::MediaProviderRoute& route);
// The failover summary; without a selected route its three "selected" members are null.
boost::json::object media_provider_failover_json(
    const std::vector<config::MediaProviderRoute>& candidates, const boost::json::array& attempts,
    const config::MediaProviderRoute* selected);
// The failure text the user reads.
std::string media_provider_failure_message(MediaKind kind, const config::MediaProviderRoute& route,
                                  const ProviderError& error, bool managed_gateway);

// Records the attempt's route in the job's recovery checkpoint and route columns, and the
// request metadata, before the provider is called. "media_job_missing" without the row,
// "media_recovery_checkpoint_missing" without a checkpoint.
Status write_media_attempt_checkpoint(
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    std::string_view job_id, const config::MediaProviderRoute& route, MediaKind kind,
    const boost::json::value& request_metadata);

// The artifact record of a settled job; the texts of its refusals are bare codes.
Result<domain::workflow_capabilities::MediaArtifactRecord> media_artifact_record_from_job(
    const domain::workflow_capabilities::MediaJobRecord& job);

struct MediaSubmissionContext {
  MediaKind kind = MediaKind::kImage;
  bool failover_allowed = true;
  bool managed_gateway = false;
  std::string job_id;
  std::string artifact_id;
  std::string created_at;
  config::GenerateMediaArtifactInput request;
  std::vector<config::MediaProviderRoute> candidates;
  config::MediaProviderRoute primary_route;
  std::string prompt;
  // The canonical generation mode, and the stored request's keys that come from the request
  // context (profile, offer, characters, workflow), merged into every "mediaRequest" written.
  std::string mode;
  boost::json::object media_request_context;
  // How long the route resolution took, for the routing telemetry written on every update.
  std::uint64_t route_latency_ms = 0;
  std::optional<domain::workflow_capabilities::MediaJobRecoveryLease> lease;
  // The request's reference images as prepared, and its input assets before any projection.
  std::vector<PreparedReferenceImage> reference_images;
  std::vector<ProviderInputAsset> input_assets;
  // The inputs projected for one route (project_provider_input_assets); without it every route
  // gets `input_assets` as they are.
  std::function<Result<std::vector<ProviderInputAsset>>(const config::MediaProviderRoute&,
                                                        const std::vector<ProviderInputAsset>&)>
      project_inputs;
  // The managed model credentials renewed; then the configuration read again and the
  // candidates resolved from it.
  std::function<Status()> renew_managed_credentials;
  std::function<Result<boost::json::value>()> load_app_config;
  std::function<Result<std::vector<config::MediaProviderRoute>>(const boost::json::value&)>
      resolve_candidates;
};

// The "mediaRequest" object of the job for one route (the route's inputs as projected), and
// the job's routing telemetry.
boost::json::object media_request_metadata_json(const MediaSubmissionContext& context,
                                                const config::MediaProviderRoute& route,
                                                const std::vector<ProviderInputAsset>& projected);
// How the route was chosen, as the job records it at submission: 22 keys, the offer the
// request preferred (from its context's "offerId"), the route used and why.
boost::json::object media_routing_telemetry(MediaKind kind, const config::MediaProviderRoute& route,
                                            const config::GenerateMediaArtifactInput& request,
                                            const boost::json::object& context,
                                            std::string_view job_id, std::string_view artifact_id,
                                            std::uint64_t route_latency_ms);

// A failure of a settled job carries its id; a plain one stopped before any settlement.
struct MediaSubmissionError {
  std::string text;
  std::optional<std::string> job_id;
};

std::expected<domain::workflow_capabilities::MediaArtifactRecord, MediaSubmissionError>
submit_media_job_to_providers(MediaSubmissionContext context);

}  // namespace nuvra::commands::capability_runtime
