// Transcript answers made uniform: one segment list from whatever segments or words a provider
// gave, SubRip and WebVTT subtitle files and the plain transcript, each stored as an audio
// output file and registered as an audio asset of the project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/audio_assets/audio_asset_store.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::audio {

using audio_assets::AudioAssetRecord;

std::vector<boost::json::object> build_transcript_segments(const boost::json::value* items,
                                                           std::uint64_t duration_ms,
                                                           std::string_view text);
std::string srt_timestamp(std::uint64_t ms);
std::string vtt_timestamp(std::uint64_t ms);
std::string srt_text(const std::vector<boost::json::object>& segments);
std::string vtt_text(const std::vector<boost::json::object>& segments);

// SRT first, then WebVTT.
Result<std::pair<AudioAssetRecord, AudioAssetRecord>> write_subtitle_assets(
    std::string_view provider, const std::vector<boost::json::object>& segments,
    std::string_view model_id, const std::optional<std::string>& project_id);
Result<AudioAssetRecord> write_transcript_asset(std::string_view text, std::string_view provider,
                                                std::string_view model_id,
                                                const std::optional<std::string>& project_id);

// Stores the file's bytes as an audio output under its own extension; a source in a temporary
// folder that is not the stored file itself is deleted afterwards.
Result<std::filesystem::path> stage_audio_output_file(const std::filesystem::path& path,
                                                      const std::optional<std::string>& project_id);
Result<AudioAssetRecord> register_project_audio_file(
    const std::filesystem::path& path, std::string_view kind,
    const std::optional<boost::json::value>& metadata,
    const std::optional<std::string>& project_id);

// The asset row of a stored file as a project file (the default project when none is named).
Result<AudioAssetRecord> insert_project_file_asset(
    const std::filesystem::path& stored, std::string sha256, std::uint64_t size,
    std::string_view kind, std::string mime_type, std::optional<std::uint64_t> duration_ms,
    const std::optional<boost::json::value>& metadata,
    const std::optional<std::string>& project_id);

}  // namespace nuvra::domain::connectors::adapters::audio
