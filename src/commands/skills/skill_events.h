// What the skill store tells others: the template install progress event for the interface
// and the version id of the registry as an agent runtime sees it.
#pragma once

#include <string>
#include <string_view>

#include "commands/skills/skill_records.h"
#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::skills {

inline constexpr std::string_view kTemplateInstallProgressEvent =
    "skills-template-install-progress";

// {"templateId","templateName","stage","status","message"}, compact; nothing without an
// application handle, and a failed send is dropped.
void emit_template_install_progress(invoke::AppHandle* app, std::string_view template_id,
                                    std::string_view template_name, std::string_view stage,
                                    std::string_view status, std::string_view message);

// "registry-" + the first 16 hex digits of the SHA-256 of [compact registry, compact record].
std::string skills_registry_version_id(const SkillsRegistry& registry,
                                       const SkillVisibilityResolution& selection);

}  // namespace nuvra::commands::skills
