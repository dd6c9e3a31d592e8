// The media job table of app.db and the calls other subsystems make on it today: insert a job,
// read one back and list them. The rest of the media job store comes with the media pipeline.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
class Transaction;
}  // namespace nuvra::storage

namespace nuvra::domain::workflow_capabilities {

struct MediaJobRecord {
  std::string id;
  std::string capability_id;
  std::string kind;    // "image" or "video"
  std::string status;  // "pending", "running", "ready", "failed"
  std::string display_state;
  std::string prompt;
  std::optional<std::string> provider_id;
  std::optional<std::string> binding_id;
  std::optional<std::string> execution_target_id;
  std::optional<std::string> route_id;
  std::optional<std::string> run_id;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> artifact_id;
  boost::json::value preview = boost::json::object();
  std::optional<boost::json::value> storage;
  boost::json::value metadata = boost::json::object();
  std::optional<std::string> error_message;
  std::optional<std::string> remote_id;
  std::optional<std::string> remote_status;
  std::int64_t attempt = 1;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> next_poll_at;
  // Read only: the table raises it on every update.
  std::int64_t record_version = 0;
};

Status register_media_job_migrations();

// The recovery lease a caller believes it holds over a media job.
struct MediaJobLeaseGuard {
  std::string media_job_id;
  std::string recovery_owner;
};
// BEGIN IMMEDIATE, then the job's lease: without a guard the job must have no live lease of
// another owner; with one, the guard must name this job, its current owner and a live lease.
// Else "media_job_operation_busy_or_stale" and nothing stays open.
Result<storage::Transaction> begin_media_job_guarded_transaction(
    storage::Connection& db, const std::optional<MediaJobLeaseGuard>& guard,
    std::string_view media_job_id);

// Sets the creation and update times; an attempt below 2 is stored as 1. The error is text
// with the database's cause.
Result<MediaJobRecord> insert_media_job(storage::Connection& db, MediaJobRecord job);
Result<std::optional<MediaJobRecord>> get_media_job(storage::Connection& db, std::string_view id);

struct MediaJobListQuery {
  std::optional<std::string> project_id;
  std::optional<std::string> capability_id;
  std::optional<std::string> run_id;
  std::optional<std::string> kind;
  std::optional<std::string> status;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(MediaJobListQuery, "MediaJobListQuery", field("projectId", &T::project_id),
             field("capabilityId", &T::capability_id), field("runId", &T::run_id),
             field("kind", &T::kind), field("status", &T::status), field("limit", &T::limit))

// Exact filters; newest first (a run's jobs by status first); 80 jobs unless the query says
// otherwise, within 1 to 200.
Result<std::vector<MediaJobRecord>> list_media_jobs(storage::Connection& db,
                                                    const MediaJobListQuery& query);
// The newest ready job of an artifact; none when it has none.
Result<std::optional<MediaJobRecord>> latest_ready_media_job_for_artifact(
    storage::Connection& db, std::string_view artifact_id);
// The record with camelCase keys in field order.
boost::json::value media_job_to_json(const MediaJobRecord& record);

// Where a job's provider task stands for recovery. Only "ready_variant" and
// "confirmed_failure" allow a fresh submission without paying twice for one request.
struct MediaJobRecoveryState {
  std::string_view state;
  bool regeneration_allowed = false;
};
MediaJobRecoveryState classify_media_job_recovery_state(const MediaJobRecord& job);
// A Velkora submission whose receipt was never confirmed: its task may exist upstream under
// the job's id.
bool is_pending_velkora_submission(const MediaJobRecord& job);

}  // namespace nuvra::domain::workflow_capabilities

namespace nuvra::domain::workflow_capabilities {

// The media request of a workflow media node, as the media pipeline takes it.
struct MediaGenerationReferenceInput {
  std::optional<std::string> ref_id;
  std::optional<std::string> kind;
  std::optional<std::string> role;
  std::optional<std::string> path;
  std::optional<std::string> url;
  std::optional<std::string> asset_id;
  std::optional<std::string> source_job_id;
  std::optional<std::string> source_artifact_id;
  friend bool operator==(const MediaGenerationReferenceInput&,
                         const MediaGenerationReferenceInput&) = default;
};

struct MediaGenerationOutputOptions {
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> resolution;
  std::optional<std::string> size;
  std::optional<std::uint32_t> duration_seconds;
  std::optional<std::uint32_t> count;
  std::optional<std::string> quality;
  std::optional<bool> watermark;
  std::optional<bool> return_last_frame;
  std::optional<bool> audio_output;
  friend bool operator==(const MediaGenerationOutputOptions&,
                         const MediaGenerationOutputOptions&) = default;
};

struct MediaGenerationCustomization {
  std::optional<std::string> style_preset;
  std::optional<std::vector<std::string>> brand_palette;
  std::optional<std::int64_t> seed;
  std::optional<std::string> mode;
  std::optional<boost::json::value> provider_overrides;
  friend bool operator==(const MediaGenerationCustomization&,
                         const MediaGenerationCustomization&) = default;
};

struct MediaGenerationRequest {
  std::string capability_id;
  std::string prompt;
  std::string profile_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> binding_id;
  std::optional<std::string> execution_target_id;
  std::optional<std::string> route_id;
  std::optional<std::string> model_id;
  std::optional<std::string> offer_id;
  std::optional<std::string> media_source_kind;
  std::optional<std::string> negative_prompt;
  std::string run_id;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> working_directory;
  MediaGenerationOutputOptions output;
  std::optional<std::vector<MediaGenerationReferenceInput>> references;
  std::optional<MediaGenerationCustomization> customization;
  std::optional<std::string> output_directory;
  std::optional<std::string> output_file_name;
};

}  // namespace nuvra::domain::workflow_capabilities

namespace nuvra::domain::workflow_capabilities {

struct ArtifactStorage {
  std::string uri;
  std::string absolute_path;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> public_reference_url;
  friend bool operator==(const ArtifactStorage&, const ArtifactStorage&) = default;
};

struct MediaArtifactPreview {
  std::string mode;
  std::optional<std::string> uri;
  std::optional<std::string> absolute_path;
  std::string media_type;
  std::string title;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> duration_seconds;
  std::optional<std::string> thumbnail_uri;
  friend bool operator==(const MediaArtifactPreview&, const MediaArtifactPreview&) = default;
};

struct MediaArtifactProvenance {
  std::optional<std::string> run_id;
  std::string capability_id;
  std::string provider_id;
  std::string binding_id;
  std::string execution_target_id;
  std::optional<std::string> route_id;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  friend bool operator==(const MediaArtifactProvenance&, const MediaArtifactProvenance&) = default;
};

struct MediaArtifactRecord {
  std::int64_t schema_version = 1;
  std::string id;
  std::string kind;
  std::string capability_id;
  std::string status;
  std::string display_state;
  std::optional<ArtifactStorage> storage;
  MediaArtifactPreview preview;
  MediaArtifactProvenance provenance;
  std::string created_at;
  std::optional<std::string> message;
  boost::json::value metadata = boost::json::object();
  friend bool operator==(const MediaArtifactRecord&, const MediaArtifactRecord&) = default;
};

boost::json::value media_storage_to_json(const ArtifactStorage& storage);
boost::json::value media_artifact_to_json(const MediaArtifactRecord& record);
// The error is the reader's reason.
std::expected<ArtifactStorage, std::string> read_artifact_storage(const boost::json::value& json);
std::expected<MediaArtifactPreview, std::string> read_artifact_preview(
    const boost::json::value& json);
std::expected<MediaArtifactRecord, std::string> read_media_artifact(const boost::json::value& json);

// Folds a finished job into the record a media node waits on; pending and running jobs leave
// it untouched.
std::expected<void, std::string> apply_media_job_to_artifact_record(MediaArtifactRecord& record,
                                                                    const MediaJobRecord& job);

// The media pipeline a media node submits to. No provider runs in this build: the default
// refuses every submission plainly; tests install a job store of their own.
class MediaPipeline {
 public:
  virtual ~MediaPipeline() = default;
  virtual std::expected<void, std::string> validate_media_generation_request(
      const MediaGenerationRequest& request) const;
  virtual std::expected<MediaArtifactRecord, std::string> submit_media_generation(
      storage::Connection& db, const MediaGenerationRequest& request) const;
};
const MediaPipeline& media_pipeline();
// Null restores the default; the replacement must outlive its use.
void install_media_pipeline(const MediaPipeline* pipeline);

}  // namespace nuvra::domain::workflow_capabilities
