// Installed plugin records and the Codex catalog binding count.
#include "domain/plugins/plugin_records.h"

#include <filesystem>

#include "storage_plane/roots.h"
#include "utils/hash.h"

namespace nuvra::domain::plugins {

Result<std::vector<PluginInstalledRecord>> load_plugin_lockfile_map() {
  const auto lockfile = storage_plane::state_dir() / "plugins" / "lockfile.json";
  std::error_code ec;
  if (!std::filesystem::exists(lockfile, ec) && !ec) return std::vector<PluginInstalledRecord>{};
  return fail("plugin store unavailable: the plugin lockfile cannot be read in this build");
}

bool is_ready_codex_catalog_binding(const PluginProviderBindingRecord& b) {
  return b.availability == "ready" && b.connector_id == kCodexAppsConnector &&
         b.connection_instance_id == kCodexAppServerInstance &&
         is_sha256_digest_text(b.catalog.catalog_digest) && !b.catalog.tools.empty();
}

std::size_t count_ready_codex_catalog_bindings(const std::vector<PluginInstalledRecord>& records) {
  std::size_t count = 0;
  for (const PluginInstalledRecord& r : records) {
    if (r.lifecycle_state != "registered-enabled") continue;
    const std::string manifest = r.manifest_digest.value_or("");
    const std::string package = r.package_digest.value_or("");
    for (const PluginProviderBindingRecord& b : r.provider_bindings) {
      if (b.manifest_digest == manifest && b.package_digest == package &&
          is_ready_codex_catalog_binding(b)) {
        ++count;
      }
    }
  }
  return count;
}

}  // namespace nuvra::domain::plugins
