// Installed plugin records and the Codex catalog binding count.
#include "domain/plugins/plugin_records.h"

#include <boost/json/object.hpp>

#include "domain/plugins/plugin_lockfile_store.h"
#include "utils/hash.h"

namespace nuvra::domain::plugins {

// Turns the lockfile's stored JSON objects into typed records, wraps them as listings and counts
// the ready Codex catalog bindings among them. Loading passes each stored plugin through
// installed_record_of, so one record that fails to parse fails the whole load instead of being
// left out.
Result<PluginInstalledRecord> installed_record_of(const boost::json::object& stored) {
  auto record = from_json_value<PluginInstalledRecord>(boost::json::value(stored));
  if (!record) return fail("parse plugin lockfile failed: {}", record.error().text());
  return record;
}

Result<std::vector<PluginInstalledRecord>> load_plugin_lockfile_map() {
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
  std::vector<PluginInstalledRecord> out;
  out.reserve(lockfile.plugins.size());
  for (const auto& [id, stored] : lockfile.plugins) {
    NUVRA_TRY_LET(PluginInstalledRecord record, installed_record_of(stored));
    out.push_back(std::move(record));
  }
  return out;
}

Result<std::vector<PluginInstalledListing>> load_plugin_installed_listings() {
  NUVRA_TRY_LET(std::vector<PluginInstalledRecord> records, load_plugin_lockfile_map());
  std::vector<PluginInstalledListing> out;
  out.reserve(records.size());
  for (PluginInstalledRecord& r : records) out.push_back({std::move(r), {}});
  return out;
}

bool is_ready_codex_catalog_binding(const PluginProviderBindingRecord& b) {
  return b.availability == "ready" && b.connector_id == kCodexAppsConnector &&
         b.connection_instance_id == kCodexAppServerInstance &&
         is_sha256_digest_text(b.catalog.catalog_digest) && !b.catalog.tools.empty();
}

std::size_t count_ready_codex_catalog_bindings(const std::vector<PluginInstalledListing>& records) {
  std::size_t count = 0;
  for (const PluginInstalledListing& listing : records) {
    const PluginInstalledRecord& r = listing.record;
    // A plugin in another lifecycle state adds nothing to the count, even when its bindings are
    // ready.
    if (r.lifecycle_state != PluginLifecycleState::kRegisteredEnabled) continue;
    // The empty text stands in for an absent digest, so a record without one matches only bindings
    // whose digest is empty as well.
    const std::string manifest = r.manifest_digest.value_or("");
    const std::string package = r.package_digest.value_or("");
    for (const PluginProviderBindingRecord& b : r.provider_bindings) {
      // Both digests must match, so a binding made for an earlier manifest is skipped: with two
      // ready bindings, one on manifest A and one on B, a record on B counts 1.
      if (b.manifest_digest == manifest && b.package_digest == package &&
          is_ready_codex_catalog_binding(b)) {
        ++count;
      }
    }
  }
  return count;
}

}  // namespace nuvra::domain::plugins
