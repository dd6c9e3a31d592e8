// What a media ingest works out from the facts it gathered, without running any tool: the
// filmstrip and waveform plans and peaks, subtitle and recogniser transcripts, shot windows,
// scene tags, the visual analysis of the filmstrip frames and the source segment evidence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/video_records/ingest_records.h"
#include "utils/error.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::commands::video_editor {

namespace vr = domain::video_records;

// The probe's facts of one media file.
struct ProbedMediaFacts {
  std::optional<std::string> format_name;
  std::optional<double> duration_seconds;
  std::optional<std::uint64_t> size_bytes;
  std::vector<vr::VideoEditorIngestStream> streams;
};
// ffprobe's "-show_format -show_streams" JSON document read into the facts; values of the
// wrong kind count as absent.
ProbedMediaFacts probed_facts_from_json(const boost::json::value& document);

// The planned filmstrip: frame i at times[i].
struct FilmstripPlan {
  double interval_seconds = 0;
  std::vector<double> times;
};
FilmstripPlan plan_filmstrip(std::optional<double> duration_seconds);

// SubRip or WebVTT cues that parse, then only pieces longer than 149 ms, numbered from 1.
std::vector<vr::VideoEditorTranscriptSegment> parse_subtitle_segments(std::string_view text);

bool speech_runtime_allows_transcribe_route(std::string_view speech_runtime);

// The timed words of a JSON value's "words": each word's "text" (else "word") trimmed, its
// start from "startMs"/"start_ms" (whole) else "start" (seconds), its end likewise. A word
// without a usable start or end, or one starting before the word kept last, makes the list
// unusable (none); an empty word or one ending before its start is skipped.
std::optional<std::vector<vr::VideoEditorTranscriptWord>> transcript_words_from_json(
    const boost::json::value& value);

// A recogniser's JSON reply as a succeeded transcript ("local-audio-sidecar:" and the reply's
// model id); "sidecar returned no transcript text or segments" or "sidecar returned stub
// transcript; real ASR model is not active" when it holds nothing usable.
Result<vr::VideoEditorTranscript> transcript_from_recogniser_reply(const boost::json::value& reply,
                                                                   std::string_view generated_at);

std::vector<vr::VideoEditorShotBoundary> build_shot_boundaries(
    const std::optional<vr::VideoEditorIngestFilmstrip>& filmstrip,
    std::optional<double> duration_seconds);

std::vector<vr::VideoEditorSceneTag> build_scene_tags(
    std::string_view media_path, const std::vector<vr::VideoEditorIngestStream>& streams,
    const vr::VideoEditorTranscript& transcript, std::size_t shot_boundary_count);

// The image measures of one frame, with the coarse 8 × 8 luma grid the next frame's motion is
// measured against; none for an empty image.
struct FrameMeasure {
  vr::VideoEditorFrameMetrics metrics;
  std::vector<double> grid;
};
std::optional<FrameMeasure> measure_frame(const image_codec::RgbImage& image,
                                          const std::vector<double>* previous_grid);
// The measures of the JPEG or PNG frame at `path`; none when it cannot be read or decoded.
std::optional<FrameMeasure> analyze_frame_pixels(const std::string& path,
                                                 const std::vector<double>* previous_grid);

// The analysis of the filmstrip frames (none when there is no filmstrip) and shot windows.
vr::VideoEditorVisualAnalysis analyse_visuals(
    const std::optional<vr::VideoEditorIngestFilmstrip>& filmstrip,
    const std::vector<vr::VideoEditorIngestStream>& streams,
    const vr::VideoEditorTranscript& transcript,
    const std::vector<vr::VideoEditorShotBoundary>& shots, std::string generated_at);

// What the segment evidence is made of.
struct SourceEvidenceInput {
  std::string cache_key;
  std::optional<std::string> asset_id;
  std::optional<std::string> source_artifact_id;
  std::optional<std::string> source_run_id;
  const std::vector<vr::VideoEditorTranscriptSegment>* transcript = nullptr;
  const std::vector<vr::VideoEditorShotBoundary>* shots = nullptr;
  const std::vector<vr::VideoEditorShotVisualAnalysis>* visual_shots = nullptr;
  const std::vector<vr::VideoEditorSceneTag>* scene_tags = nullptr;
  std::optional<double> duration_seconds;
  double frame_rate = 30;
};
// One segment per shot window, or per transcript segment when there are no shot windows.
std::vector<vr::VideoSourceSegmentEvidence> derive_source_segments(const SourceEvidenceInput& in);

// The request's `projectFrameRate` when positive and finite, else the first video stream's
// "avg_frame_rate" when that gives such a number, else 30.
double ingest_frame_rate(std::optional<double> requested,
                         const std::vector<vr::VideoEditorIngestStream>& streams);

}  // namespace nuvra::commands::video_editor
