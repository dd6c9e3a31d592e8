/*
 * Plans where the git worktree of a code chat will go and keeps the record of an existing one in
 * the chat thread's metadata. The plan turns a session key into a live thread, refuses when a
 * record is already there, checks that the project folder is the top of a git repository, and then
 * tries numbered names until one is free both as a folder and as a local branch. It reserves
 * nothing, so a planned name can be taken before it is used. The readers share
 * load_code_session_worktree, which answers none for a record it cannot accept; to the planner
 * such a thread looks like one without a worktree.
 */
#include "domain/code_mode/chat_worktree.h"

#include <cctype>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/json.hpp>

#include "domain/company/companies_projects.h"
#include "platform/file_system.h"
#include "storage/app_database.h"
#include "storage_plane/state_layout.h"
#include "tool_launch/tool_runners.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::domain::code_mode {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Bounds the cleaned name only. The "-n" of a later attempt is added afterwards, so a 120
// character name can become 122 with "-2".
constexpr std::size_t kMaxBranchChars = 120;
constexpr int kMaxBranchCandidates = 50;

// Takes a whole code point so that nothing is narrowed before the test: U+0161 cut to one byte
// would be 0x61 and pass as "a".
bool is_ascii_alnum(char32_t ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

}  // namespace

std::string write_code_session_worktree_json(const CodeSessionWorktree& worktree) {
  return to_json_text(worktree);
}

std::optional<CodeSessionWorktree> load_code_session_worktree(std::string_view metadata_json) {
  auto parsed = json::parse(metadata_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (!parsed->get_object().contains("codeWorktree")) return std::nullopt;
  // The record is read from its own text: the parsed document kept only the last value of a
  // key the record was given twice, which the record refuses.
  const std::optional<std::string_view> text = json::member_text(metadata_json, "codeWorktree");
  if (!text) return std::nullopt;
  auto worktree = from_json_text<CodeSessionWorktree>(*text);
  // A relative path would point to a different place depending on the process's working directory,
  // so it is treated like no record.
  if (!worktree || !fs::path(worktree->path).is_absolute() || trim(worktree->branch).empty()) {
    return std::nullopt;
  }
  return std::move(*worktree);
}

// plan_chat_worktree passes the project folder, git's answer and the projects folder through here
// before comparing them, so that different spellings of one folder come out equal.
std::optional<fs::path> canonical_without_verbatim_prefix(const fs::path& path) {
  auto out = platform::canonical_path(path);
  if (!out) return std::nullopt;
  return fs::path(strip_verbatim_path_prefix(out->string()));
}

Result<std::optional<CodeSessionWorktree>> find_code_session_worktree(
    storage::Connection& c, std::string_view session_key) {
  // The lambda gives NUVRA_TRY a place to return from, so every database error leaves through one
  // spot below, which adds the prefix.
  auto lookup = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(auto st, c.prepare("SELECT metadata_json FROM chat_threads WHERE (thread_id = ?1 "
                                     "OR source_session_key = ?1) AND deleted_at IS NULL LIMIT 1"));
    NUVRA_TRY(st.bind_text(1, session_key));
    NUVRA_TRY_LET(auto step, st.step());
    // No such thread and a thread with NULL metadata end the same way, as none and not as an
    // error.
    if (step != storage::StepResult::kRow || st.column_is_null(0)) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(st.column_text(0));
  };
  auto metadata = lookup();
  if (!metadata) return fail("code_worktree_session_lookup_failed: {}", metadata.error().text());
  if (!*metadata) return std::optional<CodeSessionWorktree>();
  return load_code_session_worktree(**metadata);
}

std::optional<fs::path> resolve_chat_run_worktree(std::string_view run_id,
                                                  std::string_view project_id) {
  // Opens its own connection, so the caller needs none.
  auto c = storage::open_app_database();
  if (!c) return std::nullopt;
  // Called on the spot: the NUVRA_TRY macros need a function returning Result, while the outer
  // function can only answer none.
  auto metadata = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(auto st, c->prepare("SELECT t.metadata_json FROM chat_runs r JOIN chat_threads t "
                                      "ON t.thread_id = r.thread_id WHERE r.run_id = ?1 AND "
                                      "t.deleted_at IS NULL LIMIT 1"));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow || st.column_is_null(0)) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(st.column_text(0));
  }();
  if (!metadata || !*metadata) return std::nullopt;
  auto worktree = load_code_session_worktree(**metadata);
  // The project is compared before the disk is touched, so a record of another project never
  // yields a folder.
  if (!worktree || worktree->project_id != project_id) return std::nullopt;
  auto canonical = platform::canonical_path(fs::path(worktree->path));
  if (!canonical) return std::nullopt;
  return *canonical;
}

// The key may be either kind of id, but the answer is the thread_id, which plan_chat_worktree then
// uses to read the thread's project.
Result<std::optional<std::string>> resolve_worktree_thread(storage::Connection& c,
                                                           std::string_view session_key) {
  auto lookup = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(auto st, c.prepare("SELECT thread_id FROM chat_threads WHERE deleted_at IS NULL "
                                     "AND (thread_id = ?1 OR source_session_key = ?1) LIMIT 1"));
    NUVRA_TRY(st.bind_text(1, session_key));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<std::string>();
    return std::optional<std::string>(st.column_text(0));
  };
  auto thread = lookup();
  if (!thread) return fail("code_worktree_session_lookup_failed: {}", thread.error().text());
  return thread;
}

Status set_code_worktree_metadata(storage::Connection& c, std::string_view thread_id,
                                  const std::optional<CodeSessionWorktree>& worktree) {
  // Returns how many rows the update matched. SQLite counts a row even when its value stays the
  // same, so writing an identical record again does not look like a missing session.
  auto apply = [&]() -> Result<std::int64_t> {
    if (worktree) {
      const std::string record = write_code_session_worktree_json(*worktree);
      // json(?2) stores the record as an object; the bare text would be stored as one JSON string,
      // which the loader cannot read as a record. NULL metadata also falls to the '{}' branch,
      // because json_valid(NULL) is NULL and not true.
      NUVRA_TRY_LET(auto st, c.prepare("UPDATE chat_threads SET metadata_json = json_set(CASE WHEN "
                                       "json_valid(metadata_json) THEN metadata_json ELSE '{}' "
                                       "END, '$.codeWorktree', json(?2)) WHERE thread_id = ?1"));
      NUVRA_TRY(st.bind_text(1, thread_id));
      NUVRA_TRY(st.bind_text(2, record));
      NUVRA_TRY(st.run());
      return c.changes();
    }
    // json_remove raises an error on malformed JSON, so the WHERE clause leaves such rows out.
    // Removing a key that is not there changes nothing.
    NUVRA_TRY_LET(auto st, c.prepare("UPDATE chat_threads SET metadata_json = "
                                     "json_remove(metadata_json, '$.codeWorktree') WHERE "
                                     "thread_id = ?1 AND json_valid(metadata_json)"));
    NUVRA_TRY(st.bind_text(1, thread_id));
    NUVRA_TRY(st.run());
    return c.changes();
  };
  auto changed = apply();
  if (!changed) return fail("code_worktree_record_failed: {}", changed.error().text());
  // Zero rows is a failure only when setting. For a removal it means there was nothing to remove.
  if (worktree && *changed == 0) return fail("code_worktree_record_failed: session missing");
  return ok();
}

Result<fs::path> git_top_level(const fs::path& folder) {
  auto run = tool_launch::run_tool_output_in_dir("git", {"rev-parse", "--show-toplevel"}, folder);
  // Two separate failures: git could not be started, or it ran and refused, in which case its own
  // error output is the cause.
  if (!run) return fail("git rev-parse failed: {}", run.error().text());
  if (!run->status.success()) return fail("git rev-parse failed: {}", trim(run->err));
  // git ends the path with a line break, which would otherwise become part of the path.
  return fs::path(std::string(trim(run->out)));
}

std::optional<std::string> git_base_ref(const fs::path& folder) {
  auto run = tool_launch::run_tool_output_in_dir(
      "git", {"symbolic-ref", "--quiet", "--short", "HEAD"}, folder);
  // The base ref is optional in the plan, so a failure here gives none and does not stop the
  // planning.
  if (!run || !run->status.success()) return std::nullopt;
  std::string ref(trim(run->out));
  if (ref.empty()) return std::nullopt;
  return ref;
}

// Works in passes: map the characters, clean each segment, then shorten and trim the whole. " Fix:
// login//v1 " is trimmed, the colon and blank become one dash and the second slash is dropped,
// giving "Fix-login/v1".
SanitizedBranch sanitize_branch_name(const std::optional<std::string>& requested) {
  // Absent and blank differ: absent leaves requested false and leads to the default name, while a
  // blank text counts as requested but unusable.
  if (!requested) return {};
  const std::string_view text = trim(*requested);
  std::string cleaned;
  for (std::size_t at = 0; at < text.size();) {
    // next_utf8_scalar moves `at` forward, which is why the loop header has no step of its own.
    const char32_t c = next_utf8_scalar(text, at);
    if (is_ascii_alnum(c) || c == '.' || c == '_') {
      cleaned.push_back(static_cast<char>(c));
    } else if (c == '/') {
      // Drops a leading slash and repeated ones, so no empty segment arises at those places.
      if (!cleaned.empty() && cleaned.back() != '/') cleaned.push_back('/');
    } else if (cleaned.empty() || cleaned.back() != '-') {
      cleaned.push_back('-');
    }
  }
  // Segments lose their dashes and dots at both ends; empty ones and lock files go.
  std::string joined;
  std::size_t start = 0;
  // The bound includes size() so that the piece after a trailing slash is visited too; it is empty
  // and gets dropped. The last piece sets start to size() + 1, which ends the loop.
  while (start <= cleaned.size()) {
    std::size_t end = cleaned.find('/', start);
    if (end == std::string::npos) end = cleaned.size();
    std::string_view segment(cleaned.data() + start, end - start);
    const std::size_t first = segment.find_first_not_of("-.");
    segment = first == std::string_view::npos
                  ? std::string_view()
                  : segment.substr(first, segment.find_last_not_of("-.") - first + 1);
    // Tested after the trimming, so "x.lock-" is caught as well. git refuses names with a part
    // ending in ".lock"; "feat/x.lock" becomes "feat".
    if (!segment.empty() && !segment.ends_with(".lock")) {
      if (!joined.empty()) joined.push_back('/');
      joined.append(segment);
    }
    start = end + 1;
  }
  std::string name;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    name.push_back(joined[i]);
    if (joined[i] == '.' && i + 1 < joined.size() && joined[i + 1] == '.') ++i;
  }
  // All characters are ASCII by now, so cutting by bytes splits none. The cut comes before the
  // final trim because it can expose a separator: 119 letters and "/x" are cut to end in "/",
  // which the trim then removes.
  if (name.size() > kMaxBranchChars) name.resize(kMaxBranchChars);
  const std::size_t first = name.find_first_not_of("/.-");
  if (first == std::string::npos) return {true, std::nullopt};
  name = name.substr(first, name.find_last_not_of("/.-") - first + 1);
  // Checked last, since cleaning can produce it: "/HEAD-" ends up as "HEAD".
  if (name == "HEAD") return {true, std::nullopt};
  return {true, std::move(name)};
}

std::optional<std::string> default_worktree_branch(const SanitizedBranch& branch,
                                                   std::string_view session_key) {
  // An unusable request is passed on as none, so that the caller refuses it and does not quietly
  // use the default name.
  if (branch.requested) return branch.name;
  std::string suffix;
  for (char ch : session_key) {
    // Lower case: two sessions differing only in case must not share a branch on a file
    // system that ignores case.
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c)) suffix.push_back(static_cast<char>(std::tolower(c)));
  }
  // Keeps the tail: "Chat-AB12cd34ef" becomes "chatab12cd34ef" and then "12cd34ef". Keys with the
  // same tail share a base name, and the numbered attempts keep them apart once the first is in
  // use.
  if (suffix.size() > 8) suffix.erase(0, suffix.size() - 8);
  if (suffix.empty()) suffix = "session";
  return "nuvra/chat-" + suffix;
}

fs::path worktree_root(const fs::path& project_folder, bool inside_projects) {
  if (inside_projects) return project_folder / "worktrees";
  fs::path folder = project_folder;
  // A path ending in a separator has no filename. Stepping up once turns "/work/app/" into
  // "/work/app", so the result is "/work/app-worktrees".
  if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path()) {
    folder = folder.parent_path();
  }
  const std::string name = folder.has_filename() ? folder.filename().string() : "project";
  // A root folder is its own parent, so it is kept as the parent: "/" gives "/project-worktrees".
  const fs::path parent =
      folder.has_parent_path() && folder.parent_path() != folder ? folder.parent_path() : folder;
  return parent / (name + "-worktrees");
}

// Different branches can share a folder: "a/b" and "a-b" both give "a-b". That is why a
// candidate's folder is checked as well as its branch.
fs::path worktree_branch_folder(const fs::path& root, std::string_view branch) {
  std::string name(branch);
  for (char& ch : name) {
    if (ch == '/') ch = '-';
  }
  return root / name;
}

Result<std::optional<WorktreeNameCandidate>> check_worktree_name_candidate(
    std::string_view base, int attempt, const fs::path& repository_root,
    const fs::path& worktrees_root) {
  WorktreeNameCandidate c;
  c.branch = std::string(base);
  if (attempt > 1) c.branch += "-" + std::to_string(attempt);
  c.folder = worktree_branch_folder(worktrees_root, c.branch);
  std::error_code ec;
  const bool folder_exists = fs::exists(c.folder, ec);
  // exists() also answers false when the look-up fails, so the error has to be tested before the
  // answer is used. A folder that is simply absent sets no error.
  if (ec) return fail("Check worktree folder {} failed: {}", c.folder.string(), ec.message());
  if (folder_exists) return std::optional<WorktreeNameCandidate>();
  // The full refs/heads/ path limits the check to local branches; a tag or remote branch of the
  // same name does not count as taken.
  auto run = tool_launch::run_tool_output_in_dir(
      "git", {"show-ref", "--verify", "--quiet", "refs/heads/" + c.branch}, repository_root);
  if (!run) return fail("Check worktree branch {} failed: {}", c.branch, run.error().text());
  if (run->status.success()) return std::optional<WorktreeNameCandidate>();
  return std::optional<WorktreeNameCandidate>(std::move(c));
}

Result<std::optional<WorktreeNameCandidate>> find_free_worktree_name(
    const WorktreeNameCheck& check) {
  for (int n = 1; n < kMaxBranchCandidates; ++n) {
    auto outcome = check(n);
    // Stops on an error too: trying the next number would hide the cause behind another name.
    if (!outcome || *outcome) return outcome;
  }
  // The last attempt stands outside the loop so that its outcome is returned as it is, taken or
  // not.
  return check(kMaxBranchCandidates);
}

Result<ChatWorktreePlan> plan_chat_worktree(const ChatWorktreePlanRequest& request) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  const std::string key(trim(request.session_key));
  NUVRA_TRY_LET(std::optional<std::string> thread, resolve_worktree_thread(c, key));
  // Tested before the record, because find_code_session_worktree answers none for an unknown key
  // as well and could not tell the two apart.
  if (!thread) return fail("session_unknown");
  NUVRA_TRY_LET(std::optional<CodeSessionWorktree> existing, find_code_session_worktree(c, key));
  if (existing) return fail("worktree_exists");

  auto read_project_id = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(auto st, c.prepare("SELECT project_id FROM chat_threads WHERE thread_id = ?1"));
    NUVRA_TRY(st.bind_text(1, *thread));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow || st.column_is_null(0)) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(st.column_text(0));
  };
  auto project_id = read_project_id();
  if (!project_id) {
    return fail("code_worktree_session_lookup_failed: {}", project_id.error().text());
  }
  // A NULL project and a blank one both mean that the chat has no project.
  if (!*project_id || is_blank(**project_id)) return fail("project_missing");

  NUVRA_TRY_LET(company::Project project, company::get_active_project(c, **project_id));
  if (!project.workspace_root || is_blank(*project.workspace_root)) {
    return fail("project_folder_missing");
  }
  const std::optional<fs::path> folder =
      canonical_without_verbatim_prefix(fs::path(std::string(trim(*project.workspace_root))));
  // Resolving needs an existing entry, so a folder that was configured but is gone gets the same
  // code as one never set.
  if (!folder) return fail("project_folder_missing");

  auto top = git_top_level(*folder);
  // A folder deeper in a repository is refused: for "/work/repo/app" git prints "/work/repo",
  // which differs. A failing git command ends in the same code.
  if (!top || canonical_without_verbatim_prefix(*top) != folder)
    return fail("not_git_repository_root");

  const std::optional<std::string> branch =
      default_worktree_branch(sanitize_branch_name(request.branch), key);
  if (!branch) return fail("branch_name_invalid");

  bool inside = false;
  // An external project keeps the sibling layout even when its folder lies under the projects
  // folder.
  if (project.workspace_mode != "external") {
    const std::optional<fs::path> projects =
        canonical_without_verbatim_prefix(storage_plane::projects_dir());
    // The projects folder itself does not count as inside, so its worktrees go beside it. An
    // unresolvable projects folder leaves the answer false.
    inside = projects && *projects != *folder && path_is_under(*projects, *folder);
  }
  const fs::path root = worktree_root(*folder, inside);
  // The lambda may hold references to the locals here because the search calls it before returning
  // and does not keep it.
  NUVRA_TRY_LET(std::optional<WorktreeNameCandidate> chosen,
                find_free_worktree_name([&](int attempt) {
                  return check_worktree_name_candidate(*branch, attempt, *folder, root);
                }));
  // Reached only when all 50 attempts were taken; a failed check has already returned its own
  // text.
  if (!chosen) return fail("branch_exists");

  ChatWorktreePlan plan;
  plan.thread_id = *thread;
  plan.session_key = key;
  plan.project_id = **project_id;
  plan.source_root = folder->string();
  plan.worktree_path = chosen->folder.string();
  plan.branch = chosen->branch;
  // May be none, for example on a detached HEAD; the plan is still returned.
  plan.base_ref = git_base_ref(*folder);
  plan.inside_projects = inside;
  return plan;
}

}  // namespace nuvra::domain::code_mode
