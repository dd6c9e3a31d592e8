// Video editor media operations that chat features use ahead of the video editor: the sound
// track of a video as a WAV file (ffmpeg), and one web media file downloaded into a project's
// "Artifacts/web" folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::domain::shared_helpers {

// The program a media tool runs as: the environment variable's value when it is set and not
// blank, else the default name looked up on PATH.
std::string media_tool_path(const char* env_var, std::string_view default_name);

// "<dir>/audio.wav", 16 kHz mono 16-bit PCM, written by ffmpeg (`NUVRA_VIDEO_FFMPEG` when set,
// else "ffmpeg" on PATH). The file appears only once ffmpeg finished it.
Result<std::filesystem::path> extract_audio_wav(const std::filesystem::path& video,
                                                const std::filesystem::path& dir);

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
