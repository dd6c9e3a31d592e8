// Deepgram: Aura speech through its speak endpoint (the voice is the model) and Nova-3
// transcription through its listen endpoint, word by word and optionally by speaker, with the
// user's own key under "appConnections.deepgram"; four built-in Aura voices.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/connectors/adapters/audio/audio_provider_adapter.h"

namespace nuvra::domain::connectors::adapters::audio {

const AudioProviderAdapter& deepgram_adapter();

std::optional<std::string> deepgram_api_key(const boost::json::value& config);
// "baseUrl" without trailing slashes, else Deepgram's API root (NUVRA_ENDPOINT_DEEPGRAM moves it).
std::string deepgram_base_url(const boost::json::value& config);
// By extension, case-sensitive: flac, mp3 and ogg have their own types, the rest is WAVE.
std::string deepgram_audio_mime(const std::filesystem::path& path);
// "encoding=mp3" for mp3 (any case), else "encoding=linear16&container=wav".
std::string deepgram_encoding_query(std::string_view format);

}  // namespace nuvra::domain::connectors::adapters::audio
