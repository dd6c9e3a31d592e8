// An adapter contribution is ready only while a binding of the plugin still matches the
// connection store's rows (given here as the reads the wiring installs): each broken link
// (binding, capability metadata, instance, grant, resource, a failed read) sends it back to
// "needs_connection".
#include <gtest/gtest.h>

#include <functional>

#include <boost/json.hpp>

#include "domain/plugins/native_contribution.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// Feeds one plugin record, altered case by case, to build_native_contribution_records and compares
// the readiness it reports. The record binds a mail capability to a connection instance, a grant
// and a resource; the fixture installs callbacks that play the connection store and answer with
// matching rows. A case breaks the match from the record's side by editing JSON, or from the
// store's side by failing or removing the callbacks. The installed callbacks are shared state
// outside the fixture, so they are put in place before a test and cleared after it.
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

class AdapterReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override { install_rows(); }
  // The callbacks capture the fixture by pointer, so they must be replaced before it is destroyed;
  // otherwise a later read would use a dead object.
  void TearDown() override { install_adapter_connection_reads({}); }
  // Two configured instances; app:mail has a configured and a disabled resource and three
  // active grants (g3 is the revoked one, so it is not listed as active).
  void install_rows() {
    AdapterConnectionReads reads;
    reads.instance = [this](const std::string& id) -> Result<std::optional<AdapterInstanceRow>> {
      // A failed read is an error, unlike the empty optional below, which says that the instance
      // does not exist.
      if (fail_reads_) return fail("database is locked");
      if (id != "app:mail" && id != "app:other") return std::optional<AdapterInstanceRow>();
      // "app:other" gets the same state, connector and capabilities as "app:mail". A binding moved
      // to it is therefore turned down for its missing grants, not for the instance itself.
      return std::optional<AdapterInstanceRow>(
          AdapterInstanceRow{id, "configured", "c", {"mail.read", "mail.send"}});
    };
    // The member is read at the time of the call, so a grant pushed onto grants_ later is seen
    // without installing the callbacks again.
    reads.active_grants = [this](const std::string& id) -> Result<std::vector<AdapterGrantRow>> {
      if (id != "app:mail") return std::vector<AdapterGrantRow>{};
      return grants_;
    };
    reads.resources = [](const std::string& id) -> Result<std::vector<AdapterResourceRow>> {
      if (id != "app:mail") return std::vector<AdapterResourceRow>{};
      return std::vector<AdapterResourceRow>{{"r1", "configured", {}},
                                             {"r2", "disabled", {}}};
    };
    install_adapter_connection_reads(std::move(reads));
  }
  // The two rows differ only in grant id and resource: g1 points at the configured r1, g2 at the
  // disabled r2. Pointing a binding at g2 thus changes nothing but the resource's state.
  std::vector<AdapterGrantRow> grants_ = {
      {"g1", "r1", "mail.read", "capability", "s"},
      {"g2", "r2", "mail.read", "capability", "s"},
  };
  bool fail_reads_ = false;
};

TEST_F(AdapterReadinessTest, EveryLinkOfTheBindingMustStillHold) {

  struct Case {
    std::string name;
    std::function<void(bj::object& binding, bj::object& metadata)> edit;
    std::string readiness;
  };
  // The first row has no edit and proves that the record is ready as it stands; without it, the
  // other rows could pass for an unrelated reason.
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
         // Binding and metadata both name g3, so they still agree with each other, and the refusal
         // comes from g3 not being among the active grants.
         b["resourceGrantId"] = "g3";
         b["connectionGrantScopeId"] = "s3";
         m["resourceGrantId"] = "g3";
       },
       "needs_connection"},
      {"resource not configured",
       [](bj::object& b, bj::object& m) {
         // Grant, metadata and resource are moved together to g2 and r2. They all match an active
         // grant, which leaves the disabled r2 as the reason.
         b["resourceGrantId"] = "g2";
         m["resourceGrantId"] = "g2";
         b["connectionGrantResourceId"] = "r2";
       },
       "needs_connection"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh record, so edits do not add up from one row to the next.
    bj::object record = enabled_adapter_plugin();
    // These references point into the record, so an edit changes what is passed to the build
    // below.
    bj::object& binding = record["providerBindings"].as_array()[0].as_object();
    bj::object& metadata =
        record["runtimeCapabilities"].as_array()[0].as_object()["metadataJson"].as_object();
    // Calling an empty std::function throws, and the first row has one.
    if (c.edit) c.edit(binding, metadata);
    auto records = build_native_contribution_records(record);
    // A broken link is not a failure of the build: the contribution is still returned, and only
    // its readiness differs.
    ASSERT_TRUE(records) << records.error().text();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].readiness_state, c.readiness) << c.name;
  }

  bj::object unbound = enabled_adapter_plugin();
  // With no binding at all there is nothing to match against the store, and the contribution is
  // still listed.
  unbound["providerBindings"] = bj::array();
  EXPECT_EQ(build_native_contribution_records(unbound)->at(0).readiness_state,
            "needs_connection");
  // The record is unchanged and would be ready, so the failing read alone decides. The error does
  // not reach the caller; it shows as "needs_connection".
  fail_reads_ = true;
  EXPECT_EQ(build_native_contribution_records(enabled_adapter_plugin())->at(0).readiness_state,
            "needs_connection");
  // Switched back so that the next check depends on the missing callbacks alone.
  fail_reads_ = false;
  install_adapter_connection_reads({});
  EXPECT_EQ(build_native_contribution_records(enabled_adapter_plugin())->at(0).readiness_state,
            "needs_connection");
  // The callbacks were cleared just above; without them the last check could not reach "ready".
  install_rows();
  // A grant that names no resource needs none.
  grants_.push_back({"g4", std::nullopt, "mail.read", "capability", "s"});
  bj::object no_resource = enabled_adapter_plugin();
  bj::object& b = no_resource["providerBindings"].as_array()[0].as_object();
  // The grant id has to change in the binding and in the metadata, and the binding's resource has
  // to be null to match the grant's empty one. A leftover "r1" would no longer agree with g4.
  b["resourceGrantId"] = "g4";
  b["connectionGrantResourceId"] = nullptr;
  no_resource["runtimeCapabilities"].as_array()[0].as_object()["metadataJson"].as_object()
      ["resourceGrantId"] = "g4";
  EXPECT_EQ(build_native_contribution_records(no_resource)->at(0).readiness_state, "ready");
}

}  // namespace
}  // namespace nuvra::domain::plugins
