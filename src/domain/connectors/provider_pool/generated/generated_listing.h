// A generated letter's listing as constant entries, and the one routine that answers the
// listing of one provider from them.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

struct GeneratedListingEntry {
  std::string_view provider;
  std::string_view default_kind;
  std::string_view action;
  std::string_view label;
  std::span<const std::string_view> permissions;
  std::string_view auth_kind;
};

// The provider's entries in table order, each with the scope kinds organization, project and
// role, low risk, no write and no approval; none for an id the table does not hold. The
// request's resource kind, when present (even the empty text), replaces every default kind.
std::optional<std::vector<ProviderOperationListing>> generated_listing(
    std::span<const GeneratedListingEntry> entries, std::string_view provider_id,
    const ProviderOperationListingRequest& request);

}  // namespace nuvra::domain::connectors::provider_pool::generated
