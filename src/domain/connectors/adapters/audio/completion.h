// The completion evidence of an audio call: a reported asset is believed only when its row,
// its stored file's size and its content hash (and, for a transcript, the text) agree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::domain::connectors::adapters::audio {

boost::json::object audio_completion_evidence(const boost::json::value& result,
                                              std::string_view capability_id);
// "audio_asset:{id}" when every check passes.
std::optional<std::string> verify_audio_asset_ref(const boost::json::value& reference,
                                                  std::string_view capability_id,
                                                  const std::optional<std::string>& expected_text);

}  // namespace nuvra::domain::connectors::adapters::audio
