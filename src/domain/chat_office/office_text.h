// The text and path helpers every chat office writer shares: XML escaping and the XML character
// rule, clipping of titles, labels and runner messages, the required source path, file identity
// and paths below an artifact folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/markup.h"

namespace nuvra::domain::chat_office {

using nuvra::xml_escape;

// Every character TAB, LF, CR, U+0020..U+D7FF, U+E000..U+FFFD or above U+FFFF (and the text
// valid UTF-8). Also named is_xml_text_allowed.
bool is_xml_text(std::string_view text);

// CR, LF and TAB as blanks, white space runs collapsed to one blank, the ends trimmed; over
// `limit` characters, the first limit - 1 followed by "…".
std::string clip_text(std::string_view text, std::optional<std::size_t> limit);

// Trimmed, at most its first 160 characters, without an ellipsis.
std::string clip_label(std::string_view text);

// The trimmed path, or "sourcePath is required".
Result<std::string> require_source_path(std::string_view text);

// Equal after trimming, or both resolve to one canonical path.
bool same_file_path(std::string_view a, std::string_view b);

// Below `base`: the part under it with "/" separators; otherwise the path's own text.
std::string artifact_relative_path(const std::filesystem::path& path,
                                   const std::filesystem::path& base);

}  // namespace nuvra::domain::chat_office
