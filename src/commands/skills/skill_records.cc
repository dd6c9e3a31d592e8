// Names of the governance statuses inside revision reference digests.
#include "commands/skills/skill_records.h"

namespace nuvra::commands::skills {

// Maps a governance status to the fixed CamelCase word used in digests, kept apart from the
// snake_case JSON spelling, so changing a word here changes what goes into the digest.
std::string_view revision_status_digest_name(SkillRevisionStatus status) {
  switch (status) {
    case SkillRevisionStatus::kDraft:
      return "Draft";
    case SkillRevisionStatus::kReviewed:
      return "Reviewed";
    case SkillRevisionStatus::kProjectOrRolePublished:
      return "ProjectOrRolePublished";
    case SkillRevisionStatus::kOrganizationPromoted:
      return "OrganizationPromoted";
    case SkillRevisionStatus::kBuiltInReviewed:
      return "BuiltInReviewed";
    case SkillRevisionStatus::kLegacyLocalPublished:
      return "LegacyLocalPublished";
    case SkillRevisionStatus::kArchived:
      return "Archived";
    case SkillRevisionStatus::kRevoked:
      return "Revoked";
  }
  // Reached just when `status` holds a number outside the eight named enumerators.
  return "Draft";
}

}  // namespace nuvra::commands::skills
