// The word alignment document of a local transcription: the sidecar's word timings kept as one
// compact JSON file in the project's audio artifacts (its keys in ascending order, so its
// digest is stable) and registered as a transcript asset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "audio_runtime/sidecar_api.h"
#include "domain/audio_assets/audio_asset_store.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::audio {

using audio_runtime::SidecarTranscribeResponse;

std::uint64_t alignment_word_count(const boost::json::value& segments);
std::string word_alignment_document(const SidecarTranscribeResponse& response,
                                    std::string_view input_path);
// None when the sidecar gave no words.
Result<std::optional<audio_assets::AudioAssetRecord>> write_word_alignment_asset(
    const SidecarTranscribeResponse& response, std::string_view input_path,
    const std::optional<std::string>& project_id);

// A local file registered as a project file of the given kind: "text/plain" for transcripts,
// "text/vtt" or SubRip for subtitles, audio types by extension.
Result<audio_assets::AudioAssetRecord> register_local_audio_file(
    const std::filesystem::path& path, std::string_view kind,
    std::optional<std::uint64_t> duration_ms, const std::optional<boost::json::value>& metadata,
    const std::optional<std::string>& project_id);

}  // namespace nuvra::domain::connectors::adapters::audio
