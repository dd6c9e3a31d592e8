// Provider secrets in the connection secret vault: each a secret of the connection instance
// "ai-provider-<provider id>", under the id "<provider id>-<generation>-<uuid>" that its
// ProviderSecretRef carries, so a reference names its provider and generation. Legacy plaintext
// files in secrets/provider-auth move into the vault when they are first resolved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::runtime::nuvra_runtime {

// What a provider connection keeps secret; also the form of a legacy secret file.
struct ProviderSecretValue {
  std::optional<std::string> id_token;
  std::optional<std::string> api_key;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  friend bool operator==(const ProviderSecretValue&, const ProviderSecretValue&) = default;
};
NUVRA_RECORD(ProviderSecretValue, "ProviderSecretValue", field("idToken", &T::id_token).defaulted(),
             field("apiKey", &T::api_key).defaulted(), field("accessToken", &T::access_token),
             field("refreshToken", &T::refresh_token))

// The vault owner of a provider's secrets.
std::string provider_secret_instance_id(std::string_view provider_id);

struct ProviderSecretRefParts {
  std::string provider_id;
  std::uint64_t generation = 0;
};
// Takes an id apart from its end: a lower-case UUID, "-", the canonical decimal generation,
// "-", a provider id of a-z, 0-9, "_" and "-". Else "provider secret ref 格式无效".
Result<ProviderSecretRefParts> parse_provider_secret_ref_id(std::string_view id);

// The provider an id of the first vault build names ("provider-<provider id>-<uuid>", sealed for
// "provider-auth:<provider id>"), so those stored secrets stay readable; nothing for other ids.
std::optional<std::string> earlier_provider_secret_owner(std::string_view id);

// Stores the value as a new secret of the provider at `generation`; failure
// "写入 Connection Secret Vault 失败: " and the vault's code.
Result<ProviderSecretRef> write_connection_secret(std::string_view provider_id,
                                                  std::uint64_t generation,
                                                  const ProviderSecretValue& value);
// The value behind the reference, from the vault or else from a legacy file moved into it;
// nothing when neither holds it.
Result<std::optional<ProviderSecretValue>> resolve_provider_secret(const ProviderSecretRef& ref);

// Deletes the provider secrets a write left behind when its program died before the registry
// named them: those the registry does not reference, of an older generation than the
// provider's, or of the current one when no sign-in or refresh (whose commit may still be under
// way) is in progress. The number deleted.
Result<std::size_t> drop_orphaned_provider_secrets(const ProviderAuthRegistry& registry);

// "<id>.json" in the canonical `folder`, for a canonical reference id only; the folder must be
// a real directory, not a link.
Result<std::filesystem::path> provider_secret_file_path(const std::filesystem::path& folder,
                                                        std::string_view id);
// A legacy secret file: nothing when the folder or the file does not exist; a link, a
// directory or a file over 16 KiB is refused, never read. Other name: read_provider_secret_file.
Result<std::optional<ProviderSecretValue>> read_legacy_provider_secret_file(
    const std::filesystem::path& folder, std::string_view id);
// Removes the legacy file; one already gone counts as removed.
Status delete_provider_secret_file(const std::filesystem::path& folder, std::string_view id);

}  // namespace nuvra::runtime::nuvra_runtime
