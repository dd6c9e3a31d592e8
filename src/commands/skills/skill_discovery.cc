// Skill folder discovery.
#include "commands/skills/skill_discovery.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "commands/skills/skill_files.h"
#include "commands/skills/skill_readers.h"
#include "utils/text.h"

namespace nuvra::commands::skills {

namespace fs = std::filesystem;

namespace {

// Finds skill folders below a root and converts between folders and the relative paths that name
// them. The search walks down to a depth limit, passing over these names and those starting with a
// dot, and the result is then sorted. The path helpers work apart from the scan: one looks a
// relative path up in two places, the other derives one from a root and a folder.
constexpr std::array<std::string_view, 8> kSkippedFolderNames = {
    ".git", ".svn", ".hg", "dist", "build", ".next", "target", "node_modules"};

bool skipped_by_name(const fs::path& folder) {
  auto name = final_name(folder);
  // A name that is not UTF-8 is not skipped, so such a folder is still searched.
  if (!name || !is_valid_utf8(*name)) return false;
  if (name->front() == '.') return true;
  return std::find(kSkippedFolderNames.begin(), kSkippedFolderNames.end(), *name) !=
         kSkippedFolderNames.end();
}

std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string path_display(const fs::path& path) { return utf8_lossy(path.string()); }

bool is_skill_folder(const fs::path& folder) {
  std::error_code ec;
  // Looks at the entry itself without following links, so a SKILL.md that is a link or a directory
  // does not make a skill.
  const fs::file_status status = fs::symlink_status(folder / std::string(kSkillMdFileName), ec);
  if (ec || !fs::exists(status)) return false;
  return !fs::is_directory(status) && !fs::is_symlink(status);
}

Status scan_skill_folders(const fs::path& folder, int depth, std::vector<fs::path>& found) {
  // Applies to the starting folder too: a root named "build" yields an empty result.
  if (skipped_by_name(folder)) return ok();
  if (is_skill_folder(folder)) found.push_back(folder);
  // A skill folder is searched further for nested ones. A folder at the limit is still tested
  // itself, but its children are not.
  if (depth >= kSkillScanDepthLimit) return ok();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("读取技能仓库目录失败: {}", ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code status_error;
    const fs::file_status status = it->symlink_status(status_error);
    // Links to directories are not entered, so a link back to a parent cannot cause a loop.
    if (status_error || !fs::is_directory(status)) continue;
    // A subfolder that cannot be opened ends the whole scan with its error.
    NUVRA_TRY(scan_skill_folders(it->path(), depth + 1, found));
  }
  return ok();
}

Result<std::vector<fs::path>> find_skill_folders(const fs::path& root) {
  std::vector<fs::path> found;
  NUVRA_TRY(scan_skill_folders(root, 0, found));
  std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return path_display(a) < path_display(b);
  });
  return found;
}

Result<fs::path> resolve_resource_subdir(const fs::path& base, std::string_view relative) {
  // Slashes are trimmed because joining an absolute path would discard the base: "/skills/a/"
  // becomes "skills/a". The direct location wins over the one under resources.
  const std::string rel(trim_slashes(relative));
  const fs::path first = base / rel;
  const fs::path second = base / "resources" / rel;
  std::error_code ec;
  if (fs::exists(fs::status(first, ec))) return first;
  if (fs::exists(fs::status(second, ec))) return second;
  return fail("未找到内置资源目录: {}", second.string());
}

std::optional<std::string> repo_relative_subdir(const fs::path& root, const fs::path& folder) {
  auto r = root.begin();
  auto f = folder.begin();
  for (; r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    // Compares whole components, so "/repo2/a" is not below "/repo". For "/repo/" and
    // "/repo/skills/a" the result is "skills/a".
    if (f == folder.end() || *f != *r) return std::nullopt;
    ++f;
  }
  std::string out;
  for (; f != folder.end(); ++f) {
    if (f->empty() || *f == ".") continue;
    if (!out.empty()) out.push_back('/');
    out += utf8_lossy(f->string());
  }
  // The root itself gives no value, the same answer as a folder outside it.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace nuvra::commands::skills
