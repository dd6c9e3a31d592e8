// Skill detail, SKILL.md editing, the enabled switch and removal.
#include "commands/skills/skill_editing.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "commands/skills/builtin_sync.h"
#include "commands/skills/skill_files.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skill_versions.h"
#include "commands/skills/skills_registry.h"
#include "commands/skills/sync_status.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::skills {

namespace fs = std::filesystem;

namespace {

// Opens, edits, switches and removes single skills, with the skills registry as the record of what
// is installed. Reads go through check_skill_md, which yields the text and its warnings, and the
// detail functions combine that with an entry. Writers pass the read-only guard, take the registry
// lock, load, change and store, in that order. Edits and removals also attempt a snapshot before
// touching the folder. A version list that cannot be read counts as empty here, so a detail still
// opens.
std::vector<SkillVersion> versions_or_empty(std::string_view skill_id) {
  auto versions = list_skill_version_records(skill_id);
  return versions ? std::move(*versions) : std::vector<SkillVersion>{};
}

// For a line such as "description: >" the header value is just the marker and the text follows on
// later lines; external_skill_detail then takes the parsed front matter instead.
bool is_block_marker(std::string_view text) { return text == ">" || text == "|"; }

}  // namespace

// A file that cannot be read ends the check at once with one warning and no text. The two content
// checks at the end do not stop it: both can warn, and the text is still returned.
SkillMdCheck check_skill_md(const fs::path& folder) {
  SkillMdCheck out;
  const fs::path file = folder / kSkillMdFileName;
  if (!path_entry_exists(file)) {
    out.warnings.push_back("缺少 SKILL.md");
    return out;
  }
  std::error_code ec;
  if (fs::is_directory(file, ec)) {
    out.warnings.push_back("读取 SKILL.md 失败: Is a directory (os error 21)");
    return out;
  }
  auto bytes = storage::read_file_if_exists(file);
  // Two cases meet here: the read failed, or it succeeded with no content because the file went
  // away after the existence test. The second has no error to print, hence the fixed text.
  if (!bytes || !*bytes) {
    out.warnings.push_back(fmt::format("读取 SKILL.md 失败: {}",
                                       bytes ? "No such file or directory" : bytes.error().text()));
    return out;
  }
  if (!is_valid_utf8(**bytes)) {
    out.warnings.push_back("读取 SKILL.md 失败: stream did not contain valid UTF-8");
    return out;
  }
  const std::string_view trimmed = trim(**bytes);
  if (trimmed.empty()) out.warnings.push_back("SKILL.md 为空");
  // The marker counts anywhere in the text, not just at the start. A blank file gets this warning
  // as well as the one for being empty.
  if (trimmed.find("---") == std::string_view::npos) {
    out.warnings.push_back("未检测到 Frontmatter（建议补充 name/description）");
  }
  // The trimmed view points into these bytes, so they are moved out after both checks are done.
  out.text = std::move(**bytes);
  return out;
}

Result<SkillDetail> skill_detail(std::string_view skill_id) {
  const std::string slug = skill_slug(skill_id);
  if (slug.empty()) return fail("技能 ID 无效");
  NUVRA_TRY_LET(RegistrySkill found, load_registry_skill(current_bundled_skill_id(slug)));
  SkillMdCheck check = check_skill_md(found.entry.path);
  SkillDetail detail;
  detail.skill_md = std::move(check.text);
  detail.validation_warnings = std::move(check.warnings);
  detail.versions = versions_or_empty(found.entry.id);
  // Moved last, because the path and the id of this entry are used by the steps above.
  detail.entry = std::move(found.entry);
  return detail;
}

Result<SkillDetail> external_skill_detail(std::string_view path, std::string_view adapter) {
  const fs::path folder(std::string(trim(path)));
  std::error_code ec;
  if (trim(path).empty() || !fs::is_directory(fs::status(folder, ec))) {
    return fail("技能目录不存在");
  }
  std::optional<std::string> last = final_name(folder);
  // The folder name feeds both the display name and the id, so a missing or non-UTF-8 name is
  // replaced by "skill".
  const std::string folder_name = last && is_valid_utf8(*last) ? *last : "skill";
  SkillEntry entry;
  entry.name = read_skill_name(folder, folder_name);
  SkillMdCheck check = check_skill_md(folder);
  if (check.text) {
    const SkillMdHeader header = read_skill_md_header(*check.text);
    SkillFrontMatter fm = parse_skill_front_matter(*check.text);
    // The header's name wins, then the front matter's; if both are blank, the name from
    // read_skill_name stays.
    if (header.name && !is_blank(*header.name)) {
      entry.name = *header.name;
    } else if (!is_blank(fm.name)) {
      entry.name = fm.name;
    }
    if (header.description && !is_blank(*header.description) &&
        !is_block_marker(*header.description)) {
      entry.description = *header.description;
    } else if (!is_blank(fm.description)) {
      entry.description = fm.description;
    }
    if (!is_blank(fm.category)) entry.category = fm.category;
    entry.tags = std::move(fm.tags);
  }
  // The id comes from the folder name, not the display name: "my tool" with the adapter "claude"
  // gives "claude:my-tool".
  entry.id = external_skill_id(adapter, folder_name);
  entry.path = folder.string();
  entry.source = "local";
  entry.enabled = true;
  // Has to be read before the text is moved into the result below.
  entry.has_skill_md = check.text.has_value();
  entry.installed_at = entry.updated_at = now_rfc3339();
  entry.used_by_role_count = 0;
  entry.adapter = std::string(adapter);
  entry.read_only = true;
  entry.requires_python = skill_requires_python(folder);
  return SkillDetail{std::move(entry), std::move(check.text), std::move(check.warnings), {}};
}

Result<SkillDetail> save_skill_md(std::string_view skill_id, std::string_view content) {
  NUVRA_TRY(storage::guard_read_only_write("skills.save_skill_md"));
  // Held across the whole edit so a removal or another save cannot interleave with it.
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(RegistrySkill found, load_registry_skill(skill_id));
  const fs::path folder(found.entry.path);
  std::error_code ec;
  if (!fs::is_directory(fs::status(folder, ec))) {
    return fail("技能目录不存在: {}", found.entry.path);
  }
  // Has to run before the write, as it copies the folder with the old SKILL.md. A failed backup is
  // logged and does not block the save.
  if (auto snapshot = snapshot_skill_version(found.entry, "编辑前自动备份"); !snapshot) {
    NUVRA_LOG_WARN(kSkillsLogTarget, "创建版本备份失败（继续保存）: {}", snapshot.error());
  }
  // Replaced through a temporary file beside it: a crash leaves the old text or the new one.
  if (Status written = storage::write_file_atomic(folder / kSkillMdFileName, content); !written) {
    return fail("写入 SKILL.md 失败: {}", written.error());
  }
  const SkillFrontMatter fm = parse_skill_front_matter(content);
  SkillEntry updated = found.entry;
  // A field that is empty in the new front matter leaves the registry's value in place.
  if (!fm.name.empty()) updated.name = fm.name;
  if (!fm.category.empty()) updated.category = fm.category;
  if (!fm.tags.empty()) updated.tags = fm.tags;
  updated.has_skill_md = true;
  updated.updated_at = now_rfc3339();
  NUVRA_TRY(upsert_registry_skill(updated));
  NUVRA_TRY(load_skills_registry());
  // The answer is read back from the registry and the disk, so it shows what was stored and not
  // what was passed in.
  return skill_detail(found.entry.id);
}

Result<std::string> set_skill_enabled(std::string_view skill_id, bool enabled) {
  NUVRA_TRY(storage::guard_read_only_write("skills.set_enabled"));
  const std::string id = skill_slug(skill_id);
  if (id.empty()) return fail("技能 ID 无效");
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  // Points into the loaded registry, so the changes below are part of what is saved.
  SkillEntry* entry = find_entry(registry, id);
  if (!entry) return fail("技能不存在");
  entry->enabled = enabled;
  entry->updated_at = now_rfc3339();
  NUVRA_TRY(save_skills_registry(registry));
  (void)update_skills_sync_status(registry);
  return std::string(enabled ? "技能已启用" : "技能已禁用");
}

Result<std::string> remove_skill(std::string_view skill_id) {
  NUVRA_TRY(storage::guard_read_only_write("skills.remove"));
  const std::string id = skill_slug(skill_id);
  if (id.empty()) return fail("技能 ID 无效");
  // Held from the load to the save, so a change made meanwhile is neither lost nor saved over.
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  auto it = std::find_if(registry.skills.begin(), registry.skills.end(),
                         [&](const SkillEntry& e) { return e.id == id; });
  if (it == registry.skills.end()) return fail("技能不存在");
  // A copy, because erasing invalidates the iterator while the path, the snapshot and the final
  // message still need the entry.
  const SkillEntry entry = *it;
  // This changes the registry in memory alone; a return before the save leaves the stored registry
  // as it was.
  registry.skills.erase(it);
  const fs::path folder(entry.path);
  // An entry whose folder is already gone skips this block and is simply dropped from the
  // registry.
  if (!entry.path.empty() && path_entry_exists(folder)) {
    // A saved version keeps the folder restorable; removal goes on without one.
    (void)snapshot_skill_version(entry, "remove-skill");
    // Renamed into a hidden staging folder first: a crash mid-delete leaves no half skill
    // where the listing would find it.
    auto staging = create_staging_folder(folder.parent_path());
    if (!staging) return fail(staging.error().with_prefix("删除技能目录失败: "));
    std::error_code ec;
    // The staging folder lies beside the skill, so the rename normally stays on one file system
    // and moves the whole tree in one step.
    fs::rename(folder, staging->path() / "removed", ec);
    if (ec) return fail("删除技能目录失败: {}", ec.message());
    // The handle deletes the staging folder with the old content when it goes.
  }
  // Saved after the folder is out of the way. If this fails, the entry is still registered, and a
  // repeated removal passes over the absent folder and drops it.
  NUVRA_TRY(save_skills_registry(registry));
  (void)update_skills_sync_status(registry);
  return fmt::format("技能 {} 已删除", entry.name);
}

}  // namespace nuvra::commands::skills
