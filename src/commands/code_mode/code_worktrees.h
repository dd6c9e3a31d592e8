// Approved git worktrees of a code session's source checkout: added beside it on a new branch
// and removed again; judged on the path text before git runs, nothing recorded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "commands/code_mode/code_patch.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::code_mode {

struct CodeWorktreeCreateRequest {
  std::string session_id;
  std::string project_id;
  std::filesystem::path source_workspace_root;
  std::filesystem::path worktree_root;
  std::string branch_name;
  std::optional<std::string> base_ref;
  CodeWorktreeApproval approval;
};
NUVRA_RECORD(CodeWorktreeCreateRequest, "CodeWorktreeCreateRequest",
             field("sessionId", &T::session_id), field("projectId", &T::project_id),
             field("sourceWorkspaceRoot", &T::source_workspace_root),
             field("worktreeRoot", &T::worktree_root), field("branchName", &T::branch_name),
             field("baseRef", &T::base_ref), field("approval", &T::approval))

struct CodeWorktreeArchiveRequest {
  std::string session_id;
  std::string project_id;
  std::filesystem::path source_workspace_root;
  std::filesystem::path worktree_root;
  CodeWorktreeApproval approval;
};
NUVRA_RECORD(CodeWorktreeArchiveRequest, "CodeWorktreeArchiveRequest",
             field("sessionId", &T::session_id), field("projectId", &T::project_id),
             field("sourceWorkspaceRoot", &T::source_workspace_root),
             field("worktreeRoot", &T::worktree_root), field("approval", &T::approval))

struct CodeWorktreeResult {
  std::string status;
  std::string session_id;
  std::string project_id;
  std::string source_workspace_root;
  std::string worktree_root;
  std::optional<std::string> branch_name;
  std::optional<std::string> reason_code;
  std::string summary;
  bool raw_git_output_included = false;
  std::string delivery_truth_owner = "primary_code_session";
};
NUVRA_RECORD(CodeWorktreeResult, "CodeWorktreeResult", field("status", &T::status),
             field("sessionId", &T::session_id), field("projectId", &T::project_id),
             field("sourceWorkspaceRoot", &T::source_workspace_root),
             field("worktreeRoot", &T::worktree_root), field("branchName", &T::branch_name),
             field("reasonCode", &T::reason_code), field("summary", &T::summary),
             field("rawGitOutputIncluded", &T::raw_git_output_included),
             field("deliveryTruthOwner", &T::delivery_truth_owner))

// "created" or "failed" after git ran, "blocked" before; an error when git cannot run.
Result<CodeWorktreeResult> create_code_worktree(const CodeWorktreeCreateRequest& request);
// "git worktree remove --force": uncommitted changes go with the folder, the branch stays.
Result<CodeWorktreeResult> archive_code_worktree(const CodeWorktreeArchiveRequest& request);

Status register_code_worktree_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::code_mode
