// Which contributions a listing's filters keep; capability records derived from contribution
// points and their refusals; the records an installed plugin brings; registration's checks and
// conflicts, over a real lockfile.
#include "domain/plugins/native_contribution.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/plugins/plugin_lockfile_store.h"
#include "storage_plane/data_dir.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

// Filters that are left unset place no restriction, so the empty query matches; filters that are
// set must hold together. Values are compared exactly: "Document.read" fails on its capital letter
// and "acme.docs " on its trailing space.
TEST(PluginContributionQueryTest, EveryGivenFilterMustHold) {
  NativeContributionRecord record;
  record.plugin_id = "acme.docs";
  record.contribution_kind = "connector";
  record.trust_level = "reviewed";
  record.readiness_state = "ready";
  record.provided_capabilities = {"document.read", "document.write"};
  // Designated initializers have to follow the declaration order of the query's members, which is
  // why capability_id or plugin_id is named ahead of readiness_state, and trust_level ahead of
  // contribution_kind. Keep that order when adding a case.
  const struct {
    PluginContributionQuery query;
    bool matches;
  } cases[] = {
      {{}, true},
      {{.capability_id = "document.write"}, true},
      {{.capability_id = "document.delete"}, false},
      {{.capability_id = "Document.read"}, false},
      {{.plugin_id = "acme.docs", .readiness_state = "ready"}, true},
      {{.plugin_id = "acme.docs "}, false},
      {{.readiness_state = "blocked"}, false},
      {{.trust_level = "reviewed", .contribution_kind = "connector"}, true},
      {{.trust_level = "local"}, false},
      {{.contribution_kind = "skill"}, false},
  };
  for (const auto& c : cases) {
    // "-" stands for an unset filter. A failing case that sets neither a capability nor a plugin
    // id therefore prints "- -" and has to be found by its expected value.
    EXPECT_EQ(plugin_contribution_matches_query(record, c.query), c.matches)
        << c.query.capability_id.value_or("-") << " " << c.query.plugin_id.value_or("-");
  }
  // A capability filter never matches a record that provides nothing.
  record.provided_capabilities.clear();
  // An empty string is still a given filter, unlike an unset one. It is looked for among the
  // provided capabilities, and an empty list cannot hold it.
  EXPECT_FALSE(plugin_contribution_matches_query(record, {.capability_id = ""}));
  EXPECT_TRUE(plugin_contribution_matches_query(record, {.plugin_id = "acme.docs"}));
}

namespace bj = boost::json;

// Bad JSON records a failure but does not stop the test: the caller carries on with an empty
// array, so a later size or refusal check will usually fail as well. The text must hold an array
// at the top level.
bj::array points(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? parsed->as_array() : bj::array();
}

// The package is built from an empty argument, so these fields do not come from what is passed in.
// Both digests are fixed labels rather than hashes of content, and a change to any value checked
// here has to be made in this test too.
TEST(BuiltinConnectorsPackageTest, TheIdentityIsFixed) {
  const ContributionPackage p = builtin_connectors_package({});
  EXPECT_EQ(p.plugin_id, "nuvra.builtin.connectors");
  EXPECT_EQ(p.display_name, "Nuvra Built-in Connectors");
  EXPECT_EQ(p.version, "0.1.0");
  EXPECT_EQ(p.publisher_id, "nuvra");
  EXPECT_EQ(p.publisher_display_name, "Nuvra");
  EXPECT_EQ(p.manifest_digest, "builtin:nuvra-connectors-manifest-v1");
  EXPECT_EQ(p.package_digest, "builtin:nuvra-connectors-package-v1");
  EXPECT_EQ(p.schema_version, 1u);
  EXPECT_EQ(p.fixed_registry_number, 1024u);
}

TEST(NativeCapabilitiesTest, DeclarationsBecomeCapabilityRecords) {
  // One capability has an action and the other has none. "notes.list" lets the group below
  // succeed, while "notes.plain" produces the local_action_missing refusal at the end of the
  // table.
  const std::vector<bj::value> connectors = {
      json::parse(
          R"({"id":"svc","capabilities":[{"capabilityId":"notes.list","action":{"id":"list"}},
                                     {"capabilityId":"notes.plain"}]})")
          .value()};
  auto derived = derive_native_capabilities(
      points(R"([{"id":" exec ","kind":"adapter_executor","capabilityIds":["b.run","a.run"],
                  "connectorId":"svc","resourceGrantId":"grant","displayName":"  "},
                 {"id":"side","kind":"mcp_sidecar_runtime_adapter","capabilityIds":["m"],
                  "riskLevel":"high"},
                 {"id":"group","kind":"structured_local_json_action","capabilityIds":["notes.list"]},
                 {"id":"odd","kind":"Adapter_Executor","capabilityIds":["o"]}])"),
      connectors);
  ASSERT_TRUE(derived) << derived.error().text();
  // Four points give five records: "exec" gives two, one for each capability id, and the others
  // give one each. That puts "side" at index 2, "group" at 3 and "odd" at 4.
  ASSERT_EQ(derived->size(), 5u);
  const bj::value& first = (*derived)[0];
  EXPECT_EQ(first.at("capabilityId"), "b.run");  // declaration order within the point
  EXPECT_EQ(first.at("capabilityKind"), "provider");
  EXPECT_EQ(first.at("sourceId"), "grant");
  EXPECT_EQ(first.at("displayName"), "exec");  // a blank extra falls back to the trimmed id
  EXPECT_EQ(first.at("grantRequired"), true);
  EXPECT_EQ(first.at("riskLevel"), "medium");
  // The metadata keeps the contribution id as it was written, spaces included, although the
  // display name above uses the trimmed form.
  EXPECT_EQ(first.at("metadataJson").at("contributionId"), " exec ");
  EXPECT_EQ((*derived)[2].at("capabilityKind"), "mcp_server");
  EXPECT_EQ((*derived)[2].at("riskLevel"), "high");
  // A local action group becomes a single record under an id built from its own contribution id.
  // The capability it lists, "notes.list", does not get a separate record.
  EXPECT_EQ((*derived)[3].at("capabilityId"), "native.local-action.group");
  // Kinds are matched by exact case. "Adapter_Executor" is not taken for "adapter_executor", so it
  // passes through unchanged as the capability kind and gets the catalog_only target instead of
  // being refused.
  EXPECT_EQ((*derived)[4].at("capabilityKind"), "Adapter_Executor");
  EXPECT_EQ((*derived)[4].at("runtimeTarget"), "catalog_only");

  // Ids are compared after trimming, so "a" and " a " are duplicates. A capability id must be
  // unique across points as well, and the error names the later point: "b" when "a" already
  // declared "c".
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"([{"id":" ","kind":"x"}])", "native_contribution_invalid:contribution id"},
      {R"([{"id":"a","kind":""}])", "native_contribution_invalid:contribution kind"},
      {R"([{"id":"a","kind":"x"},{"id":" a ","kind":"y"}])",
       "native_contribution_invalid:a:duplicate_contribution_id"},
      {R"([{"id":"a","kind":"x","capabilityIds":["c"]},{"id":"b","kind":"x","capabilityIds":["c"]}])",
       "native_contribution_invalid:b:duplicate_capability_id"},
      {R"([{"id":"a","kind":"x","capabilityIds":["c"," "]}])",
       "native_contribution_invalid:a:capability_id_required"},
      {R"([{"id":"a","kind":"adapter_executor","capabilityIds":["c"],"connectorId":"s"}])",
       "native_contribution_invalid:a:resourceGrantId_required"},
      {R"([{"id":"g","kind":"structured_local_json_action","capabilityIds":["notes.plain"]}])",
       "native_contribution_invalid:g:local_action_missing"},
  };
  for (const auto& [text, error] : refusals) {
    auto refused = derive_native_capabilities(points(text), connectors);
    // The assertion stops the test before error() is read from a result that holds a value.
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().text(), error);
  }
}

// Tests here go through the lockfile store: records are written with install() and read back by
// the projection listing, so the stored form is exercised as well as the derivation.
class ContributionRegistrationTest : public testing::TestEnvironment {
 protected:
  // The base setup runs first. The storage caches are then reset so that data remembered from an
  // earlier test in the same process does not stand in for this test's lockfile.
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
  }
  // Puts a record straight into the lockfile under its pluginId, replacing one with the same id.
  // The assertions leave only this helper when they fail, so the calling test continues and fails
  // later on what it reads.
  void install(std::string_view text) {
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << text;
    ASSERT_TRUE(update_plugin_lockfile_status([&](StrictPluginLockfile& lockfile) -> Status {
      const bj::object& record = parsed->as_object();
      lockfile.plugins[std::string(text_member(record, "pluginId").value_or(""))] = record;
      return ok();
    }));
  }
};

// The order and the repeats matter here. "net" appears twice around "fs", and "z" comes before "a"
// under the shared contribution id "nodes", so merging, sorting and removal of duplicates all show
// in the result. "plain" has no native metadata and must add nothing.
constexpr std::string_view kEnabled = R"({"pluginId":"acme","displayName":"Acme","version":"1.0.0",
  "publisherId":"acme","manifestDigest":"sha256:m","packageDigest":"sha256:p",
  "trustLevel":"nuvra-reviewed","lifecycleState":"registered-enabled",
  "permissions":[{"id":"net","kind":"network","displayName":"net","description":"Uses net"},{"id":"fs","kind":"network","displayName":"fs","description":"Uses fs"},{"id":"net","kind":"network","displayName":"net","description":"Uses net"}],
  "runtimeCapabilities":[
    {"capabilityId":"z","capabilityKind":"workflow_node","runtimeTarget":"catalog_only",
     "activationState":"catalog_only",
     "metadataJson":{"nativeContribution":true,"contributionId":"nodes","contributionKind":"workflow_node"}},
    {"capabilityId":"a","capabilityKind":"workflow_node","runtimeTarget":"catalog_only",
     "activationState":"catalog_only",
     "metadataJson":{"nativeContribution":true,"contributionId":"nodes","contributionKind":"workflow_node"}},
    {"capabilityId":"plain","capabilityKind":"skill"}]})";

TEST_F(ContributionRegistrationTest, AnEnabledPluginsRecordsAreRegistered) {
  install(kEnabled);
  install(R"({"pluginId":"off","lifecycleState":"installed-disabled","runtimeCapabilities":[
    {"capabilityId":"x","metadataJson":{"nativeContribution":true,"contributionId":"x"}}]})");
  install(R"({"pluginId":"foreign","displayName":"F","version":"2","publisherId":"f",
    "manifestDigest":"sha256:f","packageDigest":"sha256:q","trustLevel":"community-unreviewed",
    "lifecycleState":"registered-enabled","compatibilityProjection":{"sourceDialect":"codex_plugin","package":{"name":"notes"}},
    "runtimeCapabilities":[{"capabilityId":"cmd","capabilityKind":"command","runtimeTarget":"nuvra_command_shortcut",
      "activationState":"registered"}]})");
  auto packages = list_native_contribution_projections();
  ASSERT_TRUE(packages) << packages.error().text();
  // The disabled plugin still yields a package, but one without contributions. That is why three
  // packages lead to only two registered records.
  ASSERT_EQ(packages->size(), 3u);
  auto registered = register_contribution_packages(*packages);
  ASSERT_TRUE(registered) << registered.error().text();
  ASSERT_EQ(registered->size(), 2u);
  // Records do not come in installation order: "acme" was installed first, yet
  // "compatibility.foreign.cmd" stands ahead of "nodes".
  const NativeContributionRecord& foreign = (*registered)[0];
  EXPECT_EQ(foreign.contribution_id, "compatibility.foreign.cmd");
  // A foreign capability is translated on the way: kind "command" becomes
  // "command-palette-action", and activation state "registered" becomes readiness "ready".
  EXPECT_EQ(foreign.contribution_kind, "command-palette-action");
  EXPECT_EQ(foreign.readiness_state, "ready");
  EXPECT_EQ(foreign.target_constraints, std::vector<std::string>{"nuvra_command_shortcut"});
  const NativeContributionRecord& nodes = (*registered)[1];
  EXPECT_EQ(nodes.contribution_id, "nodes");
  EXPECT_EQ(nodes.contribution_kind, "workflow-node");
  // Both capabilities name the contribution "nodes", so they end up in one record with their ids
  // sorted. The permissions net, fs, net become fs, net.
  EXPECT_EQ(nodes.provided_capabilities, (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(nodes.required_permissions, (std::vector<std::string>{"fs", "net"}));
  EXPECT_EQ(nodes.readiness_state, "catalog_only");
}

TEST_F(ContributionRegistrationTest, ChecksAndConflicts) {
  install(kEnabled);
  auto packages = list_native_contribution_projections();
  ASSERT_TRUE(packages) << packages.error().text();
  const ContributionPackage acme = packages->at(0);

  ContributionPackage twin = acme;  // another plugin claiming the same contribution id
  twin.plugin_id = "twin";
  // The contributions carry their own plugin id. It has to change along with the package's, so
  // that this case tests two plugins claiming one id and not a record that disagrees with its
  // package.
  for (auto& r : twin.contributions) r.plugin_id = "twin";
  ContributionPackage changed = acme;  // the same identity with another payload
  changed.contributions[0].readiness_state = "ready";
  ContributionPackage no_digest = acme;
  // A blank digest counts as a missing one.
  no_digest.package_digest = " ";
  ContributionPackage mismatch = acme;
  mismatch.contributions[0].plugin_version = "9";
  ContributionPackage blocked = acme;
  blocked.trust_level = "blocked";
  blocked.package_digest = "";
  struct Case {
    std::vector<ContributionPackage> packages;
    std::string error;
  };
  // Registering the same package twice with an equal payload is no conflict. The blocked package
  // passes even though its digest is empty, which shows that the required fields are not demanded
  // of it.
  for (const Case& c : std::vector<Case>{
           {{acme, twin}, "plugin_contribution_identity_conflict:nodes"},
           {{acme, changed}, "plugin_contribution_payload_conflict:nodes"},
           {{no_digest}, "plugin_contribution_package_invalid:acme:missing_required_field"},
           {{mismatch}, "plugin_contribution_invalid:nodes:plugin_version_mismatch"},
           {{acme, acme, blocked}, ""},
       }) {
    // An empty string stands for success, so one comparison covers both outcomes.
    auto registered = register_contribution_packages(c.packages);
    EXPECT_EQ(registered ? std::string() : registered.error().text(), c.error);
  }

  // Native capabilities need the plugin's manifest digest.
  auto parsed = json::parse(kEnabled);
  // The builder is called directly on an edited copy of the record, so the lockfile plays no part
  // in this check.
  bj::object record = parsed->as_object();
  record.erase("manifestDigest");
  EXPECT_EQ(build_native_contribution_records(record).error().text(),
            "native plugin contribution requires manifest digest");
}

}  // namespace
}  // namespace nuvra::domain::plugins
