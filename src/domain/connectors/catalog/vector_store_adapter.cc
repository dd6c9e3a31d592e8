// The vector store kinds and the assembly of their catalog pieces.
#include "domain/connectors/catalog/vector_store_adapter.h"

namespace nuvra::domain::connectors::catalog {
namespace {

constexpr VectorStoreKind kKinds[] = {
    {"pinecone", "Pinecone", "knowledge.vectorStores.pinecone"},
    {"pgvector", "PGVector / Supabase", "knowledge.vectorStores.pgvector"},
    {"supabase", "Supabase Vector", "knowledge.vectorStores.supabase"},
    {"weaviate", "Weaviate", "knowledge.vectorStores.weaviate"},
    {"chroma", "Chroma", "knowledge.vectorStores.chroma"},
};

class VectorStoreAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return "vector_store"; }
  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    return vector_store_catalog(context);
  }
};

}  // namespace

std::span<const VectorStoreKind> vector_store_kinds() { return kKinds; }

ConnectorCatalogContribution vector_store_kind_catalog(const ProjectionContext&,
                                                       const VectorStoreKind&) {
  return {};
}

ConnectorCatalogContribution vector_store_catalog(const ProjectionContext& context,
                                                  const VectorStoreKindBuilder& build_kind) {
  ConnectorCatalogContribution out;
  for (const VectorStoreKind& kind : kKinds) {
    merge_catalog_contribution(out, build_kind(context, kind));
  }
  return out;
}

ConnectorCatalogContribution vector_store_catalog(const ProjectionContext& context) {
  return vector_store_catalog(context, &vector_store_kind_catalog);
}

std::unique_ptr<ConnectorAdapter> make_vector_store_adapter() {
  return std::make_unique<VectorStoreAdapter>();
}

}  // namespace nuvra::domain::connectors::catalog
