// OpenAI Audio: speech through the OpenAI speech endpoint and transcription through its
// transcription endpoint with the user's own key (settings under "appConnections.openai_audio",
// apart from the OpenAI text-model provider), and its six built-in voices.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/connectors/adapters/audio/audio_provider_adapter.h"

namespace nuvra::domain::connectors::adapters::audio {

const AudioProviderAdapter& openai_audio_adapter();

const boost::json::object* openai_audio_settings(const boost::json::value& config);
std::optional<std::string> openai_audio_api_key(const boost::json::value& config);
// "baseUrl" without its trailing slashes, else the OpenAI API root (NUVRA_ENDPOINT_OPENAI_AUDIO
// moves it).
std::string openai_audio_base_url(const boost::json::value& config);
boost::json::object openai_speech_body(std::string_view model, std::string_view voice,
                                       std::string_view text, std::string_view format);

}  // namespace nuvra::domain::connectors::adapters::audio
