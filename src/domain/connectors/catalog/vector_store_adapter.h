// The vector store adapter ("vector_store"): one catalog piece per supported store kind, in a
// fixed order, joined into one contribution.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

struct VectorStoreKind {
  std::string_view id;
  std::string_view label;
  std::string_view settings_path;
};
std::span<const VectorStoreKind> vector_store_kinds();

// One kind's piece, from the settings at its configuration path. The store connections
// themselves are not part of this program yet, so a kind contributes nothing.
ConnectorCatalogContribution vector_store_kind_catalog(const ProjectionContext& context,
                                                       const VectorStoreKind& kind);

using VectorStoreKindBuilder =
    std::function<ConnectorCatalogContribution(const ProjectionContext&, const VectorStoreKind&)>;
ConnectorCatalogContribution vector_store_catalog(const ProjectionContext& context,
                                                  const VectorStoreKindBuilder& build_kind);
ConnectorCatalogContribution vector_store_catalog(const ProjectionContext& context);

std::unique_ptr<ConnectorAdapter> make_vector_store_adapter();

}  // namespace nuvra::domain::connectors::catalog
