// Publishing a confirmed practice as a skill: its id, its SKILL.md, the registry entry and the
// scope revisions that make it current; taking a practice back from its scope; and the
// PRACTICES.md gathered beside a personal-agent role's MEMORY.md.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skills/practices/practice_records.h"
#include "utils/error.h"

namespace nuvra::commands::skills::practices::publish {

inline constexpr std::string_view kPublishLogTarget =
    "nuvra::commands::skills::practices::publish";
// Separates a practice's front matter from its body and opens every PRACTICES.md we write.
inline constexpr std::string_view kPracticeMarkerLine = "<!-- nuvra:practice v1 -->";

enum class PracticeLanguage { kEnglish, kChinese };
// Chinese when the application locale is, English otherwise; read at each call.
PracticeLanguage current_practice_language();

// "practice-" and the first 12 hex digits of SHA-256 over scope key NUL title NUL `time`.
std::string new_practice_skill_id(const PracticeScope& scope, std::string_view title,
                                  std::string_view time);

std::string render_practice_skill_md(std::string_view skill_id, const PracticeFields& fields,
                                     PracticeLanguage language);
// The marker line, the role's heading and each practice's body, newest first.
std::string render_practices_md(std::string_view role_name,
                                const std::vector<PublishedPractice>& practices,
                                PracticeLanguage language);

// Writes the skill folder and SKILL.md, puts the entry in the registry, revokes the scope's
// earlier revisions of a revised practice, reviews and publishes the new content for the scope
// and saves the registry, all under the registry lock; then the published file, the manager
// audit line and, for a role, PRACTICES.md.
Result<PublishedPractice> publish_practice(const PracticeScope& scope, const PracticeFields& fields,
                                           const std::vector<std::string>& evidence_days);

// Revokes the skill's active revisions for the scope ("archived"): false when there were none.
Result<bool> unpublish_practice(const PracticeScope& scope, std::string_view skill_id);

// Rewrites the role's PRACTICES.md unless the file there is the user's own; never fails.
void write_practices_md(std::string_view role_id);

}  // namespace nuvra::commands::skills::practices::publish
