// Letter h of the provider pool: its 3 providers' registration, HubSpot's 2 runnable pairs with
// their request specifications, the listing entries, and the install of all of it into the pool.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// The 3 letter-h builders: Heyy, HubSpot, Hunter.
void register_provider_pool_h(catalog::ConnectorCatalogContribution& catalog);

// Exact byte matches only: no case folding, no trimming, no prefix.
bool provider_pool_supports_h(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_h(std::string_view provider_id,
                                                          std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_h(std::string_view provider_id,
                                                                std::string_view action);
// The provider's entries in catalog action order; none for an id that is not letter h's. The
// request's resource kind, even an empty one, replaces every entry's default kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_h(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the builder, the table and the listing of letter h into the pool.
void install_provider_pool_letter_h();

}  // namespace nuvra::domain::connectors::provider_pool::generated
