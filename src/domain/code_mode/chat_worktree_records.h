// What creating or archiving a chat worktree leaves besides the worktree: the approval record,
// the audit event, the manifest beside the worktree and, for managed projects, git's exclude
// block; and the count of a worktree's uncommitted changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/code_mode/chat_worktree.h"
#include "utils/error.h"

namespace nuvra::domain::code_mode {

struct WorktreeApprovalFields {
  std::string session_id;
  std::string project_id;
  std::string worktree_root;
  std::string branch;
};
// An "approved" record of the user's confirmation, scoped to the chat session; its id.
Result<std::string> record_code_worktree_approval(const WorktreeApprovalFields& fields,
                                                  std::string_view operation);

// Appends "# Nuvra chat worktrees" and "/worktrees/" to .git/info/exclude unless a line already
// ignores the folder. Never fails: a failure is logged.
void ensure_worktree_git_exclude(const std::filesystem::path& source_root);

// ".nuvra/<worktree name>.json" beside the worktree, keys sorted. Never fails.
void write_code_worktree_manifest(std::string_view session_id, const CodeSessionWorktree& record,
                                  const std::optional<std::string>& archived_at);

// "chat.worktree.created" or "chat.worktree.archived"; never fails.
void audit_code_session_worktree(std::string_view session_id, const CodeSessionWorktree& record,
                                 std::string_view event_type, std::string_view message);

// The entries `git status --porcelain` lists in the folder (untracked ones included; blank
// lines not counted). 0 when git cannot run there or ends with a failure.
std::uint64_t count_uncommitted_files(const std::filesystem::path& folder);

}  // namespace nuvra::domain::code_mode
