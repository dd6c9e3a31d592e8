// Registration of the settings commands.
#include "commands/config/settings_commands.h"

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "commands/config/config_backups.h"
#include "commands/config/config_document_commands.h"
#include "commands/config/settings_storage.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::config {

// Fills the command table with the settings commands, pairing each name with a lambda that passes
// the decoded arguments to the function doing the work. The json_arg entries follow the order of
// the lambda's parameters and give the key each one is read from. NUVRA_TRY ends the registration
// at the first entry that fails, so later commands are then not added. The family function hands
// this registration out under one name.
Status register_settings_commands(invoke::CommandTable& table) {
  using invoke::add_blocking_command;
  using invoke::json_arg;
  NUVRA_TRY(add_blocking_command(table, "get_config", "get_config", [] { return get_config(); }));
  NUVRA_TRY(add_blocking_command(
      table, "save_config", "save_config",
      [](boost::json::value config) { return save_config(config); },
      json_arg<boost::json::value>("config")));
  NUVRA_TRY(add_blocking_command(
      table, "get_env_value", "get_env_value", [](std::string key) { return get_env_value(key); },
      json_arg<std::string>("key")));
  NUVRA_TRY(add_blocking_command(
      table, "save_env_value", "save_env_value",
      [](std::string key, std::string value) { return save_env_value(key, value); },
      json_arg<std::string>("key"), json_arg<std::string>("value")));
  // The retired command stays registered, so a caller gets the retirement message as its error. It
  // does no work, hence the synchronous form, and the explicit Result<void> gives the lambda a
  // return type that a bare failure would not.
  NUVRA_TRY(invoke::add_sync_command(table, "adapter_chat_start", [] {
    return Result<void>(fail(std::string(kAdapterChatRetired)));
  }));
  NUVRA_TRY(add_blocking_command(table, "get_dashboard_url", "get_dashboard_url",
                                 [] { return get_dashboard_url(); }));
  NUVRA_TRY(add_blocking_command(
      table, "add_gateway_origin", "add_gateway_origin",
      [](std::string origin) { return add_gateway_origin(origin); },
      json_arg<std::string>("origin")));
  // Not a plain read: the first call makes and stores a token, and later calls return the stored
  // one.
  NUVRA_TRY(add_blocking_command(table, "get_or_create_gateway_token",
                                 "get_or_create_gateway_token",
                                 [] { return get_or_create_gateway_token(); }));

  NUVRA_TRY(add_blocking_command(table, "get_identity_settings", "get_identity_settings",
                                 [] { return get_identity_settings(); }));
  // The record is saved whole, not merged with the stored one. A member left out of the argument
  // takes its default, so sending only a city also resets the bot name.
  NUVRA_TRY(add_blocking_command(
      table, "save_identity_settings", "save_identity_settings",
      [](IdentitySettings settings) { return save_identity_settings(std::move(settings)); },
      json_arg<IdentitySettings>("settings")));
  NUVRA_TRY(add_blocking_command(table, "get_workspace_preferences", "get_workspace_preferences",
                                 [] { return get_workspace_preferences(); }));
  // Saved whole as well: leaving out onboardingCompleted stores true.
  NUVRA_TRY(add_blocking_command(
      table, "save_workspace_preferences", "save_workspace_preferences",
      [](WorkspacePreferences preferences) {
        return save_workspace_preferences(std::move(preferences));
      },
      json_arg<WorkspacePreferences>("preferences")));

  NUVRA_TRY(add_blocking_command(table, "get_backup_preferences", "get_backup_preferences",
                                 [] { return get_backup_preferences(); }));
  NUVRA_TRY(add_blocking_command(
      table, "save_backup_preferences", "save_backup_preferences",
      [](BackupPreferencesInput input) { return save_backup_preferences(input); },
      json_arg<BackupPreferencesInput>("preferences")));
  // The note may be left out; an argument object of {} is accepted.
  NUVRA_TRY(add_blocking_command(
      table, "create_config_backup", "create_config_backup",
      [](std::optional<std::string> note) { return create_config_backup(std::move(note)); },
      json_arg<std::optional<std::string>>("note")));
  NUVRA_TRY(add_blocking_command(table, "list_config_backups", "list_config_backups",
                                 [] { return list_config_backups(); }));
  // The key callers send is "backupId", whatever the lambda's parameter is called. The delete
  // command below uses the same key.
  NUVRA_TRY(add_blocking_command(
      table, "restore_config_backup", "restore_config_backup",
      [](std::string id) { return restore_config_backup(id); }, json_arg<std::string>("backupId")));
  NUVRA_TRY(add_blocking_command(
      table, "delete_config_backup", "delete_config_backup",
      [](std::string id) { return delete_config_backup(id); }, json_arg<std::string>("backupId")));
  return ok();
}

// Only a function pointer is handed over, so nothing is registered until the family's receiver
// calls it with a table.
invoke::CommandFamily settings_command_family() {
  return invoke::CommandFamily{.name = "settings", .register_commands = register_settings_commands};
}

}  // namespace nuvra::commands::config
