// Vault maintenance over the connection vault and the registry's secret references.
#include "domain/connectors/auth/vault_maintenance.h"

#include <string>
#include <vector>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "platform/environment.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::auth {

namespace sv = secret_vault;

// Runs each maintenance command against a vault opened afresh in the call, so nothing is kept here
// between commands. Failures come back as Result codes, either made here or passed on from the
// vault and registry calls. The unlock command first settles on a pass phrase, and the migration
// first turns registry connections into bindings.
Result<sv::ConnectionVaultStatus> get_connection_secret_vault_status() {
  return sv::connection_vault_status(sv::open_connection_secret_vault());
}

Result<sv::ConnectionVaultStatus> unlock_connection_secret_vault(
    std::optional<std::string_view> passphrase) {
  const sv::SecretVault vault = sv::open_connection_secret_vault();
  std::string phrase;
  // A given pass phrase wins even when it is blank; the environment is read only when none was
  // given.
  if (passphrase) {
    phrase = std::string(*passphrase);
  } else if (auto from_env = platform::env_raw_text(sv::kVaultPassphraseVariable)) {
    phrase = std::move(*from_env);
  }
  // Said plainly rather than as a locked vault: the user has to type something.
  if (vault.portable && is_blank(phrase)) {
    // Only a portable vault stops here; any other goes on to the unlock call with the blank
    // phrase.
    return fail("connection_secret_vault_portable_passphrase_required");
  }
  NUVRA_TRY(sv::unlock_portable_connection_vault(vault, phrase));
  return sv::connection_vault_status(vault);
}

Result<sv::VaultRotationResult> rotate_installed_vault_key() {
  return sv::rotate_vault_key(sv::open_connection_secret_vault());
}

Result<sv::VaultRotationResult> rotate_portable_vault_key(std::string_view passphrase) {
  return sv::rotate_portable_vault_passphrase(sv::open_connection_secret_vault(), passphrase);
}

Result<std::uint64_t> migrate_legacy_connection_secrets() {
  NUVRA_TRY_LET(ConnectionAuthRegistry registry, load_current_connection_auth_registry());
  std::vector<sv::LegacySecretBinding> bindings;
  for (const auto& [id, state] : registry.connections) {
    // Connections without a secret reference add no binding. With none at all, the migration still
    // runs, on an empty list.
    if (state.auth && state.auth->secret_ref) {
      bindings.push_back({state.instance_id, state.auth->secret_ref->id, state.generation});
    }
  }
  return sv::migrate_legacy_connection_secrets(sv::open_connection_secret_vault(), bindings);
}

}  // namespace nuvra::domain::connectors::auth
