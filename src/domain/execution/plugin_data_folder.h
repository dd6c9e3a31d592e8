// Where a plugin with a local MCP server keeps its private data: one folder per plugin under
// the state directory, named so that no identifier can reach outside the plugins' data area.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::domain::execution {

// ASCII letters, digits, "-", "." and "_" kept; every other character (one per scalar value)
// becomes "-". Nothing is trimmed or shortened.
std::string plugin_data_folder_name(std::string_view plugin_id);

// <state>/plugins/data/<name>; none when the name is empty, "." or "..".
std::optional<std::filesystem::path> plugin_data_folder(std::string_view plugin_id);

}  // namespace nuvra::domain::execution
