// Registry reconciliation.
#include "commands/skills/reconciliation.h"

#include <algorithm>
#include <map>
#include <set>

#include "commands/skills/builtin_sync.h"
#include "commands/skills/folder_install.h"
#include "commands/skills/install_transactions.h"
#include "commands/skills/skill_files.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "commands/skills/sync_status.h"
#include "storage/read_only_guard.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::skills {

namespace fs = std::filesystem;

namespace {

// Rebuilds the registry from what lies on disk, taking from the old entries what the folders
// cannot tell. A folder goes one of three ways: a bundled marker makes it built-in, a usable
// registry entry carries its source over, and otherwise it becomes local. The bundled-sync lock is
// taken before the registry lock, and the registry is loaded after both, so the list being
// replaced is the one that was read under them. This check accepts the legacy and the current id
// of an alias, and such ids face stricter marker and entry rules below.
bool is_alias_id(std::string_view id) {
  for (const SkillAlias& alias : bundled_skill_aliases()) {
    if (alias.legacy_id == id || alias.current_id == id) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<SkillEntry>> reconcile_skills_registry() {
  NUVRA_TRY_LET(fs::path skills_dir, ensure_skills_dir());
  NUVRA_TRY_LET(storage::FileLock sync_lock, take_bundled_sync_lock(skills_dir));
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  std::map<std::string, SkillEntry, std::less<>> by_id;
  // If the registry holds an id twice, the later entry wins.
  for (const SkillEntry& entry : registry.skills) by_id.insert_or_assign(entry.id, entry);
  NUVRA_TRY_LET(std::vector<fs::path> folders, list_installed_skill_dirs(skills_dir));

  std::vector<SkillEntry> entries;
  std::set<std::string> present;
  for (const fs::path& folder : folders) {
    auto name = final_name(folder);
    // Folders without a name, with a name that is not UTF-8 or with an empty slug produce no
    // entry.
    if (!name || !is_valid_utf8(*name)) continue;
    const std::string id = skill_slug(*name);
    if (id.empty()) continue;
    const bool alias = is_alias_id(id);
    // An alias folder needs a marker that matches its own path, such as "skills/" followed by its
    // id; for other folders a readable marker is enough.
    const std::optional<NuvraBundledSkillMarker> marker =
        alias ? read_matching_bundled_marker(folder, "skills/" + id)
              : read_bundled_skill_marker(folder);
    const SkillEntry* known = nullptr;
    if (auto it = by_id.find(id); it != by_id.end()) known = &it->second;

    SkillEntrySource source;
    source.id = id;
    source.folder = folder;
    std::optional<SkillEntry> lender;
    std::optional<NuvraBundledSourceProvenance> provenance;
    if (marker) {
      // Enabled state, install time and git reference come from the folder's own entry or, if it
      // has none, from a legacy entry, so a built-in skill whose id changed keeps the user's
      // choice. Without either it starts enabled.
      if (known) {
        lender = *known;
      } else {
        lender = find_legacy_registry_entry(id, by_id, skills_dir);
      }
      provenance = bundled_marker_provenance(*marker);
      source.source = "builtin";
      source.source_url =
          provenance ? provenance->upstream_repo_url : std::string("nuvra://bundled-skills");
      source.repo_subdir = provenance ? provenance->upstream_subdir : marker->source_relative_path;
      if (lender) source.git_ref = lender->git_ref;
      source.enabled = lender ? lender->enabled : true;
      if (lender) source.installed_at = lender->installed_at;
      if (auto text = read_skill_md_text(folder)) {
        const SkillFrontMatter fm = parse_skill_front_matter(*text);
        if (!is_blank(fm.category)) source.category = fm.category;
        source.tags = fm.tags;
      }
    } else if (known && !(alias && known->source == "builtin")) {
      // Not reached by an alias folder that is registered as builtin but has no matching marker.
      // That one falls through to local and takes nothing from its old entry.
      lender = *known;
      source.source = known->source;
      source.source_url = known->source_url;
      source.repo_subdir = known->repo_subdir;
      source.git_ref = known->git_ref;
      source.enabled = known->enabled;
      source.installed_at = known->installed_at;
      source.category = known->category;
      source.tags = known->tags;
    } else {
      source.source = "local";
    }
    SkillEntry entry = build_skill_entry(source);
    // Puts the earlier update time back over the one in the built entry, so a rescan alone does
    // not make a skill look changed.
    if (lender) entry.updated_at = lender->updated_at;
    if (marker && provenance) entry.resolved_revision = provenance->upstream_revision;
    present.insert(id);
    entries.push_back(std::move(entry));
  }
  for (const auto& [id, entry] : by_id) {
    // This loop just logs; the entry disappears because the list built from the folders replaces
    // the old one.
    if (!present.contains(id))
      NUVRA_LOG_WARN(kSkillsLogTarget, "[Skills] 已从磁盘移除技能: {}", id);
  }
  // Names compare by byte, so "Beta" sorts before "alpha"; equal names keep the folder order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SkillEntry& a, const SkillEntry& b) { return a.name < b.name; });
  registry.skills = entries;
  // Saved first: if this fails, the sync status is not updated.
  NUVRA_TRY(save_skills_registry(registry));
  update_skills_sync_status(registry);
  return entries;
}

Result<std::vector<SkillEntry>> refresh_installed_skills() {
  if (!storage::system_mode_is_read_only()) {
    // A failed sync is not returned, so the skills already on disk are still listed.
    if (auto synced = sync_builtin_skills_from_resources(); !synced) {
      NUVRA_LOG_WARN(kSkillsLogTarget, "[Skills] 同步 Nuvra 内置 skills 失败: {}", synced.error());
    }
  }
  return reconcile_skills_registry();
}

Result<std::vector<SkillEntry>> refresh_skills() {
  NUVRA_TRY(storage::guard_read_only_write("skills.refresh"));
  return refresh_installed_skills();
}

}  // namespace nuvra::commands::skills
