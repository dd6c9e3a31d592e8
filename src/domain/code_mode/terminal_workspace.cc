/*
 * Finds the folders a terminal session may work in and checks a requested directory against such a
 * list. The first step turns a session key into candidate roots: those of its live thread, or the
 * roots of the live projects when no thread matches. The second resolves the requested directory
 * and the candidates on disk and picks the deepest root that holds it, which also decides the
 * project reported. The order of candidates matters, because it settles ties between equal roots.
 * No state is kept between calls.
 */
#include "domain/code_mode/terminal_workspace.h"

#include <algorithm>
#include <vector>

#include "domain/code_mode/chat_worktree.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::domain::code_mode {
namespace fs = std::filesystem;

namespace {

struct ThreadRow {
  std::string thread_id;
  std::optional<std::string> project_id;
  std::string metadata;
  bool deleted = false;
};

// The sort key is 0 for live rows and 1 for deleted ones, so the first row is deleted only when no
// live thread matches.
Result<std::vector<ThreadRow>> matching_threads(storage::Connection& c, std::string_view key) {
  NUVRA_TRY_LET(auto st, c.prepare("SELECT thread_id, project_id, metadata_json, deleted_at IS NOT "
                                   "NULL FROM chat_threads WHERE thread_id = ?1 OR "
                                   "source_session_key = ?1 ORDER BY deleted_at IS NOT NULL"));
  NUVRA_TRY(st.bind_text(1, key));
  std::vector<ThreadRow> rows;
  for (;;) {
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) break;
    ThreadRow row;
    row.thread_id = st.column_text(0);
    if (!st.column_is_null(1)) row.project_id = st.column_text(1);
    // A NULL becomes an empty JSON object, so the worktree lookup gets valid JSON to read.
    row.metadata = st.column_is_null(2) ? std::string("{}") : st.column_text(2);
    row.deleted = st.column_int64(3) != 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<TerminalWorkspaceCandidate>> roots_of_thread(storage::Connection& c,
                                                                const ThreadRow& thread) {
  std::vector<TerminalWorkspaceCandidate> roots;
  // A path named by two sources is kept twice: the later source names its project.
  auto add = [&](std::string_view path, std::optional<std::string> project) {
    const std::string trimmed(trim(path));
    // Blank paths are dropped here, so the three sources below need no check of their own.
    if (trimmed.empty()) return;
    roots.push_back({trimmed, std::move(project)});
  };
  std::optional<std::string> thread_project;
  if (thread.project_id && !is_blank(*thread.project_id)) {
    thread_project = std::string(trim(*thread.project_id));
  }
  // The project's own root first, then the thread's worktree, then where its runs worked.
  if (thread_project) {
    // An archived or missing project adds no root, yet its id is still used below for run bindings
    // that name no project.
    NUVRA_TRY_LET(auto st, c.prepare("SELECT workspace_root FROM projects WHERE id = ?1 AND "
                                     "archived_at IS NULL LIMIT 1"));
    NUVRA_TRY(st.bind_text(1, *thread_project));
    NUVRA_TRY_LET(auto step, st.step());
    if (step == storage::StepResult::kRow && !st.column_is_null(0)) {
      add(st.column_text(0), thread_project);
    }
  }
  // The worktree names its own project, or none.
  if (auto worktree = load_code_session_worktree(thread.metadata)) {
    add(worktree->path,
        worktree->project_id.empty() ? std::nullopt : std::optional(worktree->project_id));
  }
  // DISTINCT applies to the pair, so one path bound under two projects comes back twice, once for
  // each.
  NUVRA_TRY_LET(auto st, c.prepare("SELECT DISTINCT b.path, b.project_id FROM "
                                   "run_workspace_bindings b JOIN chat_runs r ON r.run_id = "
                                   "b.run_id WHERE r.thread_id = ?1 ORDER BY b.path"));
  NUVRA_TRY(st.bind_text(1, thread.thread_id));
  for (;;) {
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) break;
    // A binding without its own project belongs to the thread's.
    std::optional<std::string> project = thread_project;
    if (!st.column_is_null(1) && !is_blank(st.column_text(1))) project = st.column_text(1);
    add(st.column_text(0), std::move(project));
  }
  return roots;
}

Result<std::vector<TerminalWorkspaceCandidate>> all_project_roots(storage::Connection& c) {
  NUVRA_TRY_LET(auto st, c.prepare("SELECT workspace_root, id FROM projects WHERE archived_at IS "
                                   "NULL AND workspace_root IS NOT NULL AND trim(workspace_root) "
                                   "<> '' ORDER BY id"));
  std::vector<TerminalWorkspaceCandidate> roots;
  for (;;) {
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) break;
    roots.push_back({std::string(trim(st.column_text(0))), st.column_text(1)});
  }
  return roots;
}

}  // namespace

Result<std::vector<TerminalWorkspaceCandidate>> resolve_terminal_session_workspace(
    storage::Connection& c, std::string_view session_key) {
  // The lambda collects database errors in one place, where they get a common prefix. Its empty
  // optional is no error but means that the key belongs only to deleted threads.
  auto lookup = [&]() -> Result<std::optional<std::vector<TerminalWorkspaceCandidate>>> {
    NUVRA_TRY_LET(std::vector<ThreadRow> threads, matching_threads(c, session_key));
    // A key no thread knows is not refused; it may use the root of any project that is not
    // archived.
    if (threads.empty()) {
      NUVRA_TRY_LET(auto roots, all_project_roots(c));
      return std::optional(std::move(roots));
    }
    // Live threads sort first.
    if (threads.front().deleted) return std::optional<std::vector<TerminalWorkspaceCandidate>>();
    NUVRA_TRY_LET(auto roots, roots_of_thread(c, threads.front()));
    return std::optional(std::move(roots));
  };
  auto found = lookup();
  if (!found) return fail("terminal_session_lookup_failed: {}", found.error().text());
  if (!*found) return fail("terminal_session_unknown");
  return std::move(**found);
}

Result<TerminalCwd> check_terminal_project_root(
    std::string_view requested, const std::vector<TerminalWorkspaceCandidate>& roots) {
  std::string_view text = trim(requested);
  // An embedded NUL would cut the path short at the system call: "/a", NUL, "b" would be opened as
  // "/a".
  if (text.empty() || text.find('\0') != std::string_view::npos ||
      !fs::path(std::string(text)).is_absolute()) {
    return fail("terminal_cwd_not_absolute");
  }
  std::error_code ec;
  // Resolves links and ".." first, so the folder is judged by where it really lies and not by how
  // it was written.
  fs::path folder = fs::canonical(fs::path(std::string(text)), ec);
  if (ec || !fs::is_directory(folder, ec)) return fail("terminal_cwd_not_a_directory");
  std::vector<fs::path> bases;
  // Filled in step with bases, since skipped roots shift the positions. If the first of three
  // roots is missing, index 1 in bases is the third root, and owners[1] points to it.
  std::vector<const TerminalWorkspaceCandidate*> owners;
  for (const TerminalWorkspaceCandidate& root : roots) {
    std::error_code root_ec;
    fs::path canonical_root = fs::canonical(fs::path(root.path), root_ec);
    // A root that no longer exists is passed over, so one stale entry does not block the others.
    if (root_ec || !fs::is_directory(canonical_root, root_ec)) continue;
    bases.push_back(std::move(canonical_root));
    owners.push_back(&root);
  }
  // The deepest root that holds the folder names its project; a later one wins a tie.
  const std::optional<DeepestBasePath> best = find_deepest_base_path(bases, folder);
  if (!best) return fail("terminal_cwd_not_bound");
  // The canonical folder is handed back, not the requested text, and the project stays empty if
  // the winning root names none.
  return TerminalCwd{folder, owners[best->index]->project_id};
}

}  // namespace nuvra::domain::code_mode
