// Letter x of the provider pool: Xero, its runnable invoice list with its request
// specification, its listing entry, and the install of all of it into the pool.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Each appends its provider's record and, for a provider with a connection of its own and a
// runnable action, its app connection and handle.
void build_provider_pool_xero(catalog::ConnectorCatalogContribution& catalog);

// Exact byte matches only: no case folding, no trimming, no prefix.
bool provider_pool_supports_x(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_x(std::string_view provider_id,
                                                          std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_x(std::string_view provider_id,
                                                                std::string_view action);
// The provider's entries in catalog action order; none for an id that is not letter x's. The
// request's resource kind, even an empty one, replaces every entry's default kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_x(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the builder, the table and the listing of letter x into the pool.
void install_provider_pool_letter_x();

}  // namespace nuvra::domain::connectors::provider_pool::generated
