// The vector store assembly: pieces joined in the kinds' order, empty pieces leaving no gap.
#include "domain/connectors/catalog/vector_store_adapter.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

TEST(VectorStoreCatalog, PiecesJoinInKindOrder) {
  const bj::value config = bj::object{};
  const bj::value mcp = bj::object{};
  const auth::ConnectionAuthRegistry registry;
  const ProjectionContext context{config, mcp, registry};
  std::vector<std::string> asked;
  ConnectorCatalogContribution c =
      vector_store_catalog(context, [&](const ProjectionContext&, const VectorStoreKind& kind) {
        asked.push_back(std::string(kind.settings_path));
        ConnectorCatalogContribution piece;
        if (kind.id == "supabase") return piece;  // a kind with nothing to show
        ConnectorDefinition d;
        d.id = std::string(kind.id);
        d.display_name = std::string(kind.label);
        piece.definitions.push_back(d);
        ConnectionInstance i;
        i.id = std::string(kind.id) + ":1";
        piece.instances.push_back(i);
        ResourceHandle r;
        r.id = std::string(kind.id) + ":1:index";
        piece.resources.push_back(r);
        return piece;
      });
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "knowledge.vectorStores.pinecone", "knowledge.vectorStores.pgvector",
                       "knowledge.vectorStores.supabase", "knowledge.vectorStores.weaviate",
                       "knowledge.vectorStores.chroma"}));
  std::vector<std::string> defs;
  for (const auto& d : c.definitions) defs.push_back(d.id);
  EXPECT_EQ(defs, (std::vector<std::string>{"pinecone", "pgvector", "weaviate", "chroma"}));
  EXPECT_EQ(c.definitions[1].display_name, "PGVector / Supabase");
  ASSERT_EQ(c.instances.size(), 4u);
  EXPECT_EQ(c.instances[2].id, "weaviate:1");
  ASSERT_EQ(c.resources.size(), 4u);
  EXPECT_EQ(c.resources[3].id, "chroma:1:index");

  // Without store connections the adapter shows nothing rather than unusable rows.
  const ConnectorCatalogContribution built = vector_store_catalog(context);
  EXPECT_TRUE(built.definitions.empty());
  EXPECT_TRUE(built.instances.empty());
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
