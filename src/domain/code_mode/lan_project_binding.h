// Which project, and which folder on disk, a saved chat session is bound to, for another node
// of the organization to work on. Every ambiguous, private, changed or unsafe case is refused
// with a short code; nothing is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::code_mode {

struct LanProjectBinding {
  std::string project_id;
  std::filesystem::path root;  // canonical: the workspace root or the registered worktree
  std::string session_id;
  std::uint32_t volume_serial = 0;
  std::uint64_t file_index = 0;
};

// Errors are exactly one of "lan_project_lookup_failed", "lan_saved_project_chat_required",
// "lan_private_assistant_project", "lan_project_changed", "lan_busy",
// "lan_project_unavailable", "lan_worktree_not_registered".
Result<LanProjectBinding> resolve_lan_chat_project(storage::Connection& c,
                                                   std::string_view session_id);

// The live project's workspace root and whether the thread's role, the project's owner, a
// personal agent of the project or one of the roles is a personal assistant; none without the
// project.
Result<std::optional<std::pair<std::optional<std::string>, bool>>> read_lan_project_root(
    storage::Connection& c, std::string_view project_id,
    const std::optional<std::string>& thread_role_id, std::string_view role_ids_json);

}  // namespace nuvra::domain::code_mode
