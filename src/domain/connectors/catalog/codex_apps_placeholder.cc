// The Codex Apps placeholder: the same ids, names and auth kind as the full projection, so the
// connection keeps its place in the catalog whatever the host's state.
#include "domain/connectors/catalog/codex_apps_placeholder.h"

#include <boost/json/object.hpp>

namespace nuvra::domain::connectors::catalog {

ConnectorCatalogContribution codex_apps_placeholder_catalog(std::string_view status,
                                                            std::string_view message) {
  ConnectorResourceKind kind = new_resource_kind("external_app", "External apps", 0);
  ConnectorDefinition record = new_provider_catalog_record(
      kCodexAppsConnectorId, "Codex Apps",
      "Reviewed external app capabilities projected from Codex App Server.", "app_connections",
      "foreign_host", status, "host_owned_session", {}, {std::move(kind)}, {}, {},
      ConnectorDefinitionStats{}, {"foreign-host"}, {});
  boost::json::object metadata;
  metadata["adapterId"] = "codex-app-server";
  ConnectionInstance entry =
      new_connector_app_entry(kCodexAppServerInstanceId, kCodexAppsConnectorId, "app_connection",
                              "foreign_host", "Codex App Server", status, "host_owned_session",
                              message, 0, {}, {}, {}, std::move(metadata));
  ConnectorCatalogContribution out;
  out.definitions.push_back(std::move(record));
  out.instances.push_back(std::move(entry));
  return out;
}

}  // namespace nuvra::domain::connectors::catalog
