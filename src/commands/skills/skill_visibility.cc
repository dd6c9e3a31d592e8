// The office filter, the governed revision selection, the surface projection and the plugin
// withdrawals.
#include "commands/skills/skill_visibility.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "commands/skills/builtin_sync.h"
#include "commands/skills/skills_registry.h"
#include "commands/skills/visibility_scope.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "platform/override.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "utils/text.h"

namespace nuvra::commands::skills {

namespace {

using Status_ = SkillRevisionStatus;

// Decides which skill revisions a scope may use and shapes the answer for one surface. Revisions
// first pass the alias filter, then the selection gives each either a level or an omission reason,
// groups the admitted ones by logical name and picks one per group. The projection walks the
// revisions again to collect skill ids and capabilities for the picked references. The full load
// resolves the scope, reads the registry, runs those steps and finally removes skills whose plugin
// is unusable. Selection is finished before that removal, so a withdrawn skill is not replaced by
// a revision it shadowed.
struct Candidate {
  int level = 0;
  // Borrowed from the caller's vector, which must stay unchanged while the groups are in use.
  const SkillGovernanceRevision* revision = nullptr;
};

// A field left unset on the revision matches every scope, while a field that is set needs the same
// value in the scope. A revision for project "p1" therefore fails against a scope with no project,
// and a revision with neither field passes everywhere.
bool matches_project_and_role(const SkillGovernanceRevision& r, const SkillVisibilityScope& s) {
  const bool project = !r.project_id || (s.project_id && *s.project_id == *r.project_id);
  const bool role =
      !r.company_role_id || (s.company_role_id && *s.company_role_id == *r.company_role_id);
  return project && role;
}

void sort_unique(std::vector<std::string>& values) {
  // std::unique only drops neighbouring duplicates, so the sort has to come first.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

constexpr std::string_view kPluginSchemes[] = {"codex-plugin://", "claude-plugin://",
                                               "nuvra-package://"};
// Matched as whole strings: "disabled" withdraws a skill, but "installed-disabled" does not.
constexpr std::string_view kWithdrawingStates[] = {"frozen-during-update", "disabled", "blocked",
                                                   "blocked-by-marketplace"};

// The plugin store's lockfile; a missing one is no lockfile (every plugin skill withdrawn).
class StoreLockfile final : public PluginLockfileReader {
 public:
  Result<InstalledPluginSources> load_strict_plugin_lockfile_locked() const override {
    std::error_code ec;
    // An error while testing for the file also reads as "not there", so both cases end in the same
    // failure.
    if (!std::filesystem::exists(runtime::nuvra_runtime::plugin_lockfile_path(), ec)) {
      return fail("plugin_lockfile_unavailable: no plugin lockfile");
    }
    NUVRA_TRY_LET(auto lockfile, domain::plugins::load_strict_plugin_lockfile());
    InstalledPluginSources out;
    for (const auto& [id, record] : lockfile.plugins) {
      // A member that is absent from the record falls back to a default, so an incomplete record
      // does not fail the whole read.
      out.push_back(
          {std::string(domain::plugins::text_member(record, "source").value_or("")),
           std::string(domain::plugins::text_member(record, "lifecycleState").value_or(""))});
    }
    return out;
  }
};

}  // namespace

std::vector<SkillGovernanceRevision> effective_governance_revisions(
    const SkillsRegistry& registry) {
  // Legacy ids to hide, and whether only their built-in reviewed revisions go.
  std::unordered_map<std::string_view, bool> hidden;
  for (const SkillAlias& alias : bundled_skill_aliases()) {
    // A legacy id is only hidden once its replacement is in the registry; without it the legacy
    // revisions must remain usable.
    if (!find_entry(registry, alias.current_id)) continue;
    const SkillEntry* legacy = find_entry(registry, alias.legacy_id);
    if (!legacy) {
      hidden.emplace(alias.legacy_id, false);
    } else if (legacy->source != "builtin") {
      // When the legacy skill's source is "builtin" neither branch adds it, so all its revisions
      // stay.
      hidden.emplace(alias.legacy_id, true);
    }
  }
  if (hidden.empty()) return registry.governance_revisions;
  std::vector<SkillGovernanceRevision> out;
  out.reserve(registry.governance_revisions.size());
  for (const SkillGovernanceRevision& r : registry.governance_revisions) {
    auto found = hidden.find(r.skill_id);
    // With the flag true, a draft of the legacy skill is kept and its built-in reviewed revision
    // dropped; with false, both go.
    if (found != hidden.end() && (!found->second || r.status == Status_::kBuiltInReviewed)) {
      continue;
    }
    out.push_back(r);
  }
  return out;
}

SkillVisibilityResolution select_governed_skill_revisions(
    const std::vector<SkillGovernanceRevision>& revisions, const SkillVisibilityScope& scope) {
  // Collected in a pass of its own, so a revocation also applies to a revision that stands earlier
  // in the list. The views borrow from `revisions`.
  std::unordered_set<std::string_view> revoked;
  for (const SkillGovernanceRevision& r : revisions) {
    // A revoked revision that names no other one only drops itself, through the switch below.
    if (r.status == Status_::kRevoked && r.supersedes_revision_ref) {
      revoked.insert(*r.supersedes_revision_ref);
    }
  }
  SkillVisibilityResolution out;
  std::map<std::string, std::vector<Candidate>, std::less<>> groups;
  // Called while walking the input, so omissions keep the order of the revisions.
  auto omit = [&](const SkillGovernanceRevision& r, std::string_view reason) {
    SkillRefOmission omission;
    omission.reason_code = std::string(reason);
    omission.revision_ref = r.revision_ref;
    out.omissions.push_back(std::move(omission));
  };
  for (const SkillGovernanceRevision& r : revisions) {
    int level = 0;
    switch (r.status) {
      case Status_::kDraft:
      case Status_::kReviewed:
        omit(r, kReasonUnreviewed);
        // Inside the switch, continue moves on to the next revision of the outer loop.
        continue;
      case Status_::kArchived:
      case Status_::kRevoked:
        omit(r, kReasonRevoked);
        continue;
      default:
        break;
    }
    // Tested after the revision's own status, so a draft that is also revoked by another revision
    // is still reported as unreviewed.
    if (revoked.contains(r.revision_ref)) {
      omit(r, kReasonRevoked);
      continue;
    }
    if (r.status == Status_::kLegacyLocalPublished) {
      if (!matches_project_and_role(r, scope)) {
        omit(r, kReasonScopeMismatch);
        continue;
      }
      // Reached without the digest check below: a local publication needs no matching review.
      level = 2;
    } else {
      // The review counts only for the exact content it was made for, so a changed digest voids
      // it. As this precedes the scope checks, a revision failing both is reported as review
      // invalidated.
      if (!r.reviewed_content_digest || *r.reviewed_content_digest != r.content_digest) {
        omit(r, kReasonReviewInvalidated);
        continue;
      }
      if (r.status == Status_::kProjectOrRolePublished) {
        if (!matches_project_and_role(r, scope)) {
          omit(r, kReasonScopeMismatch);
          continue;
        }
        level = 4;
      } else if (r.status == Status_::kOrganizationPromoted) {
        // Unlike project and role, an organisation left unset on the revision is a mismatch and
        // not a wildcard.
        if (!r.organization_id || !scope.organization_id ||
            *r.organization_id != *scope.organization_id) {
          omit(r, kReasonScopeMismatch);
          continue;
        }
        level = 3;
      } else {
        level = 1;  // built-in reviewed: every scope
      }
    }
    const std::string& key = is_blank(r.logical_name) ? r.skill_id : r.logical_name;
    // Different skills can land in one group: with logical name "deck" on both, skills "deck" and
    // "deck-2" compete and one of them is shadowed.
    groups[key].push_back(Candidate{level, &r});
  }
  for (auto& [key, candidates] : groups) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                       if (a.level != b.level) return a.level > b.level;
                       // Comparing references on equal levels makes the winner independent of the
                       // input order: "d-org-a" beats "d-org-b" even when listed after it.
                       return a.revision->revision_ref < b.revision->revision_ref;
                     });
    // A group exists only because a candidate was pushed into it, so front() always has an
    // element. The map yields the groups in key order, which fixes the order of the results.
    out.selected_revision_refs.push_back(candidates.front().revision->revision_ref);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      out.shadowed_revision_refs.push_back(candidates[i].revision->revision_ref);
    }
  }
  return out;
}

SurfaceSkillGovernance resolve_governed_skill_scope(
    std::string_view surface, const std::vector<SkillGovernanceRevision>& revisions,
    const SkillVisibilityScope& scope) {
  SkillVisibilityResolution selection = select_governed_skill_revisions(revisions, scope);
  SurfaceSkillGovernance out;
  out.surface = std::string(surface);
  // The views borrow strings held by `selection`, whose vectors are moved out only after the last
  // lookup.
  const std::unordered_set<std::string_view> selected(selection.selected_revision_refs.begin(),
                                                      selection.selected_revision_refs.end());
  for (const SkillGovernanceRevision& r : revisions) {
    if (!selected.contains(r.revision_ref)) continue;
    out.selected_skill_ids.push_back(r.skill_id);
    out.required_capability_refs.insert(out.required_capability_refs.end(),
                                        r.required_capability_refs.begin(),
                                        r.required_capability_refs.end());
    // One skill id can be picked under two logical names. The later revision in the input then
    // replaces the earlier reference here, while the capability list below gathers both.
    out.revision_ref_by_skill.insert_or_assign(r.skill_id, r.revision_ref);
    auto& by_skill = out.required_capability_refs_by_skill[r.skill_id];
    by_skill.insert(by_skill.end(), r.required_capability_refs.begin(),
                    r.required_capability_refs.end());
  }
  // Removes the repeats that arise when one skill is picked twice or two skills need the same
  // capability.
  sort_unique(out.selected_skill_ids);
  sort_unique(out.required_capability_refs);
  for (auto& [skill, refs] : out.required_capability_refs_by_skill) sort_unique(refs);
  out.selected_revision_refs = std::move(selection.selected_revision_refs);
  out.shadowed_revision_refs = std::move(selection.shadowed_revision_refs);
  out.omissions = std::move(selection.omissions);
  out.organization_id = scope.organization_id;
  out.project_id = scope.project_id;
  out.company_role_id = scope.company_role_id;
  return out;
}

// Gives the selection alone: plugin withdrawals are applied only by load_surface_skill_governance.
SkillVisibilityResolution resolve_skill_visibility(const SkillsRegistry& registry,
                                                   const SkillVisibilityScope& scope) {
  return select_governed_skill_revisions(effective_governance_revisions(registry), scope);
}

const PluginLockfileReader& plugin_lockfile_reader() {
  // Allocated once and never destroyed, so the reference stays valid even while other static
  // objects are being torn down at exit.
  static auto& standin = *new StoreLockfile();
  return platform::current_or<PluginLockfileReader>(standin);
}

bool skill_imported_from_plugin_source(const SkillEntry& entry, std::string_view prefix) {
  return entry.source_url && entry.source_url->starts_with(prefix);
}

bool is_withdrawn_plugin_skill(const std::optional<std::string>& source_url,
                               const InstalledPluginSources* lockfile) {
  if (!source_url) return false;
  const std::string& url = *source_url;
  const bool plugin = std::any_of(std::begin(kPluginSchemes), std::end(kPluginSchemes),
                                  [&](std::string_view scheme) { return url.starts_with(scheme); });
  if (!plugin) return false;
  // Placed after the scheme test, so a lockfile that cannot be had affects plugin skills only.
  if (lockfile == nullptr) return true;
  for (const InstalledPluginSource& record : *lockfile) {
    const bool under = url.size() > record.source.size() && url.starts_with(record.source) &&
                       url[record.source.size()] == '/';
    if (!under) continue;
    if (std::find(std::begin(kWithdrawingStates), std::end(kWithdrawingStates),
                  record.lifecycle_state) != std::end(kWithdrawingStates)) {
      return true;
    }
  }
  // A plugin URL that no record covers stays visible as long as a lockfile was read.
  return false;
}

Result<SurfaceSkillGovernance> load_surface_skill_governance(std::string_view surface,
                                                             const SkillVisibilityScope& scope,
                                                             const std::string* registry_text) {
  // Resolved before the registry is loaded, so a bad scope is reported even when the registry
  // cannot be parsed.
  NUVRA_TRY_LET(SkillVisibilityScope resolved, resolve_skill_visibility_scope(scope));
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry(registry_text));
  SurfaceSkillGovernance out =
      resolve_governed_skill_scope(surface, effective_governance_revisions(registry), resolved);
  auto lockfile = plugin_lockfile_reader().load_strict_plugin_lockfile_locked();
  // A failed read is not passed on as an error; it becomes a null pointer, which withdraws every
  // plugin skill. The pointer refers to the local `lockfile`, which must outlive the loop.
  const InstalledPluginSources* records = lockfile ? &*lockfile : nullptr;
  for (const SkillEntry& entry : registry.skills) {
    if (!is_withdrawn_plugin_skill(entry.source_url, records)) continue;
    std::erase(out.selected_skill_ids, entry.id);
    out.required_capability_refs_by_skill.erase(entry.id);
    if (auto found = out.revision_ref_by_skill.find(entry.id);
        found != out.revision_ref_by_skill.end()) {
      // The reference is reachable only through the per-skill map, so it is removed from the
      // selected list before its map entry is erased.
      std::erase(out.selected_revision_refs, found->second);
      out.revision_ref_by_skill.erase(found);
    }
  }
  return out;
}

}  // namespace nuvra::commands::skills
