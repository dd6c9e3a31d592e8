// Letter k of the provider pool: its three providers (Kickbox, Klaviyo, Knock), Klaviyo's one
// runnable pair with its request specification, the listing entries, and the install of all of it
// into the pool.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Kickbox's, Klaviyo's and Knock's builders in this order (the letter has no register-all of
// its own).
void build_provider_pool_letter_k(catalog::ConnectorCatalogContribution& catalog);

// Exact byte matches only: no case folding, no trimming, no prefix.
bool provider_pool_supports_k(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_k(std::string_view provider_id,
                                                          std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_k(std::string_view provider_id,
                                                                std::string_view action);
// The provider's entries in catalog action order; none for an id that is not letter k's. The
// request's resource kind, even an empty one, replaces every entry's default kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_k(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the builder, the table and the listing of letter k into the pool.
void install_provider_pool_letter_k();

}  // namespace nuvra::domain::connectors::provider_pool::generated
