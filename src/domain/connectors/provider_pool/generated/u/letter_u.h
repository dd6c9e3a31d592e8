// Letter u of the provider pool: UniOne and Unipile, two catalog-only providers with no
// runnable action (so no table of pairs), their listing entries, and the install into the pool.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Each appends its provider's record and, for a provider with a connection of its own and a
// runnable action, its app connection and handle.
void build_provider_pool_unione(catalog::ConnectorCatalogContribution& catalog);
void build_provider_pool_unipile(catalog::ConnectorCatalogContribution& catalog);
// The letter has no register-all of its own: the pool calls both builders, in this order.
void build_provider_pool_letter_u(catalog::ConnectorCatalogContribution& catalog);

// The provider's entries in catalog action order; none for an id that is not letter u's. The
// request's resource kind, even an empty one, replaces every entry's default kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_u(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the builder and the listing of letter u into the pool.
void install_provider_pool_letter_u();

}  // namespace nuvra::domain::connectors::provider_pool::generated
