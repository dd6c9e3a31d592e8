// The registry-backed skill catalog of skill stages.
#include "commands/skills/registry_skill_catalog.h"

#include <algorithm>
#include <system_error>

#include "commands/skills/builtin_sync.h"
#include "commands/skills/skill_files.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skill_versions.h"
#include "commands/skills/skills_registry.h"

namespace nuvra::commands::skills {

namespace fs = std::filesystem;
namespace rl = domain::runtime_layer;

// Answers the skill stages' questions from the skill store without keeping state of its own: ids
// go through the shared slug rule, entries come from the registry, and versions from the snapshot
// folder. The qualified call reaches the free function of the same name; unqualified, the method
// would call itself.
std::string RegistrySkillCatalog::normalize_skill_id(std::string_view id) {
  return skills::normalize_skill_id(id);
}

std::optional<std::string> RegistrySkillCatalog::office_skill_for_extension(std::string_view id) {
  for (const skills::SkillAlias& alias : skills::bundled_skill_aliases()) {
    // Works from legacy to current only; an id that is already current gives no value.
    if (alias.legacy_id == id) return alias.current_id;
  }
  return std::nullopt;
}

Result<rl::SkillEntry> RegistrySkillCatalog::resolve_skill_entry(std::string_view normalized_id) {
  NUVRA_TRY_LET(skills::RegistrySkill found, skills::load_registry_skill(normalized_id));
  const skills::SkillEntry& e = found.entry;
  return rl::SkillEntry{e.id, e.name, e.description, e.tags, fs::path(e.path), e.enabled};
}

Result<std::vector<std::string>> RegistrySkillCatalog::list_skill_version_folders(
    const fs::path& skill_folder) {
  std::vector<std::string> out;
  auto name = skills::final_name(skill_folder);
  if (!name) return out;
  const fs::path dir = skills::skills_component_dir() / std::string(skills::kVersionsFolderName) /
                       skills::skill_slug(*name);
  // The snapshots are found by the slug of the folder's last name, not by its full path. A
  // directory that does not exist yet gives an empty list.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("读取技能版本目录失败: {}", ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("读取技能版本目录项失败: {}", ec.message());
    out.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so its error
  // has to be picked up here.
  if (ec) return fail("读取技能版本目录项失败: {}", ec.message());
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace nuvra::commands::skills
