// Work labels: after a synthesis or transcription succeeded, the assets it produced get a few
// short labels (the text spoken, the recording transcribed, a preview) in their stored rows and
// in the result's asset objects, never overwriting what a user or provider stored (except the
// source path of a transcription, which follows the latest work).
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::domain::connectors::adapters::audio {

void apply_audio_work_labels(std::string_view capability_id, const boost::json::value& input,
                             boost::json::value& result);
bool merge_work_labels(boost::json::value& target, const boost::json::object& fill_labels,
                       const boost::json::object& forced_labels);
bool asset_object_has_id(const boost::json::value& value, std::string_view asset_id);

}  // namespace nuvra::domain::connectors::adapters::audio
