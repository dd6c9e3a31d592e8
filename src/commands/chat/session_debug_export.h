// A session's local debug folder: a manifest, its messages, copies of the workspace files the
// messages mention and the live artifacts they carry. The database stays the source of truth.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::chat {

// Lower-cased ASCII letters and digits, other Unicode letters and digits as they are, one "-"
// for each run of anything else; cut once 80 bytes are reached, "-" trimmed, "session" when
// empty.
std::string session_debug_slug(std::string_view text);
// The workspace-relative segments of a mention, or nothing for an empty, ".", ".." or empty
// segment.
std::optional<std::vector<std::string>> normalize_session_relative_path(std::string_view text);
// A mention without its punctuation, line anchor ("#L12", "#L12C4") and line suffix (":12"
// after a known extension); nothing for an empty token or a URL other than the workspace's.
std::optional<std::string> clean_file_reference_token(std::string_view token);
bool has_known_artifact_extension(std::string_view path);
// The cleaned mentions of every string in the value, in walk order (keys ascending).
void collect_session_file_references(const boost::json::value& value,
                                     std::vector<std::string>& out);

// The body of `export_chat_session_debug_dir`.
Result<boost::json::value> export_chat_session_debug_dir(std::string_view source_session_key);

Status register_session_debug_export_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat
