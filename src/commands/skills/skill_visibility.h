// Which governed skill revisions a scope may use: the office filter over the registry's
// revisions, the selection of one revision per logical skill, the projection of that selection
// for one surface (chat, workflow, scheduled task, ...) with the skills of unusable plugins
// withdrawn, and the plugin lockfile those withdrawals are checked against.
//
// Other names of these operations: select_visible_skill_revisions (the selection),
// project_skill_governance_for_surface (resolve_governed_skill_scope), effective_skill_revisions
// (effective_governance_revisions), skill_source_owned_by_plugin (is_withdrawn_plugin_skill);
// the selection record is also called SkillRevisionSelection and the surface record
// GovernedSkillScope.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skills/skill_records.h"
#include "utils/error.h"

namespace nuvra::commands::skills {

inline constexpr std::string_view kReasonUnreviewed = "skill_revision_unreviewed";
inline constexpr std::string_view kReasonRevoked = "skill_revision_revoked";
inline constexpr std::string_view kReasonReviewInvalidated = "skill_review_invalidated";
inline constexpr std::string_view kReasonScopeMismatch = "skill_scope_mismatch";

// The governed skills, revisions and capabilities one surface may use for one scope.
struct SurfaceSkillGovernance {
  std::string surface;
  std::vector<std::string> selected_revision_refs;
  std::vector<std::string> selected_skill_ids;
  std::vector<std::string> required_capability_refs;
  std::vector<std::string> shadowed_revision_refs;
  std::vector<SkillRefOmission> omissions;
  std::string redaction_level = "metadata_only";
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::optional<std::string> company_role_id;
  std::map<std::string, std::string> revision_ref_by_skill;
  std::map<std::string, std::vector<std::string>> required_capability_refs_by_skill;
  std::uint32_t schema_version = 1;
  friend bool operator==(const SurfaceSkillGovernance&, const SurfaceSkillGovernance&) = default;
};

// The registry's revisions less those of a legacy office id whose replacement is installed:
// all of them when the legacy skill is not installed, only its built-in reviewed ones when it
// is installed from elsewhere, none when it is the program's own copy.
std::vector<SkillGovernanceRevision> effective_governance_revisions(const SkillsRegistry& registry);

// One revision per logical name (the skill id when the name is blank): the highest level the
// scope admits (project or role 4, organisation 3, legacy local 2, built-in 1), ties by
// reference; the rest of each group shadowed, every other revision omitted with its reason.
SkillVisibilityResolution select_governed_skill_revisions(
    const std::vector<SkillGovernanceRevision>& revisions, const SkillVisibilityScope& scope);

// The selection with its skill ids, capabilities and per-skill maps, for `surface`.
SurfaceSkillGovernance resolve_governed_skill_scope(
    std::string_view surface, const std::vector<SkillGovernanceRevision>& revisions,
    const SkillVisibilityScope& scope);

// The selection a session projection hashes and maps back to registry entries.
SkillVisibilityResolution resolve_skill_visibility(const SkillsRegistry& registry,
                                                   const SkillVisibilityScope& scope);

// Where an installed plugin's files come from and where it stands, as the skill visibility
// reads them from the plugin lockfile.
struct InstalledPluginSource {
  std::string source;
  std::string lifecycle_state;
};
using InstalledPluginSources = std::vector<InstalledPluginSource>;

// The plugin store's lockfile, read under its locks. Without a lockfile (or when it cannot be
// read) every plugin skill counts as withdrawn.
class PluginLockfileReader {
 public:
  virtual ~PluginLockfileReader() = default;
  virtual Result<InstalledPluginSources> load_strict_plugin_lockfile_locked() const = 0;
};
const PluginLockfileReader& plugin_lockfile_reader();

// A skill of a plugin scheme whose plugin is frozen, disabled or blocked; every plugin skill
// when there is no lockfile. Skills from anywhere else are never withdrawn.
bool is_withdrawn_plugin_skill(const std::optional<std::string>& source_url,
                               const InstalledPluginSources* lockfile);

// A skill imported from a plugin: its source URL begins with `prefix` (the plugin's source and
// "/"), byte for byte; a skill without a source URL never is.
bool skill_imported_from_plugin_source(const SkillEntry& entry, std::string_view prefix);

// The scope resolved against app.db, the registry loaded, the surface projection, and the
// skills of unusable plugins withdrawn. Only the scope and the registry can fail it. Given the
// bytes of registry.json just read, the load parses them instead of reading the file again.
Result<SurfaceSkillGovernance> load_surface_skill_governance(
    std::string_view surface, const SkillVisibilityScope& scope,
    const std::string* registry_text = nullptr);

}  // namespace nuvra::commands::skills
