// Git installs.
#include "commands/skills/blocking_commands/git_installs.h"

#include <map>
#include <set>
#include <system_error>

#include "commands/skills/blocking_commands/git_repository.h"
#include "commands/skills/folder_install.h"
#include "commands/skills/install_transactions.h"
#include "commands/skills/skill_discovery.h"
#include "commands/skills/skill_files.h"
#include "commands/skills/skill_governance.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "commands/skills/sync_status.h"
#include "storage/read_only_guard.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::skills::blocking_commands {

namespace fs = std::filesystem;

namespace {

// Relative, without root or ".." parts ("." parts allowed).
bool stays_inside(const fs::path& folder) {
  // This looks only at the text of the path and does not touch the disk, so it cannot see links;
  // the canonical comparison in install_batch_from_clone covers those. A path such as "a/../b" is
  // refused although it would end up inside.
  if (folder.has_root_name() || folder.has_root_directory()) return false;
  for (const fs::path& part : folder) {
    if (part == "..") return false;
  }
  return true;
}

// Compares whole path components, so "/tmp/repo2" is not below "/tmp/repo" as it would be with a
// string prefix. A path equal to the root counts as below, which the selection "." needs.
bool is_below(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Validates the selections against a fresh scan and commits them, under the registry lock
// from the registry load to the commit, so concurrent installs never lose an entry.
Result<SkillGitBatchInstallResult> install_batch_from_clone(
    const fs::path& clone, const SkillGitBatchInstallRequest& request, const std::string& url,
    const std::string& revision) {
  // The lock is released when this function returns, on errors too, so the recovery in
  // install_skills_from_git runs without holding it.
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  if (request.selections.empty()) return fail("至少选择一个技能");
  NUVRA_TRY_LET(std::vector<SkillGitCandidate> candidates, scan_repository_skills(clone, registry));
  // The map points into candidates, which must stay unchanged while the map is in use. If two
  // candidates had the same subfolder, emplace would keep the first.
  std::map<std::string, const SkillGitCandidate*> by_subdir;
  for (const SkillGitCandidate& candidate : candidates) {
    by_subdir.emplace(candidate.repo_subdir, &candidate);
  }
  std::set<std::string> registry_ids;
  for (const SkillEntry& entry : registry.skills) registry_ids.insert(entry.id);
  const fs::path skills_dir = skills_component_dir();

  std::vector<BatchSkillInstall> plan;
  std::set<std::string> chosen_ids;
  std::set<std::string> chosen_folders;
  // One timestamp is taken for the whole batch, so all its entries carry the same install and
  // update time.
  const std::string now_text = now_rfc3339();
  for (const SkillGitInstallSelection& selection : request.selections) {
    // The id must already be in slug form. One that skill_slug would alter is refused instead of
    // being installed under a name the user did not choose.
    const std::string id = skill_slug(selection.skill_id);
    if (id.empty() || id != trim(selection.skill_id)) return fail("技能 ID 无效");
    if (!chosen_ids.insert(id).second) return fail("重复 skill id");
    std::string folder(trim(selection.repo_subdir));
    // Backslashes become slashes before the duplicate check and the lookup, so "skills\a" and
    // "skills/a" count as the same folder.
    for (char& c : folder) {
      if (c == '\\') c = '/';
    }
    if (!chosen_folders.insert(folder).second) return fail("重复技能目录");
    auto found = by_subdir.find(folder);
    if (found == by_subdir.end()) return fail("所选技能不属于已扫描仓库");
    const SkillGitCandidate& candidate = *found->second;
    if (candidate.conflict != "none") return fail("所选技能与现有 skills 冲突");
    // The disk is checked as well as the registry, because a folder can exist under the id without
    // an entry for it.
    if (registry_ids.contains(id) || path_entry_exists(skills_dir / id)) {
      return fail("skill id 已存在");
    }
    fs::path source = clone;
    if (trim(folder) != ".") {
      const fs::path relative(folder);
      if (!stays_inside(relative)) return fail("技能目录必须位于已扫描仓库内");
      source = clone / relative;
    }
    std::error_code ec;
    // Both sides are resolved before they are compared. The clone's own path may run through a
    // link, and a linked folder in the repository may lead out of it.
    const fs::path canonical_root = fs::canonical(clone, ec);
    if (ec) return fail("解析技能仓库根目录失败: {}", ec.message());
    const fs::path canonical_source = fs::canonical(source, ec);
    if (ec) return fail("解析技能目录失败: {}", ec.message());
    if (!is_below(canonical_root, canonical_source) || !is_skill_folder(source)) {
      return fail("技能目录必须位于已扫描仓库内且直接包含 SKILL.md");
    }
    SkillEntry entry;
    entry.id = id;
    entry.name = candidate.name;
    entry.description = candidate.description;
    entry.path = path_display(skills_dir / id);
    entry.source = "git";
    entry.source_url = url;
    entry.repo_subdir = folder;
    entry.git_ref = request.git_ref;
    entry.resolved_revision = revision;
    entry.enabled = true;
    entry.installed_at = now_text;
    entry.updated_at = now_text;
    entry.category = candidate.category;
    entry.tags = candidate.tags;
    // Up to here the loop only collects. One bad selection fails the whole batch before the skills
    // folder is touched.
    plan.push_back(BatchSkillInstall{id, source, std::move(entry)});
  }
  NUVRA_TRY(ensure_skills_dir());
  NUVRA_TRY(commit_batch_skill_install(skills_dir, plan, registry));
  // The status update and the answer use the registry as read back after the commit, not the
  // planned entries. The result follows the order of the selections and leaves out an id that is
  // not found there.
  NUVRA_TRY_LET(SkillsRegistry committed, read_skills_registry());
  update_skills_sync_status(committed);
  SkillGitBatchInstallResult result;
  result.resolved_revision = revision;
  for (const BatchSkillInstall& item : plan) {
    if (const SkillEntry* stored = find_entry(committed, item.id)) result.skills.push_back(*stored);
  }
  return result;
}

}  // namespace

Result<SkillEntry> install_skill_from_git_repo(std::string_view repo_url,
                                               const std::optional<std::string>& repo_subdir,
                                               const std::optional<std::string>& git_ref,
                                               const std::optional<std::string>& skill_id) {
  const std::string url(trim(repo_url));
  if (url.empty()) return fail("仓库地址不能为空");
  NUVRA_TRY_LET(fs::path clone, clone_skill_repository(url, git_ref));
  // The outcome is held in a variable instead of being passed on with NUVRA_TRY, so the clone is
  // removed after a failure as well.
  Result<SkillEntry> installed = install_skill_from_dir(clone, repo_subdir, url, git_ref, skill_id);
  remove_tree_quietly(clone);
  return installed;
}

Result<SkillEntry> install_skill_from_git(std::string_view repo_url,
                                          const std::optional<std::string>& repo_subdir,
                                          const std::optional<std::string>& git_ref,
                                          const std::optional<std::string>& skill_id) {
  // The guard comes before the clone, so read-only mode stops the call before a repository is
  // fetched. The log line and the publishing step run only after a successful install.
  NUVRA_TRY(storage::guard_read_only_write("skills.install_from_git"));
  NUVRA_TRY_LET(SkillEntry entry,
                install_skill_from_git_repo(repo_url, repo_subdir, git_ref, skill_id));
  NUVRA_LOG_INFO(kBlockingLogTarget, "[Skills] Git 技能安装成功: {}", entry.name);
  publish_user_installed_skill(entry.id, "git");
  return entry;
}

Result<SkillGitBatchInstallResult> install_skills_from_git(
    const SkillGitBatchInstallRequest& request) {
  NUVRA_TRY(storage::guard_read_only_write("skills.install_skills_from_git"));
  const std::string url(trim(request.repo_url));
  if (url.empty()) return fail("仓库地址不能为空");
  NUVRA_TRY_LET(fs::path clone, clone_skill_repository(url, request.git_ref));
  // Inside the lambda the early returns of the NUVRA_TRY macros leave only the lambda, so every
  // failure after cloning still reaches the removal of the clone.
  Result<SkillGitBatchInstallResult> result = [&]() -> Result<SkillGitBatchInstallResult> {
    NUVRA_TRY_LET(std::string revision, resolve_git_head_revision(clone));
    // The user chose from a scan of one particular commit. If the branch has moved since, the
    // folders and names may differ, so the batch is refused before the registry is locked.
    if (revision != request.resolved_revision) return fail("扫描结果已过期，请重新扫描后安装");
    return install_batch_from_clone(clone, request, url, revision);
  }();
  remove_tree_quietly(clone);
  if (!result) {
    // A commit cut short is finished or rolled back at once, not at the next load.
    (void)recover_batch_skill_installs();
    return result;
  }
  NUVRA_LOG_INFO(kBlockingLogTarget, "[Skills] Git 批量技能安装成功: {} 个", result->skills.size());
  for (const SkillEntry& entry : result->skills) publish_user_installed_skill(entry.id, "git");
  return result;
}

}  // namespace nuvra::commands::skills::blocking_commands
