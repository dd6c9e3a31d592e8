// Letter o of the provider pool: 1Password, listed but not runnable. The pool never asks letter
// o for a request table, so there is none; only the builder and the listing.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

void register_provider_pool_onepassword(catalog::ConnectorCatalogContribution& catalog);

// One entry for "onepassword" (exact bytes), none for any other id.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_o(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the builder and the listing of letter o into the pool.
void install_provider_pool_letter_o();

}  // namespace nuvra::domain::connectors::provider_pool::generated
