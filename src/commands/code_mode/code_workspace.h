// A code project's workspace as code mode shows it: the relative-path rule that confines
// every path to the root, a snapshot of files with git status and project signals, paged
// folder listings, one file's git diff, a file's text, the open targets and opening a path,
// and a session's worktree.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/code_mode/code_mode_values.h"
#include "domain/code_mode/chat_worktree.h"
#include "invoke/command_table.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::code_mode {

struct CodeModeListWorkspaceSnapshotInput {
  std::filesystem::path workspace_root;
  std::optional<Usize> max_depth;
  std::optional<Usize> max_files;
};
NUVRA_RECORD(CodeModeListWorkspaceSnapshotInput, "CodeModeListWorkspaceSnapshotInput",
             field("workspaceRoot", &T::workspace_root),
             field("maxDepth", &T::max_depth).defaulted(),
             field("maxFiles", &T::max_files).defaulted())

struct CodeModeListWorkspaceDirectoryInput {
  std::filesystem::path workspace_root;
  std::optional<std::string> path;
  std::optional<std::string> cursor;
  std::optional<Usize> max_entries;
};
NUVRA_RECORD(CodeModeListWorkspaceDirectoryInput, "CodeModeListWorkspaceDirectoryInput",
             field("workspaceRoot", &T::workspace_root), field("path", &T::path).defaulted(),
             field("cursor", &T::cursor).defaulted(),
             field("maxEntries", &T::max_entries).defaulted())

struct CodeModeReadWorkspaceFileInput {
  std::filesystem::path workspace_root;
  std::string path;
  std::optional<std::uint64_t> max_bytes;
};
NUVRA_RECORD(CodeModeReadWorkspaceFileInput, "CodeModeReadWorkspaceFileInput",
             field("workspaceRoot", &T::workspace_root), field("path", &T::path),
             field("maxBytes", &T::max_bytes).defaulted())

struct CodeModeReadWorkspaceGitDiffInput {
  std::filesystem::path workspace_root;
  std::string path;
  std::optional<std::uint64_t> max_bytes;
};
NUVRA_RECORD(CodeModeReadWorkspaceGitDiffInput, "CodeModeReadWorkspaceGitDiffInput",
             field("workspaceRoot", &T::workspace_root), field("path", &T::path),
             field("maxBytes", &T::max_bytes).defaulted())

struct CodeModeListWorkspaceOpenTargetsInput {
  std::optional<std::filesystem::path> workspace_root;
};
NUVRA_RECORD(CodeModeListWorkspaceOpenTargetsInput, "CodeModeListWorkspaceOpenTargetsInput",
             field("workspaceRoot", &T::workspace_root).defaulted())

// "path" may be left off the array form, which then still needs "targetId".
struct CodeModeOpenWorkspacePathInput {
  std::filesystem::path workspace_root;
  std::optional<std::string> path;
  std::string target_id;
};
NUVRA_RECORD(CodeModeOpenWorkspacePathInput, "CodeModeOpenWorkspacePathInput",
             field("workspaceRoot", &T::workspace_root), field("path", &T::path).defaulted(),
             field("targetId", &T::target_id))

struct CodeWorkspaceEntry {
  std::string path;
  std::string kind;
  friend bool operator==(const CodeWorkspaceEntry&, const CodeWorkspaceEntry&) = default;
};
NUVRA_RECORD(CodeWorkspaceEntry, "CodeWorkspaceEntry", field("path", &T::path),
             field("kind", &T::kind))

// The entry `name` of the folder at `prefix` ("" for the root): its path joined with "/" and
// its kind, "directory" or "file".
CodeWorkspaceEntry code_workspace_entry(std::string_view prefix, std::string_view name,
                                        bool is_folder);

// The string members of each object, in ascending byte order of their names.
struct CodeWorkspacePackageJson {
  std::optional<std::map<std::string, std::string>> scripts;
  std::optional<std::map<std::string, std::string>> dependencies;
  std::optional<std::map<std::string, std::string>> dev_dependencies;
};
NUVRA_RECORD(CodeWorkspacePackageJson, "CodeWorkspacePackageJson",
             field("scripts", &T::scripts).omit_if_none(),
             field("dependencies", &T::dependencies).omit_if_none(),
             field("devDependencies", &T::dev_dependencies).omit_if_none())

struct CodeWorkspaceChangedFile {
  std::string path;
  std::string status;
  friend bool operator==(const CodeWorkspaceChangedFile&,
                         const CodeWorkspaceChangedFile&) = default;
};
NUVRA_RECORD(CodeWorkspaceChangedFile, "CodeWorkspaceChangedFile", field("path", &T::path),
             field("status", &T::status))

struct CodeWorkspaceGitStatus {
  bool present = false;
  std::optional<std::string> branch;
  std::vector<CodeWorkspaceChangedFile> changed_files;
};
NUVRA_RECORD(CodeWorkspaceGitStatus, "CodeWorkspaceGitStatus", field("present", &T::present),
             field("branch", &T::branch), field("changedFiles", &T::changed_files))

struct CodeWorkspaceProfile {
  std::string kind;
  std::vector<std::string> signals;
};
NUVRA_RECORD(CodeWorkspaceProfile, "CodeWorkspaceProfile", field("kind", &T::kind),
             field("signals", &T::signals))

struct CodeWorkspaceSnapshot {
  std::vector<CodeWorkspaceEntry> files;
  std::optional<CodeWorkspacePackageJson> package_json;
  CodeWorkspaceGitStatus git;
  bool truncated = false;
  CodeWorkspaceProfile code_profile;
};
NUVRA_RECORD(CodeWorkspaceSnapshot, "CodeWorkspaceSnapshot", field("files", &T::files),
             field("packageJson", &T::package_json), field("git", &T::git),
             field("truncated", &T::truncated), field("codeProfile", &T::code_profile))

struct CodeWorkspaceDirectoryPage {
  std::string path;
  std::vector<CodeWorkspaceEntry> entries;
  std::optional<std::string> next_cursor;
};
NUVRA_RECORD(CodeWorkspaceDirectoryPage, "CodeWorkspaceDirectoryPage", field("path", &T::path),
             field("entries", &T::entries), field("nextCursor", &T::next_cursor))

struct CodeWorkspaceGitDiff {
  std::string path;
  std::string patch;
};
NUVRA_RECORD(CodeWorkspaceGitDiff, "CodeWorkspaceGitDiff", field("path", &T::path),
             field("patch", &T::patch))

struct CodeWorkspaceFile {
  std::string path;
  std::uint64_t byte_length = 0;
  std::uint64_t line_count = 0;
  std::string content;
};
NUVRA_RECORD(CodeWorkspaceFile, "CodeWorkspaceFile", field("path", &T::path),
             field("byteLength", &T::byte_length), field("lineCount", &T::line_count),
             field("content", &T::content))

struct CodeModeWorkspaceOpenTarget {
  std::string id;
  std::string label;
  std::string kind;
  bool available = false;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> icon_src;
  std::optional<std::string> icon_data_url;
};
NUVRA_RECORD(CodeModeWorkspaceOpenTarget, "CodeModeWorkspaceOpenTarget", field("id", &T::id),
             field("label", &T::label), field("kind", &T::kind), field("available", &T::available),
             field("appName", &T::app_name), field("bundleId", &T::bundle_id),
             field("iconSrc", &T::icon_src), field("iconDataUrl", &T::icon_data_url))

using domain::code_mode::CodeSessionWorktree;
using domain::code_mode::find_code_session_worktree;

struct CodeSessionWorktreeLookup {
  std::string session_id;
  std::optional<CodeSessionWorktree> worktree;
  bool exists = false;
};
NUVRA_RECORD(CodeSessionWorktreeLookup, "CodeSessionWorktreeLookup",
             field("sessionId", &T::session_id), field("worktree", &T::worktree),
             field("exists", &T::exists))

// "/"-separated, without empty, "." or ".." parts; pure text work.
Result<std::string> normalize_code_workspace_path(std::string_view text);
bool is_ignored_workspace_entry_name(std::string_view name);
// A folder entry as a workspace listing shows it: its lossy UTF-8 name and whether it is a
// folder; none for an empty or ignored name, a link, or an entry whose type cannot be read.
std::optional<std::pair<std::string, bool>> workspace_listing_entry(
    const std::filesystem::directory_entry& entry);
// The output of `git status --porcelain=v1 --branch -z`: the first record is the header, each
// later one a changed file; a rename's or copy's source record is passed over.
CodeWorkspaceGitStatus parse_git_status_output(std::string_view out);
// The number of lines of a text: a last piece without a line feed counts, "" has none.
std::uint64_t count_text_lines(std::string_view text);

Result<CodeWorkspaceSnapshot> list_code_workspace_snapshot(
    const CodeModeListWorkspaceSnapshotInput& input);
Result<CodeWorkspaceDirectoryPage> list_code_workspace_directory(
    const CodeModeListWorkspaceDirectoryInput& input);
Result<CodeWorkspaceGitDiff> read_code_workspace_git_diff(
    const CodeModeReadWorkspaceGitDiffInput& input);
Result<CodeWorkspaceFile> read_code_workspace_file(const CodeModeReadWorkspaceFileInput& input);
std::vector<CodeModeWorkspaceOpenTarget> list_code_workspace_open_targets(
    const CodeModeListWorkspaceOpenTargetsInput& input);
Status open_code_workspace_path(const CodeModeOpenWorkspacePathInput& input);
// Shows a folder, or a file selected in its folder, in the file manager, and waits for it.
Status reveal_code_workspace_path(const std::filesystem::path& path);

// The chat thread's "codeWorktree" record, when it is valid: an absolute path and a branch.
Result<CodeSessionWorktreeLookup> get_code_session_worktree(const std::string& session_id);

Status register_code_workspace_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::code_mode
