// Showing a local path to the user: opening it with its default program (a file of a kind that
// would run code is only revealed) and revealing it in the file manager, a file selected in its
// folder. Used by the local file commands, code workspaces and computer use.
#pragma once

#include <filesystem>

#include "utils/error.h"

namespace nuvra::domain::shared_helpers {

// One of the 23 extensions of files that run code ("exe", "bat", "lnk", ...), any letter case.
bool has_executable_extension(const std::filesystem::path& path);
// The shell's "open" verb; "ShellExecuteW failed ({})" with its result of 32 or less.
Status shell_open_path(const std::filesystem::path& path);
// The file manager with the folder, or "/select," and the file; waited for.
Status reveal_path_in_file_manager(const std::filesystem::path& path);
// A regular file that would run code is revealed instead of opened.
Status open_path_with_default_app(const std::filesystem::path& path);

}  // namespace nuvra::domain::shared_helpers
