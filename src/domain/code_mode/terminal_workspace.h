// The folders a chat session's terminal may work in, and the check of a requested folder
// against them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::code_mode {

struct TerminalWorkspaceCandidate {
  std::string path;
  std::optional<std::string> project_id;
};

// The live thread whose id or source session key is the key gives, in this order, its
// unarchived project's workspace root, its code worktree (with the worktree's own project, if
// any) and its runs' workspace bindings, a path named twice kept twice; a key no thread has gives
// every unarchived project's root; one only a deleted thread has is "terminal_session_unknown".
// Query failures: "terminal_session_lookup_failed: " + cause.
Result<std::vector<TerminalWorkspaceCandidate>> resolve_terminal_session_workspace(
    storage::Connection& c, std::string_view session_key);

struct TerminalCwd {
  std::filesystem::path folder;
  std::optional<std::string> project_id;
};

// The canonical folder when it is, or lies beneath, one of the roots that is a directory, with
// the project of the deepest such root: "terminal_cwd_not_absolute",
// "terminal_cwd_not_a_directory" or "terminal_cwd_not_bound".
Result<TerminalCwd> check_terminal_project_root(
    std::string_view requested, const std::vector<TerminalWorkspaceCandidate>& roots);

}  // namespace nuvra::domain::code_mode
