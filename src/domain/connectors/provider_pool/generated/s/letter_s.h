// Letter s of the provider pool: its 28 providers' registration, the 17 runnable (provider,
// short action) pairs with their dotted ids and request specifications, the 34 listing entries,
// and the install of all of it into the pool.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// The 28 letter-s builders, in ascending byte order of the provider id.
void register_provider_pool_s(catalog::ConnectorCatalogContribution& catalog);

// Exact byte matches only: no case folding, no trimming, no prefix.
bool provider_pool_supports_s(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_s(std::string_view provider_id,
                                                          std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_s(std::string_view provider_id,
                                                                std::string_view action);
// The provider's entries in catalog action order; none for an id that is not letter s's. The
// request's resource kind, even an empty one, replaces every entry's default kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_s(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the builder, the table and the listing of letter s into the pool.
void install_provider_pool_letter_s();

}  // namespace nuvra::domain::connectors::provider_pool::generated
