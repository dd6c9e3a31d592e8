// The vector store entries: where the settings are found, which keys decide, when a store counts
// as configured, and which entries and resources follow from that.
#include "domain/connectors/catalog/vector_store_adapter.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_writer.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

ConnectorCatalogContribution store(std::string_view id, const char* config_text) {
  const bj::value config = bj::parse(config_text);
  for (const VectorStoreKind& kind : kVectorStores) {
    if (kind.id == id) {
      return build_vector_store_catalog_entry(config, kind.id, kind.label, kind.source_key);
    }
  }
  ADD_FAILURE() << id;
  return {};
}

ConnectorCatalogContribution qdrant(const char* config_text) {
  const bj::value config = bj::parse(config_text);
  const bj::value mcp = bj::object();
  auth::ConnectionAuthRegistry registry;
  return build_qdrant_catalog(ProjectionContext{config, mcp, registry});
}

TEST(VectorStoreCatalog, AStoreWithoutSettingsIsListedButNotConfigured) {
  const auto c = store("weaviate", "{}");
  ASSERT_EQ(c.definitions.size(), 1u);
  ASSERT_EQ(c.instances.size(), 1u);
  EXPECT_TRUE(c.resources.empty());
  EXPECT_EQ(c.definitions[0].status, "not-configured");
  EXPECT_EQ(c.definitions[0].summary, "Weaviate vector index for Nuvra Organization Knowledge.");
  EXPECT_EQ(c.instances[0].id, "vector:weaviate");
  EXPECT_EQ(c.instances[0].status, "not-configured");
  EXPECT_EQ(c.instances[0].config_summary, "Vector store is not configured");
  EXPECT_EQ(c.instances[0].metadata_json.at("collectionName"), "default");
  EXPECT_TRUE(c.instances[0].metadata_json.at("schemaVersion").is_null());
}

TEST(VectorStoreCatalog, AConfiguredStoreGetsItsCollectionResource) {
  const auto c = store("weaviate",
                       R"({"knowledge":{"vectorStores":{"weaviate":
                           {"url":" https://w.example ","indexName":"docs","dimensions":1536}}}})");
  ASSERT_EQ(c.resources.size(), 1u);
  EXPECT_EQ(c.instances[0].status, "configured");
  EXPECT_EQ(c.instances[0].config_summary, "Collection docs");
  EXPECT_EQ(c.resources[0].id, "vector:weaviate:collection:default");
  EXPECT_EQ(c.resources[0].instance_id, "vector:weaviate");
  EXPECT_EQ(c.resources[0].display_name, "docs");
  EXPECT_EQ(c.resources[0].status, "configured");
  EXPECT_EQ(c.resources[0].metadata_json.at("dimensions"), 1536);
  EXPECT_FALSE(c.resources[0].metadata_json.as_object().contains("source"));
  EXPECT_EQ(c.instances[0].metadata_json.at("source"), "knowledge.vectorStores.weaviate");
  std::vector<std::string> action_ids;
  for (const auto& a : c.definitions[0].capabilities) action_ids.push_back(a.id);
  EXPECT_EQ(action_ids,
            (std::vector<std::string>{"weaviate-vector-upsert", "weaviate-knowledge-search",
                                      "weaviate-knowledge-test-query"}));
  EXPECT_EQ(c.definitions[0].capabilities[1].input_kind, "query+knowledge-scope");
  EXPECT_EQ(c.definitions[0].capabilities[0].output_kind, "vector-index");
}

TEST(VectorStoreCatalog, ConfiguredRulesPerStore) {
  struct Case {
    const char* store;
    const char* settings;
    bool configured;
  };
  const Case cases[] = {
      // Postgres-backed stores need a match function and a tenant or namespace.
      {"pgvector", R"({"url":"postgres://x","table":"kb"})", false},
      {"pgvector", R"({"url":"postgres://x","table":"kb","matchFunction":"m","namespace":"n"})",
       true},
      {"pgvector",
       R"({"url":"postgres://x","table":"kb","matchFunction":"m","tenantId":" ","namespace":"n"})",
       false},
      {"supabase", R"({"host":"h","collection":"c","matchFunction":"m","tenantId":"t"})", true},
      // The first present key of a group decides, even when it is not a text.
      {"chroma", R"({"baseUrl":42,"url":"http://c","collection":"c"})", false},
      {"chroma", R"({"url":"http://c","collectionName":"","collection":"c"})", false},
      {"pinecone", R"({"url":"http://p","collection":"c"})", true},
      // Settings that say nothing make nothing configured.
      {"pinecone", R"({"enabled":false})", false},
  };
  for (const Case& c : cases) {
    const std::string config =
        std::string(R"({"vectorStores":{")") + c.store + "\":" + c.settings + "}}";
    const auto got = store(c.store, config.c_str());
    EXPECT_EQ(got.instances.at(0).status, c.configured ? "configured" : "not-configured")
        << c.store << " " << c.settings;
    EXPECT_EQ(got.resources.size(), c.configured ? 1u : 0u) << c.settings;
  }
}

TEST(VectorStoreCatalog, KnowledgeSettingsComeBeforeTheTopLevelOnes) {
  const auto c = store("pinecone", R"({"knowledge":{"vectorStores":{"pinecone":{"url":"u"}}},
                                      "vectorStores":{"pinecone":{"url":"u","collection":"c"}}})");
  EXPECT_EQ(c.instances.at(0).status, "not-configured");
}

TEST(VectorStoreCatalog, DimensionsMustBeWholeAndNotNegative) {
  struct Case {
    const char* value;
    const char* expected;
  };
  const Case cases[] = {{"1536", "1536"},  {"-1", "null"},   {"1536.5", "null"},
                        {"\"8\"", "null"}, {"768.0", "768"}, {"0", "0"}};
  for (const Case& c : cases) {
    const std::string config =
        std::string(R"({"vectorStores":{"chroma":{"url":"u","collection":"c","dimension":)") +
        c.value + "}}}";
    const auto got = store("chroma", config.c_str());
    EXPECT_EQ(json::write(got.instances.at(0).metadata_json.at("dimensions")), c.expected)
        << c.value;
  }
}

TEST(QdrantCatalog, SettingsUnderTheVectorIndexAreRead) {
  const auto c = qdrant(
      R"({"knowledge":{"vectorIndex":{"qdrant":{"baseUrl":"http://q","collectionName":"kb"}}}})");
  ASSERT_EQ(c.instances.size(), 1u);
  EXPECT_EQ(c.instances[0].id, "vector:qdrant");
  EXPECT_EQ(c.instances[0].status, "configured");
  EXPECT_EQ(c.instances[0].config_summary, "Collection kb");
  ASSERT_EQ(c.resources.size(), 1u);
  EXPECT_EQ(c.resources[0].status, "configured");
  EXPECT_EQ(c.definitions.at(0).capabilities.at(1).title, "Search vectors");
  EXPECT_EQ(c.definitions.at(0).capabilities.at(1).input_kind, "query+vector");
  EXPECT_EQ(c.definitions.at(0).capabilities.at(0).output_kind, "qdrant-points");
}

TEST(QdrantCatalog, AKnownCollectionIsListedBeforeTheStoreIsSetUp) {
  const auto c = qdrant(R"({"vectorStores":{"qdrant":{"collection":"docs"}}})");
  EXPECT_EQ(c.instances.at(0).status, "not-configured");
  EXPECT_EQ(c.instances.at(0).config_summary, "Qdrant collection is not configured");
  ASSERT_EQ(c.resources.size(), 1u);
  EXPECT_EQ(c.resources[0].status, "not-configured");
  EXPECT_EQ(c.resources[0].display_name, "docs");

  const auto none = qdrant("{}");
  EXPECT_TRUE(none.resources.empty());
  EXPECT_TRUE(none.instances.at(0).metadata_json.at("collectionName").is_null());
}

TEST(VectorStoreCatalog, TheAdapterListsItsFiveStoresInOrder) {
  const bj::value config = bj::object();
  const bj::value mcp = bj::object();
  auth::ConnectionAuthRegistry registry;
  const auto adapter = make_vector_store_adapter();
  const auto c = adapter->catalog(ProjectionContext{config, mcp, registry});
  std::vector<std::string> ids;
  for (const auto& i : c.instances) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"vector:pinecone", "vector:pgvector", "vector:supabase",
                                           "vector:weaviate", "vector:chroma"}));
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
