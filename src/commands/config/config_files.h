// Whole-file writes that create their folders, and single values of shell-style environment
// files ("export KEY=\"value\"" lines).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::commands::config {

// Creates the missing parent folders, then writes `bytes` over the file in place. Errors are
// the file system's message.
Status write_file_creating_parents(const std::filesystem::path& path, std::string_view bytes);

// The same, but the bytes go to a temporary file in the same folder that is then renamed over
// the target, so a reader in another process, or a crash, never meets a half-written file.
Status write_file_replacing_atomically(const std::filesystem::path& path, std::string_view bytes);

// The value of the first "export KEY=" line (trimmed line, quotes stripped from both ends);
// nothing when the file cannot be read as UTF-8 or no line matches.
std::optional<std::string> read_env_file_value(const std::filesystem::path& path,
                                               std::string_view key);

// Replaces the first line that begins with "export KEY=" with `export KEY="value"`, or
// appends one. A file that exists but is not UTF-8 text is refused rather than replaced, and
// a value holding a line break or a double quote is refused, since it would write a second
// line or a value that reads back different; so is a key that is not a shell variable name
// (the gateway's launcher reads the file as shell assignments). The file holds keys: it is
// replaced whole, readable by the user alone.
Status set_env_file_value(const std::filesystem::path& path, std::string_view key,
                          std::string_view value);

// Drops every line that assigns `key` ("KEY=..." or "export KEY=...", blanks around them
// allowed) and writes the rest back joined by line feeds, as set_env_file_value writes; a
// missing file counts as empty.
Status remove_env_file_entry(const std::filesystem::path& path, std::string_view key);

}  // namespace nuvra::commands::config
