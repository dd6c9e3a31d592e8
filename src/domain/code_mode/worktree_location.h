// Code Mode worktrees change the user's disk outside the session's workspace, so a create or an
// archive goes on only with the user's approval and only for a worktree inside the folder that
// holds the source workspace; judged on the path text alone. And the result record of a
// worktree operation that the refusals are made of.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "utils/record.h"

namespace nuvra::domain::code_mode {

// The result of a Code Mode worktree operation; the delivery owner is always the primary code
// session and raw git output is never included.
struct CodeModeWorktreeResult {
  std::string session_id;
  std::string source_workspace_root;
  std::string worktree_root;
  std::optional<std::string> branch_name;
  std::string status;
  std::string reason_code;
  std::string summary;
  std::string delivery_owner = "primary_code_session";
  bool raw_git_output_included = false;
};
NUVRA_RECORD(CodeModeWorktreeResult, "CodeModeWorktreeResult", field("sessionId", &T::session_id),
             field("sourceWorkspaceRoot", &T::source_workspace_root),
             field("worktreeRoot", &T::worktree_root),
             field("branchName", &T::branch_name).omit_if_none(), field("status", &T::status),
             field("reasonCode", &T::reason_code), field("summary", &T::summary),
             field("deliveryOwner", &T::delivery_owner),
             field("rawGitOutputIncluded", &T::raw_git_output_included));

struct WorktreeRequestFields {
  std::string session_id;
  std::filesystem::path source_workspace_root;
  std::filesystem::path worktree_root;
  std::optional<std::string> branch_name;
  bool approved = false;
};

CodeModeWorktreeResult build_worktree_result(const WorktreeRequestFields& request,
                                             std::string status, std::string reason_code,
                                             std::string summary);

// "." dropped, ".." removing the last name appended (nothing at the root or the start).
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);

// Nothing when the operation may go on; otherwise the failed result ("approval_required",
// "source_parent_missing", "worktree_outside_source_parent").
std::optional<CodeModeWorktreeResult> check_worktree_location(const WorktreeRequestFields& request);

}  // namespace nuvra::domain::code_mode
