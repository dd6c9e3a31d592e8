// A previs recording rendered by MiniMax H3 reference-to-video on ComfyUI one segment at a
// time: the segment plan on a 24 fps timeline, the ffmpeg steps (reference clip, retimed
// segment, tail frame, join), each segment's prompt and graph, and the sequence itself, whose
// state lives in the job's metadata so that a restart or a lost answer never sends a segment
// twice.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_client.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_types.h"
#include "commands/config/media_records.h"
#include "domain/video_records/previs_recording.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "platform/process.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::commands::capability_runtime::comfyui {

using domain::video_records::PrevisRecording;

struct PrevisSegment {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t overlap = 0;  // lead-in frames before start: 0 first, 8 after
  friend bool operator==(const PrevisSegment&, const PrevisSegment&) = default;
};

// The job metadata's "comfyuiPrevisSequence".
struct ComfyuiPrevisSequenceState {
  PrevisRecording recording;
  std::optional<std::string> cast_file;
  std::uint64_t seed = 0;
  std::string prompt;
  std::uint64_t current = 0;
  std::vector<std::string> completed_prompts;
  std::optional<std::uint64_t> awaiting_segment;
  friend bool operator==(const ComfyuiPrevisSequenceState&,
                         const ComfyuiPrevisSequenceState&) = default;
};
NUVRA_RECORD(ComfyuiPrevisSequenceState, "Sequence", field("recording", &T::recording),
             field("castFile", &T::cast_file), field("seed", &T::seed), field("prompt", &T::prompt),
             field("current", &T::current), field("completedPrompts", &T::completed_prompts),
             field("awaitingSegment", &T::awaiting_segment))

inline constexpr std::string_view kPrevisMetadataKey = "comfyuiPrevisSequence";

// Planning and texts.
std::uint32_t previs_output_frame(std::uint32_t frame, std::uint32_t fps);
std::vector<PrevisSegment> plan_previs_segments(const PrevisRecording& recording);
struct PrevisReferenceFilter {
  std::string filter;
  std::uint32_t frames = 0;
};
PrevisReferenceFilter previs_reference_clip_filter(const PrevisSegment& segment);
platform::SpawnRequest previs_ffmpeg_command(const std::filesystem::path& working_dir);
std::string previs_concat_list(std::uint32_t count);
Result<std::filesystem::path> previs_work_dir(std::string_view sequence_id);
std::string previs_segment_label(std::string_view label, std::uint32_t index);
std::uint32_t previs_duration_seconds(const PrevisRecording& recording);
// The next cut from `*next` on whose 24 fps frame lies strictly between the bounds; `*next`
// moves past every cut taken.
std::optional<std::uint32_t> next_cut_inside_segment(const PrevisRecording& recording,
                                                     std::size_t* next, std::uint32_t lower,
                                                     std::uint32_t upper);
std::string previs_segment_client_id(std::string_view job_id, std::uint64_t index);
boost::json::object previs_sequence_metadata(const ComfyuiPrevisSequenceState& state);
// The job running with the segment's prompt id, the state stored, the next poll in 10 s.
Result<domain::workflow_capabilities::MediaJobRecord> mark_previs_job_running(
    storage::Connection& db,
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    const domain::workflow_capabilities::MediaJobRecord& job, const ComfyuiPrevisSequenceState& state,
    std::string_view prompt_id);

// ffmpeg steps; errors are texts.
Status run_previs_ffmpeg(const platform::SpawnRequest& command);
std::expected<std::string, ComfyUiError> encode_previs_reference_clip(
    const std::filesystem::path& source, const PrevisSegment& segment);
Result<std::filesystem::path> normalize_previs_segment(const std::optional<ComfyUiContent>& content,
                                                       const std::filesystem::path& work_dir,
                                                       std::uint32_t index,
                                                       const PrevisSegment& segment, bool audio);
Status extract_previs_tail_frame(const std::filesystem::path& work_dir,
                                 const std::filesystem::path& raw);
Result<std::string> join_previs_segments(const std::filesystem::path& work_dir,
                                         std::uint32_t count);

// One segment's graph.
std::expected<boost::json::object, ComfyUiError> prepare_previs_segment_prompt(
    const ComfyUiClient& client, const config::MediaProviderRoute& route,
    const ComfyuiPrevisSequenceState& state, const PrevisSegment& segment,
    const std::optional<std::string>& guide_frame, const std::filesystem::path& source);

struct PrevisSubmitInput {
  const config::MediaProviderRoute& route;
  std::string prompt;
  ComfyUiRequest request;
  std::vector<ComfyUiMediaInput> media_assets;
  std::string job_id;
  // The job store; none when the job is not stored.
  storage::Connection* db = nullptr;
  std::optional<domain::workflow_capabilities::MediaJobRecoveryLease> lease;
  ComfyUiClient client;
};
// Starts the sequence and sends segment 1.
std::expected<ComfyUiOutcome, ComfyUiError> submit_comfyui_previs_sequence(
    const PrevisSubmitInput& input);

// Advances the sequence by at most one segment; the error is a text.
std::expected<ComfyUiOutcome, std::string> poll_comfyui_previs_sequence(
    storage::Connection& db,
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    const domain::workflow_capabilities::MediaJobRecord& job,
    const config::MediaProviderRoute& route, const ComfyUiClient& client = {});

}  // namespace nuvra::commands::capability_runtime::comfyui
