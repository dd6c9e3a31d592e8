// What one installed plugin brings to the contribution registration: the reference plugins'
// contributions and their checks, native local action groups merged over the actions that may
// run, and the header of plugins that bring nothing.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/plugins/native_contribution.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// Invalid JSON records a failure and gives an empty object, so the test goes on and its later
// checks run against a record without members.
bj::object parse_object(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? parsed->as_object() : bj::object();
}

// A runnable local connector: on this machine, ready, granted, free of risk.
bj::object connector(std::string_view id, std::string_view base,
                     std::vector<std::pair<std::string, std::string>> actions) {
  // Each pair is a capability id and its action id. The action only reads, needs no idempotency
  // and takes its path from its id: "current" gives "/current". An empty list gives a connector
  // without capabilities, which the echo tests rely on.
  bj::array capabilities;
  for (const auto& [capability, action] : actions) {
    capabilities.push_back(bj::object{
        {"id", capability},
        {"capabilityId", capability},
        {"displayName", capability},
        {"executionMode", "local_json"},
        {"action", bj::object{{"id", action},
                              {"method", "GET"},
                              {"path", "/" + action},
                              {"effectType", "read"},
                              {"inputSchema", nullptr},
                              {"outputSchema", nullptr},
                              {"idempotencyRequired", false}}}});
  }
  return bj::object{{"id", id},
                    {"transport", "http"},
                    {"baseUrl", base},
                    {"readinessState", "ready"},
                    {"approvalPolicy", bj::object{{"approvalRequired", true}}},
                    {"capabilities", std::move(capabilities)}};
}

// A plugin record that is enabled, reviewed and complete, so that each test can spoil just the
// part it is about.
bj::object plugin(std::string_view id, bj::array connectors, bj::array capabilities = {}) {
  // Every connector passed in gets a granted entry, in the same order, so index 0 of the grants
  // belongs to index 0 of the connectors. This has to happen before the connectors are moved into
  // the record. A connector added to the record afterwards has no grant.
  bj::array grants;
  for (const bj::value& c : connectors) {
    grants.push_back(
        bj::object{{"connectorId", c.at("id")}, {"resourceGrantId", "g"}, {"granted", true}});
  }
  // The permissions are deliberately out of order, "net" before "fs". Tests can then tell
  // contributions that keep the record's order from those that sort it.
  return bj::object{{"schemaVersion", 1},
                    {"pluginId", id},
                    {"displayName", "P"},
                    {"version", "1.2.0"},
                    {"publisherId", "acme"},
                    {"publisherDisplayName", "Acme"},
                    {"manifestDigest", "sha256:m"},
                    {"packageDigest", "sha256:p"},
                    {"trustLevel", "nuvra-reviewed"},
                    {"lifecycleState", "registered-enabled"},
                    {"permissions", bj::array{bj::object{{"id", "net"}}, bj::object{{"id", "fs"}}}},
                    {"localConnectorProjections", std::move(connectors)},
                    {"resourceGrants", std::move(grants)},
                    {"runtimeCapabilities", std::move(capabilities)}};
}

// The contribution id also serves as the group's own capability id. The ids to be resolved against
// connector actions are the ones in metadataJson, not the outer capabilityId.
bj::object native_group(std::string_view contribution, bj::array ids) {
  return bj::object{{"capabilityId", contribution},
                    {"runtimeTarget", "structured_local_json_action"},
                    {"metadataJson", bj::object{{"nativeContribution", true},
                                                {"contributionId", contribution},
                                                {"capabilityIds", std::move(ids)}}}};
}

// Keeps the package's order and any repeats, because the tests compare both.
std::vector<std::string> ids_of(const ContributionPackage& p) {
  std::vector<std::string> out;
  for (const auto& c : p.contributions) out.push_back(c.contribution_id);
  return out;
}

// The contribution id is built from the capability id and the action id: "weather.read" with
// action "current" gives "capability.weather.read.current".
TEST(NativeProjectionTest, TheLocalDevApiPluginBringsEachRunnableAction) {
  bj::object record = plugin("nuvra.reference.local-dev-api",
                             {connector("local-dev-api", "http://127.0.0.1:9/api/",
                                        {{"weather.read", "current"}, {"weather.write", "w"}})});
  // The second action writes: it may not run, so it brings nothing.
  record["localConnectorProjections"].as_array()[0].as_object()["capabilities"].as_array()[1]
      .as_object()["action"].as_object()["effectType"] = "write";
  auto projected = project_plugin_native_contributions(record);
  ASSERT_TRUE(projected) << projected.error().text();
  ASSERT_EQ(ids_of(*projected), std::vector<std::string>{"capability.weather.read.current"});
  // Comparing the whole text pins the member order and the empty arrays as well as the values. The
  // permissions keep the record's order here, net before fs, and the target constraints hold the
  // connector id followed by the action id.
  EXPECT_EQ(to_json_text(projected->contributions[0]),
            R"({"schemaVersion":1,"contributionId":"capability.weather.read.current",)"
            R"("pluginId":"nuvra.reference.local-dev-api","pluginVersion":"1.2.0",)"
            R"("contributionKind":"capability","trustLevel":"nuvra-reviewed",)"
            R"("manifestDigest":"sha256:m","requiredPermissions":["net","fs"],)"
            R"("providedCapabilities":["weather.read"],"targetConstraints":["local-dev-api","current"],)"
            R"("uiSurfaces":["app-connections"],"artifactContracts":[],"deliveryContracts":[],)"
            R"("readinessState":"ready"})");
  EXPECT_TRUE(projected->reviewed);
  EXPECT_EQ(projected->publisher_display_name, "Acme");

  // Any other plugin keeps its runnable actions to itself without a native declaration.
  record["pluginId"] = "acme.weather";
  // Only the plugin id has changed since the first projection, so the empty result depends on the
  // id alone.
  projected = project_plugin_native_contributions(record);
  ASSERT_TRUE(projected) << projected.error().text();
  EXPECT_TRUE(projected->contributions.empty());
}

// The connectors are given as zeta, then alpha, and the pair lists "tools.b" before "tools.a", so
// that kept order and sorted order give different results.
TEST(NativeProjectionTest, NativeGroupsMergeTheirActionsAndSkipIncompleteOnes) {
  const bj::object record =
      plugin("acme.tools",
             {connector("zeta", "http://localhost:7/", {{"tools.b", "beta"}, {"tools.d", "d"}}),
              connector("alpha", "http://[::1]:7/", {{"tools.a", "alpha-action"}})},
             {native_group("tools.pair", {"tools.b", "tools.a"}),
              native_group("tools.broken", {"tools.a", "tools.missing"}),
              native_group("tools.single", {"tools.d"})});
  auto projected = project_plugin_native_contributions(record);
  ASSERT_TRUE(projected) << projected.error().text();
  // The merged groups first; then every declared group as its runtime capability records it.
  ASSERT_EQ(ids_of(*projected), (std::vector<std::string>{"tools.pair", "tools.single",
                                                          "tools.broken", "tools.pair",
                                                          "tools.single"}));
  const NativeContributionRecord& pair = projected->contributions[0];
  // Provided capabilities stay in the order the group declares. The target constraints combine the
  // connector and action ids of both actions and are sorted, so "alpha" leads although zeta serves
  // the first capability.
  EXPECT_EQ(pair.provided_capabilities, (std::vector<std::string>{"tools.b", "tools.a"}));
  EXPECT_EQ(pair.target_constraints,
            (std::vector<std::string>{"alpha", "alpha-action", "beta", "zeta"}));
  EXPECT_EQ(pair.ui_surfaces, std::vector<std::string>{"app-connections"});

  // A group whose action may not run now is skipped whole.
  bj::object ungranted = record;
  // Zeta serves both "tools.b" and "tools.d", so withdrawing its one grant takes an action from
  // "tools.pair" and the only one from "tools.single". Alpha keeps its grant, yet the pair is not
  // reduced to alpha's half: the merged part is empty.
  ungranted["resourceGrants"].as_array()[0].as_object()["granted"] = false;  // zeta
  projected = project_plugin_native_contributions(ungranted);
  ASSERT_TRUE(projected) << projected.error().text();
  EXPECT_EQ(ids_of(*projected), (std::vector<std::string>{"tools.broken", "tools.pair",
                                                          "tools.single"}));

  // A malformed declaration fails the projection, whichever group it belongs to.
  bj::object malformed = record;
  // The group is added with an empty list, which is then replaced by a plain string. A list of the
  // wrong type is an error, unlike an id that finds no action, which merely skips its group.
  malformed["runtimeCapabilities"].as_array().push_back(native_group("x", {}));
  malformed["runtimeCapabilities"].as_array().back().as_object()["metadataJson"].as_object()
      ["capabilityIds"] = "tools.a";
  EXPECT_EQ(project_plugin_native_contributions(malformed).error().text(),
            "native local action declaration is invalid");

  // Two connectors serving one listed capability cannot be told apart.
  bj::object ambiguous = record;
  // Gamma is added after plugin() has built the grants, so it has none. The clash over "tools.a"
  // is reported all the same: a missing grant does not settle which connector is meant.
  ambiguous["localConnectorProjections"].as_array().push_back(
      connector("gamma", "http://localhost:8/", {{"tools.a", "again"}}));
  EXPECT_EQ(project_plugin_native_contributions(ambiguous).error().text(),
            "native_local_action_ambiguous");

  // A group is skipped at its first id that finds no action: the ids after it are never
  // resolved, so a later id served by two connectors does not fail the projection.
  const bj::object skipped_early =
      plugin("acme.tools",
             {connector("one", "http://localhost:7/", {{"tools.twice", "first"}}),
              connector("two", "http://localhost:8/", {{"tools.twice", "second"}})},
             {native_group("tools.late", {"tools.missing", "tools.twice"})});
  projected = project_plugin_native_contributions(skipped_early);
  ASSERT_TRUE(projected) << projected.error().text();
  // Only the entry recorded for the declared group is left, because the merged part gained
  // nothing.
  EXPECT_EQ(ids_of(*projected), std::vector<std::string>{"tools.late"});
}

TEST(NativeProjectionTest, PluginsThatMayNotRunBringOnlyTheirHeader) {
  // The remote base URL breaks the echo plugin's rules from the start. The successes in the loop
  // therefore show that a plugin which may not run is not put through the reference checks.
  const bj::object base = plugin("nuvra.reference.local-echo",
                                 {connector("local-echo", "http://remote.test/", {})});
  // Each pass changes one field of a fresh copy, so either a disabled state or a blocked trust
  // level is enough by itself.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"lifecycleState", "installed-disabled"}, {"trustLevel", "blocked"}}) {
    bj::object record = base;
    record[key] = value;
    // With both digests gone, the header has to fall back to its "local:unverified" labels instead
    // of failing.
    record.erase("manifestDigest");
    record.erase("packageDigest");
    auto projected = project_plugin_native_contributions(record);
    ASSERT_TRUE(projected) << key << ": " << projected.error().text();
    EXPECT_TRUE(projected->contributions.empty()) << key;
    EXPECT_EQ(projected->manifest_digest, "local:unverified-manifest");
    EXPECT_EQ(projected->package_digest, "local:unverified-package");
  }
  // Enabled, the same echo plugin is checked, and its remote connector fails it.
  EXPECT_EQ(project_plugin_native_contributions(base).error().text(),
            "local echo connector must use localhost baseUrl");
}

// Each validator reports the first rule that is broken, so a case must satisfy the rules before
// the one it is named for. The echo connector at the wrong host also lacks debug.echo, and its URL
// error shows that the host is checked first.
TEST(NativeProjectionTest, ReferencePluginChecksInOrder) {
  const auto echo_with = [](bj::array connectors) {
    return plugin("nuvra.reference.local-echo", std::move(connectors));
  };
  const auto dev_with = [](bj::array connectors) {
    return plugin("nuvra.reference.local-dev-api", std::move(connectors));
  };
  // connector() always attaches an action, so the capability list is replaced by hand to get an
  // entry without one.
  bj::object echo_only_other = echo_with({connector("local-echo", "http://localhost:1/", {})});
  echo_only_other["localConnectorProjections"].as_array()[0].as_object()["capabilities"] =
      bj::array{bj::object{{"capabilityId", "debug.other"}}};
  bj::object echo_ok = echo_with({connector("local-echo", "http://localhost:1/", {})});
  // "debug.echo" counts with or without an action.
  echo_ok["localConnectorProjections"].as_array()[0].as_object()["capabilities"] =
      bj::array{bj::object{{"capabilityId", "debug.echo"}}};
  // The same shape that passes for echo fails here: the dev API connector needs a capability with
  // an action, and a bare capability id does not count.
  bj::object dev_no_action = dev_with({connector("local-dev-api", "http://localhost:1/", {})});
  dev_no_action["localConnectorProjections"].as_array()[0].as_object()["capabilities"] =
      bj::array{bj::object{{"capabilityId", "x"}}};
  // dev_api picks the validator, and an empty error means the record passes. The two "elsewhere"
  // cases show how narrow the host rule is: another loopback address is refused, and so is a host
  // name that merely begins with "localhost".
  const struct {
    const char* name;
    bj::object record;
    bool dev_api;
    std::string error;
  } cases[] = {
      {"other plugin", plugin("acme", {}), false,
       "plugin is not the local echo reference plugin"},
      {"no echo connector", echo_with({connector("echo", "http://localhost:1/", {})}), false,
       "local echo connector projection is missing"},
      {"echo elsewhere", echo_with({connector("local-echo", "http://127.0.0.2/", {})}), false,
       "local echo connector must use localhost baseUrl"},
      {"no debug.echo", echo_only_other, false, "local echo connector must provide debug.echo"},
      {"echo passes", echo_ok, false, ""},
      {"other plugin", plugin("acme", {}), true, "plugin is not the local-dev-api reference plugin"},
      {"no dev connector", dev_with({}), true, "local-dev-api connector projection is missing"},
      {"dev elsewhere",
       dev_with({connector("local-dev-api", "http://localhost.example/", {{"a", "b"}})}), true,
       "local-dev-api connector must use localhost baseUrl"},
      {"no action", dev_no_action, true,
       "local-dev-api connector must declare at least one P3a local JSON action"},
      {"dev passes", dev_with({connector("local-dev-api", "http://localhost:1/", {{"a", "b"}})}),
       true, ""},
  };
  for (const auto& c : cases) {
    // The plugin id is part of what is checked, which is why "acme" appears once for each
    // validator, with a different message each time.
    Status checked = c.dev_api ? validate_local_dev_api_reference_plugin(c.record)
                               : validate_local_echo_reference_plugin(c.record);
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.error) << c.name;
  }
  auto echo = build_local_echo_capability(echo_ok);
  ASSERT_TRUE(echo) << echo.error().text();
  // The echo capability here has no action, so the id ends in the connector id, and the connector
  // id is also the only target constraint.
  EXPECT_EQ(echo->contribution_id, "capability.debug.echo.local-echo");
  EXPECT_EQ(echo->provided_capabilities, std::vector<std::string>{"debug.echo"});
  EXPECT_EQ(echo->target_constraints, std::vector<std::string>{"local-echo"});
  EXPECT_EQ(echo->manifest_digest, "sha256:m");
}

// The compatibilityProjection member marks the record as foreign. Its contributions come from the
// runtime capabilities, without any nativeContribution metadata.
TEST(NativeProjectionTest, AForeignPluginNeedsItsManifestDigest) {
  bj::object record = plugin("nuvra.codex.local.tool", {});
  record["compatibilityProjection"] = parse_object(R"({"sourceDialect":"codex_plugin"})");
  record["runtimeCapabilities"] = bj::array{parse_object(
      R"({"capabilityId":"codex.skill.s","capabilityKind":"skill","runtimeTarget":"nuvra_skill_instruction","activationState":"ready"})")};
  auto projected = project_plugin_native_contributions(record);
  ASSERT_TRUE(projected) << projected.error().text();
  // The id joins "compatibility", the plugin id and the capability id with dots. Both ids contain
  // dots themselves, so it cannot be split back into its parts by counting them.
  ASSERT_EQ(ids_of(*projected),
            std::vector<std::string>{"compatibility.nuvra.codex.local.tool.codex.skill.s"});
  // Sorted permission ids for the foreign contributions.
  EXPECT_EQ(projected->contributions[0].required_permissions,
            (std::vector<std::string>{"fs", "net"}));
  // An enabled foreign plugin gets no "local:unverified" label in place of a missing digest, as a
  // disabled or blocked one does; the projection fails instead.
  record.erase("manifestDigest");
  EXPECT_EQ(project_plugin_native_contributions(record).error().text(),
            "foreign plugin contribution requires manifest digest");
}

}  // namespace
}  // namespace nuvra::domain::plugins
