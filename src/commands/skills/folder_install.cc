// Folder installs.
#include "commands/skills/folder_install.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "commands/skills/install_transactions.h"
#include "commands/skills/skill_discovery.h"
#include "commands/skills/skill_files.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skill_versions.h"
#include "commands/skills/skills_registry.h"
#include "commands/skills/sync_status.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::skills {

namespace fs = std::filesystem;

namespace {

// The name after the last "/" or ":" of a repository address, without ".git" and slashes.
std::string cluster_name_source(std::string_view repo_url) {
  std::string_view url = trim(repo_url);
  auto strip_trailing = [&](std::string_view suffix) {
    while (url.size() >= suffix.size() && url.substr(url.size() - suffix.size()) == suffix) {
      url.remove_suffix(suffix.size());
    }
  };
  strip_trailing("/");
  strip_trailing(".git");
  strip_trailing("/");
  const std::size_t cut = url.find_last_of("/:");
  if (cut != std::string_view::npos) url = url.substr(cut + 1);
  return std::string(trim(url));
}

// Copies K over T through a staging folder; the old entry's folder elsewhere goes afterwards.
Status place_skill_folder(const fs::path& source, const fs::path& target,
                          const SkillEntry* old_entry, bool remove_old_elsewhere) {
  NUVRA_TRY(replace_folder_with_copy(
      target, [&](const fs::path& staging) { return copy_dir_recursive(source, staging); }));
  if (remove_old_elsewhere && old_entry) {
    const fs::path old_path(old_entry->path);
    std::error_code ec;
    if (fs::exists(fs::status(old_path, ec)) && old_path != target) remove_tree_quietly(old_path);
  }
  return ok();
}

Result<SkillEntry> store_installed_entry(const SkillEntry& entry) {
  NUVRA_TRY_LET(SkillEntry stored, upsert_registry_skill(entry));
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  update_skills_sync_status(registry);
  return stored;
}

}  // namespace

SkillEntry build_skill_entry(const SkillEntrySource& source) {
  SkillEntry entry;
  entry.id = source.id;
  auto [name, description] = read_skill_name_and_description(source.folder, source.id);
  entry.name = std::move(name);
  entry.description = std::move(description);
  entry.path = path_display(source.folder);
  entry.source = source.source;
  entry.source_url = source.source_url;
  entry.repo_subdir = source.repo_subdir;
  entry.git_ref = source.git_ref;
  entry.enabled = source.enabled;
  entry.has_skill_md = has_skill_md(source.folder);
  const std::string now_text = now_rfc3339();
  entry.installed_at = source.installed_at.value_or(now_text);
  entry.updated_at = now_text;
  entry.category = source.category;
  entry.tags = source.tags;
  entry.adapter = "nuvra";
  entry.requires_python = skill_requires_python(source.folder);
  return entry;
}

bool prefers_skills_folder(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r) {
    if (r->empty()) continue;
    if (c == candidate.end() || *c != *r) return false;
    ++c;
  }
  while (c != candidate.end() && c->empty()) ++c;
  return c != candidate.end() && *c == "skills";
}

Result<SkillEntry> install_skill_from_dir(const fs::path& source_root,
                                          const std::optional<std::string>& repo_subdir,
                                          std::string_view repo_url,
                                          const std::optional<std::string>& git_ref,
                                          const std::optional<std::string>& requested_id) {
  constexpr std::string_view kMissingSkillMd =
      "缺少 SKILL.md：目标目录缺少 SKILL.md，请指定正确的 repo_subdir";
  fs::path skill_folder;
  std::optional<std::string> subdir;
  if (repo_subdir && !is_blank(*repo_subdir)) {
    subdir = std::string(trim(*repo_subdir));
    skill_folder = source_root / *subdir;
  } else if (has_skill_md(source_root)) {
    skill_folder = source_root;
  } else {
    NUVRA_TRY_LET(std::vector<fs::path> found, find_skill_folders(source_root));
    if (found.empty()) return fail(std::string(kMissingSkillMd));
    std::vector<fs::path> preferred;
    for (const fs::path& folder : found) {
      if (prefers_skills_folder(source_root, folder)) preferred.push_back(folder);
    }
    if (preferred.size() == 1) {
      skill_folder = preferred.front();
    } else if (found.size() == 1) {
      skill_folder = found.front();
    } else {
      std::string listed;
      for (const fs::path& folder : found) {
        if (!listed.empty()) listed += ", ";
        listed += repo_relative_subdir(source_root, folder).value_or("");
      }
      return fail("发现多个 SKILL.md，请指定 repo_subdir：{}", listed);
    }
    subdir = repo_relative_subdir(source_root, skill_folder);
  }
  std::error_code ec;
  if (!fs::is_directory(fs::status(skill_folder, ec))) {
    return fail("模板路径错误：指定的仓库子目录不存在");
  }
  if (!has_skill_md(skill_folder)) return fail(std::string(kMissingSkillMd));

  std::string folder_name = final_name(skill_folder).value_or("skill");
  if (!is_valid_utf8(folder_name)) folder_name = "skill";
  const std::string name = read_skill_name(skill_folder, folder_name);
  const std::string id_source =
      requested_id ? *requested_id : (!is_blank(name) ? name : folder_name);
  const std::string id = skill_slug(id_source);
  if (id.empty()) return fail("技能 ID 无效");
  NUVRA_TRY_LET(fs::path skills_dir, ensure_skills_dir());

  fs::path target = skills_dir / id;
  if (!has_skill_md(source_root) && skill_folder != source_root) {
    auto all = find_skill_folders(source_root);
    if (all && all->size() > 1) {
      std::string cluster = cluster_name_source(repo_url);
      if (cluster.empty()) cluster = final_name(source_root).value_or("");
      const std::string cluster_id = skill_slug(cluster);
      if (!cluster_id.empty() && cluster_id != id) target = skills_dir / cluster_id / id;
    }
  }

  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  std::optional<SkillEntry> old;
  if (const SkillEntry* found = find_entry(registry, id)) old = *found;
  if (old) (void)snapshot_skill_version(*old, "reinstall-template");
  NUVRA_TRY(place_skill_folder(skill_folder, target, old ? &*old : nullptr, true));
  SkillEntrySource source{.id = id,
                          .source = "git",
                          .source_url = std::nullopt,
                          .repo_subdir = subdir,
                          .git_ref = git_ref,
                          .folder = target};
  if (!repo_url.empty()) source.source_url = std::string(repo_url);
  if (old) {
    source.installed_at = old->installed_at;
    source.category = old->category;
    source.tags = old->tags;
  }
  return store_installed_entry(build_skill_entry(source));
}

namespace {

// How a checked folder holding SKILL.md is installed: its source, its source URL, the note of
// the version kept of an earlier install, and whether that install's category and tags stay.
struct CheckedFolderInstall {
  std::string source;
  std::optional<std::string> source_url;
  std::string reinstall_note;
  bool keep_labels = false;
};

Result<SkillEntry> install_checked_folder(const fs::path& folder,
                                          const std::optional<std::string>& requested_id,
                                          const CheckedFolderInstall& how) {
  std::string folder_name = final_name(folder).value_or("skill");
  if (!is_valid_utf8(folder_name)) folder_name = "skill";
  const std::string id = skill_slug(requested_id ? *requested_id : folder_name);
  if (id.empty()) return fail("技能 ID 无效");
  NUVRA_TRY_LET(fs::path skills_dir, ensure_skills_dir());
  const fs::path target = skills_dir / id;

  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  std::optional<SkillEntry> old;
  if (const SkillEntry* found = find_entry(registry, id)) old = *found;
  if (old) (void)snapshot_skill_version(*old, how.reinstall_note);
  NUVRA_TRY(place_skill_folder(folder, target, old ? &*old : nullptr, false));
  SkillEntrySource source{
      .id = id, .source = how.source, .source_url = how.source_url, .folder = target};
  if (old) {
    source.installed_at = old->installed_at;
    if (how.keep_labels) {
      source.category = old->category;
      source.tags = old->tags;
    }
  }
  return store_installed_entry(build_skill_entry(source));
}

}  // namespace

Result<SkillEntry> install_skill_from_local_dir(std::string_view path,
                                                const std::optional<std::string>& requested_id) {
  const fs::path given(std::string(trim(path)));
  std::error_code ec;
  const fs::file_status status = fs::status(given, ec);
  if (ec || !fs::exists(status)) return fail("本地技能路径不存在");
  fs::path folder = given;
  if (!fs::is_directory(status)) {
    if (fs::is_regular_file(status) &&
        ascii_lowercase(given.filename().string()) == ascii_lowercase(kSkillMdFileName)) {
      folder = given.parent_path();
      if (folder.empty()) return fail("无法解析 SKILL.md 所在目录");
    } else {
      return fail("本地技能路径必须是目录或 SKILL.md 文件");
    }
  }
  if (!has_skill_md(folder)) return fail("目录中缺少 SKILL.md");
  return install_checked_folder(folder, requested_id, {"local", std::nullopt, "reinstall-local"});
}

Result<SkillEntry> import_skill_from_projection(const fs::path& folder,
                                                const std::optional<std::string>& target_id,
                                                std::string_view source_ref,
                                                std::string_view source_kind) {
  if (!source_kind.ends_with("_projection")) {
    return fail("Unsupported foreign skill projection source");
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("Foreign projected skill directory does not exist");
  if (!has_skill_md(folder)) return fail("Foreign projected skill is missing SKILL.md");
  std::string note = "reinstall-" + std::string(source_kind);
  std::replace(note.begin(), note.end(), '_', '-');
  return install_checked_folder(folder, target_id,
                                {std::string(source_kind), std::string(source_ref), note, true});
}

namespace {

// The output tree walked without following links: its depth, file count and sizes bounded
// before anything is copied.
Status check_plugin_skill_output_tree(const fs::path& root) {
  constexpr std::string_view kInvalid = "plugin_skill_output_invalid";
  constexpr std::string_view kTooLarge = "plugin_skill_output_too_large";
  std::vector<std::pair<fs::path, std::size_t>> stack{{root, 0}};
  std::size_t files = 0;
  std::uintmax_t total = 0;
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    if (depth > kPluginSkillOutputMaxDepth) return fail("plugin_skill_output_too_deep");
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(std::string(kInvalid));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(std::string(kInvalid));
      const fs::file_status status = it->symlink_status(ec);
      if (ec) return fail(std::string(kInvalid));
      if (fs::is_symlink(status)) return fail("复制技能目录失败：不允许符号链接");
      if (fs::is_directory(status)) {
        stack.emplace_back(it->path(), depth + 1);
        continue;
      }
      const std::uintmax_t size = it->file_size(ec);
      if (ec) return fail(std::string(kInvalid));
      ++files;
      if (files > kPluginSkillOutputMaxFiles || size > kPluginSkillOutputMaxFileBytes ||
          size > std::numeric_limits<std::uintmax_t>::max() - total ||
          total + size > kPluginSkillOutputMaxTotalBytes) {
        return fail(std::string(kTooLarge));
      }
      total += size;
    }
    if (ec) return fail(std::string(kInvalid));
  }
  return ok();
}

}  // namespace

Result<SkillEntry> install_plugin_skill_output(const fs::path& folder, std::string_view skill_id,
                                               std::string_view source_ref) {
  std::error_code ec;
  if (!fs::is_directory(fs::status(folder, ec)) || ec || !has_skill_md(folder)) {
    return fail("plugin_skill_output_invalid");
  }
  if (is_blank(source_ref)) return fail("plugin_skill_provenance_required");
  const fs::file_status own = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(own)) return fail("plugin_skill_output_invalid");
  NUVRA_TRY(check_plugin_skill_output_tree(folder));
  const std::string id = normalize_skill_id(skill_id);
  if (id.empty() || id != trim(skill_id)) return fail("技能 ID 无效");
  NUVRA_TRY_LET(fs::path skills_dir, ensure_skills_dir());
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  std::optional<SkillEntry> old;
  if (const SkillEntry* found = find_entry(registry, id)) old = *found;
  if (old) (void)snapshot_skill_version(*old, "plugin-provider-update");
  // Name, description and flags are read from the output, which becomes the skill folder.
  SkillEntrySource source{.id = id,
                          .source = "plugin_provider",
                          .source_url = std::string(source_ref),
                          .folder = folder};
  if (old) {
    source.installed_at = old->installed_at;
    source.category = old->category;
    source.tags = old->tags;
  }
  SkillEntry entry = build_skill_entry(source);
  entry.path = path_display(skills_dir / id);
  NUVRA_TRY(commit_plugin_skill_output(id, folder, entry));
  return entry;
}

}  // namespace nuvra::commands::skills
