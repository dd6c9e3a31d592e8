// Measures of media files the editor made or ingested: an exported file's length, black
// picture and silence read from one ffmpeg pass, and the peak waveform of a file's audio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/video_records/ingest_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor {

struct VideoEditorMeasureExportContentResult {
  double duration_seconds = 0;
  double black_seconds = 0;
  double longest_black_seconds = 0;
  bool has_audio = false;
  double silent_seconds = 0;
  friend bool operator==(const VideoEditorMeasureExportContentResult&,
                         const VideoEditorMeasureExportContentResult&) = default;
};
NUVRA_RECORD(VideoEditorMeasureExportContentResult, "VideoEditorMeasureExportContentResult",
             field("durationSeconds", &T::duration_seconds),
             field("blackSeconds", &T::black_seconds),
             field("longestBlackSeconds", &T::longest_black_seconds),
             field("hasAudio", &T::has_audio), field("silentSeconds", &T::silent_seconds))

// Errors: "video_export_content_file_missing", "video_export_content_measure_failed" and
// "video_export_content_duration_missing".
Result<VideoEditorMeasureExportContentResult> measure_export_content(
    const std::filesystem::path& path);
// The measurement from ffmpeg's log (blackdetect and silencedetect lines).
Result<VideoEditorMeasureExportContentResult> parse_export_content_log(std::string_view log);

using domain::video_records::VideoEditorIngestWaveform;
// 60 buckets without a duration, else ceil(seconds) held to 24..240.
std::uint32_t waveform_bucket_count(std::optional<double> duration_seconds);
std::vector<std::int16_t> decode_s16le_samples(std::string_view bytes);
std::vector<double> waveform_peaks(const std::vector<std::int16_t>& samples, std::uint32_t buckets);
// Writes "waveform.json" into `directory` from the first audio stream of `source`.
Result<VideoEditorIngestWaveform> generate_audio_waveform(const std::filesystem::path& source,
                                                          const std::filesystem::path& directory,
                                                          std::optional<double> duration_seconds,
                                                          const std::string& generated_at);

}  // namespace nuvra::commands::video_editor
