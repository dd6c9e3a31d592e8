// Letter l of the provider pool: its five providers, the four runnable pairs of LaunchDarkly,
// Linear and LinkedIn with their request specifications (Linear's GraphQL bodies among them), the
// listing entries, and the install of all of it into the pool.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Landbot, Laravel Cloud, LaunchDarkly, Linear and LinkedIn, in this order.
void register_provider_pool_l(catalog::ConnectorCatalogContribution& catalog);

// Exact byte matches only: no case folding, no trimming, no prefix.
bool provider_pool_supports_l(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_l(std::string_view provider_id,
                                                          std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_l(std::string_view provider_id,
                                                                std::string_view action);
// The provider's entries in catalog action order; none for an id that is not letter l's. The
// request's resource kind, even an empty one, replaces every entry's default kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_l(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the builder, the table and the listing of letter l into the pool.
void install_provider_pool_letter_l();

}  // namespace nuvra::domain::connectors::provider_pool::generated
