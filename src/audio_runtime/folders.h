// The audio runtime's three folders: data (port file, models), sidecar install (Python
// environment, sidecar) and the whisper runner root, chosen from the active payload, the
// components folder and NUVRA_AUDIO_RUNTIME_DIR.
#pragma once

#include <filesystem>
#include <optional>

namespace nuvra::audio_runtime {

// <runtime root>/audio_runtime and <data dir>/components/runtime.
std::filesystem::path audio_runtime_dir();
std::filesystem::path components_runtime_dir();

// True only when "manifest.json" in the folder's parent reads as an object whose
// audioRuntime.sidecarCliVersion is the integer 2.
bool read_runtime_component_manifest(const std::filesystem::path& dir);

std::optional<std::filesystem::path> audio_runtime_dir_override();
bool has_audio_sidecar_layout(const std::filesystem::path& dir);
std::filesystem::path pick_audio_sidecar_dir(const std::filesystem::path& a,
                                             const std::filesystem::path& b,
                                             const std::optional<std::filesystem::path>& chosen);
std::filesystem::path audio_sidecar_install_dir();
std::filesystem::path audio_runtime_data_dir();
std::filesystem::path audio_whisper_runner_root();

}  // namespace nuvra::audio_runtime
