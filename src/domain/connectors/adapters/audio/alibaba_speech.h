// Alibaba Speech: text-to-speech through the NLS gateway's RESTful synthesis with the user's
// token and app key, and its four built-in voices.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/connectors/adapters/audio/audio_provider_adapter.h"

namespace nuvra::domain::connectors::adapters::audio {

const AudioProviderAdapter& alibaba_speech_adapter();

const boost::json::object* alibaba_speech_settings(const boost::json::value& config);
std::optional<std::string> alibaba_speech_api_key(const boost::json::value& config);
std::optional<std::string> alibaba_speech_app_key(const boost::json::value& config);
// "baseUrl" else the Shanghai gateway (NUVRA_ENDPOINT_ALIBABA_SPEECH moves it), without
// trailing "/".
std::string alibaba_speech_base_url(const boost::json::value& config);

}  // namespace nuvra::domain::connectors::adapters::audio
