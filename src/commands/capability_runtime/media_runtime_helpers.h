// Small helpers the media runtime shares: identifier slugs, artifact titles, the JSON object of
// a model answer, image types from bytes and file names, merging and number reading of JSON
// members, the managed gateway's artifact URL and the media runtime status patch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::commands::capability_runtime {

// Trimmed; every character outside A-Z, a-z, 0-9, ".", "-", "_" becomes "_"; surrounding "_"
// removed; "artifact" when nothing is left.
std::string sanitize_identifier_segment(std::string_view text);
std::string_view media_generation_label(bool is_video);
std::optional<double> json_field_as_f64(const boost::json::value& value, std::string_view key);
// The base's members overlaid by the overlay's; a value that is not an object adds nothing.
boost::json::object merge_media_json_objects(const boost::json::value& base,
                                             const boost::json::value& overlay);
boost::json::object media_runtime_status_patch(const boost::json::value& base,
                                               std::string_view state,
                                               std::optional<std::string_view> artifact_id,
                                               std::optional<std::string_view> remote_status,
                                               std::optional<std::string_view> error,
                                               std::uint64_t latency_ms);
// The managed gateway's task artifact URL of an image result.
std::optional<std::string> velkora_artifact_url(bool is_video, std::string_view provider_id,
                                                std::optional<std::string_view> output_url);

}  // namespace nuvra::commands::capability_runtime
