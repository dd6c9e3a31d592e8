// The installed plugin records as the plugin store lists them, in the part their readers use
// (the foreign host admission, the plugin projections), and the count of ready Codex catalog
// bindings that admits a catalog discovery.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

inline constexpr std::string_view kCodexAppsConnector = "codex-apps";
inline constexpr std::string_view kCodexAppServerInstance = "foreign-host:codex-app-server:default";

// The stored catalog keys its tool policies by tool name.
struct PluginProviderCatalogRecord {
  std::string catalog_digest;
  std::map<std::string, boost::json::value> tools;
};
NUVRA_RECORD(PluginProviderCatalogRecord, "PluginProviderCatalogRecord",
             field("catalogDigest", &T::catalog_digest).defaulted(),
             field("tools", &T::tools).defaulted())

struct PluginProviderBindingRecord {
  std::string manifest_digest;
  std::string package_digest;
  std::string connector_id;
  std::string connection_instance_id;
  std::string availability;
  PluginProviderCatalogRecord catalog;
  std::string binding_id;
  std::string resource_grant_id;
  std::optional<std::string> revoked_at;
};
NUVRA_RECORD(PluginProviderBindingRecord, "PluginProviderBindingRecord",
             field("manifestDigest", &T::manifest_digest).defaulted(),
             field("packageDigest", &T::package_digest).defaulted(),
             field("connectorId", &T::connector_id).defaulted(),
             field("connectionInstanceId", &T::connection_instance_id).defaulted(),
             field("availability", &T::availability).defaulted(),
             field("catalog", &T::catalog).defaulted(),
             field("bindingId", &T::binding_id).defaulted(),
             field("resourceGrantId", &T::resource_grant_id).defaulted(),
             field("revokedAt", &T::revoked_at))

// A contribution of a plugin as the foreign host admission reads it: its kind, the reviewed
// capability it offers and the reviewed record behind it.
struct PluginContributionRecord {
  std::string kind;
  std::string capability_id;
  boost::json::value reviewed;
};
NUVRA_RECORD(PluginContributionRecord, "PluginContributionRecord", field("kind", &T::kind),
             field("capabilityId", &T::capability_id).defaulted(),
             field("reviewed", &T::reviewed).defaulted())

struct PluginInstalledRecord {
  std::string plugin_id;
  std::optional<std::string> manifest_digest;
  std::optional<std::string> package_digest;
  std::string lifecycle_state;
  std::vector<PluginProviderBindingRecord> provider_bindings;
  std::vector<PluginContributionRecord> contributions;
  std::string version;
  std::string display_name;
};
NUVRA_RECORD(PluginInstalledRecord, "PluginInstalledRecord", field("pluginId", &T::plugin_id),
             field("manifestDigest", &T::manifest_digest),
             field("packageDigest", &T::package_digest),
             field("lifecycleState", &T::lifecycle_state).defaulted(),
             field("providerBindings", &T::provider_bindings).defaulted(),
             field("contributions", &T::contributions).defaulted(),
             field("version", &T::version).defaulted(),
             field("displayName", &T::display_name).defaulted())

// The installed records in plugin id order, read under the lockfile's locks. Without a plugin
// lockfile nothing is installed (an empty list); a lockfile that cannot be read is an error,
// never an empty list.
Result<std::vector<PluginInstalledRecord>> load_plugin_lockfile_map();
inline Result<std::vector<PluginInstalledRecord>> plugin_installed_list() {
  return load_plugin_lockfile_map();
}
// One stored record in its listed form.
Result<PluginInstalledRecord> installed_record_of(const boost::json::object& stored);

// "ready", connector "codex-apps", instance "foreign-host:codex-app-server:default", a
// "sha256:" catalog digest and at least one catalog tool.
bool is_ready_codex_catalog_binding(const PluginProviderBindingRecord& binding);

// Over the "registered-enabled" records, their bindings of the record's own manifest and package
// digests (absent ones compare as the empty text) that are ready Codex catalog bindings.
std::size_t count_ready_codex_catalog_bindings(const std::vector<PluginInstalledRecord>& records);

}  // namespace nuvra::domain::plugins
