// The vector store entries of the catalog: the "qdrant" adapter and the "vector_store" adapter
// with its five stores. Each store is a provider with three actions, an app entry saying whether
// the store is set up, and a collection resource once one is known. Only the settings of the
// configuration are read; no store is contacted.
#pragma once

#include <memory>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

struct VectorStoreKind {
  std::string_view id;
  std::string_view label;
  std::string_view source_key;
};

// pinecone, pgvector, supabase, weaviate, chroma, in catalog order.
inline constexpr VectorStoreKind kVectorStores[] = {
    {"pinecone", "Pinecone", "knowledge.vectorStores.pinecone"},
    {"pgvector", "PGVector / Supabase", "knowledge.vectorStores.pgvector"},
    {"supabase", "Supabase Vector", "knowledge.vectorStores.supabase"},
    {"weaviate", "Weaviate", "knowledge.vectorStores.weaviate"},
    {"chroma", "Chroma", "knowledge.vectorStores.chroma"},
};

// One provider record, one app entry and zero or one resource entry for one store.
ConnectorCatalogContribution build_vector_store_catalog_entry(const boost::json::value& config,
                                                              std::string_view store_id,
                                                              std::string_view label,
                                                              std::string_view source_key);
ConnectorCatalogContribution build_qdrant_catalog(const ProjectionContext& context);

std::unique_ptr<ConnectorAdapter> make_qdrant_adapter();
std::unique_ptr<ConnectorAdapter> make_vector_store_adapter();

}  // namespace nuvra::domain::connectors::catalog
