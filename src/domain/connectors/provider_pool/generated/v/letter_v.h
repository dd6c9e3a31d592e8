// Letter v of the provider pool: its five providers, Vercel's runnable project list with its
// request specification, the listing entries, and the install of all of it into the pool.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Each appends its provider's record and, for a provider with a connection of its own and a
// runnable action, its app connection and handle.
void build_provider_pool_vercel(catalog::ConnectorCatalogContribution& catalog);
void build_provider_pool_verified_email(catalog::ConnectorCatalogContribution& catalog);
void build_provider_pool_veriphone(catalog::ConnectorCatalogContribution& catalog);
void build_provider_pool_vestaboard(catalog::ConnectorCatalogContribution& catalog);
void build_provider_pool_vitally(catalog::ConnectorCatalogContribution& catalog);
// The builders above, in the order they are declared.
void register_provider_pool_v(catalog::ConnectorCatalogContribution& catalog);

// Exact byte matches only: no case folding, no trimming, no prefix.
bool provider_pool_supports_v(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_v(std::string_view provider_id,
                                                          std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_v(std::string_view provider_id,
                                                                std::string_view action);
// The provider's entries in catalog action order; none for an id that is not letter v's. The
// request's resource kind, even an empty one, replaces every entry's default kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_v(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the builder, the table and the listing of letter v into the pool.
void install_provider_pool_letter_v();

}  // namespace nuvra::domain::connectors::provider_pool::generated
