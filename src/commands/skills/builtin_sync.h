// The built-in skills that ship beside the program: copied into the skills folder with a
// marker that tells the program's own copies from a user's skill of the same id (which is
// never touched), refreshed when their SKILL.md or provenance changed, and the legacy office
// and game ids moved to their current ids. Serialised with the registry reconciliation by the
// cross-process lock ".bundled-sync.lock".
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skills/skill_records.h"
#include "storage/file_lock.h"
#include "utils/error.h"

namespace nuvra::commands::skills {

inline constexpr std::string_view kBundledMarkerName = ".nuvra-bundled-skill";
inline constexpr std::string_view kBundledProvenanceName = "_nuvra-bundled-provenance.json";
inline constexpr std::string_view kBundledSyncLockName = ".bundled-sync.lock";

// The two upstream collections whose provenance a built-in skill may carry: one whose skills
// lie under "skills/", and one single-skill repository.
inline constexpr std::string_view kBundledCollectionRepoUrl =
    "https://github.com/nuvra-ai/skills.git";
inline constexpr std::string_view kBundledTasteSkillRepoUrl =
    "https://github.com/nuvra-ai/taste-skill.git";
inline constexpr std::string_view kBundledTasteSkillSubdir = "skills/taste-skill";

// Legacy built-in ids and the ids that replaced them, one "legacy current" pair a line.
inline constexpr std::string_view kBundledSkillAliases =
    "docx nuvra-word\npdf nuvra-pdf\npptx nuvra-pptx\nxlsx nuvra-xlsx\nnuvra-game-design "
    "nuvra-game";

struct SkillAlias {
  std::string legacy_id;
  std::string current_id;
};
// kBundledSkillAliases, read line by line and split at the first space.
const std::vector<SkillAlias>& bundled_skill_aliases();
// The legacy ids a current id replaced (empty for an id no line names).
std::vector<std::string> office_skill_previous_ids(std::string_view skill_id);
// The id a legacy id stands for, else the id itself.
std::string_view current_bundled_skill_id(std::string_view id);

// "skill-md:<size>:<mtime ms>" of the file, or "missing".
std::string skill_md_signature(const std::filesystem::path& skill_md);

std::optional<NuvraBundledSkillMarker> read_bundled_skill_marker(
    const std::filesystem::path& folder);
// Only from a real folder whose marker is a regular file naming `relative_path` exactly.
std::optional<NuvraBundledSkillMarker> read_matching_bundled_marker(
    const std::filesystem::path& folder, std::string_view relative_path);
Status write_bundled_skill_marker(const std::filesystem::path& folder,
                                  std::string_view relative_path, std::string_view signature,
                                  const std::optional<NuvraBundledSourceProvenance>& provenance);
bool is_accepted_bundled_provenance(const NuvraBundledSourceProvenance& provenance);
std::optional<NuvraBundledSourceProvenance> bundled_marker_provenance(
    const NuvraBundledSkillMarker& marker);
// The folder's provenance file, read and accepted, else none.
std::optional<NuvraBundledSourceProvenance> read_bundled_provenance(
    const std::filesystem::path& folder);

// Waits for the exclusive lock on <skills>/.bundled-sync.lock; the system's text on failure.
Result<storage::FileLock> take_bundled_sync_lock(const std::filesystem::path& skills_dir);

// The built-in id of an office alias while no skill of the alias's own name is in
// `skills_dir` (an error other than "not found" counts as one) and the built-in folder holds a
// SKILL.md; every other id comes back unchanged.
std::string resolve_office_skill_alias(const std::filesystem::path& skills_dir,
                                       std::string_view skill_id);
// resolve_office_skill_alias in the skills component folder.
std::string office_skill_for_extension(std::string_view skill_id);
// The bundled-sync lock (the skills folder made first) when one of the trimmed ids is an office
// alias, so that a role's alias bindings are resolved and written before a sync renames the
// folders; nothing, and nothing touched, when none is.
Result<std::optional<storage::FileLock>> lock_office_skill_sync_for_role(
    const std::vector<std::string>& skill_ids);

// Copies every built-in skill that is new or changed; the count copied. A missing built-in
// folder gives 0 and creates nothing.
Result<std::size_t> sync_builtin_skills(const std::filesystem::path& builtin_dir);

// Moves a legacy built-in copy to its current id when both copies are the program's own:
// role bindings in app.db first, then the legacy folder goes.
Status migrate_legacy_builtin_skills(const std::filesystem::path& builtin_dir,
                                     const std::filesystem::path& skills_dir);

// The registry entry of a legacy id whose copy the migration removed, for its current id.
std::optional<SkillEntry> find_legacy_registry_entry(
    std::string_view current_id, const std::map<std::string, SkillEntry, std::less<>>& by_id,
    const std::filesystem::path& skills_dir);

// The old ids that stand for a current id in the chat catalog: those whose folder is gone
// while the current id's folder is the program's own copy.
std::vector<std::string> builtin_skill_aliases(const std::filesystem::path& skills_dir,
                                               std::string_view skill_id);

// The desktop program's source folder, fixed when it was built: the third place built-in
// resources are looked for. Tests replace it (platform::ScopedOverride) to keep the real
// resources out.
class BuiltinProjectFolder {
 public:
  virtual ~BuiltinProjectFolder() = default;
  virtual std::optional<std::filesystem::path> path() const = 0;
};
class FixedBuiltinProjectFolder : public BuiltinProjectFolder {
 public:
  explicit FixedBuiltinProjectFolder(std::optional<std::filesystem::path> path)
      : path_(std::move(path)) {}
  std::optional<std::filesystem::path> path() const override { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
};
const BuiltinProjectFolder& builtin_project_folder();

// The places built-in resources are looked for when the program has no resource folder of its
// own, in order: the executable's folder, its parent, the project folder and its parent.
std::vector<std::filesystem::path> builtin_resource_fallback_bases();
// The first base holding <base>/<relative> or <base>/resources/<relative>; none when no base
// does. The application's resource folder is the executable's folder here, so the lookup with
// an application handle is the same walk.
std::optional<std::filesystem::path> find_builtin_resource(std::string_view relative);

// The built-in skills folder, or none (nothing to sync).
std::optional<std::filesystem::path> resolve_builtin_skills_dir();
// The sync from that folder; 0 without one. Also named run_builtin_skill_sync.
Result<std::size_t> sync_builtin_skills_from_resources();

}  // namespace nuvra::commands::skills
