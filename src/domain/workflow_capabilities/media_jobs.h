// The media job table of app.db and its store: the row record and its JSON form, insert and
// read, the recovery lease with the guarded transaction every change of a row opens, the state
// writes and poll bookkeeping of the life cycle, the due list, the stop windows, the recovery
// state and the retry request.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/neighbour_records.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/record_reread.h"
#include "utils/time.h"

namespace nuvra::storage {
class Connection;
class Statement;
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
  std::int64_t schema_version = 1;
  // The metadata_json column as read (empty for a record built in memory): the parsed `metadata`
  // holds only the last value of a key named twice, which a record stored in the column refuses,
  // so its readers read it from this text. Not part of the JSON form.
  std::string metadata_text;
};
NUVRA_RECORD(MediaJobRecord, "MediaJobRecord", field("schemaVersion", &T::schema_version),
             field("recordVersion", &T::record_version), field("id", &T::id),
             field("capabilityId", &T::capability_id), field("kind", &T::kind),
             field("status", &T::status), field("displayState", &T::display_state),
             field("prompt", &T::prompt), field("providerId", &T::provider_id),
             field("bindingId", &T::binding_id),
             field("executionTargetId", &T::execution_target_id), field("routeId", &T::route_id),
             field("runId", &T::run_id), field("roleId", &T::role_id),
             field("projectId", &T::project_id), field("artifactId", &T::artifact_id),
             field("previewJson", &T::preview), field("storageJson", &T::storage),
             field("metadataJson", &T::metadata), field("errorMessage", &T::error_message),
             field("remoteId", &T::remote_id), field("remoteStatus", &T::remote_status),
             field("attempt", &T::attempt), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("startedAt", &T::started_at),
             field("finishedAt", &T::finished_at), field("nextPollAt", &T::next_poll_at))

// The text of the member `key` of a job's stored metadata, or of its member `path` below that,
// when that text names a key twice and still reads as `stored`, the member's parsed value (a
// job changed in memory since it was read no longer has its column's text); none otherwise.
std::optional<std::string_view> doubled_metadata_member_text(
    const MediaJobRecord& job, const boost::json::value& stored, std::string_view key,
    std::initializer_list<std::string_view> path = {});
// A record stored in a job's metadata at `key` and `path`, whose parsed value is `stored`. The
// parsed column kept only the last value of a key named twice; the record refuses such a key,
// so it is read from the column's own text then.
template <class T>
Result<T> stored_metadata_record(const MediaJobRecord& job, const boost::json::value& stored,
                                 std::string_view key,
                                 std::initializer_list<std::string_view> path = {}) {
  return from_json_value_or_doubled_text<T>(stored,
                                            doubled_metadata_member_text(job, stored, key, path));
}

Status register_media_job_migrations();

// The time text of every media job writer: RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9
// fraction digits. next_poll_at is compared as text, so no writer may use another form.
std::string media_job_time_text(Timestamp t);
// A time a caller hands the store, written in that same form ("...Z" or another offset becomes
// "+00:00" UTC); text that is not RFC 3339 is kept as given.
std::optional<std::string> media_job_time_text(const std::optional<std::string>& text);

// A claimed recovery lease: the job and the owner token written into its row.
struct MediaJobRecoveryLease {
  std::string job_id;
  std::string owner;
  friend bool operator==(const MediaJobRecoveryLease&, const MediaJobRecoveryLease&) = default;
};

// Lease lengths are clamped to this range; workers ask for 90 s.
inline constexpr std::int64_t kMediaJobLeaseSeconds = 90;

// BEGIN IMMEDIATE, then the job's lease: without a lease the job must have no live lease of
// another owner; with one, the lease must name this job, its current owner and a live expiry.
// Else "media_job_operation_busy_or_stale" and nothing stays open.
Result<storage::Transaction> begin_media_job_guarded_transaction(
    storage::Connection& db, const std::optional<MediaJobRecoveryLease>& lease,
    std::string_view media_job_id);

// Takes the job for `lease_seconds` (5..300) when its row is still at `expected_version` and
// holds no live lease of anyone; "media_job_operation_busy_or_stale" otherwise.
Result<MediaJobRecoveryLease> claim_media_job_recovery_lease(storage::Connection& db,
                                                             std::string_view job_id,
                                                             std::int64_t expected_version,
                                                             std::int64_t lease_seconds);
// "media_job_operation_unowned" without a lease, "media_job_operation_lease_lost" when the row
// no longer holds it live.
Status renew_media_job_recovery_lease(storage::Connection& db,
                                      const std::optional<MediaJobRecoveryLease>& lease,
                                      std::int64_t lease_seconds);
// Clears the lease when the row still names its owner; a lease taken over is left alone.
Status release_media_job_recovery_lease(storage::Connection& db,
                                        const std::optional<MediaJobRecoveryLease>& lease);

// Sets the creation and update times; started_at and next_poll_at are written in the store's
// time form; an attempt below 2 is stored as 1; finished_at and the record version start empty
// whatever the record says. With an owner the row starts leased to it for 90 s.
Result<MediaJobRecord> insert_media_job(storage::Connection& db, MediaJobRecord job,
                                        const std::optional<std::string>& owner = std::nullopt);
// The id is looked up as given; no row is absent.
Result<std::optional<MediaJobRecord>> get_media_job(storage::Connection& db, std::string_view id);
// The stepped row of a "SELECT *" on media_jobs, its columns read by name.
Result<MediaJobRecord> map_media_job_row(const storage::Statement& statement);
// The row inside the caller's transaction; no row is the database's "no rows" error.
Result<MediaJobRecord> reread_media_job(storage::Connection& db, std::string_view id);

// Shallow: the patch's top-level keys replace whole values; nothing is removed. Always an
// object.
boost::json::object merge_media_job_metadata(const boost::json::value& base,
                                             const boost::json::value& patch);
// Compact, keys in ascending byte order.
std::string media_job_json_text(const boost::json::value& value);
// Trimmed; blank is "媒体任务 ID 不能为空".
Result<std::string> normalize_media_job_id(std::string_view id);
// "pending" and "running", exactly.
bool is_active_media_job_status(std::string_view status);

struct MediaJobStateUpdate {
  std::string job_id;
  std::string status;
  std::string display_state;
  std::optional<std::string> artifact_id;
  std::optional<std::string> error_message;
  std::optional<std::string> remote_id;
  std::optional<std::string> remote_status;
  std::optional<std::string> finished_at;
  std::optional<std::string> next_poll_at;
  boost::json::value preview = boost::json::object();
  boost::json::value metadata_patch = boost::json::object();
  std::optional<boost::json::value> storage;
};
// Artifact id and remote facts left out keep their stored values; preview, storage, error,
// finished and next poll times are replaced. A stored "assetCuration" is never changed here.
Result<MediaJobRecord> update_media_job_state(storage::Connection& db,
                                              const std::optional<MediaJobRecoveryLease>& lease,
                                              const MediaJobStateUpdate& update);

struct MediaJobRouteUpdate {
  std::string job_id;
  std::string provider_id;
  std::string binding_id;
  std::string execution_target_id;
  std::string route_id;
};
Result<MediaJobRecord> update_media_job_route(storage::Connection& db,
                                              const std::optional<MediaJobRecoveryLease>& lease,
                                              const MediaJobRouteUpdate& update);
Result<MediaJobRecord> update_media_job_metadata(storage::Connection& db,
                                                 const std::optional<MediaJobRecoveryLease>& lease,
                                                 std::string_view job_id,
                                                 const boost::json::value& patch);

struct MediaJobPollDeferral {
  std::string job_id;
  std::string reason;
  std::int64_t delay_seconds = 0;
};
struct MediaJobPollFailure {
  std::string job_id;
  std::string error;
  std::int64_t delay_seconds = 0;
};
// Both push the next poll at least 30 s out; a job that is no longer pending or running comes
// back unchanged.
Result<MediaJobRecord> defer_media_job_poll(storage::Connection& db,
                                            const std::optional<MediaJobRecoveryLease>& lease,
                                            const MediaJobPollDeferral& deferral);
Result<MediaJobRecord> record_media_job_poll_error(
    storage::Connection& db, const std::optional<MediaJobRecoveryLease>& lease,
    const MediaJobPollFailure& failure);

// Active jobs of the kind with something to poll whose next poll is absent or not after `now`
// (compared as text), oldest poll time first; `limit` within 1..50.
Result<std::vector<MediaJobRecord>> list_due_media_jobs(storage::Connection& db,
                                                        std::string_view kind, std::string_view now,
                                                        std::uint32_t limit);

// Stop automatic polling of an active job whose remote work ran 6 hours, or whose submission
// has had no receipt for 30 minutes: the job fails with the text the user reads. Absent when
// the window does not apply.
Result<std::optional<MediaJobRecord>> stop_polling_after_remote_window(
    storage::Connection& db, const std::optional<MediaJobRecoveryLease>& lease,
    std::string_view job_id, Timestamp now);
Result<std::optional<MediaJobRecord>> stop_polling_after_receipt_window(
    storage::Connection& db, const std::optional<MediaJobRecoveryLease>& lease,
    std::string_view job_id, Timestamp now);

// The provider's last recorded upstream answer over all failover attempts and their calls
// ("/mediaProviderFailover/attempts/*/calls/*/response/upstream"), "上游回应：..." or empty.
std::string summarize_upstream_response(const boost::json::value& metadata);
// The running choice after one attempt: the upstream answer of its last call that has one.
std::optional<boost::json::value> last_failover_upstream_response(
    std::optional<boost::json::value> chosen, const boost::json::value& attempt);

// Records a user's retry request in a retryable state; the resubmission is the caller's.
Result<MediaJobRecord> record_media_job_retry_request(
    storage::Connection& db, const std::optional<MediaJobRecoveryLease>& lease,
    std::string_view job_id);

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
// The record's 28 keys in order, "schemaVersion" and "recordVersion" first, the JSON columns
// as parsed values, absent members as null.
boost::json::value media_job_to_json(const MediaJobRecord& record);

// Where a job's provider task stands for recovery. Only "ready_variant" and
// "confirmed_failure" allow a fresh submission without paying twice for one request.
struct MediaJobRecoveryState {
  std::string_view state;
  bool retryable = false;
};
MediaJobRecoveryState classify_media_job_recovery_state(const MediaJobRecord& job);
// A Velkora submission whose receipt was never confirmed: its task may exist upstream under
// the job's id.
bool is_pending_velkora_submission(const MediaJobRecord& job);

}  // namespace nuvra::domain::workflow_capabilities

namespace nuvra::domain::workflow_capabilities {

// The media request of a workflow media node, as the media pipeline takes it.
// The parts of a media request: what it references, the output it asks for and how it is
// customised. Read by the media request of the web interface as they are.
struct MediaGenerationReferenceInput {
  std::optional<std::string> ref_id;
  std::string kind;
  std::string role;
  std::optional<std::string> path;
  std::optional<std::string> url;
  std::optional<std::string> asset_id;
  std::optional<std::string> source_job_id;
  std::optional<std::string> source_artifact_id;
  friend bool operator==(const MediaGenerationReferenceInput&,
                         const MediaGenerationReferenceInput&) = default;
};
NUVRA_RECORD(MediaGenerationReferenceInput, "MediaGenerationReferenceInput",
             field("refId", &T::ref_id), field("kind", &T::kind), field("role", &T::role),
             field("path", &T::path), field("url", &T::url), field("assetId", &T::asset_id),
             field("sourceJobId", &T::source_job_id),
             field("sourceArtifactId", &T::source_artifact_id))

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
NUVRA_RECORD(MediaGenerationOutputOptions, "MediaGenerationOutputOptions",
             field("aspectRatio", &T::aspect_ratio), field("resolution", &T::resolution),
             field("size", &T::size), field("durationSeconds", &T::duration_seconds),
             field("count", &T::count), field("quality", &T::quality),
             field("watermark", &T::watermark), field("returnLastFrame", &T::return_last_frame),
             field("audioOutput", &T::audio_output))

struct MediaGenerationCustomization {
  std::optional<std::string> style_preset;
  std::optional<domain::workflow::MediaBrandPalette> brand_palette;
  std::optional<std::uint64_t> seed;
  std::optional<std::string> mode;
  // Passed through as it came; null reads as none.
  std::optional<boost::json::value> provider_overrides;
  friend bool operator==(const MediaGenerationCustomization&,
                         const MediaGenerationCustomization&) = default;
};
NUVRA_RECORD(MediaGenerationCustomization, "MediaGenerationCustomization",
             field("stylePreset", &T::style_preset), field("brandPalette", &T::brand_palette),
             field("seed", &T::seed), field("mode", &T::mode),
             field("providerOverrides", &T::provider_overrides))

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

// Where an artifact's file is stored; `publicReferenceUrl` is left out when absent.
struct ArtifactStorage {
  std::string uri;
  std::string absolute_path;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> public_reference_url;
  friend bool operator==(const ArtifactStorage&, const ArtifactStorage&) = default;
};
NUVRA_RECORD(ArtifactStorage, "ArtifactStorage", field("uri", &T::uri),
             field("absolutePath", &T::absolute_path), field("mimeType", &T::mime_type),
             field("sizeBytes", &T::size_bytes),
             field("publicReferenceUrl", &T::public_reference_url).omit_if_none())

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
NUVRA_RECORD(MediaArtifactPreview, "MediaArtifactPreview", field("mode", &T::mode),
             field("uri", &T::uri), field("absolutePath", &T::absolute_path),
             field("mediaType", &T::media_type), field("title", &T::title),
             field("width", &T::width), field("height", &T::height),
             field("durationSeconds", &T::duration_seconds),
             field("thumbnailUri", &T::thumbnail_uri))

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
NUVRA_RECORD(MediaArtifactProvenance, "MediaArtifactProvenance", field("runId", &T::run_id),
             field("capabilityId", &T::capability_id), field("providerId", &T::provider_id),
             field("bindingId", &T::binding_id),
             field("executionTargetId", &T::execution_target_id), field("routeId", &T::route_id),
             field("roleId", &T::role_id), field("projectId", &T::project_id))

struct MediaArtifactRecord {
  std::uint32_t schema_version = 1;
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
  // Required; null is a value and stays null.
  boost::json::value metadata = boost::json::object();
  friend bool operator==(const MediaArtifactRecord&, const MediaArtifactRecord&) = default;
};
NUVRA_RECORD(MediaArtifactRecord, "MediaArtifactRecord", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("kind", &T::kind), field("capabilityId", &T::capability_id),
             field("status", &T::status), field("displayState", &T::display_state),
             field("storage", &T::storage), field("preview", &T::preview),
             field("provenance", &T::provenance), field("createdAt", &T::created_at),
             field("message", &T::message), field("metadata", &T::metadata))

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

// The media pipeline a media node submits to: the capability runtime's generation road, which
// sits above this layer and is installed by the wiring of every program (the command families
// and the workflow engine layers).
class MediaPipeline {
 public:
  virtual ~MediaPipeline() = default;
  virtual std::expected<void, std::string> validate_media_generation_request(
      const MediaGenerationRequest& request) const;
  virtual std::expected<MediaArtifactRecord, std::string> submit_media_generation(
      storage::Connection& db, const MediaGenerationRequest& request) const = 0;
};
// The installed pipeline. A process that reaches it without one is wired wrongly and ends here
// with a fatal log line.
const MediaPipeline& media_pipeline();
// The pipeline must outlive its use; null uninstalls it.
void install_media_pipeline(const MediaPipeline* pipeline);

}  // namespace nuvra::domain::workflow_capabilities
