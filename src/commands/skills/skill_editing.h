// Opening, editing, switching off and removing one skill: the detail of an installed skill or
// of a folder outside the registry, the SKILL.md save after a snapshot, the enabled switch and
// the removal that keeps a snapshot of what it deletes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skills/skill_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::skills {

struct SkillDetail {
  SkillEntry entry;
  std::optional<std::string> skill_md;
  std::vector<std::string> validation_warnings;
  std::vector<SkillVersion> versions;
};
NUVRA_RECORD(SkillDetail, "SkillDetail", field("entry", &T::entry), field("skillMd", &T::skill_md),
             field("validationWarnings", &T::validation_warnings), field("versions", &T::versions))

// The SKILL.md of a folder: its text (none when missing or unreadable) and the warnings in the
// order they are checked.
struct SkillMdCheck {
  std::optional<std::string> text;
  std::vector<std::string> warnings;
};
SkillMdCheck check_skill_md(const std::filesystem::path& folder);

// Legacy office ids open their built-in replacement; only reads.
Result<SkillDetail> skill_detail(std::string_view skill_id);
// A folder that is not installed, described read-only: "技能目录不存在" when it is no folder.
Result<SkillDetail> external_skill_detail(std::string_view path, std::string_view adapter);
// Snapshot, then SKILL.md replaced through a temporary file, then the registry entry updated
// from the front matter (the description is kept).
Result<SkillDetail> save_skill_md(std::string_view skill_id, std::string_view content);
// "技能已启用" / "技能已禁用".
Result<std::string> set_skill_enabled(std::string_view skill_id, bool enabled);
// "技能 {name} 已删除"; the folder is snapshotted, then deleted, then the registry saved.
Result<std::string> remove_skill(std::string_view skill_id);

}  // namespace nuvra::commands::skills
