// The connector commands: for now the connection secret vault's four maintenance commands.
#pragma once

#include <optional>
#include <string>

#include "invoke/command_family.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {

struct ConnectionSecretVaultUnlockInput {
  std::string passphrase;
};
NUVRA_RECORD(ConnectionSecretVaultUnlockInput, "ConnectionSecretVaultUnlockInput",
             field("passphrase", &T::passphrase))

struct ConnectionSecretVaultRotateInput {
  std::optional<std::string> new_passphrase;
};
NUVRA_RECORD(ConnectionSecretVaultRotateInput, "ConnectionSecretVaultRotateInput",
             field("newPassphrase", &T::new_passphrase))

// connection_secret_vault_get_status, _unlock, _migrate_legacy and _rotate, each on the
// blocking pool, none behind the read-only guard; failures answer the vault's code alone and
// the pass phrase is neither logged nor returned.
invoke::CommandFamily connectors_command_family();

}  // namespace nuvra::commands::connectors
