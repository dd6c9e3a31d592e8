// The compact forms the vault's cipher works on.
#include "domain/connectors/secret_vault/vault_records.h"

namespace nuvra::domain::connectors::secret_vault {

// Decides whether a secret holds anything and gives the cipher its compact JSON; a text that is
// present but empty still counts, because only its presence is tested.
bool has_secret_material(const ConnectionSecretValue& value) {
  return value.access_token || value.refresh_token || value.oauth_client_id ||
         value.oauth_client_secret || !value.credential_values.empty();
}

// Renaming or reordering the record's fields changes these bytes, and existing tags would no
// longer verify.
std::string envelope_aad_bytes(const ConnectionSecretEnvelopeAad& aad) { return to_json_text(aad); }

std::string secret_value_bytes(const ConnectionSecretValue& value) { return to_json_text(value); }

}  // namespace nuvra::domain::connectors::secret_vault
