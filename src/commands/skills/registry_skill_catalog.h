// The skill stages' catalog over the skill store: ids normalised as skill slugs, legacy office
// ids mapped to the built-in skills that replaced them, entries read from registry.json and
// version folders from the store's snapshots.
#pragma once

#include "domain/runtime_layer/skill_runner.h"

namespace nuvra::commands::skills {

class RegistrySkillCatalog final : public domain::runtime_layer::SkillCatalog {
 public:
  std::string normalize_skill_id(std::string_view id) override;
  std::optional<std::string> office_skill_for_extension(std::string_view id) override;
  Result<domain::runtime_layer::SkillEntry> resolve_skill_entry(
      std::string_view normalized_id) override;
  // The snapshot folders of the skill the folder holds ("读取技能版本目录失败: {}",
  // "读取技能版本目录项失败: {}"); none yet is an empty list.
  Result<std::vector<std::string>> list_skill_version_folders(
      const std::filesystem::path& skill_folder) override;
};

}  // namespace nuvra::commands::skills
