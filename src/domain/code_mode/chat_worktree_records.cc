/*
 * Writes the traces a chat worktree leaves outside itself: an approval and an audit event through
 * the company and storage code, a block in git's exclude file, and a JSON manifest beside the
 * worktree. It also asks git how many changes are uncommitted. The functions share no state and do
 * not call one another, so the caller decides which to run and in what order. Only the approval
 * hands an error back; the other writers log a warning and return, and the count falls back to 0.
 */
#include "domain/code_mode/chat_worktree_records.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/companies_projects.h"
#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/audit_events.h"
#include "tool_launch/tool_runners.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::code_mode {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {
constexpr const char* kLogTarget = "nuvra::commands::code_session_worktree";
// The second line must stay equal to the text ensure_worktree_git_exclude searches for. If the two
// differ, a later call misses the block and appends it again.
constexpr std::string_view kExcludeBlock = "# Nuvra chat worktrees\n/worktrees/\n";
}  // namespace

// An unresolved tenant, database or active project returns its error before the approval is
// created. Tenant and company ids are taken from the project row; the local tenant context
// supplies only the owner, who stands as both requester and approver.
Result<std::string> record_code_worktree_approval(const WorktreeApprovalFields& fields,
                                                  std::string_view operation) {
  NUVRA_TRY_LET(company::LocalTenantContext tenant, company::resolve_local_tenant_context());
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(company::Project project, company::get_active_project(c, fields.project_id));
  // One time serves requested_at and decided_at, because the user has already confirmed and the
  // record is created in its decided state.
  const std::string at = now_rfc3339();
  company::NewApprovalRecord r{
      .tenant_id = project.tenant_id,
      .company_id = project.company_id,
      .project_id = fields.project_id,
      .scope_kind = "chat_session",
      .scope_id = fields.session_id,
      .trigger_kind = "code_worktree",
      .status = "approved",
      .requested_by = tenant.owner_user_id,
      .approved_by = tenant.owner_user_id,
      .decision_comment = "Confirmed by the user in the code workbench",
      .payload = bj::object{{"codeWorktreeApprovalV1",
                             bj::object{{"branch", fields.branch},
                                        {"operation", operation},
                                        {"projectId", fields.project_id},
                                        {"sessionId", fields.session_id},
                                        {"worktreeRoot", fields.worktree_root}}}},
      .requested_at = at,
      .decided_at = at,
      .expires_at = std::nullopt};
  NUVRA_TRY_LET(company::ApprovalRecord stored, company::create_approval_record(c, r));
  return stored.id;
}

void ensure_worktree_git_exclude(const fs::path& source_root) {
  std::error_code ec;
  const fs::path git = source_root / ".git";
  // A linked worktree or submodule has a .git file rather than a folder, and a plain folder has no
  // .git, so both end here with nothing written. The error_code overload keeps a failed lookup
  // from throwing.
  if (!fs::is_directory(git, ec)) return;
  const fs::path exclude = git / "info" / "exclude";
  std::string text;
  if (std::ifstream in(exclude, std::ios::binary); in) {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::size_t start = 0;
  // With <= the empty piece after a final newline is visited too. For "a\n" the starts are 0 and
  // 2, then 3 ends the loop; substr at the text's size is valid and gives an empty view.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The trimmed line must match exactly, so a commented-out "#/worktrees/" or a broader pattern
    // does not count and the block is still added.
    if (trim(std::string_view(text).substr(start, end - start)) == "/worktrees/") return;
    start = end + 1;
  }
  fs::create_directories(exclude.parent_path(), ec);
  // An unfinished last line such as "*.log" would otherwise run into the block's first line and
  // stop matching as a pattern.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += kExcludeBlock;
  if (auto written = storage::write_file_atomic(exclude, text); !written) {
    NUVRA_LOG_WARN(kLogTarget, "[CodeSessionWorktree] git exclude skipped: {}",
                   written.error().text());
  }
}

void write_code_worktree_manifest(std::string_view session_id, const CodeSessionWorktree& record,
                                  const std::optional<std::string>& archived_at) {
  const fs::path path(record.path);
  // "x" has no parent to hold the manifest folder, and "/w/x/" has an empty filename to name the
  // file by, so both are skipped silently.
  if (!path.has_parent_path() || !path.has_filename()) return;
  bj::object manifest{
      {"archivedAt", archived_at ? bj::value(*archived_at) : bj::value(nullptr)},
      {"branch", record.branch},
      {"canonicalSource", "chat_threads.metadata_json.codeWorktree"},
      {"createdAt", record.created_at},
      {"projectId", record.project_id},
      {"schemaVersion", 1},
      {"sessionId", session_id},
      {"sourceRoot", record.source_root},
      {"worktreeRoot", record.path}};
  // For /r/worktrees/feature-x the file is /r/worktrees/.nuvra/feature-x.json. The name depends
  // only on the path, so writing again with an archive time replaces the earlier manifest.
  const fs::path folder = path.parent_path() / ".nuvra";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    NUVRA_LOG_WARN(kLogTarget, "[CodeSessionWorktree] manifest skipped: {}", ec.message());
    return;
  }
  // Through a renamed temporary file: a kill never leaves a cut manifest.
  if (auto written = storage::write_file_atomic(folder / (path.filename().string() + ".json"),
                                                json::write(manifest, json::Style::kPretty));
      !written) {
    NUVRA_LOG_WARN(kLogTarget, "[CodeSessionWorktree] manifest skipped: {}",
                   written.error().text());
  }
}

void audit_code_session_worktree(std::string_view session_id, const CodeSessionWorktree& record,
                                 std::string_view event_type, std::string_view message) {
  auto tenant = company::resolve_local_tenant_context();
  if (!tenant) {
    NUVRA_LOG_WARN(kLogTarget, "[CodeSessionWorktree] audit skipped: no default tenant");
    return;
  }
  storage::AuditEventInput event{
      .tenant_id = tenant->tenant_id,
      .company_id = std::nullopt,
      .project_id = record.project_id,
      .actor_type = "user",
      .actor_id = tenant->owner_user_id,
      .event_type = std::string(event_type),
      .scope_kind = "chat_session",
      .scope_id = std::string(session_id),
      .severity = "info",
      .message = std::string(message),
      .details = bj::object{{"branch", record.branch},
                            {"sourceRoot", record.source_root},
                            {"worktreeRoot", record.path}},
      .occurred_at = now_rfc3339()};
  if (auto written = storage::record_audit_event(event); !written) {
    NUVRA_LOG_WARN(kLogTarget, "[CodeSessionWorktree] audit write failed: {}",
                   written.error().text());
  }
}

// Counts lines of output, not files: git by default reports an untracked folder as one line,
// however many files it holds.
std::uint64_t count_uncommitted_files(const fs::path& folder) {
  auto run = tool_launch::run_tool_output_in_dir("git", {"status", "--porcelain"}, folder);
  if (!run || !run->status.success()) return 0;
  const std::string out = utf8_lossy(run->out);
  std::uint64_t count = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (!is_blank(std::string_view(out).substr(start, end - start))) ++count;
    start = end + 1;
  }
  return count;
}

}  // namespace nuvra::domain::code_mode
