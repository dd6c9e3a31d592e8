// A synthesis made as a voice's preview: its file becomes the stored voice's preview asset
// (kind "voice-preview"), and the plain audio row it was saved under goes.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::audio {

// The output unchanged unless the input's "purpose" is "voice-preview".
Result<boost::json::value> attach_voice_preview_asset(const boost::json::value& output,
                                                      const boost::json::value& input,
                                                      std::string_view connection_id);

}  // namespace nuvra::domain::connectors::adapters::audio
