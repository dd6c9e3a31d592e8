// The one PATH every child process gets (the managed runtime's folders, the usual Node
// locations, the inherited PATH), the managed-tool lookup, the system npm/npx candidates and
// the check whether a command is on that PATH.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace nuvra::tool_launch {

// Program Files as the stand-in names it (NUVRA_STANDIN_PROGRAMFILES, else /opt).
std::filesystem::path program_files_dir();

// The first of the folders, in order, where the file has readable metadata.
std::optional<std::filesystem::path> first_dir_containing(std::vector<std::filesystem::path> dirs,
                                                          std::string_view file);

// One step over candidate texts: from `next` on, the first present text that is not blank,
// trimmed; `next` moves past it (or to the end).
std::optional<std::string> next_non_empty_text(std::span<const std::optional<std::string>> texts,
                                               std::size_t& next);

// The extended PATH, joined with the host's list separator. Never fails; nothing is cached.
std::string get_shell_extended_path();

// The first file `where` finds for `name` on the extended PATH, searched in this process
// (the same search as the `where` stand-in, without starting it).
std::optional<std::filesystem::path> find_command_on_path(std::string_view name);
// The same on an extended PATH the caller already holds (one read for several lookups).
std::optional<std::filesystem::path> find_command_on_path(std::string_view name,
                                                          std::string_view extended_path);
// Whether `where` finds `name` on the extended PATH.
bool command_exists_on_path(std::string_view name);

// Those of <core tools>/uv/bin, <core tools>/python/bin, <core tools>/git/bin and
// <node runtime>/bin that exist, in this order.
std::vector<std::filesystem::path> bundled_runtime_path_entries();

// The short PATH of the skill tools' children: the folders of bundled_runtime_path_entries,
// then the inherited PATH when it is set, valid UTF-8 and not empty; duplicates kept, nothing
// cached.
std::string augmented_path_env();
// Sets PATH of that child alone to augmented_path_env().
void apply_augmented_path(platform::SpawnRequest& command);

// The managed runtime's file for a tool name (node, npm, npx, git, python, python3, pip,
// pip3, uv, uvx) when it exists, else none.
std::optional<std::filesystem::path> resolve_bundled_runtime_tool(std::string_view name);

// The managed file for the tool when it exists, else the name unchanged.
std::string resolve_executable_or_name(std::string_view program);

// "<Program Files>/nodejs/npm.cmd" and the per-user Node locations, in their fixed order.
std::vector<std::filesystem::path> system_npm_cmd_candidates();
// The npm ones with the file named npx.cmd instead.
std::vector<std::filesystem::path> system_npx_cmd_candidates();
// Each text with every "npm.cmd" that follows a path separator (a backslash or this host's "/")
// named "npx.cmd" instead; the order and count stay, texts without it are kept as they are.
std::vector<std::string> npx_candidates_from_npm(const std::vector<std::string>& npm_candidates);
std::optional<std::filesystem::path> find_system_npm_cmd();
std::optional<std::filesystem::path> find_system_npx_cmd();

}  // namespace nuvra::tool_launch
