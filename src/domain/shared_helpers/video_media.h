// Video editor media operations that chat features use ahead of the video editor: the sound
// track of a video as a WAV file (ffmpeg), one still frame of a video as a JPEG file (ffmpeg),
// speech samples as raw PCM for ffmpeg, and one web media file downloaded into a project's
// "Artifacts/web" folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::domain::shared_helpers {

// The program a media tool runs as: the environment variable's value when it is set and not
// blank, else the default name looked up on PATH.
std::string media_tool_path(const char* env_var, std::string_view default_name);

// "<dir>/audio.wav", 16 kHz mono 16-bit PCM, written by ffmpeg (`NUVRA_VIDEO_FFMPEG` when set,
// else "ffmpeg" on PATH). The file appears only once ffmpeg finished it.
Result<std::filesystem::path> extract_audio_wav(const std::filesystem::path& video,
                                                const std::filesystem::path& dir);

// The code of a verification frame that ffmpeg could not take (it did not start, failed or
// wrote nothing) or could not write: "video_verification_frame_failed: <cause>".
inline constexpr std::string_view kVerificationFrameFailed = "video_verification_frame_failed";

// One frame of `source` at `seconds` (a negative or unknown time is the start) as a JPEG file
// "<uuid>-verification.jpg" in the system temporary folder's "nuvra-video-director-frames"
// (made with its ancestors when missing). ffmpeg (`NUVRA_VIDEO_FFMPEG` when set, else
// "ffmpeg") scales the frame to `max_width` clamped to 160..1920, up or down, with an even
// height in proportion, and writes it as full-range MJPEG at quality 3. The caller owns the
// file and removes it once read. A missing source answers "Cannot extract Director video
// verification frame; source is missing: <source>"; any other failure is
// kVerificationFrameFailed, and then no file is left behind.
Result<std::filesystem::path> extract_verification_frame(const std::filesystem::path& source,
                                                         double seconds, std::int64_t max_width);

// Appends each sample as signed 16-bit little-endian PCM ("s16le" for ffmpeg's standard input):
// clamped to -1..1, scaled by 32767 and rounded half away from zero; NaN is written as 0.
void encode_pcm16le(std::span<const float> samples, std::string& out);

// The streams of a media file as ffprobe reports them (`NUVRA_VIDEO_FFPROBE` when set, else
// "ffprobe"; 30 s), and the container's duration when it states one.
struct ProbedMediaStream {
  std::string kind;  // "video", "audio", ...
  std::optional<std::string> avg_frame_rate;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};
struct ProbedMedia {
  std::vector<ProbedMediaStream> streams;
  std::optional<double> duration_seconds;
};
Result<ProbedMedia> probe_media_streams(const std::filesystem::path& path);

struct FetchedWebMedia {
  std::filesystem::path path;
  std::string extension;
  std::uint64_t bytes = 0;
};

// Downloads `url` (http or https, at most 5 redirects) into "<project>/Artifacts/web". Only
// the media kind "image" is known: PNG, JPEG, WebP and GIF, by content type or, when the type
// says nothing, by the first bytes. Errors begin with "video_web_media".
Result<FetchedWebMedia> fetch_web_media_to_artifacts(const std::filesystem::path& project_folder,
                                                     std::string_view url,
                                                     std::string_view media_kind);

}  // namespace nuvra::domain::shared_helpers
