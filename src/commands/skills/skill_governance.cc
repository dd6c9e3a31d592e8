// Governance operations and commands.
#include "commands/skills/skill_governance.h"

#include <functional>

#include <fmt/format.h>

#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "commands/skills/visibility_scope.h"
#include "domain/company/workspace_access.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::skills {

namespace {

using Status_ = SkillRevisionStatus;

// Records decisions about skills as revisions in the registry: a draft is reviewed, published to a
// project or role, promoted to an organisation, or revoked. A decision adds a record that links to
// the one it builds on, instead of editing it. The functions that take a registry work in memory;
// the commands check the read-only guard, run them through run_on_registry, which locks, loads and
// saves, and write an audit line last. Access is checked before the operation, except for a
// revocation, whose scope is known only once its target is found.
constexpr std::string_view kBlockingLogTarget = "nuvra::commands::skills::blocking_commands";

// Publishing to a project asks for access mode 2, promoting to its organisation mode 5.
constexpr domain::company::MemberAction kPublishAccessMode =
    domain::company::MemberAction::kWriteProject;
constexpr domain::company::MemberAction kPromoteAccessMode =
    domain::company::MemberAction::kPromoteOrganizationSkill;

// Covers 0x00 to 0x1F and 0x7F to 0x9F, so a tab or a line break counts as a control character,
// while 0xA0 does not.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Searches backwards because revisions are appended, so the latest match wins; null when there is
// none. The pointer leads into the registry's vector and must not be used after a revision is
// appended, since that may move the elements.
const SkillGovernanceRevision* find_from_end(
    const SkillsRegistry& registry,
    const std::function<bool(const SkillGovernanceRevision&)>& match) {
  for (auto it = registry.governance_revisions.rbegin(); it != registry.governance_revisions.rend();
       ++it) {
    if (match(*it)) return &*it;
  }
  return nullptr;
}

// Returns ok in every case, so the NUVRA_TRY around it does not turn a decision that is already
// saved into an error.
Status audit(std::string_view category, const std::string& message) {
  storage::append_manager_audit_line(category, message);
  return ok();
}

// A decision on `base` for the skill's current content: the reviewer's findings carried over.
SkillGovernanceRevision derived_revision(const SkillGovernanceRevision& base,
                                         const FoundSkill& found, std::string ref,
                                         SkillRevisionStatus status, std::string_view time) {
  SkillGovernanceRevision next;
  next.skill_id = found.entry.id;
  next.logical_name = base.logical_name;
  next.required_capability_refs = base.required_capability_refs;
  next.reviewer_ref = base.reviewer_ref;
  // The review time stays that of the base, while recorded_at below takes the time of this
  // decision. Project, role and organisation are left unset for the caller to fill in.
  next.reviewed_at = base.reviewed_at;
  next.risk_summary = base.risk_summary;
  next.revision_ref = std::move(ref);
  next.content_digest = found.digest;
  next.reviewed_content_digest = found.digest;
  // This link leads back step by step, from a promotion to the publication and from there to the
  // review; admit_revocation_scope relies on it.
  next.source_revision_ref = base.revision_ref;
  next.recorded_at = std::string(time);
  next.status = status;
  return next;
}

// Load, operate, save and audit under one registry lock.
template <class Op>
Result<SkillGovernanceRevision> run_on_registry(Op op) {
  // The lock lives until the function returns, so no other holder can change the registry between
  // the load and the save. The commands write their audit lines after that.
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  // An error from the operation returns before the save, so whatever it changed in the loaded copy
  // is dropped.
  NUVRA_TRY_LET(SkillGovernanceRevision revision, op(registry));
  NUVRA_TRY(save_skills_registry(registry));
  return revision;
}

// A promoted revision needs the organisation membership of the project it was promoted from;
// a project publication the membership of its project; other revisions have no scope.
Status admit_revocation_scope(const SkillsRegistry& registry,
                              const SkillGovernanceRevision& found) {
  if (found.status == Status_::kOrganizationPromoted) {
    const SkillGovernanceRevision* source = nullptr;
    // A promoted revision carries only its organisation, so the project to ask access for is
    // looked up in the publication it came from.
    if (found.source_revision_ref) {
      for (const SkillGovernanceRevision& r : registry.governance_revisions) {
        if (r.revision_ref == *found.source_revision_ref) {
          source = &r;
          break;
        }
      }
    }
    // Without a source that names a project there is nothing to check membership against, so the
    // revocation is refused instead of being let through.
    if (!source || !source->project_id) return fail("skill_scope_unavailable");
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    NUVRA_TRY_LET(
        domain::company::WorkScopeMembershipDecision decision,
        domain::company::request_workspace_access(db, *source->project_id, kPromoteAccessMode));
    return domain::company::check_work_scope_membership(decision);
  }
  // Only a publication that names a project asks for access here; one made for a role alone passes
  // on to ok.
  if (found.status == Status_::kProjectOrRolePublished && found.project_id) {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    NUVRA_TRY(domain::company::request_workspace_access(db, *found.project_id, kPublishAccessMode));
  }
  return ok();
}

}  // namespace

// Missing text and text that is empty after trimming both give none, so a stored summary is never
// blank.
Result<std::optional<std::string>> validate_risk_summary(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>();
  std::string_view trimmed = trim(*text);
  // The limit counts bytes after trimming, not characters, so surrounding blanks do not use it up.
  if (trimmed.size() > kMaxRiskSummaryBytes) return fail("skill_risk_summary_invalid");
  for (std::size_t i = 0; i < trimmed.size();) {
    // The call moves i past the character it decodes, which is why the loop has no step of its
    // own. A line break in the middle, as in "a\nb", is refused.
    if (is_control(next_utf8_scalar(trimmed, i))) return fail("skill_risk_summary_invalid");
  }
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

// Derives the ref from the decision alone, with no time or random part, so the same decision on
// the same base gets the same ref again. append_skill_revision and the revocation checks depend on
// this.
std::string skill_revision_ref(std::string_view skill_id, SkillRevisionStatus status,
                               std::string_view base_ref,
                               const std::optional<std::string>& project_id,
                               const std::optional<std::string>& company_role_id,
                               const std::optional<std::string>& organization_id) {
  std::string text(skill_id);
  auto add = [&](std::string_view part) {
    // The zero byte keeps neighbouring parts apart: "ab" with "c" and "a" with "bc" would
    // otherwise hash the same. An absent scope still adds its separator, so project "x" without a
    // role differs from role "x" without a project.
    text.push_back('\0');
    text += part;
  };
  add(revision_status_digest_name(status));
  add(base_ref);
  add(project_id.value_or(""));
  add(company_role_id.value_or(""));
  add(organization_id.value_or(""));
  // The first 24 hex digits keep 96 bits of the hash. The readable slug in front does not replace
  // the id, which is part of the hashed text as well.
  return fmt::format("skill_revision:{}:{}", skill_slug(skill_id),
                     sha256_hex_of_bytes(text).substr(0, 24));
}

Result<FoundSkill> find_registry_skill(const SkillsRegistry& registry, std::string_view skill_id) {
  const std::string id = skill_slug(skill_id);
  if (id.empty()) return fail("skill_id_invalid");
  const SkillEntry* entry = find_entry(registry, id);
  if (!entry) return fail("skill_not_found");
  // The digest is taken at lookup, and review, publication and promotion accept only revisions
  // recorded for that same digest. Once the content differs, earlier decisions no longer match.
  return FoundSkill{*entry, skill_content_digest(*entry)};
}

// Adds the revision unless its ref is already present. In that case the stored record is returned
// unchanged and the new one is dropped with its time and other fields, so repeating a decision
// adds no second record.
SkillGovernanceRevision append_skill_revision(SkillsRegistry& registry,
                                              SkillGovernanceRevision revision) {
  for (const SkillGovernanceRevision& existing : registry.governance_revisions) {
    if (existing.revision_ref == revision.revision_ref) return existing;
  }
  registry.governance_revisions.push_back(revision);
  return revision;
}

// A revocation is a record of its own that names its target in supersedes_revision_ref. The target
// keeps its old status, so code that looks for a usable revision has to ask here as well.
bool is_skill_revision_revoked(const SkillsRegistry& registry, std::string_view revision_ref) {
  for (const SkillGovernanceRevision& r : registry.governance_revisions) {
    if (r.status == Status_::kRevoked && r.supersedes_revision_ref == revision_ref) return true;
  }
  return false;
}

// Turns the latest draft of the skill's current content into a reviewed revision. All input is
// validated before the skill is looked up, so a malformed ref is reported even for an unknown
// skill.
Result<SkillGovernanceRevision> review_skill_draft(SkillsRegistry& registry,
                                                   const ReviewSkillRevisionInput& input,
                                                   std::string_view time) {
  normalize_skill_governance(registry, false);
  NUVRA_TRY_LET(std::string reviewer,
                validate_governance_ref(input.reviewer_ref, "skill_reviewer_ref_invalid"));
  if (input.required_capability_refs.size() > kMaxCapabilityRefs) {
    return fail("skill_capability_refs_invalid");
  }
  std::vector<std::string> capabilities;
  // One invalid ref fails the whole review; the valid ones are not kept on their own.
  for (const std::string& ref : input.required_capability_refs) {
    NUVRA_TRY_LET(std::string valid, validate_governance_ref(ref, "skill_capability_refs_invalid"));
    capabilities.push_back(std::move(valid));
  }
  NUVRA_TRY_LET(std::optional<std::string> summary, validate_risk_summary(input.risk_summary));
  NUVRA_TRY_LET(FoundSkill found, find_registry_skill(registry, input.skill_id));
  // The digest must match, so a draft recorded for other content gives "skill_revision_not_draft"
  // although a draft exists.
  const SkillGovernanceRevision* draft = find_from_end(registry, [&](const auto& r) {
    return r.skill_id == found.entry.id && r.content_digest == found.digest &&
           r.status == Status_::kDraft;
  });
  if (!draft) return fail("skill_revision_not_draft");
  SkillGovernanceRevision next;
  next.skill_id = found.entry.id;
  next.logical_name = skill_slug(found.entry.name);
  // No scope enters the ref, because a review applies to the content and not to a place. A second
  // review of the same draft therefore gets the same ref and returns the first one.
  next.revision_ref = skill_revision_ref(found.entry.id, Status_::kReviewed, draft->revision_ref,
                                         std::nullopt, std::nullopt, std::nullopt);
  next.content_digest = found.digest;
  next.reviewed_content_digest = found.digest;
  next.required_capability_refs = std::move(capabilities);
  next.source_revision_ref = draft->revision_ref;
  next.reviewer_ref = std::move(reviewer);
  next.reviewed_at = std::string(time);
  next.recorded_at = std::string(time);
  next.risk_summary = std::move(summary);
  next.status = Status_::kReviewed;
  return append_skill_revision(registry, std::move(next));
}

Result<SkillGovernanceRevision> publish_reviewed_skill_revision(
    SkillsRegistry& registry, const PublishSkillRevisionInput& input, std::string_view time) {
  normalize_skill_governance(registry, false);
  std::optional<std::string> project;
  std::optional<std::string> role;
  if (input.project_id) {
    NUVRA_TRY_ASSIGN(project, validate_governance_ref(*input.project_id, "skill_scope_invalid"));
  }
  if (input.company_role_id) {
    NUVRA_TRY_ASSIGN(role, validate_governance_ref(*input.company_role_id, "skill_scope_invalid"));
  }
  // At least one of project and role is needed; both together are allowed, and both then go into
  // the ref.
  if (!project && !role) return fail("skill_scope_required");
  NUVRA_TRY_LET(FoundSkill found, find_registry_skill(registry, input.skill_id));
  // Both digests have to equal the current one: the revision must describe this content, and the
  // review must have been made of it.
  const SkillGovernanceRevision* reviewed = find_from_end(registry, [&](const auto& r) {
    return r.skill_id == found.entry.id && r.content_digest == found.digest &&
           r.reviewed_content_digest == found.digest && r.status == Status_::kReviewed &&
           !is_skill_revision_revoked(registry, r.revision_ref);
  });
  if (!reviewed) return fail("skill_revision_unreviewed");
  // The scope is part of the ref, so one review can be published to several projects or roles,
  // each as a revision of its own.
  const std::string ref = skill_revision_ref(found.entry.id, Status_::kProjectOrRolePublished,
                                             reviewed->revision_ref, project, role, std::nullopt);
  // Publishing again in the same scope gives the same ref, and appending it would return the
  // withdrawn record as if it were newly published. The check turns that into an error.
  if (is_skill_revision_revoked(registry, ref)) return fail("skill_revision_revoked");
  SkillGovernanceRevision next =
      derived_revision(*reviewed, found, ref, Status_::kProjectOrRolePublished, time);
  next.project_id = std::move(project);
  next.company_role_id = std::move(role);
  return append_skill_revision(registry, std::move(next));
}

Result<SkillGovernanceRevision> promote_skill_revision_to_organization(
    SkillsRegistry& registry, const PromoteOrganizationSkillRevisionInput& input,
    std::string_view time) {
  normalize_skill_governance(registry, false);
  NUVRA_TRY_LET(std::string organization,
                validate_governance_ref(input.organization_id, "skill_scope_invalid"));
  NUVRA_TRY_LET(FoundSkill found, find_registry_skill(registry, input.skill_id));
  // The publication must name the given project, so one made for a role alone is not found. The
  // latest match that has not been revoked is the one promoted.
  const SkillGovernanceRevision* published = find_from_end(registry, [&](const auto& r) {
    return r.skill_id == found.entry.id && r.content_digest == found.digest &&
           r.reviewed_content_digest == found.digest &&
           r.status == Status_::kProjectOrRolePublished && r.project_id == input.project_id &&
           !is_skill_revision_revoked(registry, r.revision_ref);
  });
  if (!published) return fail("skill_revision_not_published");
  // The project is left out of this ref as a scope, but the publication's own ref is hashed in and
  // already depends on it, so promotions from two projects stay distinct.
  const std::string ref =
      skill_revision_ref(found.entry.id, Status_::kOrganizationPromoted, published->revision_ref,
                         std::nullopt, std::nullopt, organization);
  // As with publishing, the same promotion would give the same ref, so a withdrawn one cannot be
  // brought back by repeating it.
  if (is_skill_revision_revoked(registry, ref)) return fail("skill_revision_revoked");
  SkillGovernanceRevision next =
      derived_revision(*published, found, ref, Status_::kOrganizationPromoted, time);
  next.organization_id = std::move(organization);
  return append_skill_revision(registry, std::move(next));
}

// Appends a revocation that copies the target's content digests and scope. The skill's entry is
// not looked up, so a revision can be withdrawn whatever the skill's current content is.
Result<SkillGovernanceRevision> revoke_published_skill_revision(
    SkillsRegistry& registry, const RevokeSkillRevisionInput& input, std::string_view time,
    const RevocationAdmission& admit) {
  normalize_skill_governance(registry, false);
  const std::string id = skill_slug(input.skill_id);
  NUVRA_TRY_LET(std::string ref,
                validate_governance_ref(input.revision_ref, "skill_revision_ref_invalid"));
  NUVRA_TRY_LET(std::string reviewer,
                validate_governance_ref(input.reviewer_ref, "skill_reviewer_ref_invalid"));
  NUVRA_TRY_LET(std::optional<std::string> reason, validate_risk_summary(input.reason_summary));
  const SkillGovernanceRevision* target = nullptr;
  for (const SkillGovernanceRevision& r : registry.governance_revisions) {
    // The ref alone is not enough: it must belong to the given skill, otherwise the answer is
    // "skill_revision_not_found".
    if (r.skill_id == id && r.revision_ref == ref) {
      target = &r;
      break;
    }
  }
  if (!target) return fail("skill_revision_not_found");
  // Admission comes before the status check, so a caller without access gets the access error and
  // does not learn whether the revision could be revoked. An empty function skips this step.
  if (admit) NUVRA_TRY(admit(registry, *target));
  switch (target->status) {
    case Status_::kProjectOrRolePublished:
    case Status_::kOrganizationPromoted:
    case Status_::kBuiltInReviewed:
    case Status_::kLegacyLocalPublished:
      break;
    default:
      // Drafts, reviewed revisions and revocations end up here: only a revision in one of the
      // published forms above can be withdrawn.
      return fail("skill_revision_not_revocable");
  }
  SkillGovernanceRevision next;
  next.skill_id = id;
  next.logical_name = target->logical_name;
  next.content_digest = target->content_digest;
  next.reviewed_content_digest = target->reviewed_content_digest;
  next.required_capability_refs = target->required_capability_refs;
  next.project_id = target->project_id;
  next.company_role_id = target->company_role_id;
  next.organization_id = target->organization_id;
  // The review time is still that of the target, while the reviewer and summary set below are
  // those of the revocation.
  next.reviewed_at = target->reviewed_at;
  // The ref depends on the target and its scope but not on the reviewer or reason, so revoking
  // twice returns the first revocation.
  next.revision_ref =
      skill_revision_ref(id, Status_::kRevoked, target->revision_ref, target->project_id,
                         target->company_role_id, target->organization_id);
  next.source_revision_ref = target->revision_ref;
  // This field is what is_skill_revision_revoked looks for; without it the target would still
  // count as valid.
  next.supersedes_revision_ref = target->revision_ref;
  next.reviewer_ref = std::move(reviewer);
  next.risk_summary = std::move(reason);
  next.recorded_at = std::string(time);
  next.status = Status_::kRevoked;
  return append_skill_revision(registry, std::move(next));
}

// Publishes the current content's draft locally without a separate review step, for skills the
// user has installed or confirmed. It takes the registry lock itself and holds it through the
// audit line. True means that a published revision is stored, false that no draft matched.
Result<bool> publish_latest_skill_draft(std::string_view skill_id, std::string_view summary,
                                        std::string_view audit_category) {
  NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  normalize_skill_governance(registry, false);
  NUVRA_TRY_LET(FoundSkill found, find_registry_skill(registry, skill_id));
  const SkillGovernanceRevision* draft = find_from_end(registry, [&](const auto& r) {
    return r.skill_id == found.entry.id && r.content_digest == found.digest &&
           r.status == Status_::kDraft;
  });
  // Nothing has been saved at this point. Each caller decides what a missing draft means: the
  // install path ignores it and the confirmed import reports an error.
  if (!draft) return false;
  // Read once, so that the review time and the recording time of the new revision are equal.
  const std::string time = now_rfc3339();
  SkillGovernanceRevision next;
  next.skill_id = found.entry.id;
  next.logical_name = found.entry.id;
  next.revision_ref =
      skill_revision_ref(found.entry.id, Status_::kLegacyLocalPublished, draft->revision_ref,
                         std::nullopt, std::nullopt, std::nullopt);
  next.content_digest = found.digest;
  next.reviewed_content_digest = found.digest;
  next.source_revision_ref = draft->revision_ref;
  next.reviewer_ref = "user";
  next.reviewed_at = time;
  next.recorded_at = time;
  next.risk_summary = std::string(summary);
  next.status = Status_::kLegacyLocalPublished;
  SkillGovernanceRevision stored = append_skill_revision(registry, std::move(next));
  NUVRA_TRY(save_skills_registry(registry));
  NUVRA_TRY(audit(audit_category, fmt::format("skill_id={}, revision_ref={}", stored.skill_id,
                                              stored.revision_ref)));
  return true;
}

void publish_user_installed_skill(std::string_view skill_id, std::string_view source) {
  auto published = publish_latest_skill_draft(
      skill_id, fmt::format("Installed by the user ({})", source), "skills.publish_user_installed");
  // The install is already done by now, so a failure is only logged and does not reach the caller.
  // A result of false, meaning no matching draft, is not logged.
  if (!published) {
    NUVRA_LOG_WARN(kBlockingLogTarget, "[Skills] 安装后发布技能失败({}): {}", skill_id,
                   published.error());
  }
}

Status publish_confirmed_skill_import(std::string_view skill_id, std::string_view plan_id) {
  NUVRA_TRY(storage::guard_read_only_write("skills.publish_confirmed_import"));
  NUVRA_TRY_LET(
      bool published,
      publish_latest_skill_draft(skill_id, fmt::format("Confirmed in Hub import plan {}", plan_id),
                                 "skills.publish_confirmed_import"));
  // Unlike after a plain install, a missing draft is an error here, because the caller must know
  // that the confirmed skill was not published.
  if (!published) return fail("skill_revision_not_draft");
  return ok();
}

Result<SkillGovernanceRevision> review_skill_revision(const ReviewSkillRevisionInput& input) {
  constexpr std::string_view kCategory = "skills.review_revision";
  NUVRA_TRY(storage::guard_read_only_write(kCategory));
  // The time is taken inside the operation, after the lock was obtained, so waiting for the lock
  // does not make it stale.
  NUVRA_TRY_LET(SkillGovernanceRevision revision, run_on_registry([&](SkillsRegistry& registry) {
                  return review_skill_draft(registry, input, now_rfc3339());
                }));
  NUVRA_TRY(audit(kCategory, fmt::format("skill_id={}, revision_ref={}", revision.skill_id,
                                         revision.revision_ref)));
  return revision;
}

Result<SkillGovernanceRevision> publish_skill_revision(const PublishSkillRevisionInput& input) {
  constexpr std::string_view kCategory = "skills.publish_revision";
  NUVRA_TRY(storage::guard_read_only_write(kCategory));
  SkillVisibilityScope requested{input.project_id, input.company_role_id, std::nullopt};
  // From here on the resolved scope replaces the caller's input, both for the access request and
  // for the revision, so the two cannot refer to different projects.
  NUVRA_TRY_LET(SkillVisibilityScope scope, resolve_skill_visibility_scope(requested));
  if (scope.project_id) {
    // The connection closes at the end of this block, before the registry lock is taken.
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    NUVRA_TRY(domain::company::request_workspace_access(db, *scope.project_id, kPublishAccessMode));
  }
  PublishSkillRevisionInput resolved{input.skill_id, scope.project_id, scope.company_role_id};
  NUVRA_TRY_LET(SkillGovernanceRevision revision, run_on_registry([&](SkillsRegistry& registry) {
                  return publish_reviewed_skill_revision(registry, resolved, now_rfc3339());
                }));
  NUVRA_TRY(audit(kCategory, fmt::format("skill_id={}, revision_ref={}", revision.skill_id,
                                         revision.revision_ref)));
  return revision;
}

Result<SkillGovernanceRevision> promote_organization_skill_revision(
    const PromoteOrganizationSkillRevisionInput& input) {
  constexpr std::string_view kCategory = "skills.promote_organization_revision";
  NUVRA_TRY(storage::guard_read_only_write(kCategory));
  NUVRA_TRY_LET(std::string project,
                validate_governance_ref(input.project_id, "skill_scope_invalid"));
  NUVRA_TRY_LET(std::string organization,
                validate_governance_ref(input.organization_id, "skill_scope_invalid"));
  // Access is settled before the registry is locked, so a refused promotion does not load or
  // change it.
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  {
    auto s = db.prepare("SELECT company_id FROM projects WHERE id = ?1 AND archived_at IS NULL");
    // A failed query, an unknown project and an archived one all give the same
    // "skill_scope_unavailable".
    if (!s || !s->bind_text(1, project)) return fail("skill_scope_unavailable");
    auto step = s->step();
    if (!step || *step != storage::StepResult::kRow) return fail("skill_scope_unavailable");
    // The organisation must be the company that owns the project, so a project's skill cannot be
    // promoted into another company.
    if (s->column_text(0) != organization) return fail("skill_scope_mismatch");
  }
  NUVRA_TRY_LET(domain::company::WorkScopeMembershipDecision decision,
                domain::company::request_workspace_access(db, project, kPromoteAccessMode));
  // The access request returns a decision that still has to be checked; its arrival alone does not
  // prove membership.
  NUVRA_TRY(domain::company::check_work_scope_membership(decision));
  PromoteOrganizationSkillRevisionInput valid{input.skill_id, project, organization};
  NUVRA_TRY_LET(SkillGovernanceRevision revision, run_on_registry([&](SkillsRegistry& registry) {
                  return promote_skill_revision_to_organization(registry, valid, now_rfc3339());
                }));
  NUVRA_TRY(audit(kCategory,
                  fmt::format("skill_id={}, revision_ref={}, organization_id={}", revision.skill_id,
                              revision.revision_ref, revision.organization_id.value_or(""))));
  return revision;
}

Result<SkillGovernanceRevision> revoke_skill_revision(const RevokeSkillRevisionInput& input) {
  constexpr std::string_view kCategory = "skills.revoke_revision";
  NUVRA_TRY(storage::guard_read_only_write(kCategory));
  // The audit names what the withdrawn revision itself superseded, not the withdrawn one.
  std::optional<std::string> superseded;
  NUVRA_TRY_LET(SkillGovernanceRevision revision, run_on_registry([&](SkillsRegistry& registry) {
                  // Runs under the registry lock once the target is found, because only then is
                  // the scope to check known. An error from it ends the revocation before anything
                  // is appended or saved.
                  auto admit = [&](const SkillsRegistry& r,
                                   const SkillGovernanceRevision& found) -> Status {
                    NUVRA_TRY(admit_revocation_scope(r, found));
                    // Copied out as a value because the loaded registry is gone by the time the
                    // audit line is written. If the target superseded nothing, the line says
                    // "none".
                    superseded = found.supersedes_revision_ref;
                    return ok();
                  };
                  return revoke_published_skill_revision(registry, input, now_rfc3339(), admit);
                }));
  NUVRA_TRY(
      audit(kCategory, fmt::format("skill_id={}, revision_ref={}, supersedes={}", revision.skill_id,
                                   revision.revision_ref, superseded.value_or("none"))));
  return revision;
}

}  // namespace nuvra::commands::skills
