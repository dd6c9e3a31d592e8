// Installing a skill from a folder on this computer: a resolved source folder (a clone, an
// unpacked archive, a template folder) or a folder or SKILL.md the user points at. The new
// content is copied beside the old folder and swapped in, so a failed copy loses nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skills/skill_records.h"
#include "utils/error.h"

namespace nuvra::commands::skills {

struct SkillEntrySource {
  std::string id;
  std::string source;
  std::optional<std::string> source_url;
  std::optional<std::string> repo_subdir;
  std::optional<std::string> git_ref;
  std::filesystem::path folder;
  bool enabled = true;
  std::optional<std::string> installed_at;
  std::optional<std::string> category;
  std::vector<std::string> tags;
};

// The registry entry of an installed folder: name and description from its SKILL.md (the id
// as fallback), flags from the folder, times now unless an earlier install time is given.
SkillEntry build_skill_entry(const SkillEntrySource& source);

// Whether `candidate` lies below `root` in a first-level folder named "skills".
bool prefers_skills_folder(const std::filesystem::path& root,
                           const std::filesystem::path& candidate);

// Source "git": picks the skill folder (repoSubdir, the root, or the only or preferred one),
// installs it as <skills>/<id> or <skills>/<cluster>/<id> and stores its entry.
Result<SkillEntry> install_skill_from_dir(const std::filesystem::path& source_root,
                                          const std::optional<std::string>& repo_subdir,
                                          std::string_view repo_url,
                                          const std::optional<std::string>& git_ref,
                                          const std::optional<std::string>& requested_id);

// Source "local": a folder holding SKILL.md, or the path of the SKILL.md itself.
Result<SkillEntry> install_skill_from_local_dir(std::string_view path,
                                                const std::optional<std::string>& requested_id);

// A skill an outside product brought (a projected skill, a plugin command made a skill, a DSH
// skill): `folder` holds its SKILL.md; installed as the normalised target id (else the folder's
// name) with `source_kind` (which ends in "_projection") as its source and `source_ref` as its
// source URL. A previous install of the id is kept as a version ("reinstall-" and the kind with
// "-" for "_") and its folder swapped out only once the copy is whole.
Result<SkillEntry> import_skill_from_projection(const std::filesystem::path& folder,
                                                const std::optional<std::string>& target_id,
                                                std::string_view source_ref,
                                                std::string_view source_kind);

// Limits on a plugin provider's skill output folder.
inline constexpr std::size_t kPluginSkillOutputMaxDepth = 16;
inline constexpr std::size_t kPluginSkillOutputMaxFiles = 512;
inline constexpr std::uintmax_t kPluginSkillOutputMaxFileBytes = 8'388'608;
inline constexpr std::uintmax_t kPluginSkillOutputMaxTotalBytes = 16'777'216;

// A skill a plugin provider produced: `folder` (a plain folder holding SKILL.md, no links
// anywhere, within the limits above) becomes the skill `skill_id` (which must already be in
// its normalised form) through the plugin-output transaction, with source "plugin_provider"
// and `source_ref` as its source URL. A skill installed under the id before is kept as a
// version first. Errors: "plugin_skill_output_invalid", "plugin_skill_provenance_required",
// "plugin_skill_output_too_deep", "plugin_skill_output_too_large",
// "复制技能目录失败：不允许符号链接", "技能 ID 无效", and the transaction's.
Result<SkillEntry> install_plugin_skill_output(const std::filesystem::path& folder,
                                               std::string_view skill_id,
                                               std::string_view source_ref);

}  // namespace nuvra::commands::skills
