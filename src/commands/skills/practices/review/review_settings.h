// The two switches of the practice review in a personal agent's role configuration:
// personalAgent.practiceReview (the review of the role's own conversations) and, on the
// personal assistant, personalAgent.practiceReviewProjects (all project reviews). Writing
// stores a JSON boolean and changes nothing else in the document.
#pragma once

#include <optional>
#include <string>

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::skills::practices::review {

// The guard ("personal_agent.practice_review"), the role (the personal assistant without an
// id), one json_set update ("resident_role_unavailable" when it fails); the value stored.
Result<bool> set_practice_review(const std::optional<std::string>& role_id, bool enabled);
// The same on the personal assistant's practiceReviewProjects
// ("personal_assistant_unavailable" when the loaded role is not the personal assistant).
Result<bool> set_project_practice_review(bool enabled);

Status register_review_settings_commands(invoke::CommandTable& table);
invoke::CommandFamily practice_review_command_family();

}  // namespace nuvra::commands::skills::practices::review
