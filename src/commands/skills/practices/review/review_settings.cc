// The practice review switches and their two commands.
#include "commands/skills/practices/review/review_settings.h"

#include "commands/skills/practices/personal_agents.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::skills::practices::review {

namespace {

// Stores two on/off switches of the practice review in a role's JSON configuration and exposes
// them as commands. A call passes the read-only guard first, then the role is looked up, then
// store_flag writes one boolean and hands it back as the result. Both setters share this guard
// name and differ in the role they accept and the JSON path they pass.
constexpr std::string_view kGuard = "personal_agent.practice_review";

// SQLite's json() turns the bound text into a JSON value, so true is stored as the boolean true;
// bound without it, json_set would store the string "true". A failure in prepare, either bind or
// run gives the same error code.
Result<bool> store_flag(std::string_view path, const std::string& role_id, bool enabled) {
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  // The path is one of two constants of this file.
  auto statement = db.prepare("UPDATE company_roles SET config_json = json_set(config_json, '" +
                              std::string(path) + "', json(?2)) WHERE id = ?1");
  if (!statement || !statement->bind_text(1, role_id) ||
      !statement->bind_text(2, enabled ? "true" : "false") || !statement->run()) {
    return fail("resident_role_unavailable");
  }
  return enabled;
}

}  // namespace

Result<bool> set_practice_review(const std::optional<std::string>& role_id, bool enabled) {
  NUVRA_TRY(storage::guard_read_only_write(kGuard));
  NUVRA_TRY_LET(PersonalAgentRole role, resolve_personal_agent_role(role_id));
  return store_flag("$.personalAgent.practiceReview", role.id, enabled);
}

Result<bool> set_project_practice_review(bool enabled) {
  NUVRA_TRY(storage::guard_read_only_write(kGuard));
  NUVRA_TRY_LET(PersonalAgentRole role, load_personal_assistant_role());
  // The purpose is read from the loaded role's own configuration, so a role with another purpose
  // is refused before the database is opened for the update.
  if (personal_agent_purpose(role.config) != "personal_assistant") {
    return fail("personal_assistant_unavailable");
  }
  return store_flag("$.personalAgent.practiceReviewProjects", role.id, enabled);
}

Status register_review_settings_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(
      table, "assistant_set_practice_review", "assistant_set_practice_review",
      [](const std::optional<std::string>& role_id, bool enabled) {
        return set_practice_review(role_id, enabled);
      },
      json_arg<std::optional<std::string>>("roleId"), json_arg<bool>("enabled")));
  return invoke::add_blocking_command(
      table, "assistant_set_project_practice_review", "assistant_set_project_practice_review",
      [](bool enabled) { return set_project_practice_review(enabled); }, json_arg<bool>("enabled"));
}

invoke::CommandFamily practice_review_command_family() {
  // The family holds the function's address, so building it registers nothing yet.
  return invoke::CommandFamily{"practice review", &register_review_settings_commands, {}};
}

}  // namespace nuvra::commands::skills::practices::review
