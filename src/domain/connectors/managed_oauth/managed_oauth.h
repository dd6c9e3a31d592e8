// Managed OAuth modes: which providers a user may connect without an OAuth client of their own
// and how (the native desktop client or a broker), the check of such a contract, and the JSON
// form catalogs merge into a provider's manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace nuvra::domain::connectors::managed_oauth {

enum class ConnectionAuthMode : std::int32_t {
  kManagedOAuth = 0,
  kByoOAuth = 1,
  kApiCredential = 2,
  kNoAuth = 3
};
enum class CredentialCustody { kLocal = 0, kCloud = 1 };
enum class ManagedOAuthAvailability {
  kProduction = 0,
  kPrivateBeta = 1,
  kUnavailable = 2,
  kSuspended = 3
};

std::string_view auth_mode_text(ConnectionAuthMode mode);
std::string_view custody_text(CredentialCustody custody);
std::string_view availability_text(ManagedOAuthAvailability availability);

struct ManagedOAuthDescriptor {
  std::vector<ConnectionAuthMode> delivery_modes;
  std::vector<CredentialCustody> supported_custody;
  std::optional<std::string> broker_adapter_id;
  ConnectionAuthMode default_auth_mode = ConnectionAuthMode::kManagedOAuth;
  ManagedOAuthAvailability availability = ManagedOAuthAvailability::kUnavailable;
};

// A managed contract in its plain form: modes by number, whether it is offered in production,
// the adapter id and the custody (or scope) list a production contract must name.
struct ManagedOAuthContract {
  std::vector<std::int32_t> modes;
  std::int32_t default_mode = 0;
  bool non_production = false;
  std::optional<std::string> contract_id;
  std::vector<std::string> scopes;
};
// Nothing when valid, else "managed_oauth_default_mode_invalid" or
// "managed_oauth_production_contract_incomplete".
std::optional<std::string> managed_oauth_contract_error(const ManagedOAuthContract& contract);
std::optional<std::string> managed_oauth_contract_error(const ManagedOAuthDescriptor& descriptor);

// The variable NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS as it stands now (a comma-separated list of
// provider ids); none when unset.
std::optional<std::string_view> managed_oauth_broker_providers_setting();
// The variable is read at each call; ids compare exactly.
bool is_managed_oauth_broker_provider(std::string_view provider_id);
std::optional<ManagedOAuthDescriptor> managed_oauth_descriptor_for(std::string_view provider_id);
// "nuvra_broker_v1" with a contract that passes.
bool provider_uses_managed_broker(std::string_view provider_id);

// {"advancedAuth", "defaultAuthMode", "managedOAuth"}.
boost::json::object managed_oauth_descriptor_json(const ManagedOAuthDescriptor& descriptor);
// Puts the three members into an object manifest; any other manifest is left alone.
void insert_managed_oauth_descriptor(boost::json::value& manifest,
                                     const ManagedOAuthDescriptor& descriptor);

}  // namespace nuvra::domain::connectors::managed_oauth
