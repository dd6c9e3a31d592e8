// Letter p of the provider pool: PagerDuty, Pinterest, Pipedrive and PostHog, their six runnable
// (provider, short action) pairs with dotted ids and request specifications, the listing
// entries, and the install of all of it into the pool.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// PagerDuty, Pinterest, Pipedrive, PostHog, in this order.
void register_provider_pool_p(catalog::ConnectorCatalogContribution& catalog);

// Exact byte matches only: no case folding, no trimming, no prefix.
bool provider_pool_supports_p(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_p(std::string_view provider_id,
                                                          std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_p(std::string_view provider_id,
                                                                std::string_view action);
// The provider's entries in action order; none for an id that is not letter p's. A requested
// resource kind replaces every entry's default kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_p(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the registration, the table and the listing of letter p into the pool.
void install_provider_pool_letter_p();

}  // namespace nuvra::domain::connectors::provider_pool::generated
