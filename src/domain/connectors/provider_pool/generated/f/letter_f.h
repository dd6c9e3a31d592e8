// Letter f of the provider pool: its 41 providers' registration, the 10 runnable (provider,
// short action) pairs with their dotted ids and request specifications, the listing entries,
// and the install of all of it into the pool.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// The 41 letter-f builders, in ascending byte order of the provider id.
void register_provider_pool_f(catalog::ConnectorCatalogContribution& catalog);

// Exact byte matches only: no case folding, no trimming, no prefix.
bool provider_pool_supports_f(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_f(std::string_view provider_id,
                                                          std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_f(std::string_view provider_id,
                                                                std::string_view action);
// The provider's entries in catalog action order; none for an id that is not
// letter f's. The request's resource kind, even an empty one, replaces every entry's kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_f(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the builder, the table and the listing of letter f into the pool.
void install_provider_pool_letter_f();

}  // namespace nuvra::domain::connectors::provider_pool::generated
