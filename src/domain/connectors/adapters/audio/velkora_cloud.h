// What the Velkora adapter needs of the cloud account: the live gateway credential of the
// device session, the stored account's gateway fields, whether a managed gateway is ready, the
// payer organisation and the product cloud's gateway URL. The cloud account sits above this
// library: the program's wiring installs its answers; the defaults are those of no account.
#pragma once

#include <optional>
#include <string>

#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::audio {

struct ManagedGatewayCredential {
  std::string gateway_base_url;
  std::string gateway_token;
};

struct StoredCloudGateway {
  bool verified = false;
  bool has_gateway = false;
  std::string gateway_base_url;
  std::string gateway_token;
};

class VelkoraCloudAccount {
 public:
  virtual ~VelkoraCloudAccount() = default;
  // Refreshes the device session and answers its gateway credential, or the error code
  // ("cloud_device_refresh_pending", "cloud_managed_credential_unavailable").
  virtual Result<ManagedGatewayCredential> refresh_managed_gateway_credentials() const {
    return fail("cloud_managed_credential_unavailable");
  }
  virtual StoredCloudGateway load_cloud_account_with_migration() const { return {}; }
  // Verified, with a gateway, a non-blank gateway URL and credential storage in normal state.
  virtual bool cloud_managed_gateway_ready() const { return false; }
  // The payer organisation ("org_...") chosen for the signed-in account.
  virtual std::optional<std::string> load_cloud_payer() const { return std::nullopt; }
};

// The account in use (a platform::ScopedOverride<const VelkoraCloudAccount> replaces it).
const VelkoraCloudAccount& velkora_cloud_account();

// "{NUVRA_CLOUD_ORIGIN or the built-in cloud origin}/api/cloud/v1", without trailing "/".
std::string product_cloud_gateway_url();
// The host Velkora stores dubbing results on (NUVRA_VELKORA_RESULT_HOST, default
// "storage.googleapis.com").
std::string velkora_result_storage_host();

}  // namespace nuvra::domain::connectors::adapters::audio
