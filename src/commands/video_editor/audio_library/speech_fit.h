// A speech recording of a video project re-timed to another speed: measured with ffprobe,
// stretched with ffmpeg's atempo without changing its pitch, and written as AAC into the
// project's "Artifacts/speech".
#pragma once

#include <filesystem>
#include <string_view>

#include "commands/video_editor/audio_library/audio_library.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::audio_library {

// One atempo stage holds this range, so a fit is one pass over the sound.
inline constexpr double kMinSpeechSpeed = 0.5;
inline constexpr double kMaxSpeechSpeed = 2.0;

// `source_path` (a relative one taken inside the project folder) must resolve inside the
// project folder. Errors: "video_speech_speed_invalid: ...", "video_speech_source_outside_project",
// "video_speech_probe_failed: {error}", "video_speech_encode_failed",
// "video_speech_write_failed: {error}".
Result<PlacedAsset> fit_speech_to_speed(const std::filesystem::path& project_folder,
                                        std::string_view source_path, double speed);

}  // namespace nuvra::commands::video_editor::audio_library
