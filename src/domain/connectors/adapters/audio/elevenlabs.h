// ElevenLabs: speech (text-to-speech and text-to-dialogue, raw PCM wrapped as WAV),
// speech-to-text with word timings grouped into segments, sound effects and music, and the
// account's voices, all with the user's own key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/audio_assets/audio_asset_store.h"
#include "domain/connectors/adapters/audio/audio_provider_adapter.h"

namespace nuvra::domain::connectors::adapters::audio {

const AudioProviderAdapter& elevenlabs_adapter();

const boost::json::object* elevenlabs_settings(const boost::json::value& config);
std::optional<std::string> elevenlabs_api_key(const boost::json::value& config);
// "baseUrl" (trimmed) else the public API (NUVRA_ENDPOINT_ELEVENLABS moves it), trailing "/"
// removed.
std::string elevenlabs_base_url(const boost::json::value& config);
// The body trimmed, "<empty body>" when nothing is left, cut to 500 characters with "...".
std::string elevenlabs_error_excerpt(std::string_view body);
// A 44-byte WAV header (16-bit mono 24 kHz) before the PCM bytes.
Result<std::string> wrap_pcm_as_wav(std::string_view pcm);
Result<audio_assets::AudioAssetRecord> record_elevenlabs_output(
    const std::filesystem::path& path, std::string_view voice_id, std::string_view model_id,
    std::string_view format, std::uint64_t duration_ms, std::uint64_t text_length,
    const std::optional<std::string>& project_id);

// The word list of a speech-to-text answer grouped into segments (pauses above 800 ms, a
// change of speaker, a sentence end or more than 80 characters close one), and the words.
struct ElevenLabsSegments {
  boost::json::array segments;
  boost::json::array words;
};
ElevenLabsSegments elevenlabs_segments(const boost::json::value& response,
                                       std::uint64_t duration_ms);

}  // namespace nuvra::domain::connectors::adapters::audio
