// The Local Audio Runtime as a speech provider: synthesis and transcription by the speech
// sidecar on this machine (one loopback exchange each, on a thread of its own), every file the
// sidecar wrote registered as an audio asset of the project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "audio_runtime/sidecar_api.h"
#include "domain/connectors/adapters/audio/audio_provider_adapter.h"
#include "domain/connectors/adapters/audio/transcript_assets.h"

namespace nuvra::domain::connectors::adapters::audio {

const AudioProviderAdapter& local_runtime_adapter();

// The running (or degraded) sidecar's port.
Result<std::uint16_t> resolve_local_sidecar_port();
Result<audio_runtime::SidecarSynthesizeResponse> call_local_sidecar_synthesize(
    std::uint16_t port, std::string_view text, std::string_view voice_id,
    const boost::json::value& options);
Result<audio_runtime::SidecarTranscribeResponse> call_local_sidecar_transcribe(
    std::uint16_t port, std::string_view input_path, const boost::json::value& options);

// A file the engine wrote, stored in the project and registered: "text/plain" for transcripts,
// "text/vtt" or SubRip for subtitles, by extension (case-sensitive) for audio.
Result<AudioAssetRecord> register_audio_output_asset(
    const std::filesystem::path& path, std::string_view kind,
    std::optional<std::uint64_t> duration_ms, const std::optional<boost::json::value>& metadata,
    const std::optional<std::string>& project_id);

}  // namespace nuvra::domain::connectors::adapters::audio
