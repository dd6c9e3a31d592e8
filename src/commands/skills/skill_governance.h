// Skill governance: content-addressed revision references, the checks on references, risk
// summaries and capability lists, the review, publish, promote and revoke operations on a
// loaded registry, the commands that run them, and the publication of a freshly installed or
// imported skill without review. The history is append-only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skills/skill_records.h"
#include "utils/error.h"

namespace nuvra::commands::skills {

inline constexpr std::size_t kMaxCapabilityRefs = 64;
inline constexpr std::size_t kMaxRiskSummaryBytes = 500;

struct ReviewSkillRevisionInput {
  std::string skill_id;
  std::string reviewer_ref;
  std::optional<std::string> risk_summary;
  std::vector<std::string> required_capability_refs;
};
NUVRA_RECORD(ReviewSkillRevisionInput, "ReviewSkillRevisionInput", field("skillId", &T::skill_id),
             field("reviewerRef", &T::reviewer_ref),
             field("riskSummary", &T::risk_summary).defaulted(),
             field("requiredCapabilityRefs", &T::required_capability_refs).defaulted());

struct PublishSkillRevisionInput {
  std::string skill_id;
  std::optional<std::string> project_id;
  std::optional<std::string> company_role_id;
};
NUVRA_RECORD(PublishSkillRevisionInput, "PublishSkillRevisionInput", field("skillId", &T::skill_id),
             field("projectId", &T::project_id).defaulted(),
             field("companyRoleId", &T::company_role_id).defaulted());

struct PromoteOrganizationSkillRevisionInput {
  std::string skill_id;
  std::string project_id;
  std::string organization_id;
};
NUVRA_RECORD(PromoteOrganizationSkillRevisionInput, "PromoteOrganizationSkillRevisionInput",
             field("skillId", &T::skill_id), field("projectId", &T::project_id),
             field("organizationId", &T::organization_id));

struct RevokeSkillRevisionInput {
  std::string skill_id;
  std::string revision_ref;
  std::string reviewer_ref;
  std::optional<std::string> reason_summary;
};
NUVRA_RECORD(RevokeSkillRevisionInput, "RevokeSkillRevisionInput", field("skillId", &T::skill_id),
             field("revisionRef", &T::revision_ref), field("reviewerRef", &T::reviewer_ref),
             field("reasonSummary", &T::reason_summary).defaulted());

// Trimmed; at most 500 bytes and no control character, else "skill_risk_summary_invalid";
// blank becomes none.
Result<std::optional<std::string>> validate_risk_summary(const std::optional<std::string>& text);

// "skill_revision:<slug of id>:<24 hex>" over the NUL-joined id, status name, base reference
// and the three scope ids (empty when none).
std::string skill_revision_ref(std::string_view skill_id, SkillRevisionStatus status,
                               std::string_view base_ref,
                               const std::optional<std::string>& project_id,
                               const std::optional<std::string>& company_role_id,
                               const std::optional<std::string>& organization_id);

struct FoundSkill {
  SkillEntry entry;
  std::string digest;
};
// "skill_id_invalid" or "skill_not_found".
Result<FoundSkill> find_registry_skill(const SkillsRegistry& registry, std::string_view skill_id);

// The revision already there with the same reference, else the new one appended.
SkillGovernanceRevision append_skill_revision(SkillsRegistry& registry,
                                              SkillGovernanceRevision revision);
bool is_skill_revision_revoked(const SkillsRegistry& registry, std::string_view revision_ref);

// Operations on a loaded registry; each normalises it first and none saves.
Result<SkillGovernanceRevision> review_skill_draft(SkillsRegistry& registry,
                                                   const ReviewSkillRevisionInput& input,
                                                   std::string_view time);
Result<SkillGovernanceRevision> publish_reviewed_skill_revision(
    SkillsRegistry& registry, const PublishSkillRevisionInput& input, std::string_view time);
Result<SkillGovernanceRevision> promote_skill_revision_to_organization(
    SkillsRegistry& registry, const PromoteOrganizationSkillRevisionInput& input,
    std::string_view time);
// `admit` sees the registry and the revision found, before the reviewer, summary and status
// checks and before anything changes; its refusal is the answer.
using RevocationAdmission =
    std::function<Status(const SkillsRegistry&, const SkillGovernanceRevision&)>;
Result<SkillGovernanceRevision> revoke_published_skill_revision(
    SkillsRegistry& registry, const RevokeSkillRevisionInput& input, std::string_view time,
    const RevocationAdmission& admit = {});

// Publishes the draft of the skill's current content as legacy_local_published by "user":
// true when published (or already), false when there is no such draft.
Result<bool> publish_latest_skill_draft(std::string_view skill_id, std::string_view summary,
                                        std::string_view audit_category);
// After an install; never fails, a failure is logged.
void publish_user_installed_skill(std::string_view skill_id, std::string_view source);
Status publish_confirmed_skill_import(std::string_view skill_id, std::string_view plan_id);

// The command bodies: guard, checks, load, operation, save, audit line.
Result<SkillGovernanceRevision> review_skill_revision(const ReviewSkillRevisionInput& input);
Result<SkillGovernanceRevision> publish_skill_revision(const PublishSkillRevisionInput& input);
Result<SkillGovernanceRevision> promote_organization_skill_revision(
    const PromoteOrganizationSkillRevisionInput& input);
Result<SkillGovernanceRevision> revoke_skill_revision(const RevokeSkillRevisionInput& input);

}  // namespace nuvra::commands::skills
