// Letter r of the provider pool: Render and three catalog-only providers. Their request rows
// stay in the pool's own c/r table; this module adds the builders, the listing and the install.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Render first, then Roam HQ, Rocket.Chat and RocketReach.
void register_provider_pool_r(catalog::ConnectorCatalogContribution& catalog);

// The pool's c/r table answering for letter r's ids alone (exact bytes).
bool provider_pool_supports_r(std::string_view provider_id, std::string_view action);

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_r(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the builder and the listing of letter r into the pool.
void install_provider_pool_letter_r();

}  // namespace nuvra::domain::connectors::provider_pool::generated
