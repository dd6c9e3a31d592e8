// Small text and listing steps other subsystems apply element by element: whole-token
// absence, the first unsigned token of a line, normalised and clipped text blocks, path
// presence, ASCII-case difference, the foreign agent adapter filter, and the white-space
// collapsing and clipping they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nuvra {

// True when no token of the text (split at Unicode white space) equals `word` exactly.
bool lacks_whitespace_token(std::string_view text, std::string_view word);
// The first token as a decimal u32 (an optional leading "+"); later tokens are not tried.
std::optional<std::uint32_t> first_u32_token(std::string_view line);

// White-space runs collapsed to single spaces, trimmed.
std::string normalize_line(std::string_view text);
// The normalised text clipped to `max_chars` characters with "…" appended, and whether it was
// clipped.
std::pair<std::string, bool> clip_chars(std::string_view text, std::size_t max_chars);
// Words joined by single spaces; nothing when empty; longer than `max_chars` characters: the
// first max_chars - 1 followed by "…".
std::optional<std::string> collapse_whitespace_and_truncate(std::string_view text,
                                                            std::size_t max_chars);

// (index + 1, the block's non-empty normalised lines joined by "\n"), or nothing.
std::optional<std::pair<std::size_t, std::string>> numbered_text_block(std::size_t index,
                                                                       std::string_view text);
// (the text normalised and clipped to 520 characters, index); sets `clipped` when it was.
std::optional<std::pair<std::string, std::size_t>> clipped_text_block(
    const std::pair<std::size_t, std::string>& block, bool& clipped);

// True when the file system has metadata for the path (links followed).
bool path_exists(const std::filesystem::path& path);
// False only for texts of the same length equal when ASCII letters ignore case.
bool differs_ignoring_ascii_case(std::string_view a, std::string_view b);
inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return !differs_ignoring_ascii_case(a, b);
}
// Whether `text` holds `lower_needle` (given in lower case) with ASCII letters compared without
// regard to case; and the same at the start.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view lower_needle);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view lower_needle);

// An agent adapter of another host: kind longer than five characters starting "agent.", and
// neither the OpenClaw gateway nor the program's own runtime.
bool is_foreign_agent_adapter(std::string_view kind, std::string_view id);

}  // namespace nuvra
