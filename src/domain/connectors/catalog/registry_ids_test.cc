// The registry's identifiers, exactly as catalogs, records and logs name them: hyphens and
// underscores are not interchangeable.
#include <gtest/gtest.h>

#include "domain/connectors/catalog/adapter_registry.h"

namespace nuvra::domain::connectors::catalog {
namespace {

TEST(ConnectorAdapterRegistry, IdentifiersInTheirFixedOrder) {
  // The lists are compared as sequences, so an adapter that is added, dropped, renamed or moved
  // fails here until this list follows.
  const std::vector<std::string> expected{"feishu",        "google",     "gmail",
                                          "notion",        "qdrant",     "vector_store",
                                          "slack",         "telegram",   "channel",
                                          "codex-apps",    "mcp",        "ai-provider",
                                          "agent-runtime", "web_search", "audio",
                                          "vercel",        "railway",    "custom-api",
                                          "smtp",          "database",   "browser_automation",
                                          "provider_pool"};
  // The second round asks for the adapters again: a list that grew or changed order between two
  // calls would pass the first comparison and fail this one.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> ids;
    // id() gives a string view, which turns into a std::string only explicitly, hence emplace_back
    // rather than push_back.
    for (const auto& adapter : built_in_connector_adapters()) ids.emplace_back(adapter->id());
    EXPECT_EQ(ids, expected);
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
