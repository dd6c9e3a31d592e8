// Letter j of the provider pool: its two providers (Jira, JumpCloud), the three runnable pairs with
// their request specifications, the listing entries, and the install of all of it into the pool.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// Jira's builder, then JumpCloud's (the letter has no register-all of its own).
void build_provider_pool_letter_j(catalog::ConnectorCatalogContribution& catalog);

// Exact byte matches only: no case folding, no trimming, no prefix.
bool provider_pool_supports_j(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_j(std::string_view provider_id,
                                                          std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_j(std::string_view provider_id,
                                                                std::string_view action);
// The provider's entries in catalog action order; none for an id that is not letter j's. The
// request's resource kind, even an empty one, replaces every entry's default kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_j(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the builder, the table and the listing of letter j into the pool.
void install_provider_pool_letter_j();

}  // namespace nuvra::domain::connectors::provider_pool::generated
