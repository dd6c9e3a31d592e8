// The bodies read the file system and git afresh on every call and never write. Every path
// from the page is normalised before any file access, and every lookup is confined to the
// canonical root, so a link out of the workspace is refused.
#include "commands/code_mode/code_workspace.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json.hpp>

#include "commands/code_mode/file_manager_reveal.h"
#include "invoke/handler_frame.h"
#include "platform/shell_open.h"
#include "storage/app_database.h"
#include "tool_launch/tool_runners.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::code_mode {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using invoke::json_arg;

// The default limit, 512 KiB, serves both file and diff reads; the 2 MiB ceiling applies to diffs,
// however much the request asks for.
constexpr std::uint64_t kDefaultMaxBytes = 524288;
constexpr std::uint64_t kMaxDiffBytes = 2097152;

// With the error code overload, a missing or unreadable root gives false instead of an exception,
// and so ends in the same error as a plain file.
Status require_root_directory(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return fail("code workspace root is not a directory({})", root.string());
  }
  return ok();
}

// Resolves links in the root itself. lies_inside compares components as they stand, so both of its
// sides must be canonical for the check in `confined` to hold.
Result<fs::path> canonical_root(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec)
    return fail("canonicalize code workspace root failed({}): {}", root.string(), ec.message());
  return canonical;
}

// Component-wise: "/a/bc" does not lie inside "/a/b".
bool lies_inside(const fs::path& path, const fs::path& root) {
  // Both paths are walked in step, and a path that ends before the root does is outside. The root
  // counts as inside itself, which lets callers name the root folder.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// An entry whose type cannot be read is treated as a link, so callers leave it out instead of
// following it.
bool is_link(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_symlink(ec) || ec;
}

// Bytes that are not UTF-8 are replaced, so this name is for showing and sorting; to reach the
// entry on disk, use entry.path().
std::string entry_name(const fs::directory_entry& entry) {
  return utf8_lossy(entry.path().filename().string());
}

// The entries of a folder, sorted by their lossy UTF-8 names; unreadable entries are left out.
Result<std::vector<fs::directory_entry>> read_sorted_folder(const fs::path& folder,
                                                            std::string_view shown) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("read code workspace dir failed({}): {}", shown, ec.message());
  std::vector<fs::directory_entry> entries;
  // An error while stepping ends the listing with the entries gathered so far; only a folder that
  // cannot be opened at all is a failure.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // The order of a folder iterator is unspecified. Sorting makes the walk repeatable and gives the
  // directory pages the order that their cursor relies on.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return entry_name(a) < entry_name(b); });
  return entries;
}

// State shared by all levels of one walk. `truncated` says that something was left out, while
// `stopped` also ends the walk: the file limit sets both, the depth limit sets only the first.
struct Walk {
  std::uint64_t max_files = 1500;
  std::vector<CodeWorkspaceEntry> files;
  std::uint64_t counted = 0;  // files only: the root's ".git" entry is listed but not counted
  bool truncated = false;
  bool stopped = false;
};

// Goes depth first in name order, adding files to the shared walk. `levels` is how many more
// folder levels may be entered: 0 at the root lists its own files and marks the result truncated
// if there is a folder to enter. A folder that cannot be opened fails the whole walk.
Status walk_folder(Walk& walk, const fs::path& folder, const std::string& prefix,
                   std::uint64_t levels, bool at_root) {
  if (walk.counted >= walk.max_files) {
    walk.truncated = walk.stopped = true;
    return ok();
  }
  NUVRA_TRY_LET(auto entries, read_sorted_folder(folder, folder.string()));
  for (const auto& entry : entries) {
    // Checked before each entry, so the result never holds more than max_files counted files.
    // Reaching the limit with any entry still to look at marks it truncated.
    if (walk.counted >= walk.max_files) {
      walk.truncated = walk.stopped = true;
      return ok();
    }
    const std::string name = entry_name(entry);
    // Skipping links keeps the walk inside the root and free of cycles.
    if (name.empty() || is_link(entry)) continue;
    std::error_code ec;
    const bool directory = entry.is_directory(ec);
    if (ec) continue;
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    if (!directory) {
      walk.files.push_back({path, "file"});
      ++walk.counted;
      continue;
    }
    // Must come before the ignore list, which also holds ".git". At the root the folder is listed
    // as a sign of a repository but not entered; deeper down it is ignored.
    if (at_root && name == ".git") {
      walk.files.push_back({".git", "directory"});
      continue;
    }
    if (is_ignored_workspace_entry_name(name)) continue;
    // Other files may still be listed after this, so the walk goes on and is only marked
    // incomplete.
    if (levels == 0) {
      walk.truncated = true;
      continue;
    }
    // Descends by the real path on disk, while `path` carries the readable names shown to the
    // caller.
    NUVRA_TRY(walk_folder(walk, entry.path(), path, levels - 1, false));
    // Passes the stop up through the callers, so no sibling folder is opened once the file limit
    // is reached.
    if (walk.stopped) return ok();
  }
  return ok();
}

// git status of the root, parsed as its porcelain v1 -z output.
CodeWorkspaceGitStatus read_git_status(const fs::path& root) {
  auto run = tool_launch::run_tool_output_in_dir(
      "git", {"status", "--porcelain=v1", "--branch", "-z", "--untracked-files=all"}, root);
  if (!run || !run->status.success()) return CodeWorkspaceGitStatus{};
  return parse_git_status_output(run->out);
}

constexpr std::array<std::string_view, 10> kProjectFiles = {
    "package.json", "Cargo.toml",       "pyproject.toml", "go.mod",        "pom.xml",
    "build.gradle", "build.gradle.kts", "Gemfile",        "composer.json", "Package.swift"};

// Collects the distinct signs of a code project in a fixed order: ".git", then kProjectFiles in
// the order of the array, then files from the walk, such as ".git", "Cargo.toml", "App.sln".
std::vector<std::string> project_signals(const fs::path& root, bool git,
                                         const std::vector<CodeWorkspaceEntry>& files) {
  std::vector<std::string> signals;
  auto add = [&](std::string s) {
    if (std::find(signals.begin(), signals.end(), s) == signals.end()) signals.push_back(s);
  };
  if (git) add(".git");
  for (std::string_view name : kProjectFiles) {
    std::error_code ec;
    // Asks the disk directly, so a project file is found even if the walk stopped at its file
    // limit before reaching it.
    if (fs::is_regular_file(root / std::string(name), ec)) add(std::string(name));
  }
  for (const auto& f : files) {
    // A path without "/" lies directly in the root; files further down do not count as signals.
    if (f.kind != "file" || f.path.find('/') != std::string::npos) continue;
    const bool known =
        std::find(kProjectFiles.begin(), kProjectFiles.end(), f.path) != kProjectFiles.end();
    if (known || f.path.ends_with(".sln")) add(f.path);
  }
  return signals;
}

// The summary is optional, so a file that is missing, unreadable, not valid UTF-8 or not a JSON
// object gives nothing and does not fail the snapshot.
std::optional<CodeWorkspacePackageJson> package_json_summary(const fs::path& root) {
  std::ifstream in(root / "package.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  CodeWorkspacePackageJson summary;
  // Keeps the members whose values are strings and drops the others. A missing key, a value that
  // is not an object and an object without strings all give nothing, so a map that is present is
  // never empty.
  auto strings_of = [&](std::string_view key) -> std::optional<std::map<std::string, std::string>> {
    const auto* value = parsed->get_object().if_contains(key);
    const auto* object = value ? value->if_object() : nullptr;
    if (!object) return std::nullopt;
    std::map<std::string, std::string> kept;
    for (const auto& kv : *object) {
      if (const auto* s = kv.value().if_string()) kept.insert_or_assign(kv.key(), std::string(*s));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
  };
  summary.scripts = strings_of("scripts");
  summary.dependencies = strings_of("dependencies");
  summary.dev_dependencies = strings_of("devDependencies");
  return summary;
}

// The canonical form of `relative` under the canonical root, which it must not leave.
Result<fs::path> confined(const fs::path& root, std::string_view relative,
                          std::string_view unreadable_prefix, std::string_view shown,
                          std::string_view escape_text) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root / std::string(relative), ec);
  if (ec) return fail("{}({}): {}", unreadable_prefix, shown, ec.message());
  if (!lies_inside(canonical, root)) return fail("{}", escape_text);
  return canonical;
}

// Wraps the plain list in a Result, the form that most of the handlers registered below return.
Result<std::vector<CodeModeWorkspaceOpenTarget>> open_targets_body(
    const CodeModeListWorkspaceOpenTargetsInput& input) {
  return list_code_workspace_open_targets(input);
}

}  // namespace

// Works on the text alone, without touching the disk: "\src\.\main.cc" becomes "/src/./main.cc",
// loses its leading slash and is joined again as "src/main.cc". The result is relative, uses "/"
// and has no empty, "." or ".." parts.
Result<std::string> normalize_code_workspace_path(std::string_view text) {
  std::string path(trim(text));
  std::replace(path.begin(), path.end(), '\\', '/');
  std::size_t lead = path.find_first_not_of('/');
  path.erase(0, lead == std::string::npos ? path.size() : lead);
  if (path.empty()) return fail("code workspace file path is required");
  // A colon would allow a drive such as "C:", which could replace the root when the two paths are
  // joined on Windows.
  if (path.find(':') != std::string::npos) return fail("code workspace file path must be relative");
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  // The bound is <= so that a trailing slash gives one last empty part, which is skipped. With
  // "a/", the parts are "a" and "".
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t slash = rest.find('/', at);
    if (slash == std::string_view::npos) slash = rest.size();
    std::string_view part = rest.substr(at, slash - at);
    // Refused wherever it stands, even in "a/../b", which would stay inside: with links, dropping
    // the pair could name another file.
    if (part == "..") return fail("code workspace file path escapes workspace");
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }
  // Reached by input such as "./.", which is not empty but names nothing.
  if (parts.empty()) return fail("code workspace file path is required");
  std::string joined;
  for (std::string_view part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

// Takes "## main...origin/main", " M a.cc", "R  new.cc" and "old.cc", each ended by a NUL, and
// gives branch "main" with a.cc as "M" and new.cc as "R". Call it only with the output of a git
// run that succeeded, since it marks the repository as present even for empty text.
CodeWorkspaceGitStatus parse_git_status_output(std::string_view out) {
  CodeWorkspaceGitStatus status;
  status.present = true;
  std::vector<std::string_view> records;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t nul = out.find('\0', at);
    if (nul == std::string_view::npos) nul = out.size();
    records.push_back(out.substr(at, nul - at));
    at = nul + 1;
  }
  // The first record is the header whatever it holds; only a "## " one names a branch.
  if (!records.empty() && is_valid_utf8(records[0]) && records[0].size() > 2 &&
      records[0].starts_with("## ")) {
    std::string_view branch = records[0].substr(3);
    // Git allows no ".." in a branch name, so the first "..." must start the upstream part, which
    // goes together with any ahead and behind counts after it.
    if (std::size_t dots = branch.find("..."); dots != std::string_view::npos) {
      branch = branch.substr(0, dots);
    }
    branch = trim(branch);
    // A detached HEAD reports this text in place of a branch, so the branch is left unset.
    if (!branch.empty() && branch != "HEAD (no branch)") status.branch = std::string(branch);
  }
  for (std::size_t i = 1; i < records.size(); ++i) {
    std::string_view record = records[i];
    // A record is two status letters, a space and the path, so three bytes or fewer hold no path.
    if (record.size() <= 3) continue;
    // Trimming drops the column of the letter: "M " for a staged change and " M" for an unstaged
    // one both become "M".
    const std::string code(trim(utf8_lossy(record.substr(0, 2))));
    const std::string path = utf8_lossy(record.substr(3));
    const bool moved = !code.empty() && (code.front() == 'R' || code.front() == 'C' ||
                                         code.back() == 'R' || code.back() == 'C');
    if (!trim(path).empty()) status.changed_files.push_back({path, code});
    // With -z the old name follows as a record of its own. Without this step its first letters
    // would be read as a status code.
    if (moved) ++i;  // the source name of the rename or copy
  }
  return status;
}

// Compares whole names, case included, so "build" is ignored but "builds" and "Build" are not.
bool is_ignored_workspace_entry_name(std::string_view name) {
  for (std::string_view ignored : {".git", "dist", ".next", ".venv", "build", ".cache", ".turbo",
                                   "target", "coverage", "__pycache__", "node_modules"}) {
    if (name == ignored) return true;
  }
  return false;
}

// Gives the readable name and whether the entry is a folder, or nothing for one that a listing
// leaves out. Unlike the walk, it makes no exception for ".git" at the root.
std::optional<std::pair<std::string, bool>> workspace_listing_entry(
    const fs::directory_entry& entry) {
  std::string name = entry_name(entry);
  if (name.empty() || is_ignored_workspace_entry_name(name) || is_link(entry)) {
    return std::nullopt;
  }
  std::error_code ec;
  const bool directory = entry.is_directory(ec);
  if (ec) return std::nullopt;
  return std::pair{std::move(name), directory};
}

// A last line without a line feed still counts: "a\nb" and "a\nb\n" both have 2 lines, and empty
// text has 0.
std::uint64_t count_text_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (text.back() == '\n' ? 0 : 1);
}

// The walk runs first because the project signals need its files. They must also be computed
// before the list is moved into the snapshot.
Result<CodeWorkspaceSnapshot> list_code_workspace_snapshot(
    const CodeModeListWorkspaceSnapshotInput& input) {
  const fs::path& root = input.workspace_root;
  NUVRA_TRY(require_root_directory(root));
  Walk walk;
  // A limit of 0 is raised to 1; without a limit, 1500 files and 8 folder levels apply.
  walk.max_files = std::max<std::uint64_t>(input.max_files ? input.max_files->value : 1500, 1);
  NUVRA_TRY(walk_folder(walk, root, "", input.max_depth ? input.max_depth->value : 8, true));
  CodeWorkspaceSnapshot snapshot;
  snapshot.git = read_git_status(root);
  snapshot.code_profile.signals = project_signals(root, snapshot.git.present, walk.files);
  snapshot.code_profile.kind = snapshot.code_profile.signals.empty() ? "files" : "code";
  snapshot.package_json = package_json_summary(root);
  snapshot.files = std::move(walk.files);
  snapshot.truncated = walk.truncated;
  return snapshot;
}

// Lists one folder, without its subfolders, a page at a time. Nothing is kept between calls: each
// one reads and sorts the folder again and finds its place from the cursor.
Result<CodeWorkspaceDirectoryPage> list_code_workspace_directory(
    const CodeModeListWorkspaceDirectoryInput& input) {
  NUVRA_TRY(require_root_directory(input.workspace_root));
  std::string relative;
  // A missing or blank path means the root. It must skip normalisation, which refuses an empty
  // path.
  if (input.path && !trim(*input.path).empty()) {
    NUVRA_TRY_ASSIGN(relative, normalize_code_workspace_path(*input.path));
  }
  NUVRA_TRY_LET(fs::path root, canonical_root(input.workspace_root));
  NUVRA_TRY_LET(fs::path folder,
                confined(root, relative, "code workspace directory is not readable", relative,
                         "code workspace directory path escapes workspace"));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return fail("code workspace path is not a directory({})", relative);
  }
  std::optional<std::string> cursor;
  if (input.cursor && !trim(*input.cursor).empty()) {
    cursor = std::string(trim(*input.cursor));
    // A cursor is the name of one entry, so a slash cannot belong to it.
    if (cursor->size() > 512 || cursor->find('/') != std::string::npos) {
      return fail("code workspace directory cursor is invalid");
    }
  }
  // A request for 0 entries gives 1, so a page always moves forward while entries remain.
  const std::uint64_t page_size =
      std::clamp<std::uint64_t>(input.max_entries ? input.max_entries->value : 250, 1, 500);
  NUVRA_TRY_LET(auto entries, read_sorted_folder(folder, folder.string()));
  std::vector<std::pair<std::string, bool>> kept;
  for (const auto& entry : entries) {
    if (auto listed = workspace_listing_entry(entry)) kept.push_back(std::move(*listed));
  }
  // Skips names up to and including the cursor, by the same byte order as the sort. The entry it
  // names may have been deleted since; the page then starts at the next greater name.
  std::size_t start = 0;
  if (cursor) {
    while (start < kept.size() && kept[start].first <= *cursor) ++start;
  }
  CodeWorkspaceDirectoryPage page;
  page.path = relative;
  const std::size_t end = std::min<std::size_t>(kept.size(), start + page_size);
  for (std::size_t i = start; i < end; ++i) {
    page.entries.push_back(code_workspace_entry(relative, kept[i].first, kept[i].second));
  }
  // Set only when entries remain. With a, b and c and a page size of 2, the first page ends with
  // cursor "b", and the second holds c and has no cursor.
  if (end < kept.size() && end > start) page.next_cursor = kept[end - 1].first;
  return page;
}

// An empty prefix stands for the root, so its entries get no leading slash.
CodeWorkspaceEntry code_workspace_entry(std::string_view prefix, std::string_view name,
                                        bool is_folder) {
  std::string path = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
  return {std::move(path), is_folder ? "directory" : "file"};
}

// A tracked file is compared with HEAD, so staged and unstaged changes appear in one patch. Any
// other file is compared with /dev/null and shows up as wholly added.
Result<CodeWorkspaceGitDiff> read_code_workspace_git_diff(
    const CodeModeReadWorkspaceGitDiffInput& input) {
  const fs::path& root = input.workspace_root;
  NUVRA_TRY(require_root_directory(root));
  NUVRA_TRY_LET(std::string path, normalize_code_workspace_path(input.path));
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(input.max_bytes.value_or(kDefaultMaxBytes), 1, kMaxDiffBytes);
  // A git that cannot be started counts as a "no", which leads to the second kind of diff, where
  // the failed start is then reported.
  auto exits_zero = [&](const std::vector<std::string>& args) {
    auto run = tool_launch::run_tool_output_in_dir("git", args, root);
    return run && run->status.success();
  };
  std::string patch;
  // The first check fails in a repository without commits, where a diff against HEAD is
  // impossible; the second fails for a path that git does not track.
  if (exits_zero({"rev-parse", "--verify", "HEAD"}) &&
      exits_zero({"ls-files", "--error-unmatch", "--", path})) {
    auto run =
        tool_launch::run_tool_output_in_dir("git",
                                            {"diff", "--no-ext-diff", "--no-color", "--no-textconv",
                                             "--no-renames", "HEAD", "--", path},
                                            root);
    if (!run) return fail("read code workspace git diff failed: {}", run.error().text());
    if (!run->status.success()) return fail("read code workspace git diff failed({})", path);
    patch = std::move(run->out);
  } else {
    auto run =
        tool_launch::run_tool_output_in_dir("git",
                                            {"diff", "--no-index", "--no-ext-diff", "--no-color",
                                             "--no-textconv", "--", "/dev/null", path},
                                            root);
    if (!run) return fail("read code workspace git diff failed: {}", run.error().text());
    // The exit status is not tested because --no-index makes git exit with 1 when the files
    // differ, which is the normal case here.
    patch = std::move(run->out);
  }
  // A patch over the limit is refused rather than cut, so a returned patch is never partial.
  if (patch.size() > limit) {
    return fail("code workspace git diff is too large({} > {} bytes)", patch.size(), limit);
  }
  if (!is_valid_utf8(patch)) return fail("code workspace git diff is not valid UTF-8 text");
  return CodeWorkspaceGitDiff{path, std::move(patch)};
}

// Checks the path, the file type and the size before reading, so a file already over the limit is
// not loaded into memory.
Result<CodeWorkspaceFile> read_code_workspace_file(const CodeModeReadWorkspaceFileInput& input) {
  NUVRA_TRY(require_root_directory(input.workspace_root));
  NUVRA_TRY_LET(std::string relative, normalize_code_workspace_path(input.path));
  NUVRA_TRY_LET(fs::path root, canonical_root(input.workspace_root));
  NUVRA_TRY_LET(fs::path file, confined(root, relative, "code workspace file is not readable",
                                        relative, "code workspace file path escapes workspace"));
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    return fail("code workspace path is not a file({})", relative);
  const std::uint64_t size = fs::file_size(file, ec);
  if (ec) {
    return fail("read code workspace file metadata failed({}): {}", relative, ec.message());
  }
  // The caller's limit has a floor of 1 but, unlike the one for diffs, no ceiling.
  const std::uint64_t max_bytes =
      std::max<std::uint64_t>(input.max_bytes.value_or(kDefaultMaxBytes), 1);
  if (size > max_bytes) {
    return fail("code workspace file is too large({} > {} bytes)", size, max_bytes);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("read code workspace text file failed({}): cannot open the file", relative);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return fail("read code workspace text file failed({}): read error", relative);
  if (!is_valid_utf8(text)) {
    return fail("read code workspace text file failed({}): stream did not contain valid UTF-8",
                relative);
  }
  CodeWorkspaceFile content;
  content.path = relative;
  // Measured on the text just read, not on the earlier file size, so the numbers fit the content
  // even if the file changed in between.
  content.byte_length = text.size();
  content.line_count = count_text_lines(text);
  content.content = std::move(text);
  return content;
}

// The ids must match those that open_code_workspace_path acts on. The input has no effect on the
// list.
std::vector<CodeModeWorkspaceOpenTarget> list_code_workspace_open_targets(
    const CodeModeListWorkspaceOpenTargetsInput&) {
  return {
      {.id = "default_app", .label = "Default app", .kind = "system", .available = true},
      {.id = "finder",
       .label = "Finder",
       .kind = "file_manager",
       .available = true,
       .app_name = "Finder",
       .bundle_id = "com.apple.finder"},
  };
}

// A folder is opened itself; for a file, Explorer's "/select," switch opens the folder around it
// with the file highlighted. A start that fails and a nonzero exit code both become errors.
Status reveal_code_workspace_path(const fs::path& path) {
  std::error_code ec;
  const bool directory = fs::is_directory(path, ec);
  auto code =
      platform::start_file_manager({directory ? path.string() : "/select," + path.string()});
  if (!code)
    return fail("reveal code workspace path failed({}): {}", path.string(), code.error().text());
  if (*code != 0) {
    return fail("reveal code workspace path failed({}): exit code Some({})", path.string(), *code);
  }
  return ok();
}

// The path is resolved before the target id is looked at, so a bad path is reported first. A
// missing or blank path opens the workspace root.
Status open_code_workspace_path(const CodeModeOpenWorkspacePathInput& input) {
  NUVRA_TRY(require_root_directory(input.workspace_root));
  NUVRA_TRY_LET(fs::path root, canonical_root(input.workspace_root));
  fs::path target = root;
  if (input.path && !trim(*input.path).empty()) {
    NUVRA_TRY_LET(std::string relative, normalize_code_workspace_path(*input.path));
    const fs::path joined = root / relative;
    NUVRA_TRY_ASSIGN(target, confined(root, relative, "code workspace path is not readable",
                                      joined.string(), "code workspace path escapes workspace"));
  }
  const std::string_view id = trim(input.target_id);
  if (id.empty() || id == "default_app") return reveal_path_in_file_manager(target);
  if (id == "finder") return reveal_code_workspace_path(target);
  // These ids are known but cannot be opened here, so they get their own message, apart from the
  // one for an unknown id.
  for (std::string_view known :
       {"vscode", "cursor", "xcode", "android_studio", "terminal", "iterm2", "ghostty", "warp"}) {
    if (id == known)
      return fail("code workspace open targets are not available on this platform yet");
  }
  return fail("unsupported code workspace open target({})", id);
}

// Looks up the trimmed id but returns it as given. A session without a worktree is a success with
// an empty `worktree`.
Result<CodeSessionWorktreeLookup> get_code_session_worktree(const std::string& session_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto worktree, find_code_session_worktree(c, trim(session_id)));
  CodeSessionWorktreeLookup lookup;
  lookup.session_id = session_id;
  if (worktree) {
    std::error_code ec;
    // A record can outlive its folder, so the disk is asked on each call. This has to happen
    // before the record is moved into the result.
    lookup.exists = fs::is_directory(worktree->path, ec);
  }
  lookup.worktree = std::move(worktree);
  return lookup;
}

// Stops at the first registration that fails. add_blocking_command takes a second name beside the
// command's own; the two are equal except for the worktree lookup, whose second name has a dot.
Status register_code_workspace_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "code_mode_list_workspace_snapshot", "code_mode_list_workspace_snapshot",
      list_code_workspace_snapshot, json_arg<CodeModeListWorkspaceSnapshotInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "code_mode_list_workspace_directory", "code_mode_list_workspace_directory",
      list_code_workspace_directory, json_arg<CodeModeListWorkspaceDirectoryInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "code_mode_read_workspace_git_diff", "code_mode_read_workspace_git_diff",
      read_code_workspace_git_diff, json_arg<CodeModeReadWorkspaceGitDiffInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "code_mode_list_workspace_open_targets",
                                         "code_mode_list_workspace_open_targets", open_targets_body,
                                         json_arg<CodeModeListWorkspaceOpenTargetsInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "code_mode_open_workspace_path",
                                         "code_mode_open_workspace_path", open_code_workspace_path,
                                         json_arg<CodeModeOpenWorkspacePathInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "code_session_worktree_get",
                                         "code_session_worktree.get", get_code_session_worktree,
                                         json_arg<std::string>("sessionId")));
  NUVRA_TRY(invoke::add_sync_command(table, "code_mode_read_workspace_file",
                                     read_code_workspace_file,
                                     json_arg<CodeModeReadWorkspaceFileInput>("input")));
  return ok();
}

}  // namespace nuvra::commands::code_mode
