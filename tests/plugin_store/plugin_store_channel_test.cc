// The plugin store in a running nuvra_desktop: a plugin left with live effects while disabled
// is repaired by the start-up pass (lockfile and audit event), the command then finds it
// converged, and the reference enable refuses any other plugin; a runtime capability is
// deactivated through its command; an installed Codex plugin is listed with the projection
// its validated package gives; a package folder is validated and installed, and an enabled
// plugin's command capability is listed for workflows; the local echo reference plugin goes
// from its package to an enabled workflow capability and runs through the connection command,
// each outcome of its exchange a result on its route; a package installed from a loopback link,
// and an Agent Plugins folder with declarative templates validated; workflow template packages
// installed, listed, read back and marked; a manifest that does not read as its record is
// neither validated nor installed; a source that does not load is refused with the loader's text;
// a lockfile stored in its array form is listed.
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/mcp/mcp_registry.h"
#include "domain/operations/audit_log.h"
#include "domain/plugins/package_test_zip.h"
#include "domain/plugins/package_validation.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "enveloped_package.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "storage/app_database.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/json_keys.h"
#include "testing/polling.h"
#include "testing/test_environment.h"
#include "testing/test_ports.h"
#include "tool_launch/openclaw.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace dp = domain::plugins;
namespace rt = runtime::nuvra_runtime;

// Fixture for tests that watch two processes at once: the test seeds the lockfile, the MCP
// registry or plain files, start_desktop() launches the program, and commands then go through
// ok(), which gives the answer, or refused(), which gives the refusal text. Both processes work on
// the same stored files, so a test can also read the lockfile and the audit log directly. State
// that the start-up pass should act on has to be stored before start_desktop(); what is written
// later is seen only by commands that read it again.
class PluginStoreDesktopTest : public testing::DesktopChannelTest {
 protected:
  PluginStoreDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    // The base set-up runs first and the cache reset second, so a value cached during that set-up
    // is gone before the test body calls the stores in this process.
    DesktopChannelTest::SetUp();
    storage_plane::reset_caches_for_testing();
  }
  void TearDown() override {
    DesktopChannelTest::TearDown();
    // The reset is repeated after the base tear-down, because the next test runs in the same
    // process and would otherwise start from values cached for this one.
    storage_plane::reset_caches_for_testing();
  }
  // Counts by reading the whole audit log again on each call, so it can be polled while the
  // desktop is still writing. It is static because the polling lambdas call it without capturing
  // the fixture.
  static std::size_t reconciled_events() {
    std::size_t n = 0;
    for (const auto& e : domain::operations::read_operations_audit_log()) {
      if (e.action == "plugin.runtime_effects.reconciled") ++n;
    }
    return n;
  }
};

TEST_F(PluginStoreDesktopTest, TheStartUpPassRepairsADisabledPluginsEffects) {
  // The record contradicts itself: its lifecycle is disabled, yet the hook is active in both
  // places that hold such state, the capability's activationState and the activation record. The
  // repair has to change both.
  auto record = json::parse(R"({"pluginId":"acme","version":"3.1.0","lifecycleState":"disabled",
    "runtimeCapabilities":[{"capabilityId":"hook","capabilityKind":"lifecycle_hook",
                            "activationState":"active"}],
    "runtimeActivationRecords":[{"capabilityId":"hook","capabilityKind":"lifecycle_hook",
                                 "status":"active"}]})");
  ASSERT_TRUE(record);
  // A record left behind as uninstalled, first in id order, is no installed plugin: the pass
  // goes over it and the command does not repair it.
  bj::object gone = record->as_object();
  // The copy keeps the active hook and its activation record, and differs from acme only in its id
  // and lifecycle state. If it comes through untouched, the uninstalled state is therefore the
  // reason.
  gone["pluginId"] = "aaa-gone";
  gone["lifecycleState"] = "uninstalled";
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins["acme"] = record->as_object();
    lockfile.plugins["aaa-gone"] = gone;
    return nuvra::ok();
  }));
  // The baseline is loaded back from the store instead of being taken from the object built above,
  // so the later comparison sets one loaded record against another and does not depend on the form
  // the store writes.
  auto written = dp::load_strict_plugin_lockfile();
  ASSERT_TRUE(written) << written.error().text();
  const bj::object gone_before = written->plugins.at("aaa-gone");
  start_desktop();
  // The pass runs in the other process, so its audit event is the signal to go on. The lockfile is
  // read only after the event has been seen, which means the test relies on the repair being
  // stored by then. Exactly one event is expected for two records, since the uninstalled one is
  // passed over.
  ASSERT_TRUE(testing::eventually([] { return reconciled_events() == 1; }));
  EXPECT_EQ(refused("plugin_reconcile_runtime_effects",
                    bj::object{{"input", bj::object{{"pluginId", "aaa-gone"}}}}),
            "plugin not installed: aaa-gone");
  auto stored = dp::load_strict_plugin_lockfile();
  ASSERT_TRUE(stored) << stored.error().text();
  const bj::object& acme = stored->plugins.at("acme");
  // The repair drops the activation record altogether but keeps the capability in the list, moving
  // it from active to needs_runtime_activation, so the plugin still declares what it can do.
  EXPECT_TRUE(acme.at("runtimeActivationRecords").as_array().empty());
  EXPECT_EQ(acme.at("runtimeCapabilities").as_array()[0].at("activationState"),
            "needs_runtime_activation");
  // Serialized text is compared because equality of two JSON objects ignores key order; this way a
  // mere rewrite of the record in another order would show up too.
  EXPECT_EQ(bj::serialize(stored->plugins.at("aaa-gone")), bj::serialize(gone_before));

  // Running the repair again on a repaired plugin has to be a no-op: the status is converged, the
  // action list is empty and the event count stays at 1, so a run without changes leaves no audit
  // event.
  bj::value again = ok("plugin_reconcile_runtime_effects",
                       bj::object{{"input", bj::object{{"pluginId", "acme"}}}});
  EXPECT_EQ(again.at("status"), "converged");
  EXPECT_TRUE(again.at("actions").as_array().empty());
  EXPECT_EQ(reconciled_events(), 1u);
  EXPECT_EQ(refused("plugin_enable_reference_disabled",
                    bj::object{{"input", bj::object{{"pluginId", "acme"}}}}),
            "reference enable is limited to nuvra.reference.local-echo or "
            "nuvra.reference.local-dev-api");
}

// MCP candidates stay only under an enabled plugin: those of a disabled plugin, and of one
// still in review, are gone once the desktop has started; the user's own server stays.
TEST_F(PluginStoreDesktopTest, TheStartUpPassRemovesCandidatesOfPluginsThatAreNotEnabled) {
  // One plugin for each lifecycle state of interest; beta is the only one whose candidates may
  // stay. No record is stored for an id acmex, which matters for the server list below.
  const std::pair<std::string, std::string> plugins[] = {
      {"acme", "disabled"}, {"beta", "registered-enabled"}, {"gamma", "needs-review"}};
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    for (const auto& [id, state] : plugins) {
      lockfile.plugins[id] =
          bj::object{{"pluginId", id}, {"version", "1.0.0"}, {"lifecycleState", state}};
    }
    return nuvra::ok();
  }));
  ASSERT_TRUE(domain::mcp::update_mcp_registry([](domain::mcp::McpRegistry& registry) {
    // Candidate ids have the form plugin:<plugin id>:<name>. Of the six, acme's two and gamma's
    // one must go. plugin:acmex:files checks that the plugin id is compared as a whole: a plain
    // prefix test for plugin:acme would take it as well and leave two servers instead of three.
    for (std::string_view id : {"plugin:acme:files", "plugin:acme:web", "plugin:beta:files",
                                "plugin:gamma:files", "plugin:acmex:files", "mine"}) {
      domain::mcp::McpServer server;
      server.id = std::string(id);
      server.name = std::string(id);
      server.command = "true";
      server.enabled = false;
      registry.servers.push_back(server);
    }
    return nuvra::Result<domain::mcp::RegistryWrite>(domain::mcp::RegistryWrite::kSave);
  }));
  start_desktop();
  // Asks the running desktop for its servers and keeps the order of the answer, so the final
  // comparison covers the order of the remaining servers as well as their ids.
  const auto ids = [this] {
    std::vector<std::string> out;
    const bj::value listed = ok("mcp_list_servers", bj::object{});
    for (const auto& s : listed.as_array()) {
      out.emplace_back(s.at("id").as_string());
    }
    return out;
  };
  // Declared outside the polling lambda so that the last list seen is still there for the failure
  // message and for the exact comparison after it.
  std::vector<std::string> left;
  // Polling waits only for the size, 6 - 3 = 3; which three are left is checked once afterwards. A
  // pass that removed the wrong servers thus fails with a readable difference and not with a
  // time-out.
  ASSERT_TRUE(testing::eventually([&] {
    left = ids();
    return left.size() == 3;
  })) << ::testing::PrintToString(left);
  EXPECT_EQ(left, (std::vector<std::string>{"plugin:beta:files", "plugin:acmex:files", "mine"}));
  // The log line is awaited on its own, since it may reach the file later than the moment the
  // server list changes. Its count of 3 covers acme's two candidates and gamma's one.
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_file(log_).find("[Plugins] removed 3 orphaned MCP route candidate(s)") !=
           std::string::npos;
  })) << testing::read_file(log_);
}

// A server the start-up pass takes back from an enabled plugin (its capability active without
// a receipt) leaves the gateway's MCP projection too; the user's own server stays in it.
TEST_F(PluginStoreDesktopTest, AServerTheStartUpPassTakesBackLeavesTheGatewaysProjection) {
  // The capability claims to be active, but the record has no runtimeActivationRecords at all, so
  // nothing backs the claim. Its id, files, is the last part of the server id plugin:beta:files,
  // which is how the two belong together.
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins["beta"] =
        bj::object{{"pluginId", "beta"},
                   {"version", "1.0.0"},
                   {"lifecycleState", "registered-enabled"},
                   {"runtimeCapabilities", bj::array{bj::object{{"capabilityId", "files"},
                                                                {"capabilityKind", "mcp_server"},
                                                                {"activationState", "active"}}}}};
    return nuvra::ok();
  }));
  ASSERT_TRUE(domain::mcp::update_mcp_registry([](domain::mcp::McpRegistry& registry) {
    // Both servers are enabled and differ only in their ids, so the one that disappears can be
    // told apart only by the plugin it is attributed to.
    for (std::string_view id : {"plugin:beta:files", "mine"}) {
      domain::mcp::McpServer server;
      server.id = std::string(id);
      server.name = std::string(id);
      server.command = "true";
      server.enabled = true;
      registry.servers.push_back(server);
    }
    return nuvra::Result<domain::mcp::RegistryWrite>(domain::mcp::RegistryWrite::kSave);
  }));
  // A projection file from an earlier generation: only an existing one is kept up to date.
  const std::filesystem::path projection = tool_launch::openclaw_mcp_registry_file();
  // The seeded projection has an empty server list and an old generation time. The expected
  // result, a list holding just mine, is therefore reachable only by a rewrite after the start,
  // and cannot be mistaken for the seeded content.
  testing::write_file(
      projection, R"({"kind":"openclaw-mcp-runtime-registry","version":1,"generator":"tessaroly",)"
                  R"("generatedAt":"2026-01-01T00:00:00+00:00","servers":[]})");
  // The text is captured before the desktop starts, so a rewrite early in the start-up still
  // differs from it and cannot be missed by the poll.
  const std::string before = testing::read_file(projection);
  start_desktop();
  ASSERT_TRUE(testing::eventually([] { return reconciled_events() == 1; }));
  // Reads the projection from disk on each call. Text that does not parse gives an empty list
  // instead of ending the test here, and the comparison with mine then reports it.
  const auto projected = [&] {
    std::vector<std::string> ids;
    auto doc = json::parse(testing::read_file(projection));
    if (!doc) return ids;
    for (const bj::value& server : doc->at("servers").as_array()) {
      ids.emplace_back(server.at("id").as_string());
    }
    return ids;
  };
  // Any change of the text ends the wait, and the contents are then compared once without polling.
  // The first rewrite seen must already be without the plugin's server; one that listed both and
  // was corrected later could fail here.
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(projection) != before; }));
  EXPECT_EQ(projected(), std::vector<std::string>{"mine"});
  // The registry is checked besides the projection, because a server missing from the projection
  // alone would still be known to the desktop.
  const bj::value listed = ok("mcp_list_servers", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 1u) << bj::serialize(listed);
}

TEST_F(PluginStoreDesktopTest, DeactivatingARuntimeCapabilityThroughItsCommand) {
  // The two capabilities are tied by a service contract: agent provides agent.api and helper
  // requires it. Both are active with an activation record each, so stopping agent has a dependent
  // to act on. The lifecycle is registered-enabled and both have receipts, so they are still
  // active when the command arrives.
  auto record = json::parse(R"({"pluginId":"acme","version":"1.0.0",
    "lifecycleState":"registered-enabled",
    "runtimeCapabilities":[{"capabilityId":"agent","capabilityKind":"agent",
                            "activationState":"active",
                            "metadataJson":{"serviceContract":{"provides":["agent.api"]}}},
                           {"capabilityId":"helper","capabilityKind":"command",
                            "activationState":"active",
                            "metadataJson":{"serviceContract":{"requires":["agent.api"]}}}],
    "runtimeActivationRecords":[{"capabilityId":"agent","capabilityKind":"agent",
                                 "status":"ready"},
                                {"capabilityId":"helper","capabilityKind":"command",
                                 "status":"active"}]})");
  ASSERT_TRUE(record);
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins["acme"] = record->as_object();
    return nuvra::ok();
  }));
  start_desktop();
  // The command takes its parameters inside an input object; only the capability id varies between
  // the two calls.
  const auto input = [](std::string_view capability) {
    return bj::object{{"input", bj::object{{"pluginId", "acme"}, {"capabilityId", capability}}}};
  };
  // The unknown id is tried first, while both capabilities are still active, and the deactivation
  // after it works on the same record, so the refusal has to leave that record usable.
  EXPECT_EQ(refused("plugin_deactivate_runtime_capability", input("nope")),
            "runtime capability not found: nope");
  bj::value updated = ok("plugin_deactivate_runtime_capability", input("agent"));
  EXPECT_EQ(updated.at("pluginId"), "acme");
  // Only agent was named, yet the list is empty: the record of helper goes in the same step,
  // because the service it requires is gone.
  EXPECT_TRUE(updated.at("runtimeActivationRecords").as_array().empty());
  auto stored = dp::load_strict_plugin_lockfile();
  ASSERT_TRUE(stored) << stored.error().text();
  // What needs the stopped capability's service stops with it.
  const bj::array& capabilities = stored->plugins.at("acme").at("runtimeCapabilities").as_array();
  // The two end in different states. The capability named in the command goes from active to
  // ready, while the dependent one drops to needs_runtime_activation. The array is a reference
  // into stored, which has to stay alive for these checks.
  EXPECT_EQ(capabilities[0].at("activationState"), "ready");
  EXPECT_EQ(capabilities[1].at("activationState"), "needs_runtime_activation");
  // The document the command rewrote keeps its own key order.
  auto document = json::parse(testing::read_file(rt::plugin_lockfile_path()));
  // The file is parsed here directly instead of through the store, because a loaded lockfile
  // object would no longer show the order of the keys in the text. A parsed JSON object is
  // iterated in the order in which its keys were read.
  ASSERT_TRUE(document && document->is_object());
  std::vector<std::string> top;
  for (const auto& member : document->as_object()) top.emplace_back(member.key());
  EXPECT_EQ(top, (std::vector<std::string>{"schemaVersion", "plugins"}));
  // The matching events are counted because the checks inside the loop pass when no event matches.
  // The total of 1 also shows that the dependent helper gets no event of its own. The
  // activationCount of 0 in the payload agrees with the emptied activation list, and the payload
  // keys come in alphabetical order.
  std::size_t audited = 0;
  for (const auto& e : domain::operations::read_operations_audit_log()) {
    if (e.action != "plugin.capability.deactivated") continue;
    ++audited;
    EXPECT_EQ(e.summary, "Plugin lifecycle changed: acme 1.0.0 is RegisteredEnabled.");
    EXPECT_EQ(e.detail, "acme / version=1.0.0 / lifecycle=RegisteredEnabled");
    EXPECT_EQ(bj::serialize(*e.payload_json),
              R"({"activationCount":0,"lifecycleState":"registered-enabled","pluginId":"acme",)"
              R"("redaction":"summary-only; no raw plugin content, plugin IO, secrets, connector )"
              R"(payloads, or artifact bytes","version":"1.0.0"})");
  }
  EXPECT_EQ(audited, 1u);
}

// Without Codex's configuration the report has nothing to review and says why.
TEST_F(PluginStoreDesktopTest, TheCodexReportNeedsItsConfiguration) {
  const std::filesystem::path codex = temp_path() / "codex-empty";
  std::filesystem::create_directories(codex);
  testing::ScopedEnv env;
  // The variable has to be set before start_desktop(), since a process receives its environment
  // when it is launched.
  env.set("CODEX_HOME", codex.string());
  start_desktop();
  EXPECT_EQ(refused("plugin_codex_installed_projection_list", bj::object{}),
            "read Codex plugin config failed: No such file or directory");
  // The configuration is written while the desktop is already running and the same command then
  // succeeds, so it is read for each call and not once at the start. A file that has other
  // sections but no plugin entries is a report with a warning, not a refusal.
  testing::write_file(codex / "config.toml", "[profiles.work]\nmodel = \"x\"\n");
  const bj::value empty = ok("plugin_codex_installed_projection_list", bj::object{});
  EXPECT_EQ(empty.at("plugins"), bj::array());
  EXPECT_EQ(empty.at("warnings"), bj::array{"No Codex plugin entries found in config.toml."});
}

TEST_F(PluginStoreDesktopTest, AnInstalledCodexPluginCarriesItsPackageProjection) {
  const std::filesystem::path codex = temp_path() / "codex-home";
  // The cache folders are laid out as marketplace, plugin name and version, and the configuration
  // key notes@mk names the first two in reverse order. The folder says 1.0.0 while the manifest
  // says 1.4.2, so the report has to choose between them.
  std::filesystem::create_directories(codex / "plugins/cache/mk/notes/1.0.0/.codex-plugin");
  testing::write_file(codex / "config.toml", "[plugins.\"notes@mk\"]\nenabled = true\n");
  testing::write_file(codex / "plugins/cache/mk/notes/1.0.0/.codex-plugin/plugin.json",
                      R"({"name":"notes","version":"1.4.2"})");
  testing::write_file(codex / "plugins/cache/mk/notes/1.0.0/README.md", "# Notes\n");
  const std::filesystem::path claude = temp_path() / "claude-plugins";
  // The entry bad is a number and not an object. It is still listed, with each of its fields null,
  // and it comes before mk although it is written after it, so the marketplaces are ordered by
  // name.
  testing::write_file(claude / "known_marketplaces.json",
                      R"({"mk":{"source":{"source":"github","repo":"o/mk"}},"bad":1})");
  testing::ScopedEnv env;
  env.set("CODEX_HOME", codex.string());
  env.set("CLAUDE_PLUGINS_HOME", claude.string());
  start_desktop();
  // Claude Code's report without its plugin registry: a warning, its marketplaces, its notes.
  EXPECT_EQ(bj::serialize(ok("plugin_claude_installed_projection_list", bj::object{})),
            R"({"schemaVersion":1,"lifecycleState":"read-only","plugins":[],"marketplaces":[)"
            R"({"marketplace":"bad","sourceKind":null,"sourceUrl":null,"sourceRepo":null,)"
            R"("installLocation":null,"lastUpdated":null},)"
            R"({"marketplace":"mk","sourceKind":"github","sourceUrl":null,"sourceRepo":"o/mk",)"
            R"("installLocation":null,"lastUpdated":null}],)"
            R"("warnings":["No Claude installed_plugins.json registry found."],)"
            R"("notes":["Claude Code plugins are projected for review only.",)"
            R"("Nuvra does not import, start, grant, execute, or install projected Claude )"
            R"(capabilities in this report.",)"
            R"("Skills can be imported only through explicit Nuvra skill projection commands."]})");
  bj::value report = ok("plugin_codex_installed_projection_list", bj::object{});
  EXPECT_EQ(report.at("lifecycleState"), "read-only");
  EXPECT_EQ(report.at("warnings"), bj::array());
  const bj::array& listed = report.at("plugins").as_array();
  // The size is asserted and not merely expected, because the next lines take a reference to the
  // first element.
  ASSERT_EQ(listed.size(), 1u);
  const bj::value& entry = listed[0];
  EXPECT_EQ(entry.at("version"), "1.4.2");  // the package's own, not the folder name
  EXPECT_EQ(entry.at("compatibilityProjection").at("sourceDialect"), "codex_plugin");
  EXPECT_EQ(entry.at("compatibilityProjection").at("documentation").at(0).at("title"), "Notes");
  // The projection comes in its own key order with every key present.
  const std::string digest = "sha256:" + sha256_hex_of_bytes("# Notes\n");
  // The title Notes comes from the README's heading and the id README from its file name. The
  // blocked runtime rights are listed in full although this package has no hooks, commands or
  // servers, so that list does not depend on what the package contains.
  EXPECT_EQ(bj::serialize(entry.at("compatibilityProjection")),
            R"({"sourceDialect":"codex_plugin","package":{"name":"notes","version":"1.4.2",)"
            R"("displayName":null,"description":null,"longDescription":null,"developerName":null,)"
            R"("category":null,"websiteUrl":null,"brandColor":null,"composerIcon":null,)"
            R"("logo":null,"capabilities":[],"defaultPrompts":[]},"documentation":[{"id":"README",)"
            R"("title":"Notes","relativePath":"README.md","summary":null,"digest":")" +
                digest +
                R"(","projectedTarget":"nuvra_plugin_documentation","state":"preview_only"}],)"
                R"("assets":[],"skills":[],"commands":[],"agents":[],"mcpServers":[],)"
                R"("appDependencies":[],"hooks":[],"blockedRuntimeRights":[)"
                R"("lifecycle_hook_execution","direct_command_execution","mcp_server_auto_start",)"
                R"("app_connector_auto_grant","native_host_execution"]})");
}

// A hook's summary names the first command key that holds text; an empty one is passed over, and
// a handler without any command text is summarised by its type alone.
TEST_F(PluginStoreDesktopTest, AnInstalledCodexPluginsHooksAreSummarisedByTheirCommandText) {
  const std::filesystem::path codex = temp_path() / "codex-home";
  const std::filesystem::path package = codex / "plugins/cache/mk/hooked/1.0.0";
  testing::write_file(codex / "config.toml", "[plugins.\"hooked@mk\"]\nenabled = true\n");
  testing::write_file(package / ".codex-plugin/plugin.json", R"({"name":"hooked"})");
  // Longer than the 160 characters of command text that a summary keeps. The limit applies to the
  // command alone: with the nine characters of the prefix the expected summary is 169 long.
  const std::string long_command(200, 'x');
  // Four handlers under one matcher. The first has an empty command and a bash text, giving
  // "command: echo hi"; the second has only an empty command, giving "command"; the third has no
  // type, giving "unknown: run"; the fourth is cut to 160 characters. The spaces around Bash in
  // the matcher are trimmed.
  testing::write_file(package / "hooks/hooks.json",
                      R"({"hooks":{"PreToolUse":[{"matcher":" Bash ","hooks":[)"
                      R"({"type":"command","command":"","bash":"echo hi"},)"
                      R"({"type":"command","command":""},{"command":"run"},)"
                      R"({"type":"command","command":")" +
                          long_command + R"("}]}]}})");
  testing::ScopedEnv env;
  env.set("CODEX_HOME", codex.string());
  start_desktop();
  const bj::value report = ok("plugin_codex_installed_projection_list", bj::object{});
  ASSERT_EQ(report.at("plugins").as_array().size(), 1u) << bj::serialize(report);
  const bj::array& hooks =
      report.at("plugins").at(0).at("compatibilityProjection").at("hooks").as_array();
  // The expected order is not that of the file, where "command: echo hi" comes first and "unknown:
  // run" third; the summaries stand in text order.
  const std::vector<std::string> expected{
      "command", "command: echo hi", "command: " + long_command.substr(0, 160), "unknown: run"};
  // The loop below indexes both lists by the same i, so a differing length has to end the test
  // here.
  ASSERT_EQ(hooks.size(), expected.size()) << bj::serialize(hooks);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(hooks[i].at("scriptSummary"), bj::value(expected[i])) << i;
    EXPECT_EQ(hooks[i].at("event"), "PreToolUse") << i;
    EXPECT_EQ(hooks[i].at("matcher"), "Bash") << i;
  }
}

// Each install record of Claude Code's registry is one entry, a key without a marketplace is
// "local", a record without its folder is a warning, and a marketplace registry that is no
// object gives its warning; missing values are written as null.
TEST_F(PluginStoreDesktopTest, TheClaudeReportListsEveryInstallRecord) {
  const std::filesystem::path claude = temp_path() / "claude-registry";
  // The key solo carries two install records, b written before a, and neither folder is created.
  // The key x@mk has one record without an installPath, so it yields a warning and no entry: three
  // records give two entries.
  testing::write_file(claude / "installed_plugins.json",
                      R"({"plugins":{"solo":[{"installPath":")" + (claude / "b").string() +
                          R"(","scope":"user"},{"installPath":")" + (claude / "a").string() +
                          R"(","version":"2.0.0"}],"x@mk":[{"scope":"project"}]}})");
  // Valid JSON of the wrong type. The report is still produced, with an empty marketplace list and
  // a warning that follows the one about the install record.
  testing::write_file(claude / "known_marketplaces.json", "[1]");
  testing::ScopedEnv env;
  env.set("CLAUDE_PLUGINS_HOME", claude.string());
  start_desktop();
  const bj::value report = ok("plugin_claude_installed_projection_list", bj::object{});
  EXPECT_EQ(report.at("warnings"),
            (bj::array{"Claude plugin x@mk install record does not declare installPath.",
                       "Claude known_marketplaces.json was not an object."}));
  EXPECT_EQ(report.at("marketplaces"), bj::array());
  const bj::array& plugins = report.at("plugins").as_array();
  ASSERT_EQ(plugins.size(), 2u) << bj::serialize(report);
  // The rows are in the expected order, a before b, which reverses the file. Each record lacks one
  // of the two values: a has no scope and b no version, so both nulls are covered.
  struct Row {
    const char* cache_path;
    bj::value scope;
    bj::value version;
  } rows[] = {{"a", nullptr, "2.0.0"}, {"b", "user", nullptr}};
  for (std::size_t i = 0; i < 2; ++i) {
    const bj::object& entry = plugins[i].as_object();
    EXPECT_EQ(entry.at("pluginKey"), "solo") << i;
    EXPECT_EQ(entry.at("pluginName"), "solo") << i;
    EXPECT_EQ(entry.at("marketplace"), "local") << i;
    // The install paths are absolute and lie under the Claude folder; the report gives them
    // relative to it, hence just a and b.
    EXPECT_EQ(entry.at("cachePath"), rows[i].cache_path) << i;
    EXPECT_EQ(entry.at("scope"), rows[i].scope) << i;
    EXPECT_EQ(entry.at("version"), rows[i].version) << i;
    EXPECT_EQ(entry.at("installedAt"), nullptr) << i;
    // The missing folder marks the entry but does not drop it. With no package to read there is no
    // projection either, so that value is null and the entry has its own warning.
    EXPECT_EQ(entry.at("missingCache"), true) << i;
    EXPECT_EQ(entry.at("compatibilityProjection"), nullptr) << i;
    // The key is left out altogether here, unlike scope or version, which are present with null
    // when the record does not give them.
    EXPECT_FALSE(entry.contains("enabled")) << i;
    EXPECT_EQ(entry.at("warnings"),
              bj::array{"Claude plugin cache directory was not found or did not contain plugin "
                        "metadata."})
        << i;
  }
}

// The validation report carries the package's records in their written forms: every key in
// its order, defaults filled in, unknown keys of the open records after the listed ones.
TEST_F(PluginStoreDesktopTest, TheValidationReportCarriesTheWrittenRecords) {
  // The service has to exist before the connector file is written, because its port goes into the
  // baseUrl. The queued reply is there for the connector's health check.
  testing::FakeModelServer service;
  service.push({.status = 200, .content_type = "application/json", .pieces = {"{}"}});
  const std::filesystem::path folder = temp_path() / "notes";
  std::filesystem::create_directories(folder);
  // The keys are deliberately out of order: zeta stands first with its own keys reversed and alpha
  // is in the middle. The publisher carries an extra key, site. The written form expected below
  // shows what becomes of each.
  testing::write_file(folder / "manifest.json",
                      R"({"zeta":{"b":2,"a":1},"schemaVersion":1,"id":"acme.notes",)"
                      R"("displayName":"Notes","version":"1.0.0","alpha":true,)"
                      R"("publisher":{"id":"acme","displayName":"Acme","site":"x"}})");
  testing::write_file(folder / "install-envelope.json",
                      R"({"schemaVersion":1,"pluginId":"acme.notes","version":"1.0.0",)"
                      R"("publisherId":"acme","manifestDigest":"sha256:aa","packageDigest":)"
                      R"("sha256:bb","channel":"beta"})");
  testing::write_file(folder / "permissions.json",
                      R"({"permissions":[{"id":"net","kind":"network","displayName":"Net",)"
                      R"("description":"Calls out","scope":"lan"}]})");
  // The routes are a bare array, whereas permissions and capabilities are wrapped in an object
  // under their own name. The rows further down give the capabilities in both shapes.
  testing::write_file(folder / "routes.json", R"([{"id":"r","capabilityId":"notes.list"}])");
  testing::write_file(folder / "capabilities.json",
                      R"({"capabilities":[{"id":"c","capabilityId":"notes.list",)"
                      R"("displayName":"List"}]})");
  testing::write_file(
      folder / "local-connectors.json",
      bj::serialize(bj::array{bj::object{
          {"id", "notes-api"},
          {"displayName", "Notes API"},
          {"transport", "http"},
          {"baseUrl", "http://127.0.0.1:" + std::to_string(service.port())},
          {"healthCheck", bj::object{{"path", "/health"}}},
          {"approvalPolicy", bj::object{{"riskLevel", "low"}, {"approvalRequired", true}}},
          {"capabilities",
           bj::array{bj::object{{"id", "list"},
                                {"capabilityId", "notes.list"},
                                {"name", "List"},
                                {"actions", bj::array{bj::object{{"actionId", "items"},
                                                                 {"method", "get"},
                                                                 {"path", "/items"},
                                                                 {"timeoutMs", 50},
                                                                 {"inputSchema", bj::object{}}}}}},
                     bj::object{{"id", "ping"},
                                {"capabilityId", "notes.ping"},
                                {"displayName", "Ping"},
                                {"executionMode", "async"}}}}}}));
  start_desktop();
  const bj::value report = ok("plugin_validate_install_source",
                              bj::object{{"input", bj::object{{"source", folder.string()}}}});
  // The known keys come first, with null, empty lists or false where the manifest gave nothing.
  // The unknown ones follow in alphabetical order, alpha before zeta, and the keys inside zeta are
  // sorted as well. The publisher's extra key site is dropped, so unknown keys survive at the top
  // level but not there.
  EXPECT_EQ(bj::serialize(report.at("plugin")),
            R"({"schemaVersion":1,"id":"acme.notes","displayName":"Notes",)"
            R"("publisher":{"id":"acme","displayName":"Acme","verified":false},)"
            R"("version":"1.0.0","summary":null,"backends":[],"contributionPoints":[],)"
            R"("app":null,"alpha":true,"zeta":{"a":1,"b":2}})");
  // The digests are carried exactly as the envelope wrote them, short as they are; optional values
  // that are absent appear as null.
  EXPECT_EQ(bj::serialize(report.at("envelope")),
            R"({"schemaVersion":1,"pluginId":"acme.notes","version":"1.0.0",)"
            R"("publisherId":"acme","manifestDigest":"sha256:aa","packageDigest":"sha256:bb",)"
            R"("signature":null,"createdAt":null,"expiresAt":null,"sourceUrl":null,)"
            R"("channel":"beta"})");
  // The defaults follow the type of each key: an absent riskLevel becomes an empty string, not
  // null, and absent allowedDomains an empty list. The unlisted key scope is kept and moved behind
  // the listed ones.
  EXPECT_EQ(bj::serialize(report.at("permissions")),
            R"([{"id":"net","kind":"network","displayName":"Net","description":"Calls out",)"
            R"("riskLevel":"","approvalRequired":false,"allowedDomains":[],"scope":"lan"}])");
  EXPECT_EQ(bj::serialize(report.at("routes")),
            R"([{"id":"r","capabilityId":"notes.list","backendId":null,"readiness":null}])");
  ASSERT_EQ(report.at("localConnectorProjections").as_array().size(), 1u) << bj::serialize(report);
  // The declared action is normalized: get becomes GET, the actionId items becomes the id, and a
  // timeoutMs of 50 is raised to 250. The first capability has no displayName and takes its name
  // instead, and its mode defaults to sync. The second declares no actions, so its action is null
  // and not an empty object.
  EXPECT_EQ(bj::serialize(report.at("localConnectorProjections").at(0).at("capabilities")),
            R"([{"id":"list","capabilityId":"notes.list","displayName":"List",)"
            R"("executionMode":"sync","action":{"id":"items","method":"GET","path":"/items",)"
            R"("effectType":"debug","inputSchema":{},"outputSchema":null,"timeoutMs":250,)"
            R"("idempotencyRequired":false}},{"id":"ping","capabilityId":"notes.ping",)"
            R"("displayName":"Ping","executionMode":"async","action":null}])");

  // A declaration that names a key twice does not read: the list fails its check and none of
  // it is carried.
  const struct {
    // Each row names the file to replace, the text to put there, the code of the check to look for
    // and the beginning of that check's message.
    const char* file;
    std::string text;
    const char* code;
    const char* message;
  } doubled[] = {
      {"permissions.json",
       R"({"permissions":[{"id":"net","kind":"network","kind":"filesystem","displayName":"Net",)"
       R"("description":"Calls out"}]})",
       "permissions.parse", "permissions.parse failed: duplicate field `kind`"},
      {"routes.json", R"([{"id":"r","id":"s","capabilityId":"notes.list"}])", "routes.parse",
       "routes.parse failed: duplicate field `id`"},
      {"capabilities.json",
       R"({"capabilities":[{"id":"c","capabilityId":"notes.list","displayName":"List",)"
       R"("displayName":"Later"}]})",
       "capabilities.parse", "capabilities.parse failed: duplicate field `displayName`"},
      {"capabilities.json",
       R"([{"id":"c","capabilityId":"notes.list","displayName":"List"},)"
       R"({"id":"d","capabilityId":"notes.ping","id":"e","displayName":"Ping"}])",
       "capabilities.parse", "capabilities.parse failed: duplicate field `id`"},
      {"capabilities.json",
       R"([{"id":"c","capabilityId":"notes.list","displayName":"List",)"
       R"("requiredPermissions":["net"],"requiredPermissions":[]}])",
       "capabilities.parse", "capabilities.parse failed: duplicate field `requiredPermissions`"},
  };
  // One file is replaced for each row and put back at the end of it, so the next row again starts
  // from the complete package and its failure can come only from its own text.
  for (const auto& d : doubled) {
    const std::string kept = testing::read_file(folder / d.file);
    testing::write_file(folder / d.file, d.text);
    const bj::value again = ok("plugin_validate_install_source",
                               bj::object{{"input", bj::object{{"source", folder.string()}}}});
    // Stays false when no check has the wanted code, so a missing check fails just like one with
    // another status. The message is compared by its beginning because more text may follow the
    // field name.
    bool named = false;
    for (const bj::value& check : again.at("checks").as_array()) {
      if (check.at("code") != d.code) continue;
      named = check.at("status") == "failed" &&
              std::string(check.at("message").as_string()).starts_with(d.message);
    }
    EXPECT_TRUE(named) << d.file << "\n" << bj::serialize(again.at("checks"));
    testing::write_file(folder / d.file, kept);
  }
  // A connector's host is judged as its URL writes it: the IPv6 loopback in any of its forms
  // and "localhost" in any letter case are local, nothing else is.
  const struct {
    const char* base_url;
    const char* status;
  } hosts[] = {
      {"http://[0:0:0:0:0:0:0:1]:9", "passed"}, {"http://[::1]:9", "passed"},
      {"http://LOCALHOST:9", "passed"},         {"http://127.0.0.2:9", "failed"},
      {"http://localhost.example:9", "failed"}, {"http://[::ffff:127.0.0.1]:9", "failed"},
  };
  // Kept so that the original connector can be restored after the loop; the rows overwrite the
  // file one after another without restoring it in between.
  const std::string kept_connectors = testing::read_file(folder / "local-connectors.json");
  for (const auto& h : hosts) {
    testing::write_file(folder / "local-connectors.json",
                        bj::serialize(bj::array{bj::object{{"id", "svc"},
                                                           {"displayName", "Svc"},
                                                           {"transport", "http"},
                                                           {"baseUrl", h.base_url}}}));
    const bj::value judged = ok("plugin_validate_install_source",
                                bj::object{{"input", bj::object{{"source", folder.string()}}}});
    // Begins as a word that is neither of the expected ones, so a report without this check is
    // told apart from one where it passed or failed.
    std::string status = "absent";
    for (const bj::value& check : judged.at("checks").as_array()) {
      // The connector's id is part of the check's code, so svc here has to match the id written
      // into the file above.
      if (check.at("code") == "local_connector.svc.localhost_only") {
        status = std::string(check.at("status").as_string());
      }
    }
    EXPECT_EQ(status, h.status) << h.base_url;
    // The readiness shows how far a connector got. A refused host is stopped as
    // blocked_non_localhost; an accepted one goes on to the health check and fails there, since
    // the rows use port 9 and not the port of the fake service.
    const std::string_view readiness =
        std::string_view(h.status) == "passed" ? "health_check_failed" : "blocked_non_localhost";
    EXPECT_EQ(judged.at("localConnectorProjections").at(0).at("readinessState").as_string(),
              readiness)
        << h.base_url;
  }
  testing::write_file(folder / "local-connectors.json", kept_connectors);
  // A further key of an overlay given twice keeps its later value.
  testing::write_file(folder / "capabilities.json",
                      R"([{"id":"c","capabilityId":"notes.list","displayName":"List",)"
                      R"("rank":1,"rank":2}])");
  const bj::value further = ok("plugin_validate_install_source",
                               bj::object{{"input", bj::object{{"source", folder.string()}}}});
  // The listed keys are strict and the others are not: a second displayName fails the whole list
  // in the rows above, but a second rank simply replaces the first, so 2 is carried. The missing
  // executionMode is null in an overlay, whereas the connector projection above fills in sync.
  EXPECT_EQ(bj::serialize(further.at("capabilityOverlays")),
            R"([{"id":"c","capabilityId":"notes.list","displayName":"List","executionMode":null,)"
            R"("inputContract":null,"outputContract":null,"requiredPermissions":[],"rank":2}])");
}

// A manifest that does not read as its record is reported as unreadable and nothing of it is
// installed: not the later of two ids, not a publisher whose mark is not a boolean.
TEST_F(PluginStoreDesktopTest, AManifestThatDoesNotReadIsNeitherValidatedNorInstalled) {
  // Holds everything the cases have in common except the id and the publisher, and ends in a
  // comma, so each case has to continue with a further key.
  const std::string head = R"({"schemaVersion":1,"displayName":"Notes","version":"1.0.0",)";
  const std::string publisher = R"("publisher":{"id":"acme","displayName":"Acme"})";
  struct Case {
    std::string manifest;
    std::string message;
  };
  // The first two repeat an id, once at the top level and once inside the publisher, and both get
  // the same message because it names the field and not its path. The last two show that verified
  // has to be a real boolean when it is present: null is not taken as absent, and the text "true"
  // is not converted.
  const Case cases[] = {
      {head + R"("id":"acme.dup","id":"acme.other",)" + publisher + "}",
       "manifest.parse failed: duplicate field `id`"},
      {head + R"("id":"acme.notes","publisher":{"id":"acme","id":"acme.later",)"
              R"("displayName":"Acme"}})",
       "manifest.parse failed: duplicate field `id`"},
      {head + R"("id":"acme.notes","publisher":{"id":"acme","displayName":"Acme",)"
              R"("verified":null}})",
       "manifest.parse failed: invalid type: null, expected a boolean"},
      {head + R"("id":"acme.notes","publisher":{"id":"acme","displayName":"Acme",)"
              R"("verified":"true"}})",
       "manifest.parse failed: invalid type: string \"true\", expected a boolean"},
  };
  start_desktop();
  for (const Case& c : cases) {
    const std::filesystem::path folder = temp_path() / "unreadable";
    // The same folder is emptied and made again for each case, so that no file of the previous one
    // takes part in the validation.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    testing::write_file(folder / "manifest.json", c.manifest);
    const bj::object input{{"input", bj::object{{"source", folder.string()}}}};
    // Validation answers with a report even here: the source could be loaded, so the unreadable
    // manifest is a finding with status invalid and a null plugin, and not a refused command.
    const bj::value report = ok("plugin_validate_install_source", input);
    EXPECT_EQ(report.at("status"), "invalid") << c.manifest;
    EXPECT_EQ(report.at("plugin"), nullptr) << c.manifest;
    bool named = false;
    for (const bj::value& check : report.at("checks").as_array()) {
      if (check.at("code") != "manifest.parse") continue;
      named = check.at("status") == "failed" &&
              std::string(check.at("message").as_string()).starts_with(c.message);
    }
    EXPECT_TRUE(named) << c.manifest << "\n" << bj::serialize(report.at("checks"));
    // The installation is given the folder directly and not the earlier report, so it has to reach
    // the same verdict by itself. Its refusal is general; the reason is found only in the report's
    // checks.
    EXPECT_EQ(refused("plugin_install", input),
              "plugin install refused because validation report is invalid");
    // Checked inside the loop, so a partial record is noticed at the very case that left it
    // behind.
    EXPECT_EQ(ok("plugin_installed_list", bj::object{}), bj::array{}) << c.manifest;
  }
}

// A source that does not load is refused with the loader's own text, by the validation and the
// install alike, and nothing is installed: a folder named as a file, and an archive whose member
// name carries a control character without the UTF-8 mark (read as it is stored, not as the
// printable sign an old code page would make of it).
TEST_F(PluginStoreDesktopTest, ASourceThatDoesNotLoadIsRefusedWithTheLoadersText) {
  namespace fs = std::filesystem;
  const fs::path folder = temp_path() / "a-folder";
  // The manifest in the folder is a usable one, so the refusal comes from the source kind
  // local_file, which forces the folder to be read as a single file.
  testing::write_file(folder / "manifest.json", std::string(dp::kManifest));
  // Builds an archive with a good manifest beside the member under test, so that only the second
  // name can cause the refusal. The encoding flag is passed to libzip for the names and is also
  // part of the file name, which keeps archives with different flags apart.
  const auto archive = [&](std::string_view name, zip_flags_t encoding) {
    const fs::path path = temp_path() / fmt::format("names-{}.nuvra-plugin", encoding);
    testing::write_file(path, dp::zip_bytes({{"manifest.json", std::string(dp::kManifest)},
                                             {std::string(name), "x"}},
                                            encoding));
    return path.string();
  };
  struct Case {
    std::string what;
    std::string source;
    std::string kind;
    std::string error;  // the whole refusal, or its beginning when it ends with the system's text
    bool prefix;
  };
  // In the archive's name the hex escape ends at the dot, because a dot is no hex digit; a
  // following letter from a to f would become part of the escape and change the character. The
  // expected error contains the same raw control character.
  const Case cases[] = {
      {"a folder read as a file", folder.string(), "local_file",
       "read plugin source file " + folder.string() + " failed: ", true},
      {"a control character in a name without the UTF-8 mark",
       archive("docs/a\x01.md", ZIP_FL_ENC_GUESS), "auto",
       "plugin zip package path is not portable: docs/a\x01.md", false},
  };
  start_desktop();
  for (const Case& c : cases) {
    const bj::object input{{"input", bj::object{{"source", c.source}, {"sourceKind", c.kind}}}};
    // Both commands are refused outright, the validation included. A source that cannot be loaded
    // thus gives no report at all, unlike a manifest that was loaded but does not read.
    for (const char* command : {"plugin_validate_install_source", "plugin_install"}) {
      const std::string refusal = refused(command, input);
      if (c.prefix) {
        // Only the beginning is compared where the rest is the operating system's own error text,
        // which can differ between systems.
        EXPECT_TRUE(refusal.starts_with(c.error)) << c.what << ": " << refusal;
      } else {
        EXPECT_EQ(refusal, c.error) << c.what;
      }
    }
  }
  EXPECT_EQ(ok("plugin_installed_list", bj::object{}), bj::array{});
}

// A lockfile stored as the array of its two values is read like the object form; one that does
// not read is refused and left as it was.
TEST_F(PluginStoreDesktopTest, ALockfileInItsArrayFormIsListed) {
  // Gives just 12 keys; the listing below has to complete it to the full record.
  auto record = json::parse(R"({"schemaVersion":1,"pluginId":"acme.a","displayName":"A",
    "version":"1.0.0","publisherId":"acme","publisherDisplayName":"Acme","source":"local",
    "signatureStatus":"missing","lifecycleState":"installed-disabled",
    "trustLevel":"community-unreviewed","installedAt":"2026-01-01T00:00:00Z",
    "updatedAt":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(record);
  // The text of the plugins object with one entry, used as the second element of the array form;
  // the first element is the schema version.
  const std::string one = "{\"acme.a\":" + bj::serialize(*record) + "}";
  struct Case {
    std::string text;
    std::vector<std::string> ids;
    std::string error;  // the beginning of the refusal, or empty
  };
  // An array with only the version is read as having no plugins, while an empty one lacks even
  // that and is refused. The last row cuts the closing brace from the object, appends a second
  // entry with the same id and closes it again. The duplicate has to be built as text, since a
  // JSON object in memory cannot hold one key twice.
  const Case cases[] = {
      {"[1]", {}, ""},
      {"[1," + one + "]", {"acme.a"}, ""},
      {"[]",
       {},
       "parse plugin lockfile failed: invalid length 0, expected struct StrictPluginLockfile "
       "with 2 elements"},
      {"[1," + one.substr(0, one.size() - 1) + ",\"acme.a\":" + bj::serialize(*record) + "}]",
       {},
       "parse plugin lockfile failed: duplicate plugin package ID: acme.a"},
  };
  // Started before any of the files are written: the rows replace the lockfile under the running
  // desktop, so each listing has to read the file afresh.
  start_desktop();
  const std::filesystem::path lockfile = rt::plugin_lockfile_path();
  for (const Case& c : cases) {
    // The test writes the lockfile itself and not through the store, so it also has to make sure
    // that its folder exists.
    std::filesystem::create_directories(lockfile.parent_path());
    testing::write_file(lockfile, c.text);
    if (!c.error.empty()) {
      EXPECT_TRUE(refused("plugin_installed_list", bj::object{}).starts_with(c.error)) << c.text;
      // The byte-for-byte comparison shows that a lockfile which cannot be read is not replaced by
      // an empty or repaired one, which would lose the user's plugins.
      EXPECT_EQ(testing::read_file(lockfile), c.text);
      continue;
    }
    const bj::value listed = ok("plugin_installed_list", bj::object{});
    std::vector<std::string> ids;
    for (const bj::value& r : listed.as_array()) ids.emplace_back(r.at("pluginId").as_string());
    EXPECT_EQ(ids, c.ids) << c.text;
    // Does not run for the row without plugins; there the comparison of the ids above is the
    // check.
    for (const bj::value& r : listed.as_array()) {
      // Completed to every key, in the record's order.
      EXPECT_EQ(r.as_object().size(), 28u);
      EXPECT_EQ(r.as_object().begin()->key(), "schemaVersion");
      // The gate is not in the stored record. It is derived from the lifecycle state, so
      // installed-disabled appears here with an underscore.
      EXPECT_EQ(r.at("lifecycleGate").at("status"), "installed_disabled");
    }
  }
}

// A package folder validated and installed through the commands, then an enabled plugin's
// runtime command capability listed as a ready workflow capability.
TEST_F(PluginStoreDesktopTest, InstallFromAFolderAndTheWorkflowProjections) {
  const std::filesystem::path folder = temp_path() / "notes-package";
  std::filesystem::create_directories(folder);
  // A package with nothing but a manifest: no envelope and so no digests to compare. That is
  // enough to install but not to be valid.
  testing::write_file(folder / "manifest.json",
                      R"({"schemaVersion":1,"id":"acme.notes","displayName":"Notes",)"
                      R"("version":"1.0.0","publisher":{"id":"acme","displayName":"Acme"}})");
  // The two capabilities end up in different listings. run is an active command with a ready
  // activation record and becomes a workflow capability; tools.node is catalog_only and described
  // by its metadata as a native contribution, so it appears among the contributions only.
  auto enabled = json::parse(R"({"pluginId":"acme.tools","displayName":"Tools","version":"2.0.0",
    "publisherId":"acme","manifestDigest":"sha256:m","packageDigest":"sha256:p",
    "trustLevel":"nuvra-reviewed",
    "lifecycleState":"registered-enabled","review":{"status":"approved"},
    "runtimeCapabilities":[{"capabilityId":"run","capabilityKind":"command","displayName":"Run",
                            "activationState":"active","riskLevel":"low","grantRequired":false},
                           {"capabilityId":"tools.node","capabilityKind":"workflow_node",
                            "activationState":"catalog_only","runtimeTarget":"catalog_only",
                            "metadataJson":{"nativeContribution":true,"contributionId":"nodes",
                                            "contributionKind":"workflow_node"}}],
    "runtimeActivationRecords":[{"capabilityId":"run","capabilityKind":"command","status":"ready"}]})");
  ASSERT_TRUE(enabled);
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins["acme.tools"] = enabled->as_object();
    return nuvra::ok();
  }));
  start_desktop();
  const bj::object input{{"input", bj::object{{"source", folder.string()}}}};
  bj::value report = ok("plugin_validate_install_source", input);
  // The status is warning and the installation still goes through; it is an invalid report that
  // stops it. The plugin then lands in needs-review and is not enabled.
  EXPECT_EQ(report.at("status"), "warning");
  bj::value installed = ok("plugin_install", input);
  EXPECT_EQ(installed.at("record").at("pluginId"), "acme.notes");
  EXPECT_EQ(installed.at("record").at("lifecycleState"), "needs-review");
  // Read from the stored file by the test process, so the new record is known to be saved and not
  // merely part of the command's answer.
  auto stored = dp::load_strict_plugin_lockfile();
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(stored->plugins.contains("acme.notes"));
  // A path that does not exist is treated as a file, hence this message. Searching backwards from
  // position 0 finds the text only at the very beginning, so a result of 0 means that the refusal
  // starts with it.
  EXPECT_EQ(refused("plugin_install",
                    bj::object{{"input", bj::object{{"source", (temp_path() / "none").string()}}}})
                .rfind("read plugin source file ", 0),
            0u);

  bj::value projections = ok("plugin_workflow_capability_projection_list_disabled", bj::object{});
  // Two plugins are installed by now, but the new one is still in review and declares no
  // capability. The id of the projection is made of the plugin id and the capability id.
  ASSERT_EQ(projections.as_array().size(), 1u);
  const bj::value& run = projections.as_array()[0];
  EXPECT_EQ(run.at("projectionId"), "plugin-workflow:acme.tools:run");
  EXPECT_EQ(run.at("availability"), "ready");
  EXPECT_EQ(run.at("approvalRequired"), false);

  // The enabled plugin's native contribution is registered beside the built-in connectors.
  bj::value contributions = ok("connector_list_plugin_contributions",
                               bj::object{{"query", bj::object{{"pluginId", "acme.tools"}}}});
  ASSERT_EQ(contributions.as_array().size(), 1u);
  // The contribution takes its id, nodes, from the capability's metadata and not from the
  // capability id tools.node, and its kind is rewritten from workflow_node to workflow-node.
  EXPECT_EQ(contributions.at(0).at("contributionId"), "nodes");
  EXPECT_EQ(contributions.at(0).at("contributionKind"), "workflow-node");
  // The shared contribution record's keys, in their order.
  std::vector<std::string> keys;
  for (const auto& kv : contributions.at(0).as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schemaVersion", "contributionId", "pluginId", "pluginVersion",
                      "contributionKind", "trustLevel", "manifestDigest", "requiredPermissions",
                      "providedCapabilities", "targetConstraints", "uiSurfaces",
                      "artifactContracts", "deliveryContracts", "readinessState"}));
  EXPECT_EQ(contributions.at(0).at("schemaVersion"), 1);
}

// The local echo reference plugin from its package: validated (its connector's health probe
// against a loopback service), installed, reviewed against its digests, enabled, offered to
// workflows, and run through the connection command: a failed answer, a refused connection and
// the time-out's bounds.
TEST_F(PluginStoreDesktopTest, TheLocalEchoReferencePluginFromItsPackage) {
  testing::FakeModelServer service;
  // One reply for the health check that the installation makes. The count of requests further down
  // depends on this being the only probe up to then.
  service.push({.status = 200, .content_type = "application/json", .pieces = {"{}"}});
  const std::filesystem::path folder = temp_path() / "local-echo";
  std::filesystem::create_directories(folder);
  const std::string manifest =
      R"({"schemaVersion":1,"id":"nuvra.reference.local-echo","displayName":"Local Echo",)"
      R"("version":"0.1.0","publisher":{"id":"nuvra","displayName":"Nuvra"}})";
  const std::string connectors = bj::serialize(bj::array{bj::object{
      {"id", "local-echo"},
      {"displayName", "Local Echo"},
      {"transport", "http"},
      {"baseUrl", "http://127.0.0.1:" + std::to_string(service.port())},
      {"healthCheck", bj::object{{"path", "/health"}}},
      {"resourceGrants",
       bj::array{
           bj::object{{"id", "echo"}, {"resourceKind", "local_service"}, {"displayName", "Echo"}}}},
      {"approvalPolicy", bj::object{{"riskLevel", "low"}, {"approvalRequired", true}}},
      {"capabilities",
       bj::array{
           bj::object{{"id", "e"}, {"capabilityId", "debug.echo"}, {"displayName", "Echo"}}}}}});
  // Writes both files together with an envelope and returns the two digests. They identify exactly
  // this content, and the review below has to quote them, so the strings must not be changed after
  // this call.
  const plugin_store_test::PackageDigests digests = plugin_store_test::write_enveloped_package(
      folder, "nuvra.reference.local-echo", "0.1.0", "nuvra",
      {{"manifest.json", manifest}, {"local-connectors.json", connectors}});
  const std::string& manifest_digest = digests.manifest;
  const std::string& package_digest = digests.package;
  start_desktop();
  const bj::object source{{"input", bj::object{{"source", folder.string()}}}};
  bj::value installed = ok("plugin_install", source);
  // Unlike the package with only a manifest, this one has its envelope and is fully valid. A
  // healthy service is still not enough for the connector: it declares a resource grant, so its
  // readiness is needs_user_grant.
  EXPECT_EQ(installed.at("validationReport").at("status"), "valid");
  EXPECT_EQ(installed.at("record").at("localConnectorProjections").at(0).at("readinessState"),
            "needs_user_grant");
  // The manifest digest is the right one in both uses and only the package digest varies, so the
  // mismatch below is caused by the package alone.
  const auto review = [&](std::string_view package) {
    return bj::object{{"input", bj::object{{"pluginId", "nuvra.reference.local-echo"},
                                           {"expectedManifestDigest", manifest_digest},
                                           {"expectedPackageDigest", package},
                                           {"approved", true}}}};
  };
  // A digest of the right form that is not this package's. The approval is bound to the content
  // that was installed, so it is refused and the correct review afterwards still finds the plugin
  // waiting.
  EXPECT_EQ(refused("plugin_review", review("sha256:" + std::string(64, '0'))),
            "plugin_review_identity_mismatch");
  // An approval without digests has its own code: leaving the identity out is told apart from
  // giving a wrong one.
  EXPECT_EQ(refused("plugin_review_disabled",
                    bj::object{{"input", bj::object{{"pluginId", "nuvra.reference.local-echo"},
                                                    {"approved", true}}}}),
            "plugin_review_identity_required");
  bj::value reviewed = ok("plugin_review", review(package_digest));
  // An approved review moves the plugin from needs-review to installed-disabled; enabling it stays
  // a separate step.
  EXPECT_EQ(reviewed.at("lifecycleState"), "installed-disabled");
  const bj::object reference{{"input", bj::object{{"pluginId", "nuvra.reference.local-echo"}}}};
  // The connector's declared grant is required: no enable until the user gives it.
  EXPECT_EQ(refused("plugin_enable_reference_disabled", reference),
            "reference plugin is not ready to enable: missing_resource_grant");
  // The answer is not looked at here. The enable that was refused just before now succeeds, which
  // proves that the grant was stored.
  ok("plugin_resource_grant_disabled",
     bj::object{{"input", bj::object{{"pluginId", "nuvra.reference.local-echo"},
                                     {"connectorId", "local-echo"},
                                     {"resourceGrantId", "echo"},
                                     {"granted", true}}}});
  bj::value enabled =
      ok("plugin_enable_reference_disabled",
         bj::object{{"input", bj::object{{"pluginId", "nuvra.reference.local-echo"}}}});
  std::vector<std::string> keys;
  for (const auto& kv : enabled.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"record", "readiness", "contribution"}));
  EXPECT_EQ(enabled.at("record").at("lifecycleState"), "registered-enabled");
  EXPECT_EQ(enabled.at("readiness").at("pluginId"), "nuvra.reference.local-echo");
  // The id is made of the capability id and the connector id, debug.echo and local-echo.
  EXPECT_EQ(enabled.at("contribution").at("contributionId"), "capability.debug.echo.local-echo");
  EXPECT_EQ(bj::serialize(enabled.at("contribution").at("providedCapabilities")),
            R"(["debug.echo"])");
  EXPECT_EQ(enabled.at("readiness").at("status"), "registered_enabled");
  bj::value projections = ok("plugin_workflow_capability_projection_list_disabled", bj::object{});
  ASSERT_EQ(projections.as_array().size(), 1u);
  EXPECT_EQ(projections.at(0).at("sourceCapabilityId"), "debug.echo");
  EXPECT_EQ(projections.at(0).at("availability"), "ready");
  // The registered contributions hold the same echo contribution the enable answered.
  const bj::value contributions =
      ok("connector_list_plugin_contributions",
         bj::object{{"query", bj::object{{"pluginId", "nuvra.reference.local-echo"}}}});
  ASSERT_EQ(contributions.as_array().size(), 1u) << bj::serialize(contributions);
  // The desktop registers the contribution during the enable, so it can be found at once and
  // without a restart.
  EXPECT_EQ(contributions.at(0), enabled.at("contribution"));

  // The connector keeps the readiness its install gave it; the grant is held beside it.
  const bj::value listed = ok("plugin_installed_list", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("localConnectorProjections").at(0).at("readinessState"),
            "needs_user_grant");
  EXPECT_EQ(listed.at(0).at("resourceGrants").at(0).at("granted"), true);
  // The enabled plugin runs through the connection commands too, with no connection row, for
  // every name of its target.
  for (const std::string_view target :
       {"plugin:local-echo", "local-echo", "nuvra.reference.local-echo",
        "plugin:nuvra.reference.local-echo"}) {
    SCOPED_TRACE(target);
    // The spaces around the capability id are trimmed before the lookup. The target may be the
    // connector's id or the plugin's, each with or without the plugin: prefix, and all four lead
    // to the same route, whose id is built from the connector's.
    const bj::object target_input{{"capabilityId", " debug.echo "}, {"targetInstanceId", target}};
    const bj::value route = ok("connection_resolve_route", bj::object{{"input", target_input}});
    EXPECT_EQ(route.at("routeId"), "plugin-reference-route:local-echo:debug.echo");
    EXPECT_EQ(route.at_pointer("/detailJson/controlPlane"), "connectionResolveRoute");
    EXPECT_EQ(route.at_pointer("/detailJson/packageDigest"), bj::value(package_digest));
    // One reply is queued for each run, after the route has been resolved; resolving it sends
    // nothing to the service.
    service.push({.status = 200, .content_type = "application/json", .pieces = {R"({"n":1})"}});
    bj::object run_input = target_input;
    // A new input each time: the same one again would be answered from the first run.
    run_input["inputJson"] = bj::object{{"text", target}};
    const bj::value ran =
        ok("connection_execute_capability", bj::object{{"input", std::move(run_input)}});
    EXPECT_EQ(ran.at("status"), "completed") << bj::serialize(ran);
    EXPECT_EQ(ran.at("outputJson"), (bj::object{{"n", 1}}));
    // The grant given earlier is the one the request names, so each run records the permission it
    // rests on.
    EXPECT_EQ(ran.at_pointer("/detailJson/pluginRequest/grantId"), "echo");
    EXPECT_EQ(ran.at_pointer("/detailJson/pluginResult/status"), "succeeded");
  }
  const auto sent = service.requests();
  // One health check at the installation plus four runs makes five. The enable, the route lookups
  // and the listings therefore sent no request.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent.back().target, "/echo");
  // The run's inputJson reaches the service under the key input; the last request carries the last
  // target of the loop.
  EXPECT_EQ(json::parse(sent.back().body)->at("input"),
            (bj::object{{"text", "plugin:nuvra.reference.local-echo"}}));

  // Every outcome of the exchange comes back as a result on the plugin's route: a failed answer
  // keeps its body, a failure is named by its code, and the time-out is held to 250..10,000 ms
  // (2,500 ms when the input gives no non-negative integer).
  struct Outcome {
    // A row gives the input and the service's reply, followed by what is expected of the stored
    // result: status, message, output, reason for a block, time-out in effect, and the summary of
    // the closing audit event.
    std::string name;
    bj::object input;
    testing::FakeModelReply reply;
    std::string status;
    std::string message;
    bj::value output;
    bj::value blocked_reason;
    // The effective value, not the one asked for. 100 is raised to 250 and 60000 lowered to 10000,
    // but -5 is not clamped: it counts as not given and becomes 2500. The text "300" also becomes
    // 2500, unless timeout_ms gives a usable number, in which case 700 is taken.
    std::uint64_t timeout_ms;
    std::string summary;
  };
  const auto json_reply = [](std::string body) {
    return testing::FakeModelReply{
        .status = 200, .content_type = "application/json", .pieces = {std::move(body)}};
  };
  // A plain-text body is wrapped as an object with the key text, while a JSON body is kept as
  // JSON; both stand beside the status code. Successful rows have a null reason and give the
  // service's answer itself as the output.
  const std::vector<Outcome> outcomes = {
      {"a busy service",
       {},
       {.status = 503, .content_type = "text/plain", .pieces = {"echo service is busy"}},
       "failed",
       "debug.echo plugin route failed: http_status_503",
       bj::object{{"statusCode", 503}, {"body", bj::object{{"text", "echo service is busy"}}}},
       "http_status_503",
       2500,
       "Reference debug.echo failed with HTTP 503"},
      {"a JSON refusal",
       {},
       {.status = 422, .content_type = "application/json", .pieces = {R"({"why":["no"]})"}},
       "failed",
       "debug.echo plugin route failed: http_status_422",
       bj::object{{"statusCode", 422}, {"body", bj::object{{"why", bj::array{"no"}}}}},
       "http_status_422",
       2500,
       "Reference debug.echo failed with HTTP 422"},
      {"a short time-out",
       {{"timeoutMs", 100}},
       json_reply("{}"),
       "completed",
       "debug.echo plugin route completed",
       bj::object(),
       nullptr,
       250,
       "Reference debug.echo succeeded."},
      {"a long time-out",
       {{"timeoutMs", 60000}},
       json_reply("{}"),
       "completed",
       "debug.echo plugin route completed",
       bj::object(),
       nullptr,
       10000,
       "Reference debug.echo succeeded."},
      {"a negative time-out",
       {{"timeoutMs", -5}},
       json_reply("{}"),
       "completed",
       "debug.echo plugin route completed",
       bj::object(),
       nullptr,
       2500,
       "Reference debug.echo succeeded."},
      {"a time-out as text",
       {{"timeoutMs", "300"}},
       json_reply("{}"),
       "completed",
       "debug.echo plugin route completed",
       bj::object(),
       nullptr,
       2500,
       "Reference debug.echo succeeded."},
      {"a time-out by its other name",
       {{"timeoutMs", "300"}, {"timeout_ms", 700}},
       json_reply("{}"),
       "completed",
       "debug.echo plugin route completed",
       bj::object(),
       nullptr,
       700,
       "Reference debug.echo succeeded."},
  };
  // Collects the events of either phase by their common beginning, in the order of the log, so the
  // last two belong to the most recent run.
  const auto echo_events = [] {
    std::vector<domain::operations::OperationsAuditEvent> out;
    for (auto& e : domain::operations::read_operations_audit_log()) {
      if (e.action.starts_with("plugin.reference.debug_echo.")) out.push_back(std::move(e));
    }
    return out;
  };
  // The caller queues the reply first, if there is to be one. The steps are: count the audit
  // events, run the capability, take the result from the answer or from the ledger, check it, and
  // compare the new events with it. The rows have to run one after another, since both the ledger
  // row and the events are found by being the latest.
  const auto run_outcome = [&](const Outcome& c) {
    SCOPED_TRACE(c.name);
    // The four runs of the target loop have already left events, so only the difference from this
    // count can be checked.
    const std::size_t events_before = echo_events().size();
    bj::object input = c.input;
    input["case"] = c.name;  // a new input for each row
    const bj::object args{{"input", bj::object{{"capabilityId", "debug.echo"},
                                               {"targetInstanceId", "plugin:local-echo"},
                                               {"inputJson", input}}}};
    // A failed result is answered as its terminal text; the ledger keeps the result itself.
    bj::value ran;
    if (c.status == "completed") {
      ran = ok("connection_execute_capability", args);
    } else {
      EXPECT_EQ(refused("connection_execute_capability", args),
                "[connection_action_terminal_failed] " + c.message);
      // The test process opens the same database as the running desktop. The query sorts the
      // newest invocation first and one step reads just that row, which is this run's because
      // nothing else is running.
      auto db = storage::open_app_database();
      ASSERT_TRUE(db) << db.error().text();
      auto row = db->prepare(
          "SELECT bounded_result_json FROM connector_action_invocations ORDER BY rowid DESC");
      ASSERT_TRUE(row && row->step());
      auto stored = json::parse(row->column_text(0));
      ASSERT_TRUE(stored) << row->column_text(0);
      ran = std::move(*stored);
    }
    EXPECT_EQ(ran.at("status"), bj::value(c.status)) << bj::serialize(ran);
    EXPECT_EQ(ran.at("message"), bj::value(c.message));
    EXPECT_EQ(ran.at("outputJson"), c.output);
    const bj::value& detail = ran.at("detailJson");
    EXPECT_EQ(detail.at("adapterId"), "plugin-reference-local-echo");
    EXPECT_EQ(detail.at("controlPlane"), "connectionExecuteCapability");
    EXPECT_EQ(detail.at("routeIntegration"), "p2g-reference-capability-route");
    // The stored number is read as a signed integer and the expected one is unsigned; Boost.JSON
    // compares integers of the two kinds by their value, so they can be equal.
    EXPECT_EQ(detail.at_pointer("/pluginDetail/timeoutMs"), c.timeout_ms);
    const bj::value& result = detail.at("pluginResult");
    EXPECT_EQ(result.at("status"), c.status == "completed" ? "succeeded" : "failed");
    EXPECT_EQ(result.at("blockedReason"), c.blocked_reason);
    EXPECT_EQ(result.at("redactionPolicy"), "summary-only-audit");
    // The request and its key carry fresh UUIDs in their text form.
    const std::string request_id(detail.at_pointer("/pluginRequest/requestId").as_string());
    // The prefix plugreq- is eight characters long. The prefix is tested first, so the rest is cut
    // out only when the text is long enough for that.
    EXPECT_TRUE(request_id.starts_with("plugreq-") && is_uuid(request_id.substr(8))) << request_id;
    // The same id appears in the request, in the result and in the route, so the three parts of
    // one exchange can be matched afterwards.
    EXPECT_EQ(result.at("requestId"), bj::value(request_id));
    EXPECT_EQ(ran.at_pointer("/route/detailJson/requestId"), bj::value(request_id));
    const std::string key(detail.at_pointer("/pluginRequest/idempotencyKey").as_string());
    EXPECT_TRUE(key.starts_with("idem-") && is_uuid(key.substr(5))) << key;

    const auto events = echo_events();
    // Asserted because the two newest events are indexed next. Exactly two are written for each
    // run, failed ones included: one when it is attempted and one when it ends.
    ASSERT_EQ(events.size(), events_before + 2);
    const auto& attempted = events[events.size() - 2];
    EXPECT_EQ(attempted.action, "plugin.reference.debug_echo.attempted");
    EXPECT_EQ(attempted.summary, "Reference debug.echo attempted.");
    ASSERT_TRUE(attempted.payload_json.has_value());
    // The key in the audit event is that of the request, so the event can be traced to the
    // exchange. The endpoint is recorded there by its host alone.
    EXPECT_EQ(attempted.payload_json->at("idempotencyKey"), bj::value(key));
    EXPECT_EQ(attempted.payload_json->at("endpointHost"), "127.0.0.1");
    const auto& completed = events.back();
    // The action is called completed even when the run failed; the outcome is in the summary and
    // in the payload's status.
    EXPECT_EQ(completed.action, "plugin.reference.debug_echo.completed");
    EXPECT_EQ(completed.summary, c.summary);
    ASSERT_TRUE(completed.payload_json.has_value());
    EXPECT_EQ(completed.payload_json->at("status"), result.at("status"));
    EXPECT_EQ(completed.payload_json->at("outputSummary"), result.at("outputSummary"));
  };
  for (const Outcome& c : outcomes) {
    // Queued directly before its run, so each outcome gets the reply of its own row.
    service.push(c.reply);
    run_outcome(c);
  }
  // Seven outcomes on top of the five earlier requests give twelve: each run sent exactly one
  // request, so the 503 answer was not tried again.
  EXPECT_EQ(service.requests().size(), 5u + outcomes.size());
  // The service gone: the request fails and the result says so by its code.
  const std::uint16_t nobody = testing::free_loopback_port();
  Status moved = dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    // The address is changed in the stored record while the desktop is running. The next run has
    // to take the connector from the lockfile, otherwise it would still reach the fake service and
    // fail with another code.
    bj::object& record = lockfile.plugins.at("nuvra.reference.local-echo");
    record.at("localConnectorProjections").as_array().at(0).as_object()["baseUrl"] =
        "http://127.0.0.1:" + std::to_string(nobody);
    return nuvra::ok();
  });
  ASSERT_TRUE(moved) << moved.error().text();
  // No reply is queued, as no service is involved. With no HTTP answer there is no status code, so
  // the output holds only the error code, and the audit summary names no status either.
  run_outcome({"a refused connection",
               {},
               {},
               "failed",
               "debug.echo plugin route failed: request_failed",
               bj::object{{"error", "request_failed"}},
               "request_failed",
               2500,
               "Reference debug.echo request failed."});

  // The grant taken back: the plugin stays enabled, but workflows are no longer offered it.
  const bj::value revoked =
      ok("plugin_resource_grant_disabled",
         bj::object{{"input", bj::object{{"pluginId", "nuvra.reference.local-echo"},
                                         {"connectorId", "local-echo"},
                                         {"resourceGrantId", "echo"},
                                         {"granted", false}}}});
  EXPECT_EQ(revoked.at("lifecycleState"), "registered-enabled");
  const bj::value held_back =
      ok("plugin_workflow_capability_projection_list_disabled", bj::object{});
  // The capability stays in the list, marked unavailable with its reason, and is not dropped:
  // whoever looks for it can see that the grant is what is missing.
  ASSERT_EQ(held_back.as_array().size(), 1u);
  EXPECT_EQ(held_back.at(0).at("availability"), "unavailable");
  EXPECT_EQ(held_back.at(0).at("activationState"), "inactive");
  EXPECT_EQ(held_back.at(0).at("runtimeStatus"), "needs_user_grant");
  EXPECT_EQ(bj::serialize(held_back.at(0).at("blockingReasons")),
            R"(["reference_connector_not_ready"])");
}

TEST_F(PluginStoreDesktopTest, InstallFromALinkAndAnAgentPluginsFolder) {
  testing::FakeModelServer site;
  const std::string manifest =
      R"({"schemaVersion":1,"id":"acme.linked","displayName":"Linked","version":"1.0.0",)"
      R"("publisher":{"id":"acme","displayName":"Acme"}})";
  // The served document is the bare manifest and not an archive, so a link to a single JSON file
  // is enough for an installation.
  site.push({.status = 200, .content_type = "application/json", .pieces = {manifest}});
  start_desktop();
  const std::string link = "http://127.0.0.1:" + std::to_string(site.port()) + "/linked.json";
  bj::value installed = ok(
      "plugin_install", bj::object{{"input", bj::object{{"source", link}, {"sourceKind", "url"}}}});
  // The link itself is recorded as the source, not a path to a downloaded copy.
  EXPECT_EQ(installed.at("record").at("source").as_string(), link);
  EXPECT_EQ(installed.at("record").at("lifecycleState"), "needs-review");
  EXPECT_EQ(installed.at("validationReport").at("checks").at(0).at("message"),
            "Read plugin source as Url");
  site.push({.status = 404, .content_type = "text/plain", .pieces = {"gone"}});
  // No source kind is given this time and the link is recognized by its form. The status is
  // checked before the body is used, so the text of the error page is not read as a manifest.
  EXPECT_EQ(refused("plugin_install", bj::object{{"input", bj::object{{"source", link}}}}),
            "fetch plugin source failed with HTTP status 404");
  auto stored = dp::load_strict_plugin_lockfile();
  ASSERT_TRUE(stored) << stored.error().text();
  // Still the one plugin from the first link: the failed fetch added no record.
  EXPECT_EQ(stored->plugins.size(), 1u);

  const std::filesystem::path bundle = temp_path() / "agent-bundle";
  std::filesystem::create_directories(bundle);
  // There is no manifest.json in this folder. The schema named in plugin.json is that of Agent
  // Plugins, and the report shows the matching dialect.
  testing::write_file(bundle / "plugin.json",
                      R"({"$schema":"https://agentplugins.org/schemas/1.0.0/plugin.schema.json",)"
                      R"("name":"notes-helper","description":"Helps with notes"})");
  testing::write_file(bundle / "workflow-templates.json",
                      R"([{"id":"weekly","name":"Weekly","nodes":[{},{}]}])");
  bj::value report = ok("plugin_validate_install_source",
                        bj::object{{"input", bj::object{{"source", bundle.string()}}}});
  EXPECT_EQ(report.at("compatibilityProjection").at("sourceDialect"), "agent_plugins");
  EXPECT_EQ(report.at("compatibilityProjection").at("package").at("name"), "notes-helper");
  // The count is taken from the two empty node objects, whose contents do not matter. Lists that
  // the template does not have give null and not 0, and its name becomes the displayName. This
  // comparison ignores the order of the keys, which is why the order is checked separately after
  // it.
  EXPECT_EQ(report.at("declarative").at("workflowTemplates"),
            (bj::array{bj::object{{"id", "weekly"},
                                  {"displayName", "Weekly"},
                                  {"kind", "workflow_template"},
                                  {"nodeCount", 2},
                                  {"stepCount", nullptr},
                                  {"deliverableCount", nullptr}}}));
  // A summary's counts come before its identity.
  EXPECT_EQ(testing::keys_of(report.at("declarative").at("workflowTemplates").at(0)),
            (std::vector<std::string>{"nodeCount", "stepCount", "deliverableCount", "id",
                                      "displayName", "kind"}));
}

TEST_F(PluginStoreDesktopTest, WorkflowTemplatesInstalledListedReadAndMarked) {
  start_desktop();
  EXPECT_EQ(ok("workflow_template_registry_list", bj::object{}), bj::array());
  // The id and the version stand both at the top and in the manifest and agree with each other. No
  // title is given, so the record below takes the id for it.
  const bj::object package{{"schemaVersion", "nuvra.workflow.package.v1"},
                           {"kind", "workflow_template"},
                           {"id", "weekly"},
                           {"version", "1.0.0"},
                           {"workflowDraft", bj::object{{"nodes", bj::array{}}}},
                           {"manifest", bj::object{{"packageId", "weekly"}, {"version", "1.0.0"}}}};
  const bj::value installed = ok("workflow_template_registry_install",
                                 bj::object{{"input", bj::object{{"package", package}}}});
  ASSERT_TRUE(installed.is_object()) << bj::serialize(installed);
  EXPECT_EQ(installed.at("installed"), true);
  EXPECT_EQ(installed.at("record").at("title"), "weekly");
  EXPECT_EQ(installed.at("record").as_object().size(), 15u);
  // Sending the identical package again is answered as idempotent instead of being refused, so a
  // caller may repeat an installation whose answer it lost.
  const bj::value again = ok("workflow_template_registry_install",
                             bj::object{{"input", bj::object{{"package", package}}}});
  EXPECT_EQ(again.at("idempotent"), true);
  // Reading returns the package as it was installed, not the registry record about it.
  EXPECT_EQ(ok("workflow_template_registry_get",
               bj::object{{"packageId", "weekly"}, {"version", "1.0.0"}}),
            bj::value(package));
  const bj::value marked = ok("workflow_template_registry_mark_instantiation",
                              bj::object{{"input", bj::object{{"packageId", "weekly"},
                                                              {"version", "1.0.0"},
                                                              {"status", "ready"},
                                                              {"workflowId", "wf-1"}}}});
  EXPECT_EQ(marked.at("status"), "ready");
  const bj::value listed = ok("workflow_template_registry_list", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 1u);
  // The mark is checked in the listing too, since the command's answer alone would not show that
  // it was saved.
  EXPECT_EQ(listed.as_array()[0], marked);
  // A non-blank workflow id is stored as given, padding included; a blank one clears it.
  const std::pair<bj::value, bj::value> workflow_ids[] = {
      {bj::value(" wf-1 "), bj::value(" wf-1 ")},
      {bj::value("  "), bj::value(nullptr)},
      {bj::value("\twf-2"), bj::value("\twf-2")},
      {bj::value(nullptr), bj::value(nullptr)},
  };
  for (const auto& [given, stored] : workflow_ids) {
    const bj::value remarked = ok("workflow_template_registry_mark_instantiation",
                                  bj::object{{"input", bj::object{{"packageId", "weekly"},
                                                                  {"version", "1.0.0"},
                                                                  {"status", "blocked"},
                                                                  {"workflowId", given}}}});
    ASSERT_TRUE(remarked.is_object()) << bj::serialize(given);
    EXPECT_EQ(remarked.at("instantiatedWorkflowId"), stored) << bj::serialize(given);
    EXPECT_EQ(
        ok("workflow_template_registry_list", bj::object{}).at(0).at("instantiatedWorkflowId"),
        stored)
        << bj::serialize(given);
  }
  // The same id and version with one node in place of none. A published version is fixed by its
  // content, so this is a conflict and not the repeat accepted above.
  bj::object other = package;
  other["workflowDraft"] = bj::object{{"nodes", bj::array{bj::object{}}}};
  EXPECT_EQ(refused("workflow_template_registry_install",
                    bj::object{{"input", bj::object{{"package", other}}}}),
            "同一 Workflow 模板版本已存在不同内容，拒绝覆盖");

  // Installs sent at once, each of its own package, all save the registry: one save may take
  // the place of another's, but none fails or leaves a registry that does not read.
  constexpr int kAtOnce = 16;
  // The requests are all sent before the first answer is read, which lets the installations
  // overlap in the desktop; waiting for each answer in turn would run them one by one. The request
  // ids 1000 to 1015 tell the answers apart.
  for (int i = 0; i < kAtOnce; ++i) {
    bj::object each = package;
    const std::string id = "at-once-" + std::to_string(i);
    each["id"] = id;
    // The manifest is replaced along with the id, so the two places that name the package still
    // agree.
    each["manifest"] = bj::object{{"packageId", id}, {"version", "1.0.0"}};
    ASSERT_TRUE(
        channel().send(bj::object{{"id", 1000 + i},
                                  {"window", "main"},
                                  {"command", "workflow_template_registry_install"},
                                  {"args", bj::object{{"input", bj::object{{"package", each}}}}}}));
  }
  for (int i = 0; i < kAtOnce; ++i) {
    // The answers come in any order: each is looked for among the lines read already too.
    std::size_t cursor = 0;
    // The search starts from the first line for each i, because the answer to a later request may
    // have been read while looking for an earlier one.
    const auto answer = channel().next_from(cursor, [i](const bj::object& o) {
      // Lines without an id are passed over, and the type is tested before the number is taken,
      // since as_int64 throws on a value of another kind.
      const auto* got = o.if_contains("id");
      return got && got->is_int64() && got->as_int64() == 1000 + i;
    });
    ASSERT_TRUE(answer) << i;
    EXPECT_TRUE(answer->at("ok").as_bool()) << bj::serialize(*answer);
  }
  const bj::value after = ok("workflow_template_registry_list", bj::object{});
  ASSERT_TRUE(after.is_array()) << bj::serialize(after);
  // Only a lower bound, since a save may replace another's: without any loss there would be 17
  // records. Even the last save holds weekly, which was stored before the burst, and its own
  // package, which makes 2.
  EXPECT_GE(after.as_array().size(), 2u);
}

}  // namespace
}  // namespace nuvra
