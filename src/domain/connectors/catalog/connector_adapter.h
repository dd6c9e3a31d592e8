// The connector adapter contract every built-in connector implements and the context adapters
// read (the registry of the built-in adapters is adapter_registry.h). Adapters hold no state;
// all they know comes from the context.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"
#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::runtime::nuvra_runtime {
enum class RouteCandidateStatus : std::uint8_t;
}

namespace nuvra::domain::connectors::catalog {

// A model's route in the managed catalog, as the AI provider projection shows it.
struct ManagedCatalogRoute {
  std::string protocol;
  std::string execution_mode;
  runtime::nuvra_runtime::RouteCandidateStatus availability;
};

struct ResourceDiscoveryRequest;
struct FeishuOpenApiListing;
struct NotionCredential;
struct NotionPageSearch;

// Borrowed for one call: the application configuration, the MCP servers configuration and
// the connection auth registry.
struct ProjectionContext {
  const boost::json::value& config;
  const boost::json::value& mcp_servers;
  const auth::ConnectionAuthRegistry& registry;
  // Whether a provider's base URL is one of its supported endpoints (the provider policy of
  // the settings); none counts every provider as a legacy endpoint.
  std::function<bool(std::string_view provider_key, std::string_view base_url)>
      supported_provider_endpoint = {};
  // Whether the configuration names a usable Google OAuth client of the user's own; none counts
  // as not.
  std::function<bool(const boost::json::value& config)> google_oauth_client_ready = {};
  // A key of the outside agent gateway's environment file; none reads as absent.
  std::function<std::optional<std::string>(std::string_view key)> gateway_env_value = {};
  // The bundled Feishu runtime plugin's version; none reads as no bundle.
  std::function<std::optional<std::string>()> feishu_plugin_version = {};
  // The mailbox sign-in test of an e-mail connection (it reaches the mail servers); none
  // leaves the e-mail connections untested.
  std::function<std::optional<records::ConnectionTestResult>(
      const records::ConnectionInstance& instance)>
      mail_connection_test = {};
  // The sign-in test of a database connection (it reaches the database); none leaves the
  // database connections untested.
  std::function<records::ConnectionTestResult(std::string_view instance_id)>
      database_connection_test = {};
  // One Google Drive listing for the signed-in account (the connector service holds its token);
  // none counts as a failed listing.
  std::function<Result<std::vector<records::ResourceHandle>>(const ResourceDiscoveryRequest&)>
      discover_drive_files = {};
  // The bundled Feishu runtime plugin's manifest path, shown beside its version.
  std::function<std::string()> feishu_plugin_manifest_path = {};
  // One Feishu Open API listing of the given domains for the instance (the connector service
  // holds the app credentials and tokens); none counts as a failed listing.
  std::function<Result<FeishuOpenApiListing>(std::string_view instance_id,
                                             const ResourceDiscoveryRequest& request,
                                             const std::vector<std::string>& domains)>
      discover_feishu_open_api = {};
  // One Notion workspace search for pages (the connector service holds the Notion client);
  // none counts as a failed search.
  std::function<Result<NotionPageSearch>(const NotionCredential& credential,
                                         const ResourceDiscoveryRequest& request,
                                         std::string_view instance_id)>
      search_notion_pages = {};
  // The managed catalog's route of a model reference ("<provider>/<model>"); none knows no
  // route, and the projection then writes none of its values.
  std::function<std::optional<ManagedCatalogRoute>(std::string_view model_ref)>
      managed_catalog_route = {};
  // The text `mcp_servers` was parsed from, kept only when it names a key twice: the records
  // of the servers are read from it then, so they refuse the key. Empty otherwise.
  std::string_view mcp_servers_text = {};
};

struct PermissionScopeMapping {
  std::string connector_id;
  std::string resource_kind;
  std::string capability_id;
  std::string capability_title;
  std::vector<std::string> grant_scope_kinds;
  std::vector<std::string> provider_oauth_scopes;
  std::string identity_required;
  std::string risk_level;
  bool write_operation = false;
  bool approval_required = false;
};
NUVRA_RECORD(PermissionScopeMapping, "PermissionScopeMapping",
             field("connectorId", &T::connector_id), field("resourceKind", &T::resource_kind),
             field("capabilityId", &T::capability_id),
             field("capabilityTitle", &T::capability_title),
             field("grantScopeKinds", &T::grant_scope_kinds),
             field("providerOauthScopes", &T::provider_oauth_scopes),
             field("identityRequired", &T::identity_required), field("riskLevel", &T::risk_level),
             field("writeOperation", &T::write_operation),
             field("approvalRequired", &T::approval_required))

// What a resource discovery asks of an adapter.
struct ResourceDiscoveryRequest {
  std::vector<std::string> domains;
  std::optional<std::string> page_token;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> parent_ref;
  std::optional<std::string> query;
  // Whether "domains" was sent at all: an empty list asks for nothing, an absent one for the
  // adapter's default.
  bool domains_present = false;
  // Follow further pages: set for a discovery whose results are stored.
  bool follow_pages = false;
};

struct ResourceDiscoveryResult {
  std::vector<records::ResourceHandle> resources;
  std::optional<std::string> next_page_token;
  boost::json::value detail_json;
};

// A discovery outcome: the resources, and {"details", "message", "status"} for the caller.
ResourceDiscoveryResult make_discovery_result(std::string_view status, std::string message,
                                              std::vector<records::ResourceHandle> resources,
                                              boost::json::object details);

struct PermissionScopeFilter {
  std::optional<std::string> resource_kind;
  std::optional<std::string> capability_id;
};

using provider_pool::ProviderOperationListing;
using provider_pool::ProviderOperationListingRequest;

class ConnectorAdapter {
 public:
  virtual ~ConnectorAdapter() = default;
  virtual std::string_view id() const = 0;
  virtual ConnectorCatalogContribution catalog(const ProjectionContext& context) const = 0;
  // What the catalog derives from besides the configuration, the MCP servers and the registry
  // (live state, the clock), for an adapter whose catalog the projection may keep between
  // listings: the same key over the same three inputs gives the same catalog. An adapter that
  // reads any other function of the context must not give one. None (the default) builds it
  // on every listing.
  virtual std::optional<std::string> catalog_cache_key(const ProjectionContext& context) const;
  // False for a keyed adapter whose catalog never reads the registry: its kept rows then stand
  // over a registry change that leaves the entries of their own instances as they were.
  virtual bool catalog_reads_registry() const;
  // The catalog without its instances and resources, unless an adapter has a cheaper way.
  virtual std::vector<ConnectorDefinition> definitions(const ProjectionContext& context) const;
  // True for an adapter that finds its own token (a configured key first, then the stored
  // secret with its recorded token type): the stored key must not be written into the
  // configuration it is given, where it would pass for a configured one.
  virtual bool resolves_own_token() const { return false; }
  // Not handled (none) unless the adapter checks this instance itself.
  virtual std::optional<records::ConnectionTestResult> check_configuration(
      const ProjectionContext& context, const records::ConnectionInstance& instance) const;
  virtual std::optional<Result<ResourceDiscoveryResult>> discover_resources(
      const ProjectionContext& context, const ResourceDiscoveryRequest& request,
      const records::ConnectionInstance& instance) const;
  virtual std::optional<std::vector<PermissionScopeMapping>> permission_scope_mappings(
      const ProjectionContext& context, const records::ConnectionInstance& instance,
      const PermissionScopeFilter& filter) const;
  // The operations one connection offers; none when the instance is not this adapter's.
  virtual std::optional<std::vector<ProviderOperationListing>> list_operations(
      const records::ConnectionInstance& instance,
      const ProviderOperationListingRequest& request) const;
};

// Connected with a stored secret under `connector_id`, its configuration values holding every
// key of `required`: what makes a form-connected connection (a mailbox, a database) ready.
bool secret_connection_ready(const auth::ConnectionAuthRegistry& registry,
                             std::string_view instance_id, std::string_view connector_id,
                             std::initializer_list<std::string_view> required);

// Whether the adapter of `connector_id` finds its own token (see resolves_own_token).
bool adapter_resolves_own_token(const std::vector<std::unique_ptr<ConnectorAdapter>>& adapters,
                                std::string_view connector_id);

// The first adapter that handles the discovery of this instance, in registry order; none when
// no adapter does.
std::optional<Result<ResourceDiscoveryResult>> discover_with_adapters(
    const std::vector<std::unique_ptr<ConnectorAdapter>>& adapters,
    const ProjectionContext& context, const ResourceDiscoveryRequest& request,
    const records::ConnectionInstance& instance);

// The first adapter's listing that is not none, in registry order; none when no adapter lists
// the instance.
std::optional<std::vector<ProviderOperationListing>> list_operations_with_adapters(
    const std::vector<std::unique_ptr<ConnectorAdapter>>& adapters,
    const records::ConnectionInstance& instance, const ProviderOperationListingRequest& request);

}  // namespace nuvra::domain::connectors::catalog
