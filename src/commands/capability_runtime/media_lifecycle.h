// The media life cycle after submission: the route identity that proves a job's route is
// still the one that took it, one lifecycle poll of a job, the outcome of a poll written into
// the job, the result brought home (downloaded or decoded, published as one verified file under
// the workspace), the registration that turns the job ready, and the copy into the requested
// output folder. Every job write carries the caller's lease.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/capability_runtime/media_provider_adapter/media_driver.h"
#include "commands/config/media_records.h"
#include "commands/workflow/media_recovery.h"
#include "domain/connectors/records/media_route_identity.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"

namespace nuvra::commands::capability_runtime {

inline constexpr std::uint64_t kMaxMediaResultBytes = 536870912;
inline constexpr std::int64_t kMediaJobRunningPollSeconds = 20;

domain::connectors::records::RouteIdentity compute_route_identity(
    const config::MediaProviderRoute& route, bool is_video);
// Whether a read-only request can ask the provider about a task without submitting it again.
bool original_query_supported(bool is_video, const config::MediaProviderRoute& route);

// The route the job's request resolves to today, refused when it is not the route that took
// the job ("media_recovery_route_changed", "media_recovery_route_identity_missing").
Result<config::MediaProviderRoute> verify_original_route(
    const domain::workflow_capabilities::MediaJobRecord& job, const boost::json::value& app_config);
// verify_original_route against the configuration as it is stored now.
Result<config::MediaProviderRoute> resolve_media_original_route(
    const domain::workflow_capabilities::MediaJobRecord& job);

struct DownloadedMedia {
  std::string bytes;
  std::string mime_type;
};
// Up to three GETs (2 s and 4 s apart on transient failures); the route's credentials go only
// to the route's own host.
Result<DownloadedMedia> download_media_result(const std::string& url,
                                              const config::MediaProviderRoute& route,
                                              bool is_video);
// Tests lower the limit and the waits.
void set_media_download_limits_for_testing(std::uint64_t max_bytes,
                                           std::chrono::milliseconds backoff_unit);
std::optional<std::string> media_type_from_url(std::string_view url);
bool same_url_host(std::string_view a, std::string_view b);
bool is_transient_media_download_error(std::string_view error);

// Staged beside the target, flushed, its proof stored in the job's checkpoint, renamed without
// replacing and flushed again with its folder. Reason codes on failure.
workflow::Recovery<workflow::MediaFileProof> publish_media_file(
    const std::filesystem::path& root, const std::string& relative_path, std::string_view bytes,
    const std::string& mime_type, const std::optional<std::string>& job_id,
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease);

// The checkpoint a new job starts with: the workspace its result belongs to (the run's binding,
// the caller's folder or the project's, first found; created when missing), the output folder
// and the route that takes the request. Reason codes on refusal; read errors unchanged.
Result<workflow::RecoveryCheckpoint> build_recovery_checkpoint(
    const config::GenerateMediaArtifactInput& request, const config::MediaProviderRoute& route,
    bool is_video);

// A job's result published in its workspace: the file's proof, where it lies and its type.
struct MediaJobPublication {
  workflow::MediaFileProof proof;
  std::string uri;  // "nuvra://workspace/" and the relative path as given
  std::string absolute_path;
  std::string content_type;
  std::optional<std::string> job_id;
};
// The root made canonical ("media_recovery_workspace_unavailable"), the content type held to the
// job's kind ("media_recovery_content_kind_mismatch"), then the atomic publication under the
// canonical root, whose reason codes come back unchanged.
workflow::Recovery<MediaJobPublication> publish_media_job_output(
    const std::filesystem::path& workspace_root, std::string_view bytes,
    const std::string& content_type, const std::string& relative_path,
    const std::optional<std::string>& job_id,
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    bool is_video);

// Writes "recoveryCheckpoint" into the job's metadata, every other key kept; the job as stored.
Result<domain::workflow_capabilities::MediaJobRecord> store_recovery_checkpoint(
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    std::string_view job_id, const workflow::RecoveryCheckpoint& checkpoint);
Status record_media_failure_stage(
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    std::string_view job_id, std::string_view stage, std::string_view code);
// Pins the route that took the job: a fresh route identity in its checkpoint, the route
// columns, and the request metadata.
Status record_media_submission_route(
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    std::string_view job_id, const config::MediaProviderRoute& route, bool is_video,
    const boost::json::value& media_request);

// The adapter's protocol checkpoint kept in the job's own "protocolCheckpoint" member beside the
// recovery checkpoint (which must be there and stays as it is) and the media request ("mediaRequest"
// and "request"), in one row update under the lease. "media_job_missing",
// "media_recovery_checkpoint_missing".
Status write_media_protocol_checkpoint(
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    std::string_view job_id, const media_provider_adapter::MediaProtocolCheckpoint& checkpoint,
    const boost::json::value& media_request);
// The poll's unit: the job's stored media request ("media_job_missing", "media_request_missing"),
// then the write above. Nothing is written on a refusal.
Status record_media_protocol_checkpoint(
    std::string_view job_id,
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    const media_provider_adapter::MediaProtocolCheckpoint& checkpoint);
// The job's protocol checkpoint when `adapter` wrote it; none otherwise, or when it does not read.
std::optional<media_provider_adapter::MediaProtocolCheckpoint> stored_media_protocol_checkpoint(
    const domain::workflow_capabilities::MediaJobRecord& job, std::string_view adapter);

// A poll outcome's protocol checkpoint is written in the same row update as the job's state.
Result<domain::workflow_capabilities::MediaJobRecord> apply_media_poll_outcome(
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    const domain::workflow_capabilities::MediaJobRecord& job,
    const config::MediaProviderRoute& route, bool is_video,
    const media_provider_adapter::MediaPollOutcome& outcome);

// Verifies the published file, marks the job ready, registers it and (when asked) copies it to
// the output folder.
Result<domain::workflow_capabilities::MediaJobRecord> run_media_original_completion(
    std::string_view job_id,
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    bool run_output_sync);

// A failed copy is noted in the checkpoint and "outputSync"; it never fails the job.
Status sync_media_job_output(
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    const domain::workflow_capabilities::MediaJobRecord& job);

// Tests stop the process at a completion stage: "staged", "renamed", "marked_running",
// "registered". Null removes the hook.
void set_media_completion_stage_hook_for_testing(void (*hook)(std::string_view stage));

// The renewal of the cloud-managed credentials a managed poll's 401 asks for: the cloud
// account's by default; tests put a stand-in here. Null restores the default.
using ManagedCredentialRenewal = Result<std::string> (*)();
void set_managed_credential_renewal_for_testing(ManagedCredentialRenewal renewal);

bool managed_submission_recoverable(const domain::workflow_capabilities::MediaJobRecord& job);

Result<domain::workflow_capabilities::MediaJobRecord> poll_media_job_lifecycle(
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    const domain::workflow_capabilities::MediaJobRecord& job);
// A ready job's result is restored; any other job is polled.
Result<domain::workflow_capabilities::MediaJobRecord> run_media_job_poll(
    const domain::workflow_capabilities::MediaJobRecord& job,
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease);

}  // namespace nuvra::commands::capability_runtime
