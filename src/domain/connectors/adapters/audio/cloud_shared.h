// What the cloud speech providers share while they prepare a request and read its answer: the
// output format a provider can produce, the project an audio result belongs to, the measured
// duration of a file, and whether a text ends a sentence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::audio {

Result<std::string> negotiate_output_format(std::string_view provider_label,
                                            std::string_view requested,
                                            const std::vector<std::string>& allowed);
std::optional<std::string> resolve_audio_project_id(const boost::json::value& input,
                                                    std::string_view scope_kind,
                                                    std::string_view scope_id);
// 0 when the probe program cannot measure it; fails only when the file's metadata cannot be
// read. The probe is NUVRA_VIDEO_FFPROBE when set, else "ffprobe" on the PATH.
Result<std::uint64_t> probe_audio_duration_ms(const std::filesystem::path& path);
// ffprobe's duration of a regular file in seconds; none when it cannot tell.
std::optional<double> probe_media_duration(const std::filesystem::path& path);
bool ends_with_any_char(std::string_view text, std::size_t end,
                        const std::vector<std::string_view>& characters);

}  // namespace nuvra::domain::connectors::adapters::audio
