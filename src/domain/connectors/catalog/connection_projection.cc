// Assembly of the connection projection.
#include "domain/connectors/catalog/connection_projection.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>

#include <boost/json/object.hpp>

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

template <class T>
void dedup_by_id(std::vector<T>& list) {
  // The ids are looked at in place; the list moves only when something is dropped.
  std::unordered_set<std::string_view> seen;
  seen.reserve(list.size());
  std::vector<bool> repeated(list.size());
  bool any = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!seen.insert(list[i].id).second) repeated[i] = any = true;
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (repeated[i]) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
}

// Written into every instance that says nothing of its resource discovery.
const bj::object& unsupported_discovery() {
  static const bj::object* const kNotice = new bj::object{
      {"message", "This connection does not expose grantable items."}, {"mode", "unsupported"}};
  return *kNotice;
}

void add_saved_config(const auth::ConnectionAuthRegistry& registry, ConnectionInstance& instance) {
  auto entry = registry.connections.find(instance.id);
  if (entry == registry.connections.end() || entry->second.connector_id != instance.connector_id ||
      !entry->second.auth || entry->second.auth->connection_config.empty()) {
    return;
  }
  bj::object* meta = instance.metadata_json.if_object();
  if (!meta) return;
  const std::map<std::string, std::string>& saved = entry->second.auth->connection_config;
  std::map<std::string, std::string> pairs;
  if (const bj::value* fields = meta->if_contains("connectionConfig");
      fields && fields->is_array()) {
    for (const bj::value& field : fields->as_array()) {
      const bj::object* f = field.if_object();
      if (!f) continue;
      const bj::value* secret = f->if_contains("secret");
      if (secret && secret->is_bool() && secret->as_bool()) continue;
      const bj::value* key = f->if_contains("key");
      if (!key || !key->is_string() || key->as_string() == "baseUrl") continue;
      auto value = saved.find(std::string(key->as_string()));
      if (value != saved.end()) pairs.insert(*value);
    }
  }
  if (pairs.empty()) return;
  bj::value* api_key = meta->if_contains("apiKey");
  if (!api_key || !api_key->is_object()) return;
  bj::object saved_config;
  for (const auto& [k, v] : pairs) saved_config[k] = v;
  api_key->as_object()["savedConfig"] = std::move(saved_config);
}

}  // namespace

void dedup_connection_projection(ConnectorCatalogContribution& projection) {
  dedup_by_id(projection.definitions);
  dedup_by_id(projection.instances);
  dedup_by_id(projection.resources);
}

ConnectorCatalogContribution build_connection_projection(
    const std::vector<std::unique_ptr<ConnectorAdapter>>& adapters,
    const ProjectionContext& context) {
  ConnectorCatalogContribution out;
  for (const auto& adapter : adapters) merge_catalog_contribution(out, adapter->catalog(context));
  dedup_connection_projection(out);
  for (ConnectionInstance& instance : out.instances) {
    if (bj::object* meta = instance.metadata_json.if_object();
        meta && !meta->contains("resourceDiscovery")) {
      (*meta)["resourceDiscovery"] = unsupported_discovery();
    }
    add_saved_config(context.registry, instance);
  }
  return out;
}

std::vector<ConnectorDefinition> build_connector_definitions(
    const std::vector<std::unique_ptr<ConnectorAdapter>>& adapters,
    const ProjectionContext& context) {
  ConnectorCatalogContribution out;
  for (const auto& adapter : adapters) {
    std::vector<ConnectorDefinition> defs = adapter->definitions(context);
    out.definitions.insert(out.definitions.end(), std::make_move_iterator(defs.begin()),
                           std::make_move_iterator(defs.end()));
  }
  dedup_connection_projection(out);
  return std::move(out.definitions);
}

}  // namespace nuvra::domain::connectors::catalog
