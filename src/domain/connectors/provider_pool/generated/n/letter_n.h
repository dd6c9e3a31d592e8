// Letter n of the provider pool: NeverBounce, New Relic and Novu, the two runnable (provider,
// short action) pairs with their dotted ids and request specifications, the listing entries,
// and the install of all of it into the pool.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// The three letter-n builders; the pool calls them directly, in this order.
void build_provider_neverbounce(catalog::ConnectorCatalogContribution& catalog);
void build_provider_new_relic(catalog::ConnectorCatalogContribution& catalog);
void build_provider_novu(catalog::ConnectorCatalogContribution& catalog);

// Exact byte matches only: no case folding, no trimming, no prefix.
bool provider_pool_supports_n(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_n(std::string_view provider_id,
                                                          std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_n(std::string_view provider_id,
                                                                std::string_view action);
// One entry per provider; none for an id that is not letter n's. A requested resource kind
// replaces the default kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_n(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the builders, the table and the listing of letter n into the pool.
void install_provider_pool_letter_n();

}  // namespace nuvra::domain::connectors::provider_pool::generated
