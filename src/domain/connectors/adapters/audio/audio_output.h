// Audio output files: bytes checked against the container they claim to be, named by their
// SHA-256 under the project's "Artifacts/Audio/<2 hex>/", each content stored once, written to
// a hidden staging file and renamed so that no reader sees half a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::audio {

enum class AudioContainer { kWav, kMp3, kFlac, kOgg, kAac, kM4a };
std::string_view audio_container_name(AudioContainer container);

std::optional<AudioContainer> sniff_audio_container(std::string_view bytes);
Status validate_audio_container(std::string_view bytes, std::string_view requested_format);

// The whole file in one read; the error is the system's text of what failed.
Result<std::string> read_audio_file(const std::filesystem::path& path);

// The stored path of a digest and extension in the project's audio artifacts folder (the
// default project when none is named), the folder created when missing.
Result<std::filesystem::path> audio_output_path(const std::optional<std::string>& project_id,
                                                std::string_view digest,
                                                std::string_view extension);
Result<std::filesystem::path> persist_audio_output(std::string_view bytes,
                                                   const std::optional<std::string>& project_id,
                                                   std::string_view extension);

}  // namespace nuvra::domain::connectors::adapters::audio
