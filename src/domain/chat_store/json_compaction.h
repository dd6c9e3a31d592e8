// The chat store's bounded, redacting JSON copy and the small text and file helpers its
// writers share: secret-looking texts, token counts, parts text, file-name slugs, sizes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::chat_store {

inline constexpr std::size_t kCompactStringChars = 4000;
inline constexpr std::size_t kCompactEntries = 80;
inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kTruncatedMark = "[truncated]";

// Never fails: strings cut at 4000 characters, arrays and objects at 80 entries, secret
// assignments and secret-named members replaced; objects visited in ascending key order.
boost::json::value compact_json_for_storage(const boost::json::value& value);

bool is_sensitive_json_key(std::string_view key);
bool contains_secret_assignment(std::string_view text);
inline constexpr std::string_view kMaskedCredentialLine = "[line masked: possible credential]";
// The lines of `text` cut at `separator`, each line that contains a secret assignment replaced
// by "[line masked: possible credential]" and counted in `masked`. The piece after the last
// separator is a line when it is not empty, or when `keep_empty_last` asks for it.
std::vector<std::string> mask_credential_lines(std::string_view text, char separator,
                                               bool keep_empty_last, std::size_t& masked);
bool is_token_count_field(std::string_view key, const boost::json::value& value);

// A copy in which every string holding a secret assignment is "[redacted]", arrays walked
// element by element; other values are copied as they are.
boost::json::value redact_json_value_secrets(const boost::json::value& value);
// Each element through that redaction.
boost::json::array redact_json_array(const boost::json::array& items);

// At most `limit` elements: strings only, trimmed, empty ones dropped; a secret assignment
// becomes "[redacted]", any other text its first 260 characters.
std::vector<std::string> redacted_text_excerpts(const boost::json::array& items, std::size_t limit);

// Bytes of the compact text.
std::size_t json_serialized_len(const boost::json::value& value);
// The compact text, through the one writer.
std::string chat_store_json_text(const boost::json::value& value);

// Creates the parent folders, then replaces the whole file.
Status write_projection_file(const std::filesystem::path& path, std::string_view bytes);

// The trimmed text, or the default when nothing is left.
std::string name_or_default(std::string_view text, std::string_view fallback);
bool is_terminal_chat_run_state(std::string_view state);

// A file-name slug: ASCII letters, digits and "_" kept, the rest "-", ends trimmed of "-",
// at most 96 characters.
std::string storage_slug(std::string_view text);

std::string text_of_parts(const boost::json::value& parts);

}  // namespace nuvra::domain::chat_store
