// The installed plugin records as the plugin store lists them, the contributions the foreign
// host admission reads beside them, and the count of ready Codex catalog bindings that admits a
// catalog discovery.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include "domain/plugins/plugin_installed_record.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

inline constexpr std::string_view kCodexAppsConnector = "codex-apps";
inline constexpr std::string_view kCodexAppServerInstance = "foreign-host:codex-app-server:default";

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

// An installed record with the reviewed contributions a listing knows for it. The lockfile keeps
// no contributions, so a listing read from it has none.
struct PluginInstalledListing {
  PluginInstalledRecord record;
  std::vector<PluginContributionRecord> contributions;
};

// The installed records in plugin id order, read under the lockfile's locks. Without a plugin
// lockfile nothing is installed (an empty list); a lockfile that cannot be read is an error,
// never an empty list.
Result<std::vector<PluginInstalledRecord>> load_plugin_lockfile_map();
inline Result<std::vector<PluginInstalledRecord>> plugin_installed_list() {
  return load_plugin_lockfile_map();
}
// The same records as listings, without contributions.
Result<std::vector<PluginInstalledListing>> load_plugin_installed_listings();
// One stored record as its typed record.
Result<PluginInstalledRecord> installed_record_of(const boost::json::object& stored);

// "ready", connector "codex-apps", instance "foreign-host:codex-app-server:default", a
// "sha256:" catalog digest and at least one catalog tool.
bool is_ready_codex_catalog_binding(const PluginProviderBindingRecord& binding);

// Over the "registered-enabled" records, their bindings of the record's own manifest and package
// digests (absent ones compare as the empty text) that are ready Codex catalog bindings.
std::size_t count_ready_codex_catalog_bindings(const std::vector<PluginInstalledListing>& records);

}  // namespace nuvra::domain::plugins
