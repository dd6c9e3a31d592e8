// Installing skills from git: one skill through the folder install, or a batch picked from a
// discovery, refused when the repository moved past the scanned commit and committed all or
// nothing through the batch install transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skills/skill_records.h"
#include "domain/shared_helpers/record_conversions.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::skills::blocking_commands {

// One skill folder chosen from the repository.
using domain::shared_helpers::SkillGitInstallSelection;

struct SkillGitBatchInstallRequest {
  std::string repo_url;
  std::optional<std::string> git_ref;
  std::string resolved_revision;
  std::vector<SkillGitInstallSelection> selections;
};
NUVRA_RECORD(SkillGitBatchInstallRequest, "SkillGitBatchInstallRequest",
             field("repoUrl", &T::repo_url), field("gitRef", &T::git_ref),
             field("resolvedRevision", &T::resolved_revision), field("selections", &T::selections));

struct SkillGitBatchInstallResult {
  std::string resolved_revision;
  std::vector<SkillEntry> skills;
};
NUVRA_RECORD(SkillGitBatchInstallResult, "SkillGitBatchInstallResult",
             field("resolvedRevision", &T::resolved_revision), field("skills", &T::skills));

// Clone, folder install, clone deleted; no guard, log or publication.
Result<SkillEntry> install_skill_from_git_repo(std::string_view repo_url,
                                               const std::optional<std::string>& repo_subdir,
                                               const std::optional<std::string>& git_ref,
                                               const std::optional<std::string>& skill_id);

// The command bodies.
Result<SkillEntry> install_skill_from_git(std::string_view repo_url,
                                          const std::optional<std::string>& repo_subdir,
                                          const std::optional<std::string>& git_ref,
                                          const std::optional<std::string>& skill_id);
Result<SkillGitBatchInstallResult> install_skills_from_git(
    const SkillGitBatchInstallRequest& request);

}  // namespace nuvra::commands::skills::blocking_commands
