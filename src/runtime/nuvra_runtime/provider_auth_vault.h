// The connection secret vault as provider auth uses it: each secret an AES-256-GCM envelope
// file in secrets/connection-auth of the data directory, sealed with a random key that lives
// in the platform credential store (never beside the envelopes). A secret is bound to its
// owner, the owner's auth generation and its file name through the authenticated data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

inline constexpr std::string_view kConnectionVaultService = "com.nuvra.connection-secret-vault";

// What a provider connection keeps secret.
struct ProviderSecretValue {
  std::optional<std::string> id_token;
  std::optional<std::string> api_key;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
};

// Seals the value for `owner` (the provider id) at `generation` under a new secret id.
Result<ProviderSecretRef> write_connection_secret(std::string_view owner, std::uint64_t generation,
                                                  const ProviderSecretValue& value);
// The value behind the reference; nothing when its envelope is gone.
Result<std::optional<ProviderSecretValue>> resolve_provider_secret(const ProviderSecretRef& ref);
// Whether an envelope exists for the id, without opening it.
Result<bool> connection_secret_exists(std::string_view secret_id);
// A missing envelope counts as deleted; the error is the vault's own code.
Status delete_connection_secret(std::string_view secret_id);

}  // namespace nuvra::runtime::nuvra_runtime
