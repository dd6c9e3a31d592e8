// Pieces the vault's own files share: sealing and opening with a pass phrase the caller holds
// (the pass-phrase change works with two at once) and the paths of its two state files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "domain/connectors/secret_vault/secret_vault.h"

namespace nuvra::domain::connectors::secret_vault {

// `passphrase`: a portable vault's pass phrase in place of the session's.
Result<ConnectionSecretEnvelope> seal_with_key_material(
    const SecretVault& vault, const ConnectionSecretValue& value, ConnectionSecretEnvelopeAad aad,
    std::string key_id, const std::optional<std::string>& passphrase);
Result<ConnectionSecretValue> open_with_key_material(const SecretVault& vault,
                                                     const ConnectionSecretEnvelope& envelope,
                                                     const std::optional<std::string>& passphrase);

inline std::filesystem::path vault_key_path(const SecretVault& vault) {
  return vault.directory / kVaultKeyFile;
}
inline std::filesystem::path rotation_journal_path(const SecretVault& vault) {
  return vault.directory / kRotationJournalFile;
}

// Whether a file is at the path; an error when that cannot be told.
Result<bool> vault_file_exists(const std::filesystem::path& path);

void log_vault_read_failure(std::string_view reason);

}  // namespace nuvra::domain::connectors::secret_vault
