// The provider-pool catalog: letters' builders, named connections, auth kinds, statuses and
// counts laid over from the registry, and the probe.
#include "domain/connectors/catalog/provider_pool_adapter.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/catalog/adapter_registry.h"
#include "domain/connectors/catalog/connection_projection.h"
#include "domain/connectors/provider_pool/request_tables.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;
using L = auth::ConnectionLifecycleState;

bj::value pool_manifest(std::string_view id, std::string_view auth_type, std::string_view owner) {
  return bj::object{{"manifestId", fmt::format("nuvra.provider.{}.v1", id)},
                    {"auth", bj::object{{"type", auth_type}}},
                    {"connectionOwnerId", owner}};
}

void add_pool_provider(ConnectorCatalogContribution& c, std::string id, std::string auth_type,
                       bool executable, std::string owner, bool publish) {
  ConnectorDefinition record = new_provider_catalog_record(
      id, "Name " + id, "d", "Sales", "provider_pool", publish ? "not-configured" : "available",
      auth_type,
      {new_action_descriptor("connection." + id + ".lead.list", "lead.list", "List",
                             "provider_pool_readonly", "resource", "lead_results", executable)},
      {new_resource_kind("lead", "lead", 1)}, {}, {}, {0, 0, 1, std::nullopt},
      {"provider-pool", "read-only"}, {"note"});
  record.metadata_json = pool_manifest(id, auth_type, owner);
  c.definitions.push_back(record);
  if (!publish) return;
  if (owner == id) {
    c.instances.push_back(new_connector_app_entry("app:" + id, id, "app_connection",
                                                  "provider_pool", "Name " + id, "not-configured",
                                                  auth_type, "Read-only provider-pool connector.",
                                                  1, {"lead.list"}, {}, {}, record.metadata_json));
  }
  c.resources.push_back(new_connector_resource_entry(
      "provider-pool:" + id + ":lead", "app:" + owner, id, "lead", "lead", "not-configured",
      {"lead.list"}, "provider-pool://" + id + "/lead", record.metadata_json));
}

void test_letter_a(ConnectorCatalogContribution& c) {
  add_pool_provider(c, "acme", "api_key", true, "acme", true);
  add_pool_provider(c, "acme_files", "api_key", true, "acme", true);
  add_pool_provider(c, "atlas", "custom_credential", false, "atlas", false);
  add_pool_provider(c, "aurora", "bearer", true, "aurora", true);
  add_pool_provider(c, "azure", "oauth2", true, "acme", false);
}

auth::ConnectionAuthState pool_entry(std::string id, std::string connector, L lifecycle,
                                     bool secret) {
  auth::ConnectionAuthState s;
  s.instance_id = id;
  s.connector_id = connector;
  s.auth_kind = "api-key";
  s.lifecycle_state = lifecycle;
  s.generation = 1;
  auth::ConnectionAuthSnapshot snap;
  if (secret)
    snap.secret_ref = secret_vault::ConnectionSecretRef{"ref", "2026-01-01T00:00:00+00:00"};
  s.auth = snap;
  return s;
}

TEST(ProviderPoolCatalog, OverlayOfTheRegistry) {
  install_provider_pool_letter_builder('a', &test_letter_a);
  auth::ConnectionAuthRegistry registry;
  registry.connections["app:acme"] = pool_entry("app:acme", "acme", L::kRefreshing, true);
  registry.connections["app:acme:work"] = pool_entry("app:acme:work", "acme", L::kConnected, false);
  registry.connections["elsewhere"] = pool_entry("elsewhere", "acme", L::kConnected, true);
  ConnectorCatalogContribution c = load_provider_pool_catalog(registry);
  install_provider_pool_letter_builder('a', nullptr);

  ASSERT_EQ(c.instances.size(), 3u);
  EXPECT_EQ(c.instances[0].id, "app:acme");
  EXPECT_EQ(c.instances[0].status, "configured");
  EXPECT_EQ(c.instances[0].auth_kind, "api-key");
  EXPECT_EQ(c.instances[0].metadata_json.at("apiKey").at("lifecycleState"), "refreshing");
  EXPECT_EQ(c.instances[0].metadata_json.at("profileIdentity").at("accountId"), "app:acme");
  // The named connection: a copy with its name, not configured without a secret.
  EXPECT_EQ(c.instances[2].id, "app:acme:work");
  EXPECT_EQ(c.instances[2].metadata_json.at("connectionName"), "work");
  EXPECT_EQ(c.instances[2].status, "not-configured");
  // "bearer" is no kind the overlay knows: the entry keeps its kind and status.
  EXPECT_EQ(c.instances[1].auth_kind, "bearer");
  EXPECT_EQ(c.instances[1].status, "not-configured");
  EXPECT_FALSE(c.instances[1].metadata_json.as_object().contains("apiKey"));

  ASSERT_EQ(c.definitions.size(), 5u);
  EXPECT_EQ(c.definitions[0].status, "configured");
  EXPECT_EQ(c.definitions[0].stats.configured_resources, 1u);
  EXPECT_EQ(c.definitions[0].stats.enabled_resources, 1u);
  // Resources under the owner's instance count for the provider that shares it.
  EXPECT_EQ(c.definitions[1].status, "configured");
  EXPECT_EQ(c.definitions[1].stats.configured_resources, 1u);
  // Catalog-only: auth kind normalised, status kept, no ready count.
  EXPECT_EQ(c.definitions[2].auth_type, "api-key");
  EXPECT_EQ(c.definitions[2].status, "available");
  EXPECT_EQ(c.definitions[2].stats.enabled_resources, 0u);
  // A shared owner without resources of its own keeps its status and counts nothing.
  EXPECT_EQ(c.definitions[4].status, "available");
  EXPECT_EQ(c.definitions[4].stats.configured_resources, 0u);
}

// The built rows are kept between listings: each listing lays the registry over a copy of its
// own, and a change of the installed builders is seen at the next one.
TEST(ProviderPoolCatalog, EachListingStartsFromTheInstalledBuilders) {
  install_provider_pool_letter_builder('k', [](ConnectorCatalogContribution& c) {
    add_pool_provider(c, "kappa", "api_key", true, "kappa", true);
  });
  auth::ConnectionAuthRegistry registry;
  registry.connections["app:kappa"] = pool_entry("app:kappa", "kappa", L::kConnected, true);
  const ConnectorCatalogContribution connected = load_provider_pool_catalog(registry);
  const ConnectorCatalogContribution later = load_provider_pool_catalog({});
  install_provider_pool_letter_builder('k', [](ConnectorCatalogContribution& c) {
    add_pool_provider(c, "kilo", "api_key", true, "kilo", true);
    add_pool_provider(c, "koi", "api_key", true, "koi", true);
  });
  const ConnectorCatalogContribution changed = load_provider_pool_catalog({});
  install_provider_pool_letter_builder('k', nullptr);
  const ConnectorCatalogContribution none = load_provider_pool_catalog({});
  ASSERT_EQ(connected.instances.size(), 1u);
  EXPECT_EQ(connected.instances[0].status, "configured");
  ASSERT_EQ(later.instances.size(), 1u);
  EXPECT_EQ(later.instances[0].status, "not-configured");
  EXPECT_FALSE(later.instances[0].metadata_json.as_object().contains("connectionName"));
  ASSERT_EQ(changed.definitions.size(), 2u);
  EXPECT_EQ(changed.definitions[0].id, "kilo");
  EXPECT_EQ(changed.definitions[1].id, "koi");
  EXPECT_TRUE(none.definitions.empty());
}

// The projection keeps the provider pool's finished rows between listings: each listing must
// still show what its registry, the broker setting and the clock say now.
TEST(ProviderPoolCatalog, KeptRowsFollowWhatTheyDeriveFrom) {
  testing::ScopedEnv env;
  env.unset("NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS");
  ManualClock clock(*parse_rfc3339("2026-05-01T10:00:00+00:00"));
  ScopedClockForTesting installed(clock);
  install_provider_pool_letter_builder('q', [](ConnectorCatalogContribution& c) {
    add_pool_provider(c, "quill", "oauth2", true, "quill", true);
  });
  std::vector<std::unique_ptr<ConnectorAdapter>> adapters;
  adapters.push_back(make_provider_pool_adapter());
  const bj::value config = bj::object();
  const bj::value mcp = bj::object();
  const auto listed = [&](const auth::ConnectionAuthRegistry& registry) {
    const ProjectionContext context{config, mcp, registry};
    return build_connection_projection(adapters, context);
  };
  const auth::ConnectionAuthRegistry empty;
  auth::ConnectionAuthRegistry connected;
  connected.connections["app:quill"] = pool_entry("app:quill", "quill", L::kConnected, true);
  connected.connections["app:quill"].auth->refresh_expires_at = "2026-05-01T11:00:00+00:00";

  const ConnectorCatalogContribution before = listed(empty);
  const ConnectorCatalogContribution signed_in = listed(connected);
  env.set("NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS", "quill");
  const ConnectorCatalogContribution brokered = listed(connected);
  clock.advance(std::chrono::hours(2));
  const ConnectorCatalogContribution lapsed = listed(connected);
  const ConnectorCatalogContribution again = listed(empty);
  install_provider_pool_letter_builder('q', nullptr);
  const ConnectorCatalogContribution uninstalled = listed(empty);

  ASSERT_EQ(before.instances.size(), 1u);
  EXPECT_EQ(before.instances[0].status, "not-configured");
  EXPECT_EQ(before.resources[0].status, "not-configured");
  ASSERT_EQ(signed_in.instances.size(), 1u);
  EXPECT_EQ(signed_in.instances[0].status, "configured");
  EXPECT_EQ(signed_in.resources[0].status, "configured");
  EXPECT_EQ(signed_in.instances[0].metadata_json.at("oauth").at("refreshExhausted"), false);
  EXPECT_FALSE(signed_in.instances[0].metadata_json.as_object().contains("managedOAuth"));
  EXPECT_TRUE(brokered.instances[0].metadata_json.as_object().contains("managedOAuth"));
  EXPECT_EQ(lapsed.instances[0].metadata_json.at("oauth").at("refreshExhausted"), true);
  // Back to an empty registry, with the projection's own additions still in the rows.
  EXPECT_EQ(again.instances[0].status, "not-configured");
  EXPECT_EQ(again.instances[0].metadata_json.at("resourceDiscovery").at("mode"), "unsupported");
  EXPECT_TRUE(uninstalled.instances.empty());
  EXPECT_TRUE(uninstalled.definitions.empty());
}

TEST(ProviderPoolCatalog, OAuthEntriesCarryTheirRuntime) {
  install_provider_pool_letter_builder('b', [](ConnectorCatalogContribution& c) {
    add_pool_provider(c, "beta", "oauth2", true, "beta", true);
  });
  ConnectorCatalogContribution c = load_provider_pool_catalog({});
  install_provider_pool_letter_builder('b', nullptr);
  ASSERT_EQ(c.instances.size(), 1u);
  EXPECT_EQ(c.instances[0].auth_kind, "oauth");
  EXPECT_EQ(c.instances[0].metadata_json.at("oauthRuntime").at("mode"), "custom_required");
  EXPECT_EQ(c.instances[0].metadata_json.at("oauth").at("lifecycleState"), "disconnected");
  EXPECT_EQ(c.resources[0].status, "not-configured");
}

TEST(ProviderPoolCatalog, BrokerManagedOAuthProvidersCarryTheDescriptor) {
  testing::ScopedEnv env;
  env.set("NUVRA_MANAGED_OAUTH_BROKER_PROVIDERS", "gamma,delta");
  install_provider_pool_letter_builder('g', [](ConnectorCatalogContribution& c) {
    add_pool_provider(c, "gamma", "oauth2", true, "gamma", true);
    add_pool_provider(c, "gnome", "oauth2", true, "gnome", true);
    // Listed with the broker, but a key provider: no descriptor.
    add_pool_provider(c, "delta", "api_key", true, "delta", true);
  });
  ConnectorCatalogContribution c = load_provider_pool_catalog({});
  install_provider_pool_letter_builder('g', nullptr);
  ASSERT_EQ(c.instances.size(), 3u);
  const bj::object& gamma = c.instances[0].metadata_json.as_object();
  ASSERT_TRUE(gamma.contains("managedOAuth"));
  EXPECT_FALSE(c.instances[1].metadata_json.as_object().contains("managedOAuth"));
  EXPECT_FALSE(c.instances[2].metadata_json.as_object().contains("managedOAuth"));
  // The overlay still runs over the changed manifest.
  EXPECT_EQ(c.instances[0].auth_kind, "oauth");
  EXPECT_TRUE(gamma.contains("oauthRuntime"));
  // The provider record's own manifest is not an app entry and is left as built.
  EXPECT_FALSE(c.definitions[0].metadata_json.as_object().contains("managedOAuth"));
}

std::optional<std::vector<ProviderOperationListing>> listing_of_letter_k(
    std::string_view provider_id, const ProviderOperationListingRequest& request) {
  if (provider_id != "kappa") return std::nullopt;
  ProviderOperationListing item;
  item.connector_id = "kappa";
  item.resource = request.resource.value_or("vault");
  item.operation = "vault.list";
  item.label = "List Kappa vaults";
  item.scope_kinds = {"organization", "project", "role"};
  item.permissions = {"read"};
  item.auth_kind = "api_key";
  return std::vector<ProviderOperationListing>{item};
}

std::optional<std::vector<ProviderOperationListing>> listing_of_letter_z(
    std::string_view provider_id, const ProviderOperationListingRequest&) {
  // Answers for ids that are not its own with an empty list: ignored, not a listing.
  if (provider_id != "kappa") return std::nullopt;
  return std::vector<ProviderOperationListing>{};
}

TEST(ProviderPoolCatalog, OperationListingThroughTheAdapters) {
  provider_pool::install_provider_pool_letter_listing('k', &listing_of_letter_k);
  provider_pool::install_provider_pool_letter_listing('z', &listing_of_letter_z);
  const auto adapters = built_in_connector_adapters();
  records::ConnectionInstance instance;
  instance.id = "app:kappa";
  instance.connector_id = "kappa";
  auto listed = list_operations_with_adapters(adapters, instance, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(to_json_text((*listed)[0]),
            R"({"connectorId":"kappa","resource":"vault","operation":"vault.list",)"
            R"("label":"List Kappa vaults","scopeKinds":["organization","project","role"],)"
            R"("permissions":["read"],"authKind":"api_key","risk":"low","writeOperation":false,)"
            R"("approvalRequired":false})");
  listed = list_operations_with_adapters(adapters, instance, {"secret", std::nullopt});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].resource, "secret");
  // A provider no letter lists gives none, so the service can say so.
  instance.connector_id = "nobody";
  EXPECT_FALSE(list_operations_with_adapters(adapters, instance, {}));
  provider_pool::install_provider_pool_letter_listing('k', nullptr);
  provider_pool::install_provider_pool_letter_listing('z', nullptr);
  instance.connector_id = "kappa";
  EXPECT_FALSE(list_operations_with_adapters(adapters, instance, {}));
}

TEST(ProviderPoolCatalog, ListingAnswersAsPermissionScopeMappings) {
  provider_pool::install_provider_pool_letter_listing(
      'k',
      [](std::string_view provider_id, const ProviderOperationListingRequest& request)
          -> std::optional<std::vector<ProviderOperationListing>> {
        auto items = listing_of_letter_k(provider_id, request);
        if (items) {
          ProviderOperationListing write = (*items)[0];
          write.operation = "vault.delete";
          write.risk = "high";
          write.write_operation = true;
          write.approval_required = true;
          items->push_back(write);
        }
        return items;
      });
  const auto adapters = built_in_connector_adapters();
  records::ConnectionInstance instance;
  instance.id = "app:kappa";
  instance.connector_id = "kappa";
  const bj::value config = bj::object();
  const bj::value mcp = bj::object();
  const auth::ConnectionAuthRegistry registry;
  const ProjectionContext context{config, mcp, registry};
  std::optional<std::vector<PermissionScopeMapping>> found;
  for (const auto& adapter : adapters) {
    // The picker's filter names a capability; the listing still answers whole.
    found = adapter->permission_scope_mappings(context, instance, {"secret", "vault.list"});
    if (found) break;
  }
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ(to_json_text((*found)[1]),
            R"({"connectorId":"kappa","resourceKind":"secret","capabilityId":"vault.delete",)"
            R"("capabilityTitle":"List Kappa vaults",)"
            R"("grantScopeKinds":["organization","project","role"],)"
            R"("providerOauthScopes":["read"],"identityRequired":"api_key","riskLevel":"high",)"
            R"("writeOperation":true,"approvalRequired":true})");
  EXPECT_EQ((*found)[0].resource_kind, "secret");
  EXPECT_FALSE((*found)[0].write_operation);
  // Without a kind each entry keeps its own; an id no letter lists has no answer here.
  EXPECT_EQ(provider_pool_permission_scope_mappings("kappa", {})->at(0).resource_kind, "vault");
  EXPECT_FALSE(provider_pool_permission_scope_mappings("nobody", {}));
  provider_pool::install_provider_pool_letter_listing('k', nullptr);
}

TEST(ProviderPoolCatalog, Probe) {
  records::ConnectionInstance instance;
  instance.kind = "provider_pool";
  instance.connector_id = "acme";
  instance.display_name = "Acme";
  instance.status = "configured";
  auto probe = probe_provider_pool_connection(instance);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->success);
  EXPECT_EQ(probe->message, "Acme provider-pool manifest is available.");
  EXPECT_EQ(probe->detail_json.at("adapterId"), "nuvra_provider_pool");
  instance.kind = "app_connection";
  EXPECT_FALSE(probe_provider_pool_connection(instance));
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
