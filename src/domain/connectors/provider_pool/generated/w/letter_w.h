// Letter w of the provider pool: fifteen providers, the six runnable (provider, short action)
// pairs with dotted ids and request specifications, the listing entries, and the install of all
// of it into the pool.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

// waboxapp, WakaTime, Webflow, WebinarJam, Webvizio, WeCom Bot, WhatsApp, Woodpecker, then
// WordPress, Workable, Workday, Workiom, Workpath, Worksnaps, Wrike.
void register_provider_pool_w(catalog::ConnectorCatalogContribution& catalog);

// Exact byte matches only: no case folding, no trimming, no prefix.
bool provider_pool_supports_w(std::string_view provider_id, std::string_view action);
std::optional<std::string_view> provider_pool_action_id_w(std::string_view provider_id,
                                                          std::string_view action);
std::optional<ProviderRequestSpec> provider_pool_request_spec_w(std::string_view provider_id,
                                                                std::string_view action);
// One entry per provider; none for an id that is not letter w's. A requested resource kind
// replaces the default kind.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_w(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// Installs the registration, the table and the listing of letter w into the pool.
void install_provider_pool_letter_w();

}  // namespace nuvra::domain::connectors::provider_pool::generated
