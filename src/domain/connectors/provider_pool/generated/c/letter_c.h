// Letter c of the provider pool: its providers' registration, their listing entries and the
// install of both. Its runnable pairs and request specifications are the pool's own c rows
// (request_tables.h), which the pool asks for letter c without an install.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// The letter-c builders, in ascending byte order of the provider id ("calendly" first).
void register_provider_pool_c(catalog::ConnectorCatalogContribution& catalog);

// The provider's entries in catalog action order; none for an id that is not letter c's. The
// request's resource kind, even an empty one, replaces every entry's default kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_c(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the builder and the listing of letter c.
void install_provider_pool_letter_c();

}  // namespace nuvra::domain::connectors::provider_pool::generated
