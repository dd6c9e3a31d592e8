// The Codex Apps catalog rows, from the reviewed catalog in the configuration.
#include "domain/connectors/catalog/codex_apps_adapter.h"

#include <boost/json.hpp>

#include "domain/connectors/catalog/codex_apps_listing.h"
#include "domain/connectors/catalog/codex_apps_placeholder.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;
namespace ca = connection_actions;

// Projects the Codex App Server block of the configuration into one connector definition, one host
// instance and a resource per catalog resource. The block is located first, then its enabled flag,
// stored catalog and session reference are checked in turn; a failed check returns a placeholder
// catalog that carries the reason as a status. Only when they pass are actions, resources and
// metadata built from the parsed catalog. The adapter class exposes this projection and answers
// operation listings and permission scopes for the same connector.
const bj::value* codex_app_server_block(const bj::value& config) {
  const bj::value* at = &config;
  // Descends one key per pass, and `at` is non-null at the start of each. With
  // {"appConnections":{"foreignHosts":{}}} the third pass finds no key and returns null. The value
  // finally reached may be of any JSON kind, so the caller checks that it is an object.
  for (std::string_view key : {"appConnections", "foreignHosts", "codexAppServer"}) {
    const bj::object* o = at->if_object();
    at = o != nullptr ? o->if_contains(key) : nullptr;
    if (at == nullptr) return nullptr;
  }
  return at;
}

class CodexAppsAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return kCodexAppsConnectorId; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return project_codex_apps_connector(context.config);
  }
  std::optional<std::vector<ProviderOperationListing>> list_operations(
      const records::ConnectionInstance& instance,
      const ProviderOperationListingRequest& request) const override {
    return list_codex_app_operations(instance, request);
  }
  std::optional<std::vector<PermissionScopeMapping>> permission_scope_mappings(
      const ProjectionContext&, const records::ConnectionInstance& instance,
      const PermissionScopeFilter& filter) const override {
    // No value means the instance belongs to another connector. The empty list below is a real
    // answer: this connector has nothing of the requested resource kind.
    if (instance.connector_id != kCodexAppsConnectorId) return std::nullopt;
    if (filter.resource_kind && *filter.resource_kind != "external_app")
      return std::vector<PermissionScopeMapping>{};
    return codex_app_capability_candidates(instance.capability_ids, filter.capability_id);
  }
};

}  // namespace

std::vector<PermissionScopeMapping> codex_app_capability_candidates(
    const std::vector<std::string>& capability_ids,
    const std::optional<std::string>& capability_filter) {
  std::vector<PermissionScopeMapping> out;
  for (const std::string& id : capability_ids) {
    // The filter matches a whole id, and since the loop goes on after a match, repeated ids each
    // produce a mapping.
    if (capability_filter && *capability_filter != id) continue;
    PermissionScopeMapping m;
    m.connector_id = std::string(kCodexAppsConnectorId);
    m.resource_kind = "external_app";
    m.capability_id = id;
    // Only ids are passed in, so the id also serves as the title.
    m.capability_title = id;
    m.grant_scope_kinds = {"organization", "role", "project", "capability"};
    m.identity_required = "host_owned_session";
    m.risk_level = "low";
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<ConnectorActionDescriptor> codex_apps_action_descriptors(
    std::span<const ca::ForeignHostCapabilityContractV1> contracts) {
  std::vector<ConnectorActionDescriptor> out;
  for (const ca::ForeignHostCapabilityContractV1& c : contracts) {
    // The id gets a connector prefix while the action value stays bare: capability "a.read" has
    // the id "codex-apps:a.read" and the value "a.read". Capability lists on instances and
    // resources use the bare form.
    out.push_back(new_action_descriptor("codex-apps:" + c.capability_id, c.capability_id, c.title,
                                        "foreign_host", "json", "json", true));
  }
  return out;
}

std::vector<ResourceHandle> codex_apps_resource_entries(
    std::span<const ca::ForeignHostResourceV1> resources,
    std::span<const ca::ForeignHostCapabilityContractV1> contracts,
    std::string_view catalog_digest) {
  std::vector<ResourceHandle> out;
  for (const ca::ForeignHostResourceV1& r : resources) {
    std::vector<std::string> capability_ids;
    // Joins contracts to the resource by resource id, in contract order. A resource that no
    // contract names is still listed, with an empty capability list.
    for (const ca::ForeignHostCapabilityContractV1& c : contracts) {
      if (c.resource_id == r.resource_id) capability_ids.push_back(c.capability_id);
    }
    // The resource id is used both as the handle's id and as its source reference, and the app id
    // both as the display name and in the metadata.
    out.push_back(new_connector_resource_entry(
        r.resource_id, kCodexAppServerInstanceId, kCodexAppsConnectorId, r.kind, r.app_id,
        "configured", std::move(capability_ids), r.resource_id,
        bj::object{{"appId", r.app_id}, {"catalogDigest", catalog_digest}}));
  }
  return out;
}

ConnectorCatalogContribution project_codex_apps_connector(const bj::value& config) {
  const bj::value* block = codex_app_server_block(config);
  // With no block at all the connector is left out of the catalog entirely, unlike the cases
  // below, which show a placeholder.
  if (block == nullptr) return {};
  const bj::object* settings = block->if_object();
  const bj::value* enabled = settings != nullptr ? settings->if_contains("enabled") : nullptr;
  // Only a JSON true enables the host; "true" as a string, the number 1 or a block that is not an
  // object all count as disconnected. Past this point `settings` is known to be non-null.
  if (enabled == nullptr || !enabled->is_bool() || !enabled->get_bool()) {
    return codex_apps_placeholder_catalog("disconnected", "Host-owned session disconnected");
  }
  // Shared by the early returns below, so an enabled host with a missing or invalid part reports
  // the same error whichever check failed.
  const ConnectorCatalogContribution unusable =
      codex_apps_placeholder_catalog("error", "Reviewed catalog unavailable");
  const bj::value* stored = settings->if_contains("catalog");
  if (stored == nullptr) return unusable;
  // The parser is given the stored catalog wrapped under "foreignHostCatalog", the key it is also
  // read back from in the metadata below.
  ca::ForeignHostResult<ca::ForeignHostCatalogProjectionV1> catalog =
      ca::parse_foreign_host_catalog_projection(bj::object{{"foreignHostCatalog", *stored}});
  if (!catalog) return unusable;
  const bj::value* session = settings->if_contains("opaqueHostSessionRef");
  // The order matters: the kind is tested before the text is read. A reference made only of
  // whitespace is rejected here because it is trimmed before being stored on the instance.
  if (session == nullptr || !session->is_string() || is_blank(session->get_string())) {
    return unusable;
  }
  ca::ForeignHostResult<bj::value> entry = ca::foreign_host_catalog_config_entry(*catalog);
  if (!entry) return unusable;
  // Takes the object out of `entry`, which must not be read afterwards.
  bj::object metadata = std::move(entry->as_object());
  // The host's connection carries the reviewed catalog too: the tool call gate reads it there.
  const bj::value reviewed_catalog = metadata.at("foreignHostCatalog");
  metadata["foreignHostCapabilityContracts"] = to_json_value(catalog->capabilities);

  std::vector<ConnectorActionDescriptor> actions =
      codex_apps_action_descriptors(catalog->capabilities);
  // Has to run before `actions` is moved into the record.
  std::vector<std::string> capability_ids = collect_distinct_action_values(actions);
  std::vector<ResourceHandle> resources = codex_apps_resource_entries(
      catalog->resources, catalog->capabilities, catalog->catalog_digest);
  // Taken before `resources` is moved into the result; both the definition and the instance report
  // it.
  const auto count = static_cast<std::uint32_t>(resources.size());
  ConnectorDefinition record = new_provider_catalog_record(
      kCodexAppsConnectorId, "Codex Apps",
      "Reviewed external app capabilities projected from Codex App Server.", "app_connections",
      "foreign_host", "configured", "host_owned_session", std::move(actions),
      {new_resource_kind("external_app", "External apps", count)}, {}, {},
      ConnectorDefinitionStats{}, {"foreign-host"}, {});
  // The metadata leaves this function's hands here, which is why the instance below uses the
  // separate copy of the reviewed catalog.
  record.metadata_json = std::move(metadata);
  ConnectionInstance app = new_connector_app_entry(
      kCodexAppServerInstanceId, kCodexAppsConnectorId, "app_connection", "foreign_host",
      "Codex App Server", "configured", "host_owned_session", "Host-owned session connected", count,
      std::move(capability_ids), {}, {},
      bj::object{{"adapterId", catalog->adapter_id},
                 {"catalogDigest", catalog->catalog_digest},
                 {"credentialCustody", catalog->credential_custody},
                 {"opaqueHostSessionRef", trim(session->get_string())},
                 {"foreignHostCatalog", reviewed_catalog}});
  ConnectorCatalogContribution out;
  out.definitions.push_back(std::move(record));
  out.instances.push_back(std::move(app));
  out.resources = std::move(resources);
  return out;
}

std::unique_ptr<ConnectorAdapter> make_codex_apps_adapter() {
  return std::make_unique<CodexAppsAdapter>();
}

}  // namespace nuvra::domain::connectors::catalog
