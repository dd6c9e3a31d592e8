// An adapter contribution is ready only while a binding of the plugin still matches the
// connection store: each broken link (binding, capability metadata, instance, grant, resource)
// sends it back to "needs_connection".
#include <gtest/gtest.h>

#include <functional>

#include <boost/json.hpp>

#include "domain/connectors/store/store_test_support.h"
#include "domain/plugins/native_contribution.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

bj::object enabled_adapter_plugin() {
  auto parsed = json::parse(R"({"pluginId":"acme","displayName":"Acme","version":"1.0.0",
    "publisherId":"acme","manifestDigest":"sha256:m","packageDigest":"sha256:p",
    "trustLevel":"nuvra-reviewed","lifecycleState":"registered-enabled","permissions":[],
    "runtimeCapabilities":[
      {"capabilityId":"mail.read","capabilityKind":"provider","runtimeTarget":"adapter_executor",
       "activationState":"needs_connection_activation",
       "metadataJson":{"nativeContribution":true,"contributionId":"mail","connectorId":"c",
         "providerKind":"adapter_executor","resourceGrantId":"g1"}}],
    "providerBindings":[
      {"capabilityId":"mail.read","pluginId":"acme","pluginVersion":"1.0.0",
       "manifestDigest":"sha256:m","packageDigest":"sha256:p","providerKind":"adapter_executor",
       "connectorId":"c","resourceGrantId":"g1","connectionInstanceId":"app:mail",
       "connectionGrantResourceId":"r1","connectionGrantCapabilityId":"mail.read",
       "connectionGrantScopeKind":"capability","connectionGrantScopeId":"s",
       "availability":"ready","revokedAt":null}]})");
  return parsed->as_object();
}

class AdapterReadinessTest : public connectors::store::StoreTest {};

TEST_F(AdapterReadinessTest, EveryLinkOfTheBindingMustStillHold) {
  instance("app:mail");
  instance("app:other");
  resource("r1", "app:mail");
  resource("r2", "app:mail", "disabled");
  grant("g1", "app:mail", "capability", "s", "mail.read", "r1");
  grant("g2", "app:mail", "capability", "s", "mail.read", "r2");
  grant("g3", "app:mail", "capability", "s3", "mail.read", "r1", "revoked");

  struct Case {
    std::string name;
    std::function<void(bj::object& binding, bj::object& metadata)> edit;
    std::string readiness;
  };
  const std::vector<Case> cases = {
      {"bound and configured", {}, "ready"},
      {"another version", [](bj::object& b, bj::object&) { b["pluginVersion"] = "0.9.0"; },
       "needs_connection"},
      {"another package digest", [](bj::object& b, bj::object&) { b["packageDigest"] = "x"; },
       "needs_connection"},
      {"revoked", [](bj::object& b, bj::object&) { b["revokedAt"] = "2026-01-01T00:00:00Z"; },
       "needs_connection"},
      {"frozen", [](bj::object& b, bj::object&) { b["availability"] = "frozen_pending_review"; },
       "needs_connection"},
      {"metadata names another grant",
       [](bj::object&, bj::object& m) { m["resourceGrantId"] = "g2"; }, "needs_connection"},
      {"instance gone", [](bj::object& b, bj::object&) { b["connectionInstanceId"] = "app:none"; },
       "needs_connection"},
      {"grant on another instance",
       [](bj::object& b, bj::object&) { b["connectionInstanceId"] = "app:other"; },
       "needs_connection"},
      {"grant scope changed",
       [](bj::object& b, bj::object&) { b["connectionGrantScopeId"] = "elsewhere"; },
       "needs_connection"},
      {"grant no longer active",
       [](bj::object& b, bj::object& m) {
         b["resourceGrantId"] = "g3";
         b["connectionGrantScopeId"] = "s3";
         m["resourceGrantId"] = "g3";
       },
       "needs_connection"},
      {"resource not configured",
       [](bj::object& b, bj::object& m) {
         b["resourceGrantId"] = "g2";
         m["resourceGrantId"] = "g2";
         b["connectionGrantResourceId"] = "r2";
       },
       "needs_connection"},
  };
  for (const Case& c : cases) {
    bj::object record = enabled_adapter_plugin();
    bj::object& binding = record["providerBindings"].as_array()[0].as_object();
    bj::object& metadata =
        record["runtimeCapabilities"].as_array()[0].as_object()["metadataJson"].as_object();
    if (c.edit) c.edit(binding, metadata);
    auto records = build_native_contribution_records(record);
    ASSERT_TRUE(records) << records.error().text();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].readiness_state, c.readiness) << c.name;
  }

  bj::object unbound = enabled_adapter_plugin();
  unbound["providerBindings"] = bj::array();
  EXPECT_EQ(build_native_contribution_records(unbound)->at(0).readiness_state,
            "needs_connection");
  // A grant that names no resource needs none.
  grant("g4", "app:mail", "capability", "s", "mail.read");
  bj::object no_resource = enabled_adapter_plugin();
  bj::object& b = no_resource["providerBindings"].as_array()[0].as_object();
  b["resourceGrantId"] = "g4";
  b["connectionGrantResourceId"] = nullptr;
  no_resource["runtimeCapabilities"].as_array()[0].as_object()["metadataJson"].as_object()
      ["resourceGrantId"] = "g4";
  EXPECT_EQ(build_native_contribution_records(no_resource)->at(0).readiness_state, "ready");
}

}  // namespace
}  // namespace nuvra::domain::plugins
