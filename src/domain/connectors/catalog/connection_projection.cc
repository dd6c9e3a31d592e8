// Assembly of the connection projection.
#include "domain/connectors/catalog/connection_projection.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/connectors/auth/auth_records.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// In the order of the pieces, each id once (the first stays).
template <class T>
void append_unseen(std::vector<const T*>& out, std::pmr::unordered_set<std::string_view>& seen,
                   const std::vector<T>& rows) {
  for (const T& row : rows) {
    if (seen.insert(row.id).second) out.push_back(&row);
  }
}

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

// Every instance of a piece finished as the projection shows it; this depends on the
// registry only, so a kept piece stays finished while the registry is unchanged.
void finish_instances(const auth::ConnectionAuthRegistry& registry,
                      std::vector<ConnectionInstance>& instances) {
  for (ConnectionInstance& instance : instances) {
    if (bj::object* meta = instance.metadata_json.if_object();
        meta && !meta->contains("resourceDiscovery")) {
      (*meta)["resourceDiscovery"] = unsupported_discovery();
    }
    add_saved_config(registry, instance);
  }
}

std::shared_ptr<const ConnectorCatalogContribution> finished_piece(
    const ConnectorAdapter& adapter, const ProjectionContext& context) {
  auto piece = std::make_shared<ConnectorCatalogContribution>(adapter.catalog(context));
  finish_instances(context.registry, piece->instances);
  return piece;
}

// Equal with their members in the same order: rows may follow the order of the
// configuration's members, so a reordered configuration is not the same input.
bool same_json(const bj::value& a, const bj::value& b) {
  if (a.kind() != b.kind()) return false;
  if (const bj::object* x = a.if_object()) {
    const bj::object& y = b.get_object();
    if (x->size() != y.size()) return false;
    for (auto i = x->begin(), j = y.begin(); i != x->end(); ++i, ++j) {
      if (i->key() != j->key() || !same_json(i->value(), j->value())) return false;
    }
    return true;
  }
  if (const bj::array* x = a.if_array()) {
    const bj::array& y = b.get_array();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!same_json((*x)[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

// The configuration, MCP servers and registry of the last listing, numbered: listings over the
// same inputs get the same number, so a kept piece is checked against one number instead of
// each piece comparing the whole inputs again. The configuration and MCP servers alone have a
// number of their own, for the pieces that do not read the registry.
struct SeenInputs {
  std::mutex mutex;
  bool any = false;
  bj::value config;
  bj::value mcp_servers;
  std::string mcp_servers_text;
  auth::ConnectionAuthRegistry registry;
  std::uint64_t generation = 0;
  std::uint64_t settings_generation = 0;
};

struct InputNumbers {
  std::uint64_t all = 0;
  std::uint64_t settings = 0;
};

InputNumbers inputs_generation(const ProjectionContext& context) {
  static SeenInputs* const seen = new SeenInputs();
  std::lock_guard lock(seen->mutex);
  const bool same_settings = seen->any && same_json(seen->config, context.config) &&
                             same_json(seen->mcp_servers, context.mcp_servers) &&
                             seen->mcp_servers_text == context.mcp_servers_text;
  if (same_settings && seen->registry == context.registry) {
    return {seen->generation, seen->settings_generation};
  }
  if (!same_settings) {
    seen->config = context.config;
    seen->mcp_servers = context.mcp_servers;
    seen->mcp_servers_text = context.mcp_servers_text;
    ++seen->settings_generation;
  }
  seen->registry = context.registry;
  seen->any = true;
  return {++seen->generation, seen->settings_generation};
}

// The registry entries of a piece's instances, in the order of its instances (none: no entry):
// all the finishing of a piece reads of the registry.
std::vector<std::optional<auth::ConnectionAuthState>> registry_entries_of(
    const ConnectorCatalogContribution& piece, const auth::ConnectionAuthRegistry& registry) {
  std::vector<std::optional<auth::ConnectionAuthState>> entries;
  entries.reserve(piece.instances.size());
  for (const ConnectionInstance& instance : piece.instances) {
    auto entry = registry.connections.find(instance.id);
    entries.push_back(entry == registry.connections.end()
                          ? std::nullopt
                          : std::optional<auth::ConnectionAuthState>(entry->second));
  }
  return entries;
}

bool same_registry_entries(const ConnectorCatalogContribution& piece,
                           const std::vector<std::optional<auth::ConnectionAuthState>>& entries,
                           const auth::ConnectionAuthRegistry& registry) {
  if (entries.size() != piece.instances.size()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto entry = registry.connections.find(piece.instances[i].id);
    const bool present = entry != registry.connections.end();
    if (present != entries[i].has_value() || (present && entry->second != *entries[i])) {
      return false;
    }
  }
  return true;
}

// The finished pieces of the adapters that give a cache key, with the inputs they were built
// from. A piece of an adapter whose catalog does not read the registry also keeps the entries
// of its instances, and stands while they and the configuration and MCP servers do.
struct KeptPiece {
  std::string adapter_id;
  std::string key;
  InputNumbers inputs;
  std::optional<std::vector<std::optional<auth::ConnectionAuthState>>> registry_entries;
  std::shared_ptr<const ConnectorCatalogContribution> piece;
};

bool still_stands(const KeptPiece& kept, const InputNumbers& inputs,
                  const auth::ConnectionAuthRegistry& registry) {
  if (kept.inputs.all == inputs.all) return true;
  return kept.registry_entries && kept.inputs.settings == inputs.settings &&
         same_registry_entries(*kept.piece, *kept.registry_entries, registry);
}

struct KeptPieces {
  std::mutex mutex;
  std::vector<KeptPiece> pieces;
};

// Never destroyed: listings may run on other threads while the process exits.
KeptPieces& kept_pieces() {
  static KeptPieces* const kept = new KeptPieces();
  return *kept;
}

// `inputs` numbers the listing's inputs, taken at the first keyed adapter.
std::shared_ptr<const ConnectorCatalogContribution> piece_of(const ConnectorAdapter& adapter,
                                                             const ProjectionContext& context,
                                                             std::optional<InputNumbers>& inputs) {
  std::optional<std::string> key = adapter.catalog_cache_key(context);
  if (!key) return finished_piece(adapter, context);
  if (!inputs) inputs = inputs_generation(context);
  KeptPieces& kept = kept_pieces();
  const std::string_view id = adapter.id();
  {
    std::lock_guard lock(kept.mutex);
    for (const KeptPiece& k : kept.pieces) {
      if (k.adapter_id == id && k.key == *key && still_stands(k, *inputs, context.registry)) {
        return k.piece;
      }
    }
  }
  // Built outside the lock: two listings at once may both build it, and the later one is kept.
  std::shared_ptr<const ConnectorCatalogContribution> piece = finished_piece(adapter, context);
  // Live state that moved while the rows were built leaves them unkept.
  if (adapter.catalog_cache_key(context) != key) return piece;
  KeptPiece fresh{std::string(id), std::move(*key), *inputs, std::nullopt, piece};
  if (!adapter.catalog_reads_registry()) {
    fresh.registry_entries = registry_entries_of(*piece, context.registry);
  }
  std::shared_ptr<const ConnectorCatalogContribution> replaced;
  {
    std::lock_guard lock(kept.mutex);
    auto found = std::find_if(kept.pieces.begin(), kept.pieces.end(),
                              [&](const KeptPiece& k) { return k.adapter_id == id; });
    if (found == kept.pieces.end()) {
      kept.pieces.push_back(std::move(fresh));
    } else {
      // The old rows go when their last listing lets go of them, outside the lock.
      replaced = std::exchange(found->piece, nullptr);
      *found = std::move(fresh);
    }
  }
  return piece;
}

}  // namespace

void dedup_connection_projection(ConnectorCatalogContribution& projection) {
  dedup_by_id(projection.definitions);
  dedup_by_id(projection.instances);
  dedup_by_id(projection.resources);
}

SharedConnectionProjection build_shared_connection_projection(
    const std::vector<std::unique_ptr<ConnectorAdapter>>& adapters,
    const ProjectionContext& context) {
  SharedConnectionProjection out;
  out.pieces.reserve(adapters.size());
  std::size_t definitions = 0;
  std::size_t instances = 0;
  std::size_t resources = 0;
  std::optional<InputNumbers> inputs;
  for (const auto& adapter : adapters) {
    out.pieces.push_back(piece_of(*adapter, context, inputs));
    definitions += out.pieces.back()->definitions.size();
    instances += out.pieces.back()->instances.size();
    resources += out.pieces.back()->resources.size();
  }
  out.definitions.reserve(definitions);
  out.instances.reserve(instances);
  out.resources.reserve(resources);
  // The set's nodes come from one buffer, given back at once: an allocation and a free per
  // row of every listing were a good part of its cost.
  std::pmr::monotonic_buffer_resource arena;
  std::pmr::unordered_set<std::string_view> seen(&arena);
  seen.reserve(std::max({definitions, instances, resources}));
  for (const auto& piece : out.pieces) append_unseen(out.definitions, seen, piece->definitions);
  seen.clear();
  for (const auto& piece : out.pieces) append_unseen(out.instances, seen, piece->instances);
  seen.clear();
  for (const auto& piece : out.pieces) append_unseen(out.resources, seen, piece->resources);
  return out;
}

ConnectorCatalogContribution build_connection_projection(
    const std::vector<std::unique_ptr<ConnectorAdapter>>& adapters,
    const ProjectionContext& context) {
  const SharedConnectionProjection shared = build_shared_connection_projection(adapters, context);
  ConnectorCatalogContribution out;
  out.definitions.reserve(shared.definitions.size());
  out.instances.reserve(shared.instances.size());
  out.resources.reserve(shared.resources.size());
  for (const ConnectorDefinition* row : shared.definitions) out.definitions.push_back(*row);
  for (const ConnectionInstance* row : shared.instances) out.instances.push_back(*row);
  for (const ResourceHandle* row : shared.resources) out.resources.push_back(*row);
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
