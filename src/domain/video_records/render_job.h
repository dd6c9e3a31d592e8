// The render job record with its request and encode options, and the record's rules the render
// worker and the retry command share: the failure category, whether a failure may be retried
// and the retry's refusals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/video_records/render_output_validation.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::video_records {

struct VideoEditorRenderEncodeOptions {
  std::optional<bool> audio_enabled;
  std::optional<std::uint32_t> video_bitrate_kbps;
  std::optional<std::uint32_t> audio_bitrate_kbps;
  std::optional<std::uint32_t> maxrate_kbps;
  std::optional<std::uint32_t> bufsize_kbps;
  std::optional<double> crf;
  std::optional<std::string> encoder;
  std::optional<std::string> encoder_preset;
  std::optional<bool> hardware_acceleration;
  friend bool operator==(const VideoEditorRenderEncodeOptions&,
                         const VideoEditorRenderEncodeOptions&) = default;
};
NUVRA_RECORD(VideoEditorRenderEncodeOptions, "VideoEditorRenderEncodeOptions",
             field("audioEnabled", &T::audio_enabled).omit_if_none(),
             field("videoBitrateKbps", &T::video_bitrate_kbps),
             field("audioBitrateKbps", &T::audio_bitrate_kbps),
             field("maxrateKbps", &T::maxrate_kbps), field("bufsizeKbps", &T::bufsize_kbps),
             field("crf", &T::crf), field("encoder", &T::encoder),
             field("encoderPreset", &T::encoder_preset),
             field("hardwareAcceleration", &T::hardware_acceleration))

// The argument `input` of the render start command and the job's `request`.
struct VideoEditorStartRenderJobInput {
  std::string project_id;
  std::string output_path;
  std::string render_xml;  // stored as "render.mlt"
  std::optional<std::string> export_preset_id;
  std::optional<std::string> container;
  std::optional<double> timeline_duration_frames;
  std::optional<double> fps;
  std::optional<VideoEditorRenderEncodeOptions> render_options;
  std::optional<boost::json::value> metadata_json;  // null reads as none
  friend bool operator==(const VideoEditorStartRenderJobInput&,
                         const VideoEditorStartRenderJobInput&) = default;
};
NUVRA_RECORD(VideoEditorStartRenderJobInput, "VideoEditorStartRenderJobInput",
             field("projectId", &T::project_id), field("outputPath", &T::output_path),
             field("renderXml", &T::render_xml), field("exportPresetId", &T::export_preset_id),
             field("container", &T::container),
             field("timelineDurationFrames", &T::timeline_duration_frames),
             field("fps", &T::fps), field("renderOptions", &T::render_options),
             field("metadataJson", &T::metadata_json))

struct VideoEditorRenderJobRecord {
  std::uint32_t schema_version = 1;
  std::string job_id;
  std::string project_id;
  std::string status;
  double progress_percent = 0;
  std::optional<std::string> stage;
  std::optional<std::string> last_progress_at;
  std::uint32_t attempt = 1;
  std::string output_path;
  std::string container;
  std::optional<std::string> export_preset_id;
  std::string queued_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> working_dir;
  std::optional<std::string> render_xml_path;
  std::optional<std::string> event_log_path;
  std::optional<std::string> stdout_log_path;
  std::optional<std::string> stderr_log_path;
  std::optional<std::string> executable_path;
  std::optional<std::string> command_summary;
  std::optional<std::uint32_t> process_id;
  std::optional<std::uint64_t> output_bytes;
  std::optional<std::string> partial_output_path;
  std::optional<std::string> retry_of_job_id;
  bool retryable = true;
  std::optional<std::string> failure_category;
  std::vector<VideoEditorRenderJobDiagnostic> diagnostics;
  std::optional<VideoEditorRenderJobOutputValidation> validation;
  std::optional<std::string> error;
  std::optional<boost::json::value> metadata_json;
  std::optional<VideoEditorStartRenderJobInput> request;
  std::optional<boost::json::value> worker_audio_mix;
  friend bool operator==(const VideoEditorRenderJobRecord&,
                         const VideoEditorRenderJobRecord&) = default;
};
NUVRA_RECORD(VideoEditorRenderJobRecord, "VideoEditorRenderJobRecord",
             field("schemaVersion", &T::schema_version), field("jobId", &T::job_id),
             field("projectId", &T::project_id), field("status", &T::status),
             field("progressPercent", &T::progress_percent), field("stage", &T::stage),
             field("lastProgressAt", &T::last_progress_at), field("attempt", &T::attempt),
             field("outputPath", &T::output_path), field("container", &T::container),
             field("exportPresetId", &T::export_preset_id), field("queuedAt", &T::queued_at),
             field("startedAt", &T::started_at), field("finishedAt", &T::finished_at),
             field("workingDir", &T::working_dir), field("renderXmlPath", &T::render_xml_path),
             field("eventLogPath", &T::event_log_path),
             field("stdoutLogPath", &T::stdout_log_path),
             field("stderrLogPath", &T::stderr_log_path),
             field("executablePath", &T::executable_path),
             field("commandSummary", &T::command_summary), field("processId", &T::process_id),
             field("outputBytes", &T::output_bytes),
             field("partialOutputPath", &T::partial_output_path),
             field("retryOfJobId", &T::retry_of_job_id), field("retryable", &T::retryable),
             field("failureCategory", &T::failure_category),
             field("diagnostics", &T::diagnostics), field("validation", &T::validation),
             field("error", &T::error), field("metadataJson", &T::metadata_json),
             field("request", &T::request), field("workerAudioMix", &T::worker_audio_mix))

// The category of a failed render from its error text, matched lower-cased: "cancelled",
// "audio_missing", "asset_missing", "permission", "runtime", else "render_failed".
std::string render_failure_category(std::string_view error);
// False when the lower-cased error text holds "asset_missing", "does not exist" or
// "permission".
bool render_failure_retryable(std::string_view error);
// Whether the retry command may make a new job of `job`, with its refusal texts.
Status check_render_job_retry(const VideoEditorRenderJobRecord& job);
// A queued or running record read from its file: failed at stage "interrupted", retryable,
// category "interrupted", with its note; true when it changed (the caller stores it).
bool recover_interrupted_render_job(VideoEditorRenderJobRecord& job);
// The cancel of a queued or running job: "cancelled" with its note, percent and retryable
// kept; false (the record unchanged) in any other state.
bool cancel_render_job_record(VideoEditorRenderJobRecord& job);
// A worker's step on a job not cancelled: the stage, the percent held to 0..99 and
// `lastProgressAt` now.
void apply_render_job_progress(VideoEditorRenderJobRecord& job, std::string_view stage,
                               double percent);

// The retry's attempt: one more, held at the largest 32-bit value.
std::uint32_t next_render_attempt(std::uint32_t attempt);

}  // namespace nuvra::domain::video_records
