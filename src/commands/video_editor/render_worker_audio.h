// The soundtrack of a revision-bound render: the snapshot's timeline turned into an audio mix
// request, mixed by the render sidecar's ffmpeg (or silence for a mute timeline), checked
// against the snapshot and kept as the job's worker audio evidence, which the authority check
// later re-reads.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "commands/video_editor/native_audio_mix.h"
#include "commands/video_editor/render_graph.h"
#include "domain/video_records/render_job.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

using domain::video_records::VideoEditorAudioMixClip;

// The snapshot's audible clips in seconds, bound to local files; none for a timeline with
// nothing audible. Errors: "video_render_snapshot_audio_invalid",
// "video_render_snapshot_audio_asset_missing", "video_render_snapshot_audio_local_path_missing".
Result<std::optional<VideoEditorAudioMixRequest>> build_frozen_audio_mix_request(
    const boost::json::value& snapshot);
std::optional<std::string> asset_local_path(const boost::json::value& asset);
std::optional<std::string> local_path_from_uri(std::string_view text);
std::optional<std::string> first_nonblank_string(const boost::json::value& object,
                                                 std::initializer_list<std::string_view> keys);

// The tool in the video runtime's "render-sidecar" folder (or its "bin");
// "video_render_managed_audio_runtime_missing" when neither holds it.
Result<std::filesystem::path> resolve_managed_audio_tool(std::string_view name);
// Errors: "video_render_audio_source_unreadable", "video_render_audio_hash_failed".
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// The first audio stream's duration in seconds. Errors: "video_render_audio_probe_failed",
// "video_render_audio_probe_invalid", "video_render_audio_stream_missing",
// "video_render_audio_duration_missing".
Result<double> probe_audio_duration(const std::filesystem::path& ffprobe,
                                    const std::filesystem::path& media);
Result<boost::json::array> audio_source_digests(
    const std::optional<VideoEditorAudioMixRequest>& request);
boost::json::value audio_mix_request_json(const VideoEditorAudioMixRequest& request);
Result<std::string> audio_mix_request_digest(
    const std::optional<VideoEditorAudioMixRequest>& request);
Status check_audio_source_long_enough(const VideoEditorAudioMixClip& clip, double measured,
                                      double tolerance);
// The 44-byte header of 16-bit PCM data of `length` bytes.
Status write_wav_header(std::ostream& out, std::uint64_t length, std::uint32_t sample_rate,
                        std::uint16_t channels);

// Mixes the snapshot's soundtrack into the working directory, records the evidence on the job
// and points the graph's single audio track at it.
Status run_frozen_project_audio_step(std::string_view job_id,
                                     const std::filesystem::path& working_dir,
                                     const boost::json::value& snapshot, RenderGraph& graph);

// The soundtrack named by the job's evidence still has the evidence's digest. Errors:
// "video_render_worker_audio_missing", "video_render_worker_audio_changed" and the digest's.
Status verify_worker_audio_evidence(const domain::video_records::VideoEditorRenderJobRecord& job);

}  // namespace nuvra::commands::video_editor
