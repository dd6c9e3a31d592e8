// One media ingest run to its end: the source resolved, the cached result reused unless
// forced, then the probe, poster, proxy, filmstrip, waveform, transcript, frame analysis and
// source intelligence index made in the ingest's cache directory, and "manifest.json" written
// and committed to the governed cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/video_editor/cache/ingest_cache.h"
#include "commands/video_editor/ingest_analysis.h"
#include "domain/connectors/service/action_types.h"
#include "domain/video_records/ingest_records.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

// The request as the ingest reads it: every switch and default filled in.
vr::VideoEditorIngestLocalMediaInput ingest_request_with_defaults(
    const vr::VideoEditorIngestLocalMediaInput& request);

// "Source path or sourceUrl is required.", "Source media does not exist: {reference}" or
// "remote ingest source missing sourceUrl.".
Result<cache::ResolvedIngestSource> resolve_ingest_source(
    const vr::VideoEditorIngestLocalMediaInput& request);

// The facts of the media probe, or why there are none ("ffprobe unavailable: …",
// "ffprobe failed: …").
struct MediaProbe {
  ProbedMediaFacts facts;
  std::optional<std::string> note;
};
MediaProbe probe_media_file(const std::filesystem::path& file);

// One JPEG frame `width` pixels wide at `seconds`; true when the tool succeeded and the file
// is there.
bool grab_video_frame(const std::filesystem::path& input, double seconds, int width,
                      const std::filesystem::path& output);

// "proxy.mp4" in the cache directory, reused when present; the error is the note the ingest
// records ("proxy generation unavailable: …" or "proxy generation failed; …").
Result<std::filesystem::path> encode_editing_proxy(const std::filesystem::path& input,
                                                   const std::filesystem::path& cache_dir);

std::optional<std::string> find_render_audio(const std::optional<std::filesystem::path>& local,
                                             const std::filesystem::path& cache_dir);

struct LocalTranscriptRequest {
  std::filesystem::path media;
  std::filesystem::path cache_dir;
  std::string generated_at;
  bool generate_transcript = true;
  std::optional<std::string> transcript_language;
  std::string speech_runtime = "auto";
  bool has_audio = false;
  std::optional<double> duration_seconds;
  // The project whose connections may serve an audio.transcribe route.
  std::optional<std::string> project_id;
};
// Runs one connection capability for the ingest's audio.transcribe route: the connector
// service's pinned action runner, its route resolution and gates. Tests install another with
// platform::ScopedOverride<TranscribeRouteRunner>.
class TranscribeRouteRunner {
 public:
  virtual ~TranscribeRouteRunner() = default;
  virtual Result<domain::connectors::service::ConnectorActionResult> run(
      domain::connectors::service::ExecuteConnectionCapabilityInput input) = 0;
};

// Never fails: a subtitle file beside the media, else the recognisers the speech runtime
// selects, else a placeholder whose notes say what was tried.
vr::VideoEditorTranscript ingest_local_transcript(const LocalTranscriptRequest& request);

// Writes the folder "source-intelligence"; its error is noted by the ingest, never fatal.
Result<vr::VideoSourceIntelligenceIndexV1> build_source_intelligence_index(
    const std::filesystem::path& cache_dir, const std::string& cache_key,
    const vr::VideoEditorIngestLocalMediaInput& request, const vr::VideoEditorIngestResult& result);

Result<vr::VideoEditorIngestResult> run_video_ingest(
    const vr::VideoEditorIngestLocalMediaInput& request);

}  // namespace nuvra::commands::video_editor
