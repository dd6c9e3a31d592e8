// The Codex Apps listing: only its own instances, the one resource, one operation or all.
#include "domain/connectors/catalog/codex_apps_listing.h"

#include <gtest/gtest.h>

#include "domain/connectors/catalog/adapter_registry.h"

namespace nuvra::domain::connectors::catalog {
namespace {

// Checks the Codex Apps listing on instances made in memory, first by calling the function
// directly and then through the registry of built-in adapters. codex_instance supplies a
// connection that the listing accepts as its own, and operations_of reduces the items to their
// operation names, so most cases compare plain lists. One item is compared in full, to fix the
// fields that the short form leaves out.
records::ConnectionInstance codex_instance(std::vector<std::string> capabilities) {
  records::ConnectionInstance instance;
  instance.id = "foreign-host:codex-app-server:default";
  instance.connector_id = "codex-apps";
  instance.capability_ids = std::move(capabilities);
  return instance;
}

std::vector<std::string> operations_of(const std::vector<ProviderOperationListing>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.operation);
  return out;
}

TEST(CodexAppsListing, Cases) {
  struct Case {
    std::vector<std::string> capabilities;
    ProviderOperationListingRequest request;
    std::vector<std::string> expected;
  };
  // Filters match whole strings: "Resource" and "external_app " with its trailing space select
  // nothing, and "app.github" does not select "app.github.search" as a prefix would.
  const std::vector<Case> cases = {
      {{"app.github.search", "app.linear.read"}, {}, {"app.github.search", "app.linear.read"}},
      {{"app.github.search", "app.linear.read"},
       {"external_app", std::nullopt},
       {"app.github.search", "app.linear.read"}},
      {{"app.github.search", "app.linear.read"}, {"Resource", std::nullopt}, {}},
      {{"app.github.search", "app.linear.read"}, {"external_app ", std::nullopt}, {}},
      {{"app.github.search", "app.linear.read"},
       {std::nullopt, "app.linear.read"},
       {"app.linear.read"}},
      {{"app.github.search"}, {std::nullopt, "app.github"}, {}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    auto listed = list_codex_app_operations(codex_instance(c.capabilities), c.request);
    // Even the cases that expect no items need an answer here, since none would mean another
    // connector's instance.
    ASSERT_TRUE(listed);
    EXPECT_EQ(operations_of(*listed), c.expected);
  }
}

TEST(CodexAppsListing, ItemShapeAndOtherConnectors) {
  auto listed = list_codex_app_operations(codex_instance({"app.github.search"}), {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The listing code does not set permissions, risk or the two flags, so this also fixes their
  // defaults.
  EXPECT_EQ(to_json_text((*listed)[0]),
            R"({"connectorId":"codex-apps","resource":"external_app",)"
            R"("operation":"app.github.search","label":"app.github.search",)"
            R"("scopeKinds":["organization","role","project","capability"],"permissions":[],)"
            R"("authKind":"host_owned_session","risk":"low","writeOperation":false,)"
            R"("approvalRequired":false})");
  records::ConnectionInstance other = codex_instance({"app.github.search"});
  // Begins with the real connector id, so a prefix comparison would wrongly accept it.
  other.connector_id = "codex-apps-2";
  EXPECT_FALSE(list_codex_app_operations(other, {}));
  // Through the registry: the service's first answer that is not none.
  const auto adapters = built_in_connector_adapters();
  // The result must be the same with the other built-in adapters in the list.
  listed = list_operations_with_adapters(adapters, codex_instance({"a.b"}), {});
  ASSERT_TRUE(listed);
  EXPECT_EQ(operations_of(*listed), std::vector<std::string>{"a.b"});
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
