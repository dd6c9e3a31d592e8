// Letter q of the provider pool: QuickBooks, its one runnable (provider, short action) pair with
// the dotted id and request specification, its listing entry, and the install into the pool.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

void register_provider_pool_quickbooks(catalog::ConnectorCatalogContribution& catalog);

// Exact byte matches only: no case folding, no trimming, no prefix.
bool provider_pool_supports_q(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_q(std::string_view provider_id,
                                                          std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_q(std::string_view provider_id,
                                                                std::string_view action);
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_q(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the builder, the table and the listing of letter q into the pool.
void install_provider_pool_letter_q();

}  // namespace nuvra::domain::connectors::provider_pool::generated
