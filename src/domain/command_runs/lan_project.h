// A project folder shared with another machine on the local network: a bounded snapshot of its
// files with their digests, honouring the project's ignore files, and the guarded write of one
// incoming file that never overwrites a local change it has not seen. Every access is relative
// to an open handle of the project root, one component at a time, without following links.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_capsules/source_package.h"
#include "platform/file_handle.h"
#include "utils/error.h"

namespace nuvra::domain::command_runs {

inline constexpr std::size_t kLanSnapshotMaxFiles = 1024;
inline constexpr std::uint64_t kLanSnapshotMaxBytes = 67'108'864;

struct LanProject {
  std::string root_path;
  platform::FileHandle root;
  bool has_cargo_toml = false;
};

struct LanScannedFile {
  std::string sha256;  // lowercase hex of the file's bytes
  std::uint64_t size = 0;
  friend bool operator==(const LanScannedFile&, const LanScannedFile&) = default;
};
// By relative path ("/"-joined), in byte order.
using LanSnapshot = std::map<std::string, LanScannedFile>;

// The rules of one ignore file, rooted at the folder that holds it ("" for the project root).
struct LanIgnoreRuleSet {
  std::string base;
  std::vector<app_capsules::IgnoreRule> rules;
};

// 1 to 1,024 bytes of "/"-separated non-empty components free of \ : " < > | ? *.
bool is_valid_lan_path(std::string_view relative_path);
// Entries that are never synced: build and tool folders, secrets, conflict copies and the
// transfer files of a write in progress. Compared without regard to ASCII case.
bool is_excluded_lan_entry(std::string_view relative_path, bool has_cargo_toml);

inline constexpr std::size_t kLanProjectFileMaxBytes = 524'288;

// The whole file `name` (relative to `dir`, never resolving outside it), only when it is a
// regular file with a single link and not a link itself; nothing when it does not exist.
// Errors: "lan_project_file_unavailable: " or "lan_file_exceeds_512_kib: " + `display_name`.
Result<std::optional<std::string>> open_independent_regular_file(int dir, std::string_view name,
                                                                 std::string_view display_name);
// Gitignore rules of `file_name` in `dir`, rooted at `relative_dir` of the project; nothing
// when missing, the reader's error as is, "lan_ignore_invalid" when the file is not UTF-8 or
// holds a line that is no valid pattern.
Result<std::optional<LanIgnoreRuleSet>> load_lan_ignore_file(
    const std::filesystem::path& project_root, int dir, std::string_view relative_dir,
    std::string_view file_name);

// "lan_project_unavailable" when the root cannot be opened as a directory.
Result<LanProject> open_lan_project(const std::filesystem::path& root);
// Every file that is neither excluded nor ignored, each read whole; links are skipped and never
// followed, and any other entry that is not an independent regular file or a folder is refused.
Result<LanSnapshot> scan_lan_project(const LanProject& project);

// The rule sets of one directory: at the root ".git/info/exclude" first, then ".gitignore" and
// ".ignore".
Result<std::vector<LanIgnoreRuleSet>> load_lan_ignore_rules(const LanProject& project, int dir,
                                                            std::string_view relative_dir);
// Innermost rule set first; the first set with a matching rule decides.
bool lan_path_ignored(const LanProject& project, const std::vector<LanIgnoreRuleSet>& stack,
                      std::string_view relative_path, bool is_dir);
// "lan_remote_path_invalid" for an invalid path; false when excluded or ignored on its way.
Result<bool> check_lan_remote_path(const LanProject& project, std::string_view relative_path);

struct LanParentDir {
  platform::FileHandle dir;
  std::string name;
};
// Nothing ("missing") when a parent folder does not exist and `create` is off.
Result<std::optional<LanParentDir>> open_lan_parent_dir(const LanProject& project,
                                                        std::string_view relative_path,
                                                        bool create);

// Writes `content` as a new file `name` of `dir` through a flushed transfer file linked under
// the name; an existing file of that name is never replaced. With `mode` the file gets exactly
// those permissions, else it keeps what it was created with.
// Error: "lan_project_file_unavailable: " + `name`.
Status write_lan_project_file(int dir, std::string_view name, std::string_view content,
                              std::optional<mode_t> mode = std::nullopt);

// The incoming content beside `name` of `dir` under "<name>.cloud-<UTC %Y%m%dT%H%M%S>-<8 hex>",
// the name cut on a character boundary to keep it within 255 bytes. Answers `relative_path`
// with its last segment renamed (the copy's name alone when it does not end with `name`);
// without content, `relative_path` as given and nothing written.
Result<std::string> write_lan_conflict_copy(int dir, std::string_view name,
                                            std::string_view relative_path,
                                            const std::optional<std::string>& content);

// `baseline` is the digest of the version the peer changed; `content` absent removes the file.
// A local version the peer has not seen stays: the answer is then the incoming version's
// conflict copy, or for a removal the path itself; nothing when there was no conflict.
Result<std::optional<std::string>> apply_lan_file_change(
    const LanProject& project, std::string_view relative_path,
    const std::optional<std::string>& baseline, const std::optional<std::string>& content);

}  // namespace nuvra::domain::command_runs
