/*
 * Turns the vector store settings in the configuration into catalog rows: a definition and an app
 * entry for each store, and a resource for its collection where one is to be listed. One adapter
 * covers Qdrant, the other goes through kVectorStores and merges the stores' rows into one
 * contribution. Both builders find the store's settings object, read its values through the same
 * small readers, decide whether the store is configured and leave the rows to store_contribution.
 * No store is contacted, so "configured" means that the needed settings are present, not that the
 * store answers.
 */
#include "domain/connectors/catalog/vector_store_adapter.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "domain/connectors/catalog/messaging_settings.h"
#include "utils/text.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

constexpr std::string_view kQdrantId = "qdrant";

// The result points into the configuration and is valid only as long as that is. Null means that
// no path exists, or that the first existing one holds something other than an object.
const bj::object* first_settings(const bj::value& config,
                                 std::initializer_list<std::string> pointers) {
  for (const std::string& pointer : pointers) {
    boost::system::error_code ec;
    // The first path that exists ends the search, even if its value is not an object: a null under
    // "/knowledge/vectorStores/qdrant" hides usable settings under a later path.
    if (const bj::value* found = config.find_pointer(pointer, ec)) return found->if_object();
  }
  return nullptr;
}

// The first key present decides: a value that is not a non-blank text leaves the group absent.
std::optional<std::string> text_group(const bj::object* settings,
                                      std::initializer_list<std::string_view> keys) {
  // Keys are given in order of precedence. With "collectionName" set to 5 and "collection" set to
  // "docs", the result is absent, not "docs".
  if (settings == nullptr) return std::nullopt;
  for (std::string_view key : keys) {
    const bj::value* v = settings->if_contains(key);
    if (v == nullptr) continue;
    if (!v->is_string()) return std::nullopt;
    std::string_view text = trim(std::string_view(v->get_string()));
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

// Accepts whole numbers from zero up, in whichever of the three numeric forms the JSON value
// holds: 1536 and 1536.0 both give 1536. The text "1536" gives nothing.
std::optional<std::uint64_t> dimensions_group(const bj::object* settings) {
  if (settings == nullptr) return std::nullopt;
  for (std::string_view key : {"dimensions", "dimension"}) {
    const bj::value* v = settings->if_contains(key);
    if (v == nullptr) continue;
    if (v->is_uint64()) return v->get_uint64();
    // Boost.JSON's parser stores a whole number as signed when it fits, so ordinary values arrive
    // here and not in the unsigned branch. A negative one would turn into a huge number in the
    // cast.
    if (v->is_int64()) {
      if (v->get_int64() < 0) return std::nullopt;
      return static_cast<std::uint64_t>(v->get_int64());
    }
    if (v->is_double()) {
      const double d = v->get_double();
      // These tests must come before the cast, which is undefined for NaN, infinity and values out
      // of range. The upper bound lies below 2^53 (9007199254740992), up to which a double holds
      // every whole number exactly.
      if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d > 9.0e15) return std::nullopt;
      return static_cast<std::uint64_t>(d);
    }
    // A present key of another type ends the search, so "dimension" is not tried after an unusable
    // "dimensions".
    return std::nullopt;
  }
  return std::nullopt;
}

bj::value number_or_null(const std::optional<std::uint64_t>& number) {
  return number ? bj::value(*number) : bj::value(nullptr);
}

// The same ids, in the same order, as the actions in store_contribution. The app entry and the
// resource take them from here, so a change to one list has to be made in the other.
std::vector<std::string> capability_ids() {
  return {"vector.upsert", "knowledge.search", "knowledge.test_query"};
}

// The texts in which one store's rows differ from another's. The builders fill it by position and
// every member is a string, so swapping two of them still compiles and shows the wrong text.
struct StoreShape {
  std::string id;
  std::string label;
  std::string description;
  std::string resource_label;
  std::string search_label;
  std::string search_target;
  std::string upsert_result;
  std::string unconfigured_text;
};

// The provider record, the app entry and, when `resource_status` is given, the collection
// resource of one store.
ConnectorCatalogContribution store_contribution(const StoreShape& shape, bool configured,
                                                const std::optional<std::string>& collection,
                                                bj::object metadata,
                                                std::optional<std::string_view> resource_status) {
  // Action ids start with the store's id, as in "qdrant-vector-upsert", which keeps them apart
  // between stores. The capability ids are shared by all stores.
  std::vector<ConnectorActionDescriptor> actions = {
      new_action_descriptor(shape.id + "-vector-upsert", "vector.upsert", "Upsert vectors",
                            "async-task", "documents+vectors", shape.upsert_result, true),
      new_action_descriptor(shape.id + "-knowledge-search", "knowledge.search", shape.search_label,
                            "sync", shape.search_target, "citations", true),
      new_action_descriptor(shape.id + "-knowledge-test-query", "knowledge.test_query",
                            "Test query", "sync", "query", "test-answer+citations", true),
  };
  const std::string_view status = configured ? "configured" : "not-configured";
  // Serves as a count: a configured store reports 1 in the stats and for its resource kind, any
  // other 0.
  const std::uint32_t flag = configured ? 1 : 0;
  // Counted before the actions are moved into the record. Inside that call the move could come
  // first and leave nothing to count.
  const std::uint32_t action_count = static_cast<std::uint32_t>(actions.size());
  ConnectorSurfaceRef group = new_app_connections_group("page", "Knowledge", "knowledge");
  ConnectorLink link = new_surface_link("Open Knowledge", "knowledge");

  ConnectorCatalogContribution out;
  out.definitions.push_back(new_provider_catalog_record(
      shape.id, shape.label, shape.description, "knowledge", "vector-store", status, "api-key",
      std::move(actions), {new_resource_kind("collection", shape.resource_label, flag)}, {group},
      {link}, ConnectorDefinitionStats{flag, flag, action_count, std::nullopt},
      {"knowledge", "vector-store", shape.id}, {}));

  // The resource id is built on this one: for Qdrant, "vector:qdrant" and
  // "vector:qdrant:collection:default".
  const std::string app_id = "vector:" + shape.id;
  // The collection is named only for a configured store. A known collection on an incomplete store
  // still shows the unconfigured text.
  const std::string status_text =
      configured && collection ? "Collection " + *collection : shape.unconfigured_text;
  // Copied before the metadata is moved into the app entry. The resource carries the same values
  // except "source".
  bj::object resource_metadata = metadata;
  resource_metadata.erase("source");
  out.instances.push_back(new_connector_app_entry(
      app_id, shape.id, "vector-store", "vector-store", shape.label, status, "api-key", status_text,
      flag, capability_ids(), {group}, {link}, bj::value(std::move(metadata))));
  // Both are needed, and the callers use them differently: the general builder withholds the
  // status until the store is configured, while Qdrant always gives one and may lack the
  // collection.
  if (resource_status && collection) {
    out.resources.push_back(new_connector_resource_entry(
        app_id + ":collection:default", app_id, shape.id, "collection", *collection,
        *resource_status, capability_ids(), *collection, bj::value(std::move(resource_metadata))));
  }
  return out;
}

class QdrantAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return kQdrantId; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return build_qdrant_catalog(context);
  }
  // The rows come from the configuration alone.
  std::optional<std::string> catalog_cache_key(const ProjectionContext&) const override {
    return std::string();
  }
  bool catalog_reads_registry() const override { return false; }
};

// One adapter for several stores: each store in kVectorStores contributes its rows whether or not
// it is configured.
class VectorStoreAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return "vector_store"; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    ConnectorCatalogContribution out;
    for (const VectorStoreKind& store : kVectorStores) {
      // Rows are added in the order of kVectorStores, so that table also sets the order in the
      // catalog.
      merge_catalog_contribution(out, build_vector_store_catalog_entry(
                                          context.config, store.id, store.label, store.source_key));
    }
    return out;
  }
  // The rows come from the configuration alone.
  std::optional<std::string> catalog_cache_key(const ProjectionContext&) const override {
    return std::string();
  }
  bool catalog_reads_registry() const override { return false; }
};

}  // namespace

ConnectorCatalogContribution build_vector_store_catalog_entry(const bj::value& config,
                                                              std::string_view store_id,
                                                              std::string_view label,
                                                              std::string_view source_key) {
  const std::string id(store_id);
  // The id becomes part of a JSON pointer as it stands, so it must not contain "/" or "~", which
  // have a meaning there. The path under "knowledge" wins over the top-level one.
  const bj::object* settings =
      first_settings(config, {"/knowledge/vectorStores/" + id, "/vectorStores/" + id});
  // json_object_has_settings takes a pointer to a JSON value, while the search gives an object,
  // hence this copy. It is passed on only if settings were found.
  const bj::value settings_value = settings ? bj::value(*settings) : bj::value(nullptr);
  const auto endpoint = text_group(settings, {"baseUrl", "url", "host"});
  const auto collection =
      text_group(settings, {"collectionName", "collection", "indexName", "tableName", "table"});
  const auto dimensions = dimensions_group(settings);
  const auto name_space = text_group(settings, {"namespace"});
  const auto match_function = text_group(settings, {"matchFunction"});
  const auto tenant = text_group(settings, {"tenantId"});
  const auto scope_kind = text_group(settings, {"scopeKind"});
  const bool postgres_kind = store_id == "pgvector" || store_id == "supabase";

  // An endpoint alone or a collection alone is not enough.
  bool configured = json_object_has_settings(settings ? &settings_value : nullptr) &&
                    endpoint.has_value() && collection.has_value();
  // These two stores also need a match function and a scope. The settings cannot be null inside:
  // the endpoint was read from them.
  if (configured && postgres_kind) {
    // The first of tenantId and namespace that is present must say something.
    const auto scope = settings->contains("tenantId") ? tenant : name_space;
    // With a blank "tenantId" and a "namespace" of "team", the scope is absent and the store is
    // not configured, because the namespace is not a fallback for a key that is present.
    configured = match_function.has_value() && scope.has_value();
  }
  const std::string collection_name = collection.value_or("default");

  bj::object metadata;
  metadata["projectionManaged"] = true;
  metadata["adapterId"] = id;
  metadata["source"] = source_key;
  // One name fills all three keys, whichever of the accepted settings it came from: a "tableName"
  // of "docs" appears as collection, index and table.
  metadata["collectionName"] = collection_name;
  metadata["indexName"] = collection_name;
  metadata["tableName"] = collection_name;
  metadata["matchFunction"] = text_or_null(match_function);
  metadata["namespace"] = text_or_null(name_space);
  metadata["tenantId"] = text_or_null(tenant);
  metadata["scopeKind"] = text_or_null(scope_kind);
  metadata["schemaVersion"] =
      postgres_kind ? bj::value("nuvra_knowledge_pgvector_v1") : bj::value(nullptr);
  metadata["dimensions"] = number_or_null(dimensions);

  StoreShape shape{id,
                   std::string(label),
                   std::string(label) + " vector index for Nuvra Organization Knowledge.",
                   "Vector collection",
                   "Search knowledge",
                   "query+knowledge-scope",
                   "vector-index",
                   "Vector store is not configured"};
  // The collection name is always set here, so the status alone decides about the resource: a
  // store that is not configured lists none.
  return store_contribution(
      shape, configured, collection_name, std::move(metadata),
      configured ? std::optional<std::string_view>("configured") : std::nullopt);
}

ConnectorCatalogContribution build_qdrant_catalog(const ProjectionContext& context) {
  // Qdrant has one more place to look, "/knowledge/vectorIndex/qdrant", tried between the two that
  // the other stores use.
  const bj::object* settings = first_settings(
      context.config,
      {"/knowledge/vectorStores/qdrant", "/knowledge/vectorIndex/qdrant", "/vectorStores/qdrant"});
  const bj::value settings_value = settings ? bj::value(*settings) : bj::value(nullptr);
  // Fewer names are accepted than for the other stores: "host" is no endpoint here, and
  // "indexName" or "table" no collection.
  const auto endpoint = text_group(settings, {"baseUrl", "url"});
  const auto collection = text_group(settings, {"collectionName", "collection"});
  const auto dimensions = dimensions_group(settings);
  const bool configured = json_object_has_settings(settings ? &settings_value : nullptr) &&
                          endpoint.has_value() && collection.has_value();

  bj::object metadata;
  metadata["projectionManaged"] = true;
  metadata["adapterId"] = kQdrantId;
  metadata["source"] = "knowledge.vectorStores.qdrant";
  // A missing collection stays null here instead of becoming "default", and store_contribution
  // then lists no resource.
  metadata["collectionName"] = text_or_null(collection);
  metadata["dimensions"] = number_or_null(dimensions);

  StoreShape shape{std::string(kQdrantId),
                   "Qdrant",
                   "External vector index for Nuvra Knowledge search and upsert runtime.",
                   "Qdrant collection",
                   "Search vectors",
                   "query+vector",
                   "qdrant-points",
                   "Qdrant collection is not configured"};
  // A known collection is listed even before the store is set up.
  return store_contribution(shape, configured, collection, std::move(metadata),
                            configured ? "configured" : "not-configured");
}

std::unique_ptr<ConnectorAdapter> make_qdrant_adapter() {
  return std::make_unique<QdrantAdapter>();
}

std::unique_ptr<ConnectorAdapter> make_vector_store_adapter() {
  return std::make_unique<VectorStoreAdapter>();
}

}  // namespace nuvra::domain::connectors::catalog
