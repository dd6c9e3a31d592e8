// Handlers of the connection secret vault commands.
#include "commands/connectors/connectors_commands.h"

#include "commands/config/ai_provider_change.h"
#include "commands/connectors/channel_runtime_commands.h"
#include "commands/connectors/channel_login_command.h"
#include "commands/connectors/channel_test_command.h"
#include "commands/connectors/connection_commands.h"
#include "commands/connectors/oauth_callback.h"
#include "commands/connectors/route_health_listing.h"
#include "domain/connectors/auth/vault_maintenance.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::connectors {
namespace {

namespace auth = domain::connectors::auth;
namespace sv = domain::connectors::secret_vault;

constexpr std::string_view kGetStatus = "connection_secret_vault_get_status";
constexpr std::string_view kUnlock = "connection_secret_vault_unlock";
constexpr std::string_view kMigrate = "connection_secret_vault_migrate_legacy";
constexpr std::string_view kRotate = "connection_secret_vault_rotate";

Result<sv::ConnectionVaultStatus> unlock(ConnectionSecretVaultUnlockInput input) {
  NUVRA_TRY_LET(sv::ConnectionVaultStatus status,
                auth::unlock_connection_secret_vault(input.passphrase));
  // Secrets of the model providers may have become readable.
  config::notify_ai_provider_change("connection-vault-unlock");
  return status;
}

Result<sv::VaultRotationResult> rotate(std::optional<ConnectionSecretVaultRotateInput> input) {
  NUVRA_TRY_LET(sv::ConnectionVaultStatus status, auth::get_connection_secret_vault_status());
  if (status.mode == "portable") {
    if (!input || !input->new_passphrase || input->new_passphrase->empty()) {
      return sv::vault_failure(sv::SecretVaultError::kPortablePassphraseRequired);
    }
    return auth::rotate_portable_vault_key(*input->new_passphrase);
  }
  return auth::rotate_installed_vault_key();
}

Status register_connectors_commands(invoke::CommandTable& table) {
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  NUVRA_TRY(
      invoke::add_blocking_command(bare, std::string(kGetStatus), std::string(kGetStatus),
                                   [] { return auth::get_connection_secret_vault_status(); }));
  NUVRA_TRY(
      invoke::add_blocking_command(bare, std::string(kUnlock), std::string(kUnlock), unlock,
                                   invoke::json_arg<ConnectionSecretVaultUnlockInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(bare, std::string(kMigrate), std::string(kMigrate),
                                         [] { return auth::migrate_legacy_connection_secrets(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      bare, std::string(kRotate), std::string(kRotate), rotate,
      invoke::json_arg<std::optional<ConnectionSecretVaultRotateInput>>("input")));
  NUVRA_TRY(register_channel_test_command(bare));
  NUVRA_TRY(register_channel_login_command(bare));
  NUVRA_TRY(register_route_health_commands(table));
  NUVRA_TRY(register_channel_runtime_commands(table));
  return register_connection_commands(table);
}

}  // namespace

invoke::CommandFamily connectors_command_family() {
  return invoke::CommandFamily{.name = "connectors",
                               .register_commands = register_connectors_commands,
                               .states = {invoke::declare_state<ConnectionOAuthRuntimeState>(
                                   "ConnectionOAuthRuntimeState")}};
}

}  // namespace nuvra::commands::connectors
