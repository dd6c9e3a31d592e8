// The git worktree of a code chat: the record kept in the chat thread's metadata at
// "$.codeWorktree", its readers, and the plan that picks branch, folder and base ref before
// anything is created (the plan writes nothing, so a refusal leaves no trace).
// Other names: read_session_code_worktree (find_code_session_worktree).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::code_mode {

struct CodeSessionWorktree {
  std::string path;
  std::string branch;
  std::string source_root;
  std::string project_id;
  std::optional<std::string> base_ref;
  std::string created_at;
  std::optional<std::string> approval_id;
};
NUVRA_RECORD(CodeSessionWorktree, "CodeSessionWorktree", field("path", &T::path),
             field("branch", &T::branch), field("sourceRoot", &T::source_root),
             field("projectId", &T::project_id), field("baseRef", &T::base_ref),
             field("createdAt", &T::created_at), field("approvalId", &T::approval_id))

// The record as one compact JSON object, keys in declaration order, a missing base ref or
// approval id written as null: the form stored in the metadata and returned to the page.
std::string write_code_session_worktree_json(const CodeSessionWorktree& worktree);

// The record at "$.codeWorktree" of a thread's metadata text; none when the text is no JSON
// object, holds no record, or the record has a relative path or a blank branch.
std::optional<CodeSessionWorktree> load_code_session_worktree(std::string_view metadata_json);

// The record of the live thread whose id or source session key is the key;
// "code_worktree_session_lookup_failed: " + cause.
Result<std::optional<CodeSessionWorktree>> find_code_session_worktree(storage::Connection& c,
                                                                      std::string_view session_key);

// The canonical folder of the worktree recorded on the live thread of a chat run, when the
// record belongs to `project_id` (byte for byte) and its folder still exists; none for every
// failure, a database that cannot be opened included.
std::optional<std::filesystem::path> resolve_chat_run_worktree(std::string_view run_id,
                                                               std::string_view project_id);

// The live thread whose id or source session key is the key (the first one);
// "code_worktree_session_lookup_failed: " + cause.
Result<std::optional<std::string>> resolve_worktree_thread(storage::Connection& c,
                                                           std::string_view session_key);

// Sets "$.codeWorktree" (over "{}" when the stored metadata is not JSON), or removes it when
// `worktree` is none (a missing thread or invalid metadata then counts as done).
// "code_worktree_record_failed: session missing" / "code_worktree_record_failed: " + cause.
Status set_code_worktree_metadata(storage::Connection& c, std::string_view thread_id,
                                  const std::optional<CodeSessionWorktree>& worktree);

// The canonical path of an existing entry with a leading verbatim prefix removed; none when it
// cannot be resolved.
std::optional<std::filesystem::path> canonical_without_verbatim_prefix(
    const std::filesystem::path& path);

// `git rev-parse --show-toplevel` in the folder: the printed path.
Result<std::filesystem::path> git_top_level(const std::filesystem::path& folder);
// `git symbolic-ref --quiet --short HEAD`: none when detached, failing or empty.
std::optional<std::string> git_base_ref(const std::filesystem::path& folder);

// A requested branch name made safe for git: nothing requested (absent), a usable name of 1 to
// 120 ASCII characters, or an unusable one (blank, empty after cleaning, or "HEAD").
struct SanitizedBranch {
  bool requested = false;
  std::optional<std::string> name;
};
SanitizedBranch sanitize_branch_name(const std::optional<std::string>& requested);
// The cleaned name when one was requested (none when unusable); otherwise "nuvra/chat-" and the
// last eight ASCII letters and digits of the key ("session" when it has none).
std::optional<std::string> default_worktree_branch(const SanitizedBranch& branch,
                                                   std::string_view session_key);

// The project's own "worktrees" folder when inside the projects folder, else the sibling
// "<name>-worktrees" ("project-worktrees" for a folder without a name).
std::filesystem::path worktree_root(const std::filesystem::path& project_folder,
                                    bool inside_projects);
// The folder of a branch under a worktree root: every "/" of the branch becomes "-".
std::filesystem::path worktree_branch_folder(const std::filesystem::path& root,
                                             std::string_view branch);
struct WorktreeNameCandidate {
  std::string branch;
  std::filesystem::path folder;
  friend bool operator==(const WorktreeNameCandidate&, const WorktreeNameCandidate&) = default;
};
// Attempt 1 is the base name, attempt n the base name with "-n". Free (returned) when its folder
// under `worktrees_root` does not exist and git does not know it as a local branch; nothing when
// taken. Git that cannot be started, or a folder that cannot be looked at, is an error: neither
// says the name is free.
Result<std::optional<WorktreeNameCandidate>> check_worktree_name_candidate(
    std::string_view base, int attempt, const std::filesystem::path& repository_root,
    const std::filesystem::path& worktrees_root);
using WorktreeNameCheck = std::function<Result<std::optional<WorktreeNameCandidate>>(int attempt)>;
// Attempts 1 to 50: the first that gives a name or an error ends the search; when all are taken
// the last attempt's outcome (nothing) is the answer.
Result<std::optional<WorktreeNameCandidate>> find_free_worktree_name(
    const WorktreeNameCheck& check);

struct ChatWorktreePlanRequest {
  std::string session_key;
  std::optional<std::string> branch;
};

struct ChatWorktreePlan {
  std::string thread_id;
  std::string session_key;
  std::string project_id;
  std::string source_root;
  std::string worktree_path;
  std::string branch;
  std::optional<std::string> base_ref;
  bool inside_projects = false;
};
NUVRA_RECORD(ChatWorktreePlan, "ChatWorktreePlan", field("threadId", &T::thread_id),
             field("sessionKey", &T::session_key), field("projectId", &T::project_id),
             field("sourceRoot", &T::source_root), field("worktreePath", &T::worktree_path),
             field("branch", &T::branch), field("baseRef", &T::base_ref),
             field("insideProjects", &T::inside_projects))

// Refusals are the codes "session_unknown", "worktree_exists", "project_missing",
// "project_folder_missing", "not_git_repository_root", "branch_name_invalid" and
// "branch_exists"; store failures are their texts.
Result<ChatWorktreePlan> plan_chat_worktree(const ChatWorktreePlanRequest& request);

}  // namespace nuvra::domain::code_mode
