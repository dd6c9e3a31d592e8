#include "commands/code_mode/code_worktrees.h"

#include "domain/code_mode/worktree_location.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"
#include "tool_launch/tool_runners.h"
#include "utils/text.h"

namespace nuvra::commands::code_mode {
namespace {

template <class Request>
CodeWorktreeResult result_of(const Request& request, std::optional<std::string> branch,
                             std::string status, std::optional<std::string> reason,
                             std::string summary) {
  return CodeWorktreeResult{.status = std::move(status),
                            .session_id = request.session_id,
                            .project_id = request.project_id,
                            .source_workspace_root = request.source_workspace_root.string(),
                            .worktree_root = request.worktree_root.string(),
                            .branch_name = std::move(branch),
                            .reason_code = std::move(reason),
                            .summary = std::move(summary)};
}

template <class Request>
std::optional<CodeWorktreeResult> blocked_location(const Request& request,
                                                   std::optional<std::string> branch) {
  auto refused = domain::code_mode::check_worktree_location(domain::code_mode::WorktreeRequestFields{
      .session_id = request.session_id,
      .source_workspace_root = request.source_workspace_root,
      .worktree_root = request.worktree_root,
      .branch_name = branch,
      .approved = std::holds_alternative<CodeWorktreeApprovalApproved>(request.approval)});
  if (!refused) return std::nullopt;
  return result_of(request, std::move(branch), "blocked", refused->reason_code, refused->summary);
}

}  // namespace

Result<CodeWorktreeResult> create_code_worktree(const CodeWorktreeCreateRequest& request) {
  if (auto blocked = blocked_location(request, request.branch_name)) return *blocked;
  // "--" ends the options: a base ref of the caller's is never read as one.
  std::vector<std::string> args{"worktree", "add", "-b", request.branch_name, "--",
                                request.worktree_root.string()};
  if (request.base_ref && !trim(*request.base_ref).empty()) {
    args.emplace_back(trim(*request.base_ref));
  }
  auto run = tool_launch::run_tool_output_in_dir("git", args, request.source_workspace_root);
  if (!run) return fail("failed to create Code Mode worktree: {}", run.error().text());
  if (run->status.success()) {
    return result_of(request, request.branch_name, "created", std::nullopt,
                     "Code Mode worktree created.");
  }
  return result_of(request, request.branch_name, "failed", "git_worktree_add_failed",
                   "Git worktree add failed; inspect diagnostics.");
}

Result<CodeWorktreeResult> archive_code_worktree(const CodeWorktreeArchiveRequest& request) {
  if (auto blocked = blocked_location(request, std::nullopt)) return *blocked;
  auto run = tool_launch::run_tool_output_in_dir(
      "git", {"worktree", "remove", "--force", "--", request.worktree_root.string()},
      request.source_workspace_root);
  if (!run) return fail("failed to archive Code Mode worktree: {}", run.error().text());
  if (run->status.success()) {
    return result_of(request, std::nullopt, "archived", std::nullopt,
                     "Code Mode worktree archived.");
  }
  return result_of(request, std::nullopt, "failed", "git_worktree_remove_failed",
                   "Git worktree remove failed; inspect diagnostics.");
}

Status register_code_worktree_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "code_mode_create_worktree", "code_mode_create_worktree",
      [](CodeWorktreeCreateRequest request) -> Result<CodeWorktreeResult> {
        NUVRA_TRY(storage::guard_read_only_write("code_mode.create_worktree"));
        return create_code_worktree(request);
      },
      invoke::json_arg<CodeWorktreeCreateRequest>("input")));
  return invoke::add_blocking_command(
      table, "code_mode_archive_worktree", "code_mode_archive_worktree",
      [](CodeWorktreeArchiveRequest request) -> Result<CodeWorktreeResult> {
        NUVRA_TRY(storage::guard_read_only_write("code_mode.archive_worktree"));
        return archive_code_worktree(request);
      },
      invoke::json_arg<CodeWorktreeArchiveRequest>("input"));
}

}  // namespace nuvra::commands::code_mode
