// Small pieces other subsystems call: template identifiers derived from their names, composite
// cache keys, and the JSON of one server-sent event block.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::domain::connectors::service {

// ASCII letters and digits in lower case, other letters and digits as "u" and their code
// point in lower-case hex set off by "-", every other run one "-", ends trimmed of "-".
std::string slugify(std::string_view text);

// The name's slug; else the source file's stem slugged; else "template-" and the name's code
// points in hex joined by "-".
std::string template_id_from_name(std::string_view name,
                                  const std::optional<std::string>& source_path);

// "first:second", and ":third" when a third text is given and not empty.
std::string scoped_cache_key(std::string_view first, std::string_view second,
                             const std::optional<std::string>& third);

// The data lines of one event block joined and parsed; none for no data, "[DONE]" or text
// that is not JSON.
std::optional<boost::json::value> parse_stream_event_json(std::string_view block);

}  // namespace nuvra::domain::connectors::service
