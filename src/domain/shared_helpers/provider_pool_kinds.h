// The resource kinds of the provider-pool listing entries whose kind comes from the request or
// else from a default of the entry's own, built ahead of the provider-pool adapter with the
// least of the listing entry record it needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::domain::shared_helpers {

struct ResourceListingEntry {
  std::string provider_id;
  std::string resource_kind;
  std::string action;
  std::string label;
  std::vector<std::string> binding_scopes;
  std::vector<std::string> permissions;
  std::string credential_mode;
  std::string risk_level;
  bool first_flag = false;
  bool second_flag = false;
  friend bool operator==(const ResourceListingEntry&, const ResourceListingEntry&) = default;
};

// The entries of one provider (empty for a provider not among them); the requested kind, as
// given, wins over the defaults.
std::vector<ResourceListingEntry> provider_pool_default_kind_entries(
    std::string_view provider_id, const std::optional<std::string>& requested_kind);

}  // namespace nuvra::domain::shared_helpers
