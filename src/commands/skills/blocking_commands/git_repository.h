// Git skill repositories: the git process (no console, no credential prompt), the shallow
// clone into a temporary folder with the installer's proxy settings and readable failure
// texts, the HEAD check, the scan that turns skill folders into install candidates, and the
// discovery command that clones, scans and always deletes its clone.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skills/skill_records.h"
#include "platform/process.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::skills::blocking_commands {

inline constexpr std::string_view kBlockingLogTarget = "nuvra::commands::skills::blocking_commands";

struct SkillGitCandidate {
  std::string repo_subdir;
  std::string name;
  std::string description;
  std::string suggested_skill_id;
  std::optional<std::string> category;
  std::vector<std::string> tags;
  std::string conflict;
  friend bool operator==(const SkillGitCandidate&, const SkillGitCandidate&) = default;
};
NUVRA_RECORD(SkillGitCandidate, "SkillGitCandidate", field("repoSubdir", &T::repo_subdir),
             field("name", &T::name), field("description", &T::description),
             field("suggestedSkillId", &T::suggested_skill_id), field("category", &T::category),
             field("tags", &T::tags), field("conflict", &T::conflict));

struct SkillGitDiscovery {
  std::string repo_url;
  std::optional<std::string> requested_git_ref;
  std::string resolved_revision;
  std::vector<SkillGitCandidate> candidates;
};
NUVRA_RECORD(SkillGitDiscovery, "SkillGitDiscovery", field("repoUrl", &T::repo_url),
             field("requestedGitRef", &T::requested_git_ref),
             field("resolvedRevision", &T::resolved_revision), field("candidates", &T::candidates));

// An error-text rule: any of the patterns in the lower-cased text selects the message.
struct TextRule {
  std::vector<std::string_view> patterns;
  std::string_view message;
};
// The message of the first rule that matches `lower`, in rule order.
std::optional<std::string_view> first_matching_rule(std::string_view lower,
                                                    std::span<const TextRule> rules);

// A process command for git: the managed git when there is one, else "git", with the
// extended PATH and no console window.
platform::SpawnRequest git_command();

// A shallow clone into "<tmp>/openclaw-skill-<Unix ms>"; the caller deletes the folder.
Result<std::filesystem::path> clone_skill_repository(std::string_view repo_url,
                                                     const std::optional<std::string>& git_ref);
// The 40-hex commit at HEAD, as git prints it.
Result<std::string> resolve_git_head_revision(const std::filesystem::path& folder);
// Candidates ordered by repoSubdir, with their conflict verdicts against the registry.
Result<std::vector<SkillGitCandidate>> scan_repository_skills(const std::filesystem::path& root,
                                                              const SkillsRegistry& registry);
// The body of discover_skills_from_git.
Result<SkillGitDiscovery> discover_skills_from_git(std::string_view repo_url,
                                                   const std::optional<std::string>& git_ref);

}  // namespace nuvra::commands::skills::blocking_commands
