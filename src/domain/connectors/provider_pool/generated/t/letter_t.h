// Letter t of the provider pool: its providers' registration, their listing entries, and the
// install into the pool. Its runnable actions' table joins this module when they are built.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// TalentHR to TiDB Cloud, in ascending byte order of the provider id.
void register_provider_pool_t(catalog::ConnectorCatalogContribution& catalog);

// One entry per action; none for an id that is not letter t's. A requested resource kind, even
// an empty one, replaces every entry's default kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_t(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the registration and the listing of letter t into the pool.
void install_provider_pool_letter_t();

}  // namespace nuvra::domain::connectors::provider_pool::generated
