// The bodies of the vault's maintenance commands: each opens the connection vault, runs one
// vault operation and answers its result or the vault's code alone. The legacy migration binds
// the legacy files to the connections the registry knows; it only reads the registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/connectors/secret_vault/vault_records.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::auth {

Result<secret_vault::ConnectionVaultStatus> get_connection_secret_vault_status();
// With the given pass phrase, else NUVRA_CONNECTION_VAULT_PASSPHRASE; then the status.
Result<secret_vault::ConnectionVaultStatus> unlock_connection_secret_vault(
    std::optional<std::string_view> passphrase);
Result<secret_vault::VaultRotationResult> rotate_installed_vault_key();
Result<secret_vault::VaultRotationResult> rotate_portable_vault_key(std::string_view passphrase);
// The number of legacy files moved into envelopes.
Result<std::uint64_t> migrate_legacy_connection_secrets();

}  // namespace nuvra::domain::connectors::auth
