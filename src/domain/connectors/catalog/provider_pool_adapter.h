// The provider pool's place in the connector catalog: the catalog of the generated providers,
// built anew on every load from the letters' builders, with the live state of the user's
// connections laid over it, and the probe of one provider-pool connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

// Appends one letter's providers to the catalog (records, app entries, resource entries).
using ProviderPoolLetterBuilder = void (*)(ConnectorCatalogContribution& catalog);
// The generated connectors install their letter's builder before the first catalog load; an
// uninstalled letter adds nothing.
void install_provider_pool_letter_builder(char letter, ProviderPoolLetterBuilder builder);

// The letters a to z, in order.
ConnectorCatalogContribution build_provider_pool_catalog();
// "oauth" for "oauth"/"oauth2", "api-key" for "api_key"/"api-key"/"custom_credential" (the
// manifest's "auth"."type" when it has one, else the fallback); none otherwise.
std::optional<std::string> normalize_provider_auth_kind(const boost::json::value& manifest,
                                                        std::string_view fallback);
// Puts the broker's managed OAuth descriptor into the manifest of every OAuth 2 app entry whose
// provider the broker manages (a valid "nuvra_broker_v1" contract).
void attach_managed_oauth_descriptors(ConnectorCatalogContribution& catalog);
void overlay_connection_state(ConnectorCatalogContribution& catalog,
                              const auth::ConnectionAuthRegistry& registry);
// What the loaded catalog derives from besides the registry: the installed builders, the
// broker's managed providers, and which refresh authorizations have run out by now.
std::string provider_pool_catalog_key(const auth::ConnectionAuthRegistry& registry);
ConnectorCatalogContribution load_provider_pool_catalog(
    const auth::ConnectionAuthRegistry& registry);
// None for an instance that is not the provider pool's.
std::optional<records::ConnectionTestResult> probe_provider_pool_connection(
    const records::ConnectionInstance& instance);

// The listing of the provider's operations by the generated letters; none when no letter lists
// the provider.
std::optional<std::vector<ProviderOperationListing>> list_provider_pool_operations(
    std::string_view provider_id, const ProviderOperationListingRequest& request);

// The same listing as the connection's permission scope mappings (the picker's and the workflow
// projection's form); the filter's resource kind overrides every entry's kind.
std::optional<std::vector<PermissionScopeMapping>> provider_pool_permission_scope_mappings(
    std::string_view provider_id, const PermissionScopeFilter& filter);

std::unique_ptr<ConnectorAdapter> make_provider_pool_adapter();

}  // namespace nuvra::domain::connectors::catalog
