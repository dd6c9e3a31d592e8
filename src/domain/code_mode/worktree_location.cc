/*
 * Refuses a worktree create or archive that lacks approval or whose path leaves the folder holding
 * the source workspace, and fills in the result record. check_worktree_location tests the
 * approval, then the source's parent, then the two normalised paths name by name, and returns the
 * first refusal it meets.
 */
#include "domain/code_mode/worktree_location.h"

namespace nuvra::domain::code_mode {

namespace fs = std::filesystem;

CodeModeWorktreeResult build_worktree_result(const WorktreeRequestFields& request,
                                             std::string status, std::string reason_code,
                                             std::string summary) {
  CodeModeWorktreeResult result;
  result.session_id = request.session_id;
  result.source_workspace_root = request.source_workspace_root.string();
  result.worktree_root = request.worktree_root.string();
  result.branch_name = request.branch_name;
  result.status = std::move(status);
  result.reason_code = std::move(reason_code);
  result.summary = std::move(summary);
  return result;
}

fs::path normalize_path_lexically(const fs::path& path) {
  fs::path out;
  // Counts the names now in `out`, so ".." cannot take off the root: "/../a" gives "/a".
  std::size_t names = 0;
  for (const fs::path& part : path) {
    if (part == ".") continue;
    if (part == "..") {
      if (names > 0) {
        out = out.parent_path();
        --names;
      }
      continue;
    }
    const bool prefix = part == path.root_name() || part == path.root_directory();
    out /= part;
    if (!prefix && !part.empty()) ++names;
  }
  return out;
}

std::optional<CodeModeWorktreeResult> check_worktree_location(
    const WorktreeRequestFields& request) {
  auto refuse = [&](std::string code, std::string summary) {
    return build_worktree_result(request, "failed", std::move(code), std::move(summary));
  };
  // Tested first, so an unapproved request gets this code even when its paths would be refused
  // too.
  if (!request.approved) {
    return refuse("approval_required",
                  "Creating or archiving Code Mode worktrees requires Nuvra approval.");
  }
  const fs::path& source = request.source_workspace_root;
  // A root, an empty path or a lone name has no folder above it.
  if (!source.has_relative_path() || source.parent_path().empty()) {
    return refuse("source_parent_missing", "Source workspace parent could not be resolved.");
  }
  const fs::path parent = normalize_path_lexically(source.parent_path());
  const fs::path worktree = normalize_path_lexically(request.worktree_root);
  auto p = parent.begin();
  auto w = worktree.begin();
  // Whole names are compared, so "/workshop/wt" does not pass for "/work", while "/work" itself
  // does. "/work/app/../../other/wt" has become "/other/wt" by now and fails at its first name.
  for (; p != parent.end(); ++p, ++w) {
    if (p->empty()) continue;
    if (w == worktree.end() || *p != *w) {
      return refuse("worktree_outside_source_parent",
                    "Code Mode worktree must stay under the source workspace parent.");
    }
  }
  return std::nullopt;
}

}  // namespace nuvra::domain::code_mode
