// Azure Speech: neural text-to-speech through the region's REST endpoint with a subscription
// key and a region (under "appConnections.azure_speech"), and four built-in voices. It does
// not transcribe.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/connectors/adapters/audio/audio_provider_adapter.h"

namespace nuvra::domain::connectors::adapters::audio {

const AudioProviderAdapter& azure_speech_adapter();

// "{language}-{region}" of a voice name such as "de-DE-KatjaNeural", else "en-US".
std::string azure_voice_locale(std::string_view voice);
std::string azure_output_format(std::string_view format);
std::string azure_output_extension(std::string_view format);
// "&", "<" and ">" as entities; quotes stay.
std::string escape_ssml_text(std::string_view text);
std::optional<std::string> azure_subscription_key(const boost::json::value& config);
std::optional<std::string> azure_region(const boost::json::value& config);
// The region's text-to-speech endpoint; NUVRA_ENDPOINT_AZURE_TTS (an origin) replaces the host.
// A region that is not a plain host label is refused.
Result<std::string> azure_tts_url(std::string_view region);

}  // namespace nuvra::domain::connectors::adapters::audio
