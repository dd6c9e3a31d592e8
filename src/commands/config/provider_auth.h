// The manual API key connection of an auth-managed provider: the key goes to the connection
// secret vault and the provider auth registry records it at a checked generation; a failed
// document save rolls it back at the generation it returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "utils/error.h"

namespace nuvra::commands::config {

using runtime::nuvra_runtime::ProviderSecretRef;

struct ProviderAuthState {
  std::uint64_t generation = 0;
  bool connected = false;
  std::optional<ProviderSecretRef> secret;
  std::optional<std::string> label;
  std::optional<std::string> base_url;
  std::optional<std::string> connected_at;
};

// The provider auth registry and the connection secret vault, as this code needs them; the
// backend in use is the registry file and the vault.
class ProviderAuthBackend {
 public:
  virtual ~ProviderAuthBackend() = default;
  // The provider's state from a locked read of the registry (generation 0 when it has none).
  virtual Result<ProviderAuthState> read_state(std::string_view provider_id) const = 0;
  // Writes `next` when the stored generation still is `expected`; false when it moved on.
  virtual Result<bool> update_state(std::string_view provider_id, std::uint64_t expected,
                                    const ProviderAuthState& next) const = 0;
  virtual Result<ProviderSecretRef> write_secret(std::string_view provider_id,
                                                 std::uint64_t generation,
                                                 std::string_view secret) const = 0;
  virtual Status delete_secret(const ProviderSecretRef& ref) const = 0;
  // Disconnects the providers and deletes their secrets.
  virtual Status remove_providers_and_secrets(std::string_view provider_id) const = 0;
};

// The backend in use (a platform::ScopedOverride<ProviderAuthBackend> replaces it in tests).
const ProviderAuthBackend& provider_auth_backend();

inline constexpr std::size_t kMaxApiKeyBytes = 4096;

Result<std::uint64_t> next_provider_auth_generation(std::uint64_t generation);
Status delete_vault_secret(const ProviderSecretRef& ref);
Error discard_new_provider_secret(Error error, const ProviderSecretRef& ref);

struct ApiKeyConnectionFields {
  std::string label;
  std::string base_url;
};
// The new generation.
Result<std::uint64_t> connect_provider_api_key(std::string_view provider_id,
                                               std::uint64_t expected_generation,
                                               std::string_view api_key,
                                               const ApiKeyConnectionFields& fields);
// True when it reset the state; false when the generation had moved on.
Result<bool> disconnect_provider_auth_at_generation(std::string_view provider_id,
                                                    std::uint64_t generation);

}  // namespace nuvra::commands::config
