#include "commands/code_mode/chat_worktree_commands.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "commands/code_mode/code_worktrees.h"
#include "domain/code_mode/chat_worktree_records.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::code_mode {
namespace fs = std::filesystem;
namespace cm = domain::code_mode;

namespace {

constexpr std::array kPlanRefusals = {"session_unknown",        "worktree_exists",
                                      "project_missing",        "project_folder_missing",
                                      "not_git_repository_root", "branch_name_invalid",
                                      "branch_exists"};

CodeSessionWorktreeResult blocked_code_session_worktree_result(
    std::string reason, std::optional<cm::CodeSessionWorktree> worktree, std::uint64_t count) {
  return CodeSessionWorktreeResult{.status = "blocked",
                                   .reason_code = std::move(reason),
                                   .worktree = std::move(worktree),
                                   .uncommitted_files = count};
}

CodeSessionWorktreeResult result_from_code_worktree(
    const CodeWorktreeResult& result, std::optional<cm::CodeSessionWorktree> worktree) {
  return CodeSessionWorktreeResult{
      .status = result.status, .reason_code = result.reason_code, .worktree = std::move(worktree)};
}

Status record_code_session_worktree(const cm::ChatWorktreePlan& plan,
                                    const cm::CodeSessionWorktree& record) {
  if (plan.inside_projects) cm::ensure_worktree_git_exclude(plan.source_root);
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY(cm::set_code_worktree_metadata(c, plan.thread_id, record));
  cm::write_code_worktree_manifest(plan.session_key, record, std::nullopt);
  cm::audit_code_session_worktree(plan.session_key, record, "chat.worktree.created",
                                  "Created a worktree for this chat.");
  return ok();
}

Status forget_code_session_worktree(const std::string& thread_id, const std::string& session_id,
                                    const cm::CodeSessionWorktree& record) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY(cm::set_code_worktree_metadata(c, thread_id, std::nullopt));
  cm::write_code_worktree_manifest(session_id, record, now_rfc3339());
  cm::audit_code_session_worktree(session_id, record, "chat.worktree.archived",
                                  "Archived this chat's worktree; the branch is kept.");
  return ok();
}

}  // namespace

Result<CodeSessionWorktreeResult> create_code_session_worktree(
    const CodeSessionWorktreeCreateInput& input) {
  auto planned = cm::plan_chat_worktree({.session_key = input.session_id, .branch = input.branch_name});
  if (!planned) {
    const std::string& text = planned.error().text();
    for (std::string_view code : kPlanRefusals) {
      if (text == code) return blocked_code_session_worktree_result(text, std::nullopt, 0);
    }
    return fail(planned.error());
  }
  const cm::ChatWorktreePlan& plan = *planned;
  NUVRA_TRY_LET(std::string approval_id,
                cm::record_code_worktree_approval({.session_id = plan.session_key,
                                                   .project_id = plan.project_id,
                                                   .worktree_root = plan.worktree_path,
                                                   .branch = plan.branch},
                                                  "create"));
  std::error_code ec;
  fs::create_directories(fs::path(plan.worktree_path).parent_path(), ec);
  if (ec) return fail("code_worktree_parent_create_failed: {}", ec.message());
  NUVRA_TRY_LET(CodeWorktreeResult created,
                create_code_worktree({.session_id = plan.session_key,
                                      .project_id = plan.project_id,
                                      .source_workspace_root = plan.source_root,
                                      .worktree_root = plan.worktree_path,
                                      .branch_name = plan.branch,
                                      .base_ref = plan.base_ref,
                                      .approval = CodeWorktreeApprovalApproved{approval_id}}));
  if (created.status != "created") return result_from_code_worktree(created, std::nullopt);
  const std::optional<fs::path> canonical =
      cm::canonical_without_verbatim_prefix(fs::path(plan.worktree_path));
  cm::CodeSessionWorktree record{
      .path = utf8_lossy(canonical ? canonical->string() : plan.worktree_path),
      .branch = plan.branch,
      .source_root = utf8_lossy(plan.source_root),
      .project_id = plan.project_id,
      .base_ref = plan.base_ref,
      .created_at = now_rfc3339(),
      .approval_id = approval_id};
  NUVRA_TRY(record_code_session_worktree(plan, record));
  return CodeSessionWorktreeResult{.status = "created", .worktree = std::move(record)};
}

Result<CodeSessionWorktreeResult> archive_code_session_worktree(
    const CodeSessionWorktreeArchiveInput& input) {
  const std::string session_id(trim(input.session_id));
  std::optional<std::string> thread;
  std::optional<cm::CodeSessionWorktree> record;
  {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_LET(thread, cm::resolve_worktree_thread(c, session_id));
    NUVRA_TRY_LET(record, cm::find_code_session_worktree(c, session_id));
  }
  if (!thread || !record) {
    return blocked_code_session_worktree_result("worktree_missing", std::nullopt, 0);
  }
  std::error_code ec;
  if (fs::is_directory(record->path, ec) && !input.discard_changes) {
    const std::uint64_t count = cm::count_uncommitted_files(record->path);
    if (count > 0) return blocked_code_session_worktree_result("uncommitted_changes", record, count);
  }
  NUVRA_TRY_LET(std::string approval_id,
                cm::record_code_worktree_approval({.session_id = session_id,
                                                   .project_id = record->project_id,
                                                   .worktree_root = record->path,
                                                   .branch = record->branch},
                                                  "archive"));
  if (fs::is_directory(record->path, ec)) {
    NUVRA_TRY_LET(CodeWorktreeResult archived,
                  archive_code_worktree({.session_id = session_id,
                                         .project_id = record->project_id,
                                         .source_workspace_root = record->source_root,
                                         .worktree_root = record->path,
                                         .approval = CodeWorktreeApprovalApproved{approval_id}}));
    if (archived.status != "archived") return result_from_code_worktree(archived, record);
  }
  NUVRA_TRY(forget_code_session_worktree(*thread, session_id, *record));
  return CodeSessionWorktreeResult{.status = "archived", .worktree = std::move(record)};
}

Status register_chat_worktree_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "code_session_worktree_create", "code_session_worktree.plan",
      [](CodeSessionWorktreeCreateInput input) -> Result<CodeSessionWorktreeResult> {
        NUVRA_TRY(storage::guard_read_only_write("code_session.create_worktree"));
        return create_code_session_worktree(input);
      },
      invoke::json_arg<CodeSessionWorktreeCreateInput>("input")));
  return invoke::add_blocking_command(
      table, "code_session_worktree_archive", "code_session_worktree.lookup",
      [](CodeSessionWorktreeArchiveInput input) -> Result<CodeSessionWorktreeResult> {
        NUVRA_TRY(storage::guard_read_only_write("code_session.archive_worktree"));
        return archive_code_session_worktree(input);
      },
      invoke::json_arg<CodeSessionWorktreeArchiveInput>("input"));
}

}  // namespace nuvra::commands::code_mode
