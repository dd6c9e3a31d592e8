// Letter t of the provider pool: its providers' registration, the runnable (provider, short
// action) pairs with their dotted ids and request specifications, the listing entries, and the
// install of all of it into the pool.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// The 27 builders: TalentHR to TiDB Cloud, then TikTok to Typefully, each part in ascending byte
// order of the provider id.
void register_provider_pool_t(catalog::ConnectorCatalogContribution& catalog);

// Exact byte matches only: no case folding, no trimming, no prefix.
bool provider_pool_supports_t(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_t(std::string_view provider_id,
                                                          std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_t(std::string_view provider_id,
                                                                std::string_view action);

// One entry per action; none for an id that is not letter t's. A requested resource kind, even
// an empty one, replaces every entry's default kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_t(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the registration, the table and the listing of letter t into the pool.
void install_provider_pool_letter_t();

}  // namespace nuvra::domain::connectors::provider_pool::generated
