// A plugin through its whole local life in a running nuvra_desktop, over the outside channel:
// installed from a package folder, reviewed against its digests, enabled, frozen by an update
// that widens it, disabled (its MCP servers going with it) and uninstalled; and the MCP servers
// of an installed Claude Code plugin imported as disabled candidates; the dry-run catalog of
// local JSON actions; runtime capabilities executed by the built-in adapters, never run; the
// runtime usage projection and a lifecycle event dispatched to the hooks that handle it; the
// desktop and this process changing different plugins at once, every change kept; and the
// signed marketplace catalog listed; a local JSON action run against its loopback service; an
// MCP server capability activated into the registry and deactivated out of it.
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/mcp/plugin_candidates.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/operations/audit_log.h"
#include "domain/plugins/managed_packages.h"
#include "domain/plugins/package_test_zip.h"
#include "domain/plugins/package_validation.h"
#include "domain/plugins/plugin_installed_record.h"
#include "domain/plugins/plugin_lockfile_record.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/plugin_workflow.h"
#include "enveloped_package.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace dp = domain::plugins;

// The keys of a record and of its gate and reviews, in the order they were written.
std::vector<std::string> key_order(const bj::value& record) {
  // Flattens the order into one list: the record's own keys first, then those of the gate, the
  // review and the update delta review, each under its dotted prefix. A record
  // {"id":1,"review":{"status":"x"}} gives "id", "review", "review.status". The list is needed
  // because Boost.JSON compares two objects by keys and values and pays no heed to their order, so
  // an equality check alone would pass a reordered record.
  std::vector<std::string> out;
  for (const auto& entry : record.as_object()) out.emplace_back(entry.key());
  for (const char* nested : {"lifecycleGate", "review", "updateDeltaReview"}) {
    const bj::value* inner = record.as_object().if_contains(nested);
    // A nested record that is absent or null adds no dotted keys; its own name still stands in the
    // top-level part when the key is there. So null on one side and a filled object on the other
    // give different lists.
    if (inner == nullptr || !inner->is_object()) continue;
    for (const auto& entry : inner->as_object()) {
      // The prefix keeps equal names apart: the gate and the review both have a status, and
      // without it a key moved from one to the other could go unseen.
      out.push_back(std::string(nested) + "." + std::string(entry.key()));
    }
  }
  return out;
}

// Gives each test a desktop of its own with storage in the test's environment. A test usually
// seeds files or the lockfile from this process, calls start_desktop, sends commands through ok
// (the answer) or refused (the error text), and then reads the lockfile, the MCP registry and the
// audit log here again. Environment variables meant for the desktop have to be set before
// start_desktop, as the child process takes them over when it starts.
class PluginLifecycleDesktopTest : public testing::DesktopChannelTest {
 protected:
  PluginLifecycleDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    // The base goes first and the caches are dropped after it, so that whatever this process
    // caches next is worked out under the environment this test runs in and not under that of the
    // test before.
    DesktopChannelTest::SetUp();
    storage_plane::reset_caches_for_testing();
  }
  void TearDown() override {
    // Same order as in SetUp: the base undoes its part first, and the reset then drops what this
    // process cached during the test, before another test in the same process can read it.
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
  }
  // A package folder with its install envelope, so the install carries its digests.
  std::filesystem::path package(std::string_view name, std::string_view version,
                                bool with_permission) {
    // The plugin id is fixed and only the folder name varies, so two calls with different names
    // and versions give two releases of the same plugin. That is what lets the lifecycle test
    // install v1 and then v2 as an update.
    const std::filesystem::path folder = temp_path() / name;
    const std::string manifest =
        R"({"schemaVersion":1,"id":"acme.notes","displayName":"Notes","version":")" +
        std::string(version) + R"(","publisher":{"id":"acme","displayName":"Acme"}})";
    const std::string permissions =
        R"([{"id":"net","kind":"network","displayName":"Net","description":"Calls",)"
        R"("allowedDomains":["example.test"]}])";
    // The list mirrors the files on disk that the package digest covers. The envelope is not in it
    // and could not be: it holds that digest, so it cannot be part of what is digested.
    std::vector<dp::BundleFile> files{{"manifest.json", manifest}};
    testing::write_file(folder / "manifest.json", manifest);
    // The permissions go to the disk and into the list from one string, so the digest covers
    // exactly the bytes written. Leaving out either step would make the envelope disagree with the
    // folder. The manifest text does not change, so this file alters the package digest only.
    if (with_permission) {
      testing::write_file(folder / "permissions.json", permissions);
      files.push_back({"permissions.json", permissions});
    }
    // The manifest digest is taken over the manifest's raw text, the package digest over the
    // canonical bytes of the whole file list. Both are written as "sha256:" and the hex digits,
    // the form in which the records and the install commands carry them.
    testing::write_file(
        folder / "install-envelope.json",
        bj::serialize(
            bj::object{{"schemaVersion", 1},
                       {"pluginId", "acme.notes"},
                       {"version", version},
                       {"publisherId", "acme"},
                       {"manifestDigest", "sha256:" + sha256_hex_of_bytes(manifest)},
                       {"packageDigest",
                        "sha256:" + sha256_hex_of_bytes(dp::package_canonical_bytes(files))}}));
    return folder;
  }
  static bj::object id_input(std::string_view id) {
    // Commands of this group take their arguments under one member named input, so the id
    // "acme.notes" becomes {"input":{"pluginId":"acme.notes"}}. Commands with other fields build
    // the same wrapper by hand.
    return bj::object{{"input", bj::object{{"pluginId", id}}}};
  }
  static std::vector<std::string> mcp_ids() {
    std::vector<std::string> out;
    // The registry is loaded anew at each call and from storage, not over the channel, so the ids
    // are those the desktop has written by the time its command was answered.
    auto registry = domain::mcp::load_mcp_registry();
    EXPECT_TRUE(registry) << registry.error().text();
    for (const auto& s : registry->servers) out.push_back(s.id);
    return out;
  }
  static std::vector<std::string> plugin_events() {
    std::vector<std::string> out;
    for (const auto& e : domain::operations::read_operations_audit_log()) {
      // Other parts of the desktop may write to the same log, so only actions with the plugin
      // prefix are kept. They stay in the log's order, oldest first, which lets a test compare a
      // whole history as one list.
      if (e.action.starts_with("plugin.")) out.push_back(e.action);
    }
    return out;
  }
};

// One plugin goes through needs-review, installed-disabled, registered-enabled,
// frozen-during-update, disabled and uninstalled. The steps build on each other: the review uses
// the digests the install answered, and each uninstall is judged against the version and state
// left by the step before, so they cannot be reordered on their own.
TEST_F(PluginLifecycleDesktopTest, InstalledReviewedEnabledFrozenDisabledUninstalled) {
  // A server the plugin brought, and one of another plugin whose id shares the prefix text.
  const auto add_server = [](const char* plugin) {
    commands::mcp::PluginMcpServerCandidate c;
    c.plugin_id = plugin;
    c.server_id = "srv";
    c.name = std::string(plugin) + "-srv";
    c.transport_kind = "stdio";
    c.command = "node";
    // ASSERT macros return from the function they stand in and need it to return void. In these
    // helper lambdas a failure therefore ends the helper, is recorded against the test, and the
    // test body itself goes on.
    ASSERT_TRUE(commands::mcp::upsert_plugin_mcp_candidate(c));
  };
  add_server("acme.notes");
  // The second server's id becomes plugin:acme.notesx:srv. A removal that matched the text
  // plugin:acme.notes without the colon after it would take this one too, so its survival at each
  // step shows that whole plugin ids are compared.
  add_server("acme.notesx");
  start_desktop();
  EXPECT_EQ(ok("plugin_installed_list", bj::object{}), bj::array());
  // After each change the file is the stored form of what the command answered, byte for byte.
  const auto lockfile_holds = [this](const bj::value& answer) {
    // Three views of the same record are held against each other here: the bytes on disk, the
    // record the command answered, and the one the listing gives. The helper looks up acme.notes
    // with at, which throws when the plugin is absent, so it can be used only while the plugin is
    // installed.
    const std::string text = testing::read_file(runtime::nuvra_runtime::plugin_lockfile_path());
    EXPECT_FALSE(text.ends_with('\n'));
    auto stored = dp::load_strict_plugin_lockfile();
    ASSERT_TRUE(stored) << stored.error().text();
    // Loading the file and serializing it again must give the same text. This catches a writer
    // that leaves out a default, orders keys differently or formats otherwise than the strict
    // serializer, even when the parsed values are equal.
    EXPECT_EQ(dp::serialize_strict_plugin_lockfile(*stored).value(), text);
    const bj::object& held = stored->plugins.at("acme.notes");
    ASSERT_TRUE(answer.is_object());
    // Equal sizes together with the loop below, which finds every stored key in the answer with
    // the same value, make the two records equal in both directions. The loop goes key by key so
    // that a failure names the field.
    EXPECT_EQ(held.size(), answer.as_object().size());
    // Answered with the lockfile's keys in the lockfile's order, the nested records too.
    EXPECT_EQ(key_order(answer), key_order(bj::value(held)));
    bj::value listed = ok("plugin_installed_list", bj::object{});
    ASSERT_EQ(listed.as_array().size(), 1u);
    EXPECT_EQ(key_order(listed.at(0)), key_order(bj::value(held)));
    for (const auto& entry : held) {
      EXPECT_EQ(entry.value(), answer.at(entry.key())) << entry.key();
    }
  };
  // A change is stamped with one time: the record's, its gate's and the times it mirrors.
  const auto one_time = [](const bj::value& record, std::initializer_list<const char*> mirrors) {
    // The record's updatedAt is the reference. The gate's time is compared in every call, while
    // the other places are given as JSON pointers, for example /providerBindings/0/updatedAt for
    // the first binding, since which times are set depends on the step.
    const bj::value& at = record.at("updatedAt");
    EXPECT_EQ(record.at("lifecycleGate").at("updatedAt"), at);
    for (const char* path : mirrors) {
      std::error_code ec;
      // The overload with an error code returns null for a path that does not exist instead of
      // throwing, so a missing field is reported with its pointer.
      const bj::value* mirrored = record.find_pointer(path, ec);
      ASSERT_NE(mirrored, nullptr) << path;
      EXPECT_EQ(*mirrored, at) << path;
    }
  };
  // A provider binding of the plugin, written by another process, in the given state.
  const auto set_binding = [](const char* availability) {
    // The change is made inside the update callback, on the lockfile the store hands over, and is
    // written back by the store. This lets the test write while the desktop is running without
    // replacing the file behind its back.
    ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
      dp::PluginProviderBindingRecord binding;
      binding.binding_id = "b1";
      binding.provider_kind = "mcp";
      binding.plugin_id = "acme.notes";
      binding.availability = availability;
      // A fixed old time is used on purpose in both fields: when disabling the plugin later marks
      // the binding unavailable, the binding's updatedAt can equal the record's new time only if
      // the desktop stamped it anew.
      binding.created_at = binding.updated_at = "2026-01-01T00:00:00+00:00";
      // The whole list is replaced, not added to, so there is one binding b1 at index 0 after each
      // call, whatever availability it had before.
      lockfile.plugins.at("acme.notes")["providerBindings"] = bj::array{to_json_value(binding)};
      return nuvra::ok();
    }));
  };

  bj::value installed =
      ok("plugin_install",
         bj::object{{"input", bj::object{{"source", package("v1", "1.0.0", false).string()}}}});
  // Install answers with an object that holds the record under record, whereas review, enable,
  // disable and uninstall answer with the record itself. The copy is kept because the review below
  // must quote both of its digests.
  const bj::value record = installed.at("record");
  EXPECT_EQ(record.at("lifecycleState"), "needs-review");
  // A plugin installed but not enabled keeps no servers left under its id.
  EXPECT_EQ(mcp_ids(), std::vector<std::string>{"plugin:acme.notesx:srv"});
  EXPECT_EQ(record.at("lifecycleGate").at("status"), "review_required");
  lockfile_holds(record);
  // On a first install installedAt is the same moment as updatedAt. After the update further down
  // it is no longer listed among the mirrored times.
  one_time(record, {"/installedAt"});
  // Enabling is refused until a review has passed. The error names the state as NeedsReview
  // although the record stores needs-review, so the two spellings have to be kept apart when
  // either text changes.
  EXPECT_EQ(refused("plugin_enable", id_input("acme.notes")),
            "plugin cannot be enabled from lifecycle state NeedsReview");

  bj::value reviewed =
      ok("plugin_review",
         bj::object{{"input", bj::object{{"pluginId", "acme.notes"},
                                         {"expectedManifestDigest", record.at("manifestDigest")},
                                         {"expectedPackageDigest", record.at("packageDigest")},
                                         {"approved", true},
                                         {"reviewerId", "me"}}}});
  // Approval moves the plugin to installed-disabled and no further; turning it on is a separate
  // command. The readiness list below then reports no blocking reasons.
  EXPECT_EQ(reviewed.at("lifecycleState"), "installed-disabled");
  lockfile_holds(reviewed);
  one_time(reviewed, {"/review/reviewedAt"});
  bj::value readiness = ok("plugin_enable_readiness_list", bj::object{});
  ASSERT_EQ(readiness.as_array().size(), 1u);
  EXPECT_EQ(readiness.at(0).at("pluginId"), "acme.notes");
  EXPECT_EQ(readiness.at(0).at("canEnable"), true);
  EXPECT_EQ(readiness.at(0).at("status"), "ready_to_enable");
  EXPECT_EQ(readiness.at(0).at("blockingReasons"), bj::array());

  bj::value enabled = ok("plugin_enable", id_input("acme.notes"));
  EXPECT_EQ(enabled.at("lifecycleState"), "registered-enabled");
  EXPECT_EQ(enabled.at("lifecycleGate").at("status"), "enabled_ready");
  lockfile_holds(enabled);
  one_time(enabled, {"/lifecycleGate/enabledAt"});
  // Killed and started again: the enabled plugin is read back as it was answered.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // The process has been waited for, so its number may be given to another process by the system.
  // Clearing it keeps later code of the fixture from acting on a process that is not the desktop.
  pid_ = -1;
  start_desktop();
  // SIGKILL cannot be caught, so the desktop had no chance to write anything on its way out. That
  // the record comes back equal shows it was on disk when the enable command was answered.
  EXPECT_EQ(ok("plugin_installed_list", bj::object{}), bj::array{enabled});
  // Version and confirmation are both right here, so the enabled state alone is what stops the
  // uninstall.
  EXPECT_EQ(
      refused("plugin_uninstall", bj::object{{"input", bj::object{{"pluginId", "acme.notes"},
                                                                  {"expectedVersion", "1.0.0"},
                                                                  {"confirmed", true}}}}),
      "enabled plugin must be disabled before uninstall");

  // An update that asks for the network freezes the enabled plugin until it is reviewed again.
  bj::value updated =
      ok("plugin_install",
         bj::object{{"input", bj::object{{"source", package("v2", "1.1.0", true).string()}}}});
  // The earlier approval does not cover a package that asks for more: the review is pending again,
  // and the approved 1.0.0 record is kept under previousRecord. The v2 folder differs from v1 in
  // its version and in the added permissions file.
  EXPECT_EQ(updated.at("record").at("lifecycleState"), "frozen-during-update");
  EXPECT_EQ(updated.at("record").at("review").at("status"), "pending");
  EXPECT_EQ(updated.at("record").at("previousRecord").at("version"), "1.0.0");
  lockfile_holds(updated.at("record"));
  // With an empty list only the gate's time is compared with the record's; no further field is
  // expected to mirror the moment of the update.
  one_time(updated.at("record"), {});
  EXPECT_EQ(mcp_ids(), std::vector<std::string>{"plugin:acme.notesx:srv"});
  // The update had removed the plugin's server, so it is put back. Without it the refused
  // uninstall below would have nothing to leave alone and the count of two could not be checked.
  add_server("acme.notes");
  EXPECT_EQ(
      refused("plugin_uninstall", bj::object{{"input", bj::object{{"pluginId", "acme.notes"},
                                                                  {"expectedVersion", "1.1.0"},
                                                                  {"confirmed", true}}}}),
      "frozen plugin cannot be uninstalled while an existing run binding is preserved");
  EXPECT_EQ(mcp_ids().size(), 2u);  // a refused uninstall leaves the plugin's servers

  // The binding starts as ready so that the change to unavailable can be traced to the disable
  // command. Disabling is also the way out of the frozen state: the same uninstall that was
  // refused while frozen gets as far as the binding check afterwards.
  set_binding("ready");
  bj::value disabled = ok("plugin_disable", id_input("acme.notes"));
  EXPECT_EQ(disabled.at("lifecycleState"), "disabled");
  lockfile_holds(disabled);
  EXPECT_EQ(disabled.at("providerBindings").at(0).at("availability"), "unavailable");
  one_time(disabled, {"/providerBindings/0/updatedAt"});
  EXPECT_EQ(mcp_ids(), std::vector<std::string>{"plugin:acme.notesx:srv"});

  // The plugin's private data stays through every refused uninstall and goes with the record.
  const std::filesystem::path data = storage_plane::state_dir() / "plugins" / "data" / "acme.notes";
  // The file lies one folder deeper than the plugin's data folder, so the removal checked at the
  // end has to take a whole tree and not only an empty folder.
  testing::write_file(data / "cache" / "state.json", "{}");
  struct Refusal {
    bj::object input;
    std::string error;
  };
  // Each case differs from a proper request in one respect: no confirmation, the old version, an
  // unknown plugin. The last one is proper in all of them and so gets past those checks to the
  // provider binding, which is unavailable but not yet revoked.
  for (const Refusal& r : std::vector<Refusal>{
           {{{"pluginId", "acme.notes"}, {"expectedVersion", "1.1.0"}, {"confirmed", false}},
            "plugin uninstall requires explicit confirmation"},
           {{{"pluginId", "acme.notes"}, {"expectedVersion", "1.0.0"}, {"confirmed", true}},
            "plugin version mismatch: expected 1.0.0, installed 1.1.0"},
           {{{"pluginId", "nobody"}, {"expectedVersion", "1"}, {"confirmed", true}},
            "plugin not installed: nobody"},
           // An unavailable binding is not a revoked one.
           {{{"pluginId", "acme.notes"}, {"expectedVersion", "1.1.0"}, {"confirmed", true}},
            "provider_binding_revoke_required"},
       }) {
    EXPECT_EQ(refused("plugin_uninstall", bj::object{{"input", r.input}}), r.error);
  }
  // Revoking the binding clears the last obstacle. The call right after it leaves out the input,
  // which is refused while the arguments are read; only the start of that message is compared,
  // since a parser's detail follows.
  set_binding("revoked");
  EXPECT_TRUE(refused("plugin_uninstall", bj::object{})
                  .starts_with("invalid args `input` for command `plugin_uninstall`"));
  EXPECT_TRUE(std::filesystem::exists(data / "cache" / "state.json"));
  bj::value removed =
      ok("plugin_uninstall", bj::object{{"input", bj::object{{"pluginId", "acme.notes"},
                                                             {"expectedVersion", "1.1.0"},
                                                             {"confirmed", true}}}});
  // Uninstall answers with the record as it was at the end: the same keys in the same order as
  // when disabled, with the binding list emptied and not dropped. The lockfile itself no longer
  // has an entry, which the strict load below confirms.
  EXPECT_EQ(removed.at("lifecycleState"), "uninstalled");
  one_time(removed, {});
  EXPECT_EQ(key_order(removed), key_order(disabled));
  EXPECT_EQ(removed.at("providerBindings"), bj::array());
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_EQ(ok("plugin_installed_list_disabled", bj::object{}), bj::array());
  auto stored = dp::load_strict_plugin_lockfile();
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(stored->plugins.empty());
  // Ten events in order, with each install writing three: installed, audit and quality. None of
  // the refused commands adds an event, nor do the binding changes made from this process, so an
  // added entry here means that some step has begun to log.
  EXPECT_EQ(
      plugin_events(),
      (std::vector<std::string>{
          "plugin.installed", "plugin.audit.completed", "plugin.quality.completed",
          "plugin.review.approve", "plugin.enabled", "plugin.installed", "plugin.audit.completed",
          "plugin.quality.completed", "plugin.disabled", "plugin.uninstalled"}));
}

TEST_F(PluginLifecycleDesktopTest, AClaudePluginsServersBecomeDisabledCandidates) {
  // The importer has to follow a chain: the plugins home holds installed_plugins.json, which maps
  // the key tools@mk to an install path, and the package at that path lists its servers in
  // .mcp.json. The test lays out all three so that no real installation is read.
  const std::filesystem::path home = temp_path() / "claude-plugins";
  const std::filesystem::path package = home / "cache" / "tools";
  testing::write_file(package / ".claude-plugin/plugin.json", R"({"name":"tools"})");
  testing::write_file(package / ".mcp.json",
                      R"({"mcpServers":{"files":{"command":"node","args":["f.js"]}}})");
  testing::write_file(
      home / "installed_plugins.json",
      R"({"plugins":{"tools@mk":[{"installPath":")" + package.string() + R"("}]}})");
  // The scoped variable must be set before the desktop starts, because the child gets its
  // environment at that point. It is declared in the test body, so it holds until the test ends.
  testing::ScopedEnv env;
  env.set("CLAUDE_PLUGINS_HOME", home.string());
  start_desktop();
  const auto input = [](std::string_view key) {
    return bj::object{{"input", bj::object{{"pluginKey", key}}}};
  };
  // A key made only of blanks counts as missing and does not go on to a lookup.
  EXPECT_EQ(refused("plugin_import_claude_mcp_candidate", input(" ")),
            "Claude plugin key is required");
  bj::value imported = ok("plugin_import_claude_mcp_candidate", input("tools@mk"));
  EXPECT_EQ(imported.at("pluginKey"), "tools@mk");
  ASSERT_EQ(imported.at("imported").as_array().size(), 1u);
  // The registry id is built from the key and the server's name: tools@mk becomes claude.tools-mk,
  // with the at sign turned into a hyphen, and the server files gives
  // plugin:claude.tools-mk:files.
  EXPECT_EQ(imported.at("imported").at(0).at("id"), "plugin:claude.tools-mk:files");
  EXPECT_EQ(imported.at("imported").at(0).at("enabled"), false);
  EXPECT_EQ(imported.at("skipped"), bj::array());
  // The import's answer is not taken on its own; the registry's listing has to show the same
  // single server, still disabled.
  bj::value listed = ok("mcp_list_servers", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("enabled"), false);
}

TEST_F(PluginLifecycleDesktopTest, TheDryRunCatalogListsWhatWouldStopEachAction) {
  // Builds a plugin whose lifecycle state is the only thing that varies apart from its id. Grant,
  // readiness and native declaration are all in order, so a blocking reason in the catalog can
  // come from the state alone.
  const auto plugin = [](std::string_view id, std::string_view state) {
    bj::object r{{"pluginId", id}, {"version", "1.0.0"}, {"lifecycleState", state}};
    r["resourceGrants"] =
        bj::array{bj::object{{"connectorId", "svc"}, {"resourceGrantId", "g"}, {"granted", true}}};
    // The status action is the plugin's declared native local action.
    r["runtimeCapabilities"] = bj::array{
        bj::object{{"capabilityId", "native.local-action.svc-read"},
                   {"capabilityKind", "local_action_group"},
                   {"runtimeTarget", "structured_local_json_action"},
                   {"metadataJson", bj::object{{"nativeContribution", true},
                                               {"contributionId", "svc-read"},
                                               {"capabilityIds", bj::array{"svc.status"}}}}}};
    // One connector with two capabilities, of which the second has no action. Capabilities without
    // an action do not appear in the catalog, so two plugins built this way give two entries and
    // not four.
    r["localConnectorProjections"] = bj::array{bj::object{
        {"id", "svc"},
        {"displayName", "Service"},
        {"transport", "http"},
        {"baseUrl", "http://127.0.0.1:4000/api/"},
        {"readinessState", "ready"},
        {"approvalPolicy", bj::object{{"riskLevel", "low"}, {"approvalRequired", false}}},
        {"capabilities", bj::array{bj::object{{"id", "status"},
                                              {"capabilityId", "svc.status"},
                                              {"displayName", "Status"},
                                              {"executionMode", "sync"},
                                              {"action", bj::object{{"id", "status"},
                                                                    {"method", "GET"},
                                                                    {"path", "/status"},
                                                                    {"effectType", "read"}}}},
                                   bj::object{{"id", "none"},
                                              {"capabilityId", "svc.none"},
                                              {"displayName", "None"},
                                              {"executionMode", "sync"}}}}}};
    return r;
  };
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins["acme.on"] = plugin("acme.on", "registered-enabled");
    lockfile.plugins["acme.off"] = plugin("acme.off", "disabled");
    return nuvra::ok();
  }));
  start_desktop();
  bj::value all = ok("plugin_local_action_catalog_readonly", bj::object{{"input", bj::object{}}});
  // Two plugins with one action each make two, and only the enabled plugin's action can run. An
  // empty input selects all plugins. The disabled one comes first in the list although it was
  // stored second.
  EXPECT_EQ(all.at("actionCount"), 2);
  EXPECT_EQ(all.at("executableCount"), 1);
  EXPECT_EQ(all.at("dryRun"), true);
  EXPECT_EQ(all.at("actions").at(0).at("pluginId"), "acme.off");
  EXPECT_EQ(all.at("actions").at(0).at("blockingReasons").at(0).at("code"),
            "lifecycle_not_enabled");
  const bj::value& on = all.at("actions").at(1);
  EXPECT_EQ(on.at("dryRunStatus"), "would-route");
  // The base ends in a slash and the path begins with one, yet the joined address has a single
  // slash between api and status. The timeout is null because the action declares none.
  EXPECT_EQ(on.at("endpointPreview"), "http://127.0.0.1:4000/api/status");
  EXPECT_TRUE(on.at("timeoutMs").is_null());
  bj::value one = ok("plugin_local_action_catalog_readonly",
                     bj::object{{"input", bj::object{{"pluginId", "acme.on"}}}});
  EXPECT_EQ(one.at("actionCount"), 1);
  EXPECT_EQ(one.at("notes").at(0),
            "P3c catalog is preflight-only and does not execute plugin HTTP actions.");
  // Filtering by a plugin that is not installed gives an empty list and not an error, unlike the
  // commands that act on a plugin.
  EXPECT_EQ(ok("plugin_local_action_catalog_readonly",
               bj::object{{"input", bj::object{{"pluginId", "nobody"}}}})
                .at("actions"),
            bj::array());

  // The endpoint is written as the URL standard writes it, whatever form its base was given in.
  const struct {
    // Each row is a connector base, an action path and the address the catalog must show. Scheme
    // and host come out in lower case, the default ports 80 and 443 are dropped, the long IPv6
    // loopback shrinks to ::1, and in the last row the fragment goes, the query stays and a path
    // of "/" adds nothing to /base.
    const char* base;
    const char* path;
    const char* preview;
  } endpoints[] = {
      {"http://localhost:4000", "/", "http://localhost:4000/"},
      {"http://LOCALHOST:4000/api/", "/items", "http://localhost:4000/api/items"},
      {"http://localhost:80/x", "/y", "http://localhost/y"},
      {"https://localhost:443/", "/s", "https://localhost/s"},
      {"http://[0:0:0:0:0:0:0:1]:9/", "/a", "http://[::1]:9/a"},
      {"HTTP://127.0.0.1:5/base?q=1#f", "/", "http://127.0.0.1:5/base?q=1"},
  };
  bj::array connectors;
  for (const auto& e : endpoints) {
    // Every base gets a connector of its own with one action, and the base doubles as the
    // connector id, which keeps the ids distinct. The catalog keeps the connectors' order, so
    // action i belongs to row i in the check below.
    connectors.push_back(bj::object{
        {"id", e.base},
        {"displayName", "Form"},
        {"transport", "http"},
        {"baseUrl", e.base},
        {"readinessState", "ready"},
        {"capabilities", bj::array{bj::object{{"id", "c"},
                                              {"capabilityId", "form.c"},
                                              {"displayName", "C"},
                                              {"action", bj::object{{"id", "a"},
                                                                    {"method", "GET"},
                                                                    {"path", e.path},
                                                                    {"effectType", "read"}}}}}}});
  }
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    // The plugin is disabled on purpose or not at no cost to the test: the address preview is
    // filled in for blocked actions as well, and nothing but the preview is compared here.
    bj::object forms = plugin("acme.forms", "disabled");
    forms["localConnectorProjections"] = connectors;
    lockfile.plugins["acme.forms"] = forms;
    return nuvra::ok();
  }));
  const bj::value forms = ok("plugin_local_action_catalog_readonly",
                             bj::object{{"input", bj::object{{"pluginId", "acme.forms"}}}});
  // The size is asserted before the loop, since a missing action would make the index run past the
  // end or set every later row against the wrong address.
  ASSERT_EQ(forms.at("actions").as_array().size(), std::size(endpoints)) << bj::serialize(forms);
  for (std::size_t i = 0; i < std::size(endpoints); ++i) {
    EXPECT_EQ(std::string(forms.at("actions").at(i).at("endpointPreview").as_string()),
              endpoints[i].preview)
        << endpoints[i].base;
  }
}

TEST_F(PluginLifecycleDesktopTest, RuntimeCapabilitiesExecuteThroughTheBuiltInAdapters) {
  // The four capabilities are all active, in the capability and in the activation record, so they
  // differ only in kind and in their need for a grant. That leaves the adapter chosen and the
  // grant check as the things that decide each outcome.
  auto record = json::parse(R"({"pluginId":"acme","displayName":"Acme","version":"1.0.0",
    "trustLevel":"nuvra-reviewed","lifecycleState":"registered-enabled",
    "review":{"status":"approved"},
    "runtimeCapabilities":[
      {"capabilityId":"cmd","capabilityKind":"command","sourceId":"go","displayName":"Go",
       "activationState":"active","grantRequired":false,"riskLevel":"medium"},
      {"capabilityId":"srv","capabilityKind":"mcp_server","sourceId":"files","displayName":"files",
       "activationState":"active","grantRequired":false,"riskLevel":"high",
       "metadataJson":{"transportKind":"stdio","command":"node","args":["f.js"]}},
      {"capabilityId":"granted","capabilityKind":"command","sourceId":"send","displayName":"Send",
       "activationState":"active","grantRequired":true,"riskLevel":"medium",
       "metadataJson":{"connectorId":"  mail  "}},
      {"capabilityId":"ungranted","capabilityKind":"command","sourceId":"mail",
       "displayName":"Drop","activationState":"active","grantRequired":true,"riskLevel":"medium",
       "metadataJson":{"connectorId":"drive"}}],
    "resourceGrants":[{"connectorId":"mail","resourceGrantId":"g-mail","granted":true},
                      {"connectorId":"drive","resourceGrantId":"g-drive","granted":false}],
    "runtimeActivationRecords":[{"capabilityId":"cmd","capabilityKind":"command","status":"active"},
                                {"capabilityId":"srv","capabilityKind":"mcp_server","status":"active"},
                                {"capabilityId":"granted","capabilityKind":"command","status":"active"},
                                {"capabilityId":"ungranted","capabilityKind":"command","status":"active"}]})");
  ASSERT_TRUE(record);
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins["acme"] = record->as_object();
    return nuvra::ok();
  }));
  start_desktop();
  // Leaving out the second argument sends inputJson as JSON null, which the capability takes as no
  // input at all.
  const auto input = [](std::string_view capability, bj::value in = nullptr) {
    return bj::object{{"input", bj::object{{"pluginId", "acme"},
                                           {"capabilityId", capability},
                                           {"inputJson", std::move(in)}}}};
  };
  bj::value shortcut = ok("plugin_execute_runtime_capability", input("cmd"));
  EXPECT_EQ(shortcut.at("adapterKind"), "nuvra_command_shortcut");
  EXPECT_EQ(shortcut.at("effectState"), "registered");
  EXPECT_EQ(shortcut.at("outputJson").at("shortcut").at("label"), "Go");
  // Running the command shortcut only describes it: the effect is registered, the label comes from
  // the capability's display name, and a single event is logged.
  EXPECT_EQ(plugin_events(), std::vector<std::string>{"plugin.runtime_capability.registered"});

  // A server the registry does not hold cannot be asked about.
  EXPECT_EQ(
      refused("plugin_execute_runtime_capability", input("srv", bj::object{{"operation", "test"}})),
      "MCP plugin candidate not registered: plugin:acme:srv");
  // Once registered it is described and asked about, never started.
  commands::mcp::PluginMcpServerCandidate candidate;
  // Plugin and server id together give plugin:acme:srv, the id that the refused call above asked
  // for. The registry is the deciding place: the capability was already marked active in the
  // lockfile and was refused all the same.
  candidate.plugin_id = "acme";
  candidate.server_id = "srv";
  candidate.name = "acme-srv";
  candidate.transport_kind = "stdio";
  candidate.command = "node";
  ASSERT_TRUE(commands::mcp::upsert_plugin_mcp_candidate(candidate));
  bj::value server =
      ok("plugin_execute_runtime_capability", input("srv", bj::object{{"operation", "test"}}));
  EXPECT_EQ(server.at("detailJson").at("operation"), "test");
  EXPECT_EQ(server.at("detailJson").at("inputAccepted"), true);
  EXPECT_EQ(server.at("outputJson").at("mcpServer").at("command"), "node");
  // This is a reference into the server answer, so that value must stay alive and unchanged while
  // the checks on it run.
  const bj::value& health = server.at("outputJson").at("mcpServer").at("health");
  EXPECT_EQ(health.at("status"), "registered");
  EXPECT_EQ(health.at("registryId"), "plugin:acme:srv");
  // The array stands in parentheses because the preprocessor splits macro arguments at commas
  // inside braces; without them the macro would see too many arguments.
  EXPECT_EQ(health.at("operations"), (bj::array{"start", "test", "health"}));
  // Without an operation the detail says "execute"; the command shortcut's detail has none.
  EXPECT_EQ(ok("plugin_execute_runtime_capability", input("srv")).at("detailJson").at("operation"),
            "execute");
  EXPECT_FALSE(shortcut.at("detailJson").as_object().contains("operation"));
  EXPECT_EQ(refused("plugin_execute_runtime_capability", input("nope")),
            "runtime capability not found: nope");
  // The grant is looked up under the metadata's connector, trimmed, before the source id; a
  // grant that is not granted does not count.
  EXPECT_EQ(ok("plugin_execute_runtime_capability", input("granted")).at("adapterKind"),
            "nuvra_command_shortcut");
  // This capability has the source id mail, for which a granted grant exists, but its metadata
  // names drive, whose grant is false. The refusal shows that the source id is not tried once the
  // metadata names a connector.
  EXPECT_EQ(refused("plugin_execute_runtime_capability", input("ungranted")),
            "plugin_runtime_grant_required: plugin acme capability ungranted has no active grant");
  // Execution changes nothing of the record.
  auto stored = dp::load_strict_plugin_lockfile();
  ASSERT_TRUE(stored) << stored.error().text();
  // The record is put through the same normalization as stored ones before it is compared, so that
  // defaults or forms which the store itself brings in are not taken for changes made by the runs.
  const auto as_stored = dp::normalize_plugin_installed_record(record->as_object());
  ASSERT_TRUE(as_stored) << as_stored.error().text();
  for (const char* key : {"runtimeCapabilities", "runtimeActivationRecords", "lifecycleState"}) {
    EXPECT_EQ(stored->plugins.at("acme").at(key), as_stored->at(key)) << key;
  }
}

// A capability that needs a grant looks for it under the connector its metadata names, with the
// blanks around that name left off, else under its source id.
TEST_F(PluginLifecycleDesktopTest, AGrantRequiredCapabilityRunsOnlyWithItsConnectorsGrant) {
  // Three ways to arrive at a connector: padded has "  crm " and is trimmed to crm, which is
  // granted; by-source has only blanks, which trim to nothing, so its source id crm is used;
  // withheld names mail, whose grant is false, and is refused although its source id crm would
  // have been granted.
  auto record = json::parse(R"({"pluginId":"acme","displayName":"Acme","version":"1.0.0",
    "trustLevel":"nuvra-reviewed","lifecycleState":"registered-enabled",
    "review":{"status":"approved"},
    "resourceGrants":[{"connectorId":"crm","resourceGrantId":"contacts","granted":true},
                      {"connectorId":"mail","resourceGrantId":"inbox","granted":false}],
    "runtimeCapabilities":[
      {"capabilityId":"padded","capabilityKind":"command","sourceId":"go","displayName":"Go",
       "activationState":"active","grantRequired":true,"riskLevel":"medium",
       "metadataJson":{"connectorId":"  crm "}},
      {"capabilityId":"by-source","capabilityKind":"command","sourceId":"crm","displayName":"Go",
       "activationState":"active","grantRequired":true,"riskLevel":"medium",
       "metadataJson":{"connectorId":"   "}},
      {"capabilityId":"withheld","capabilityKind":"command","sourceId":"crm","displayName":"Go",
       "activationState":"active","grantRequired":true,"riskLevel":"medium",
       "metadataJson":{"connectorId":"mail"}}],
    "runtimeActivationRecords":[
      {"capabilityId":"padded","capabilityKind":"command","status":"active"},
      {"capabilityId":"by-source","capabilityKind":"command","status":"active"},
      {"capabilityId":"withheld","capabilityKind":"command","status":"active"}]})");
  ASSERT_TRUE(record);
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins["acme"] = record->as_object();
    return nuvra::ok();
  }));
  start_desktop();
  const auto input = [](std::string_view capability) {
    // No inputJson is sent here at all, so the member may be left out as well as be null.
    return bj::object{{"input", bj::object{{"pluginId", "acme"}, {"capabilityId", capability}}}};
  };
  for (const char* capability : {"padded", "by-source"}) {
    EXPECT_EQ(ok("plugin_execute_runtime_capability", input(capability)).at("adapterKind"),
              "nuvra_command_shortcut")
        << capability;
  }
  EXPECT_EQ(refused("plugin_execute_runtime_capability", input("withheld")),
            "plugin_runtime_grant_required: plugin acme capability withheld has no active grant");
}

TEST_F(PluginLifecycleDesktopTest, UsageProjectionAndLifecycleDispatch) {
  // The hook's source id is RunComplete:0, the event's name with a number after a colon. The
  // dispatch below sends plain RunComplete and still reaches it.
  auto record = json::parse(R"({"pluginId":"acme","displayName":"Acme","version":"1.0.0",
    "trustLevel":"nuvra-reviewed","lifecycleState":"registered-enabled",
    "review":{"status":"approved"},
    "runtimeCapabilities":[
      {"capabilityId":"go","capabilityKind":"command","sourceId":"go","displayName":"Go",
       "activationState":"active","grantRequired":false,"riskLevel":"medium"},
      {"capabilityId":"hook","capabilityKind":"lifecycle_hook","sourceId":"RunComplete:0",
       "activationState":"active","grantRequired":false,"riskLevel":"high"}],
    "runtimeActivationRecords":[{"capabilityId":"go","capabilityKind":"command","status":"active"},
      {"capabilityId":"hook","capabilityKind":"lifecycle_hook","status":"active"}]})");
  ASSERT_TRUE(record);
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins["acme"] = record->as_object();
    return nuvra::ok();
  }));
  start_desktop();
  // A null plugin id asks for all plugins. The lockfile holds one plugin with one command and one
  // hook, which gives the three counts of 1.
  bj::value usage = ok("plugin_runtime_usage_projection_list_disabled",
                       bj::object{{"input", bj::object{{"pluginId", nullptr}}}});
  EXPECT_EQ(usage.at("pluginCount"), 1);
  EXPECT_EQ(usage.at("commandShortcutCount"), 1);
  EXPECT_EQ(usage.at("lifecycleHookCount"), 1);
  EXPECT_EQ(usage.at("commandShortcuts").at(0).at("rawCommandExecuted"), false);
  std::vector<std::string> keys;
  for (const auto& kv : usage.as_object()) keys.emplace_back(kv.key());
  // Only the ends of the key list are pinned: the schema version leads and the notes close the
  // answer. Keys between them can change without touching this test.
  EXPECT_EQ(keys.front(), "schemaVersion");
  EXPECT_EQ(keys.back(), "notes");

  EXPECT_EQ(refused("plugin_dispatch_runtime_lifecycle_event",
                    bj::object{{"input", bj::object{{"event", " "}}}}),
            "lifecycle event is required");
  bj::value dispatched = ok("plugin_dispatch_runtime_lifecycle_event",
                            bj::object{{"input", bj::object{{"event", "RunComplete"}}}});
  EXPECT_EQ(dispatched.at("handlerCount"), 1);
  EXPECT_EQ(dispatched.at("handlers").at(0).at("event"), "RunComplete:0");
  EXPECT_EQ(dispatched.at("handlers").at(0).at("scriptExecuted"), false);
  // One event in all: neither the usage projection nor the dispatch refused for a blank event name
  // has left a trace, and the hook is logged as handled although its script was not executed.
  EXPECT_EQ(plugin_events(), std::vector<std::string>{"plugin.lifecycle_hook.handled"});
}

TEST_F(PluginLifecycleDesktopTest, ARejectedPluginLosesItsMcpServers) {
  // The plugin is still waiting for its review, yet a server under its id is put in the registry
  // below. This gives the rejection something to remove.
  auto record = json::parse(R"({"pluginId":"claude.tools","version":"1.0.0",
    "lifecycleState":"needs-review","trustLevel":"community-unreviewed",
    "review":{"status":"pending"},"compatibilityProjection":{"sourceDialect":"claude_code_plugin","package":{"name":"notes"}}})");
  ASSERT_TRUE(record);
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins["claude.tools"] = record->as_object();
    return nuvra::ok();
  }));
  commands::mcp::PluginMcpServerCandidate c;
  c.plugin_id = "claude.tools";
  c.server_id = "files";
  c.name = "files";
  c.transport_kind = "stdio";
  c.command = "node";
  ASSERT_TRUE(commands::mcp::upsert_plugin_mcp_candidate(c));
  start_desktop();
  // This review command is called without digests or a reviewer, in contrast to plugin_review, and
  // a false approval is a rejection.
  bj::value rejected =
      ok("plugin_review_disabled",
         bj::object{{"input", bj::object{{"pluginId", "claude.tools"}, {"approved", false}}}});
  EXPECT_EQ(rejected.at("review").at("status"), "rejected");
  // A rejected plugin ends in the same lifecycle state as an approved one that has not been
  // enabled. The review status is what tells the two apart, so code that reads the state alone
  // cannot know whether the plugin was turned down.
  EXPECT_EQ(rejected.at("lifecycleState"), "installed-disabled");
  EXPECT_TRUE(mcp_ids().empty());
}

TEST_F(PluginLifecycleDesktopTest, AManagedPackageIsListedAndGoesWithItsPlugin) {
  dp::SourceRecord source;
  source.package.install_id = "acme-tools";
  source.package.ecosystem = "codex";
  source.package.name = "tools";
  source.package.origin.url = "https://github.com/acme/tools";
  // The digest has the length of a SHA-256 in hex but is not computed from the content; it also
  // names the folder in which the package's files lie, so both have to use the same value.
  source.digest = std::string(64, 'd');
  // The place of a managed package is the root, then its ecosystem, then its install id. The
  // source record is written into that folder, with the files one level down under the digest.
  const std::filesystem::path folder = dp::managed_package_root() / "codex" / "acme-tools";
  testing::write_file(folder / source.digest / ".codex-plugin" / "plugin.json", "{}");
  ASSERT_TRUE(dp::write_managed_package_source(folder, source));
  // A package under staging has been fetched but not installed. It is there to show that the
  // listing passes it over and that discard finds it by its name.
  testing::write_file(dp::managed_package_root() / "staging" / "other" / "package" / "a.md", "a");
  auto record = json::parse(R"({"schemaVersion":1,"pluginId":"nuvra.codex.tools",
      "displayName":"Tools","version":"1.0.0","publisherId":"acme","publisherDisplayName":"Acme",
      "source":"nuvra-package://codex/acme-tools","signatureStatus":"missing",
      "lifecycleState":"installed-disabled","trustLevel":"community-unreviewed",
      "installedAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins["nuvra.codex.tools"] = record->as_object();
    return nuvra::ok();
  }));
  start_desktop();
  const bj::value listed = ok("plugin_managed_package_list", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 1u) << "staged packages are not listed";
  EXPECT_EQ(listed.at(0).at("installId"), "acme-tools");
  // The source record above sets a URL but no commit, and the listing shows the unset value as
  // null and not as an empty text.
  EXPECT_EQ(listed.at(0).at("origin").at("commit"), nullptr);
  // Joined to the staging folder, ../codex would lead to the folder of the installed Codex
  // packages. Such an id is refused, and the package installed there is still present for the
  // uninstall further down.
  EXPECT_EQ(refused("plugin_managed_package_discard",
                    bj::object{{"input", bj::object{{"installId", "../codex"}}}}),
            "plugin_package_unavailable");
  ok("plugin_managed_package_discard", bj::object{{"input", bj::object{{"installId", "other"}}}});
  EXPECT_FALSE(std::filesystem::exists(dp::managed_package_root() / "staging" / "other"));
  ok("plugin_uninstall", bj::object{{"input", bj::object{{"pluginId", "nuvra.codex.tools"},
                                                         {"expectedVersion", "1.0.0"},
                                                         {"confirmed", true}}}});
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(ok("plugin_managed_package_list", bj::object{}), bj::array());
  // The program's own client reaches public addresses only: loopback and bad links are refused
  // before any request, and no package is left behind.
  for (const char* link :
       {"https://127.0.0.1/p.zip", "https://localhost/p.zip", "https://[::1]/p.zip",
        "http://example.test/p.zip", "https://github.com/acme"}) {
    // The links are a loopback address, the name localhost, the IPv6 loopback, a link without TLS,
    // and a GitHub link that names an owner but no repository. All give the same error code, so
    // the link is streamed along to tell which one failed.
    EXPECT_EQ(
        refused("plugin_managed_package_fetch", bj::object{{"input", bj::object{{"link", link}}}}),
        "plugin_package_link_invalid")
        << link;
  }
  EXPECT_EQ(ok("plugin_managed_package_list", bj::object{}), bj::array());
  // The walk relies on the staging folder still being there after its one package was discarded,
  // as the iterator throws on a missing folder. An entry beginning with tmp- would be the remains
  // of a fetch that did not finish.
  for (const auto& e :
       std::filesystem::directory_iterator(dp::managed_package_root() / "staging")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tmp-")) << e.path();
  }
}

TEST_F(PluginLifecycleDesktopTest, ContributionsAreListedAndFiltered) {
  start_desktop();
  const bj::value all = ok("plugin_contribution_list", bj::object{});
  ASSERT_TRUE(all.is_array());
  ASSERT_FALSE(all.as_array().empty()) << "the built-in connectors contribute";
  // A null query means the same as none. The full list is kept as the reference for this check and
  // the next one.
  EXPECT_EQ(ok("plugin_contribution_list", bj::object{{"query", nullptr}}), all);
  // The same list as the connectors' own listing.
  EXPECT_EQ(ok("connector_list_plugin_contributions", bj::object{}), all);
  const bj::value& first = all.at(0);
  // The filter is built from the first contribution's own values and not from fixed names, so the
  // test holds whichever connectors are built in. At least that first entry must match, which is
  // why an empty result is a failure.
  const bj::value narrowed =
      ok("plugin_contribution_list",
         bj::object{{"query", bj::object{{"pluginId", first.at("pluginId")},
                                         {"contributionKind", first.at("contributionKind")}}}});
  ASSERT_FALSE(narrowed.as_array().empty());
  for (const bj::value& r : narrowed.as_array()) {
    EXPECT_EQ(r.at("pluginId"), first.at("pluginId"));
    EXPECT_EQ(r.at("contributionKind"), first.at("contributionKind"));
  }
  EXPECT_EQ(
      ok("plugin_contribution_list", bj::object{{"query", bj::object{{"pluginId", "nobody"}}}}),
      bj::array());
  // A number is not a query object, so it is refused while the arguments are read, before any
  // filtering.
  EXPECT_TRUE(refused("plugin_contribution_list", bj::object{{"query", 3}})
                  .starts_with("invalid args `query` for command `plugin_contribution_list`"));
}

// The read-only evidence of workflow plugin preflight blocks: the newest manager audit lines,
// as many as the limit says (none: 50, 0: 1), other lines passed over.
TEST_F(PluginLifecycleDesktopTest, DiagnosticsEvidenceComesFromTheNewestAuditLines) {
  const auto blocked = [](std::string_view workflow) {
    // The payload is written as text because an audit line carries it as text. Only the workflow
    // id varies, which lets the checks tell the old block from the new one.
    return R"({"code":"plugin_preflight_blocked","workflowId":")" + std::string(workflow) +
           R"(","entrypoint":"run","nodeId":"n1","nodeName":"Fetch","pluginId":"acme",)"
           R"("connectorId":"c","readinessStatus":"blocked","blockReason":"needs_review",)"
           R"("runtimeRunEligible":false,"executionAllowed":false,"controlPlane":"workflow",)"
           R"("diagnosticsRecorded":true})";
  };
  start_desktop();
  // The desktop's start-up writes a provider line of its own; these come after it.
  (void)testing::eventually([] {
    // The limits tested below count lines back from the newest, so a start-up line arriving after
    // ours would shift what each limit reaches. Waiting for it first keeps our three lines the
    // last ones.
    for (const std::string& line : storage::read_recent_manager_audit_lines(20)) {
      if (line.find("[provider_auth.projection.sync]") != std::string::npos) return true;
    }
    return false;
  });
  // The order of these three writes matters: the older block, the newer block, and then a line
  // that is no evidence, which makes the newest line one to be passed over.
  storage::append_manager_audit_line("workflow.plugin_preflight_blocked", blocked("wf-old"));
  storage::append_manager_audit_line("workflow.plugin_preflight_blocked", blocked("wf-new"));
  storage::append_manager_audit_line("workflow.run", "started");
  const auto workflows = [](const bj::value& list) {
    std::vector<std::string> out;
    for (const bj::value& e : list.at("events").as_array()) {
      out.emplace_back(e.at("workflowId").as_string());
    }
    return out;
  };
  const bj::value all = ok("plugin_diagnostics_evidence_list", bj::object{});
  // The answer runs from the newest block to the oldest, the reverse of the order in which they
  // were written. The workflow.run line is read but not listed.
  EXPECT_EQ(workflows(all), (std::vector<std::string>{"wf-new", "wf-old"}));
  EXPECT_EQ(all.at("evidenceCount"), 2);
  std::vector<std::string> keys;
  for (const auto& member : all.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "lifecycleState", "evidenceCount",
                                            "redacted", "events", "notes"}));
  EXPECT_EQ(all.at("lifecycleState"), "read-only");
  EXPECT_EQ(all.at("redacted"), true);
  EXPECT_EQ(all.at("notes"),
            (bj::array{"Only workflow plugin run guard diagnostics are included.",
                       "Evidence is derived from manager audit events and remains read-only."}));
  EXPECT_EQ(all.at("events").at(0).at("blockReason"), "needs_review");
  // The line's local time with a "T" between date and time.
  const std::string at(all.at("events").at(0).at("occurredAt").as_string());
  // Nineteen characters are a date of ten, the T and a time of eight, as in 2026-01-01T00:00:00.
  // So there is no fraction of a second and no zone after it, and the T sits at index 10.
  ASSERT_EQ(at.size(), 19u) << at;
  EXPECT_EQ(at[10], 'T') << at;
  struct Limit {
    std::uint64_t limit;
    std::vector<std::string> workflows;
  };
  // A limit of 0 still reads one line, here the newest one, which is not evidence.
  for (const Limit& l :
       std::vector<Limit>{{0, {}}, {2, {"wf-new"}}, {1000, {"wf-new", "wf-old"}}}) {
    // The limit counts lines read, not events found. With 2 the run line and the newer block are
    // read, which leaves one event; with 1000 both blocks are reached. The evidence count follows
    // the events and not the limit.
    const bj::value listed = ok("plugin_diagnostics_evidence_list", bj::object{{"limit", l.limit}});
    EXPECT_EQ(workflows(listed), l.workflows) << l.limit;
    EXPECT_EQ(listed.at("evidenceCount"), l.workflows.size()) << l.limit;
  }
}

// The evidence of finished actions is rebuilt from the operations audit log: what the payload
// left out is derived from its status, and whether the action could run again is judged
// against the plugins installed now, with the same preflight a new run passes.
TEST_F(PluginLifecycleDesktopTest, ActionEvidenceJudgesARetryAgainstTheInstalledPlugins) {
  // The same shape as a plugin that passes the dry-run catalog, so for the enabled one a retry has
  // nothing in its way. The trust level given here differs from the one in the logged payloads,
  // which lets the test see which of the two is shown.
  const auto plugin = [](std::string_view id, std::string_view state) {
    bj::object r{{"pluginId", id},
                 {"version", "1.0.0"},
                 {"lifecycleState", state},
                 {"trustLevel", "nuvra-reviewed"}};
    r["resourceGrants"] =
        bj::array{bj::object{{"connectorId", "svc"}, {"resourceGrantId", "g"}, {"granted", true}}};
    r["runtimeCapabilities"] = bj::array{
        bj::object{{"capabilityId", "native.local-action.svc-read"},
                   {"capabilityKind", "local_action_group"},
                   {"runtimeTarget", "structured_local_json_action"},
                   {"metadataJson", bj::object{{"nativeContribution", true},
                                               {"contributionId", "svc-read"},
                                               {"capabilityIds", bj::array{"svc.status"}}}}}};
    r["localConnectorProjections"] = bj::array{bj::object{
        {"id", "svc"},
        {"transport", "http"},
        {"baseUrl", "http://127.0.0.1:4000/api/"},
        {"readinessState", "ready"},
        {"approvalPolicy", bj::object{{"riskLevel", "low"}, {"approvalRequired", false}}},
        {"capabilities", bj::array{bj::object{{"id", "status"},
                                              {"capabilityId", "svc.status"},
                                              {"executionMode", "sync"},
                                              {"action", bj::object{{"id", "status"},
                                                                    {"method", "GET"},
                                                                    {"path", "/status"},
                                                                    {"effectType", "read"}}}}}}}};
    return r;
  };
  // acme.on and acme.off are stored, while acme.gone, which some rows name, is left out on
  // purpose: its action was logged but the plugin is no longer there to retry it.
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins["acme.on"] = plugin("acme.on", "registered-enabled");
    lockfile.plugins["acme.off"] = plugin("acme.off", "disabled");
    return nuvra::ok();
  }));
  // A row has two halves: what goes into the log (plugin, action and the extra payload members)
  // and what the evidence must say about it. The field retryable speaks of the kind of failure,
  // can_retry of whether the plugins installed now would let it run.
  struct Row {
    std::string name;
    std::string plugin;
    std::string action;
    bj::object extra;  // the payload's failure category, reason or retry policy
    std::string category;
    bool retryable;
    std::string preflight;
    bool can_retry;
    std::string first_reason;  // empty: no reasons
    std::string next_action;
  };
  // A blocked reason of timeout gives the category timeout, and http_status_503 gives
  // request_failed; a category in the payload is used as it is. When the failure is not retryable
  // the preflight says so and gives no reasons, even for bad-json-gone, whose plugin is not
  // installed.
  const std::vector<Row> rows{
      {"timed-out-gone", "acme.gone", "status", bj::object{{"blockedReason", "timeout"}}, "timeout",
       true, "blocked", false, "plugin_not_installed",
       "Install and review the plugin before retrying."},
      {"unavailable-on", "acme.on", "status", bj::object{{"blockedReason", "http_status_503"}},
       "request_failed", true, "ready", true, "",
       "Manual retry may be offered by UI, but execution must still use the normal local JSON "
       "action guard."},
      {"unavailable-off", "acme.off", "status", bj::object{{"blockedReason", "http_status_503"}},
       "request_failed", true, "blocked", false, "lifecycle_not_enabled",
       "Resolve blocking reasons before retrying."},
      {"undeclared", "acme.on", "gone", bj::object{{"blockedReason", "timeout"}}, "timeout", true,
       "blocked", false, "action_not_declared",
       "Review the plugin update or choose a current declared action."},
      {"bad-json-gone", "acme.gone", "status", bj::object{{"failureCategory", "invalid_json"}},
       "invalid_json", false, "not-retryable", false, "",
       "Fix the plugin action response contract, then run again."},
      {"own-policy", "acme.on", "status",
       bj::object{{"failureCategory", "timeout"},
                  {"retryPolicy", bj::object{{"retryable", false},
                                             {"maxAttempts", 0},
                                             {"retryAfterMs", nullptr},
                                             {"reason", "Operator stopped retries."},
                                             {"nextAction", "Ask the operator."}}}},
       "timeout", false, "not-retryable", false, "", "Ask the operator."},
      // The same policy naming "retryable" twice in the log line (see below) does not read:
      // the category's own policy stands.
      {"doubled-policy", "acme.on", "status",
       bj::object{{"failureCategory", "timeout"},
                  {"retryPolicy", bj::object{{"retryable", false},
                                             {"maxAttempts", 0},
                                             {"retryAfterMs", nullptr},
                                             {"reason", "Operator stopped retries."},
                                             {"nextAction", "Ask the operator."}}}},
       "timeout", true, "ready", true, "",
       "Manual retry may be offered by UI, but execution must still use the normal local JSON "
       "action guard."},
  };
  int n = 0;
  for (const Row& r : rows) {
    domain::operations::OperationsAuditEvent e;
    e.id = "audit-" + std::to_string(++n);
    e.action = "plugin.local_json_action.completed";
    e.summary = "Local JSON action " + r.name;
    // The row number is the last digit of the seconds, so the seven events get the times 00:00:01
    // to 00:00:07. The text stays a valid time for up to nine rows; more would need padding worked
    // out differently.
    e.occurred_at = "2026-01-01T00:00:0" + std::to_string(n) + "Z";
    bj::object payload{
        {"requestId", r.name},
        {"pluginId", r.plugin},
        {"connectorId", "svc"},
        {"capabilityId", "svc.status"},
        {"actionId", r.action},
        {"status", "failed"},
        {"inputSummary", "object keys=q"},
        {"policySnapshot", bj::object{{"riskLevel", "low"}, {"trustLevel", "community"}}}};
    // The row's own members go in last, so they would replace a common member of the same name.
    for (const auto& member : r.extra) payload[member.key()] = member.value();
    e.payload_json = std::move(payload);
    // The events are appended from this process before the desktop is running. The patch of the
    // log text below also relies on that, since nothing else writes to the file in between.
    ASSERT_TRUE(domain::operations::append_operations_audit_event(e));
  }
  {
    const std::filesystem::path log = domain::operations::operations_audit_log_path();
    std::string text = testing::read_file(log);
    // A JSON object in memory cannot hold one key twice, so the doubled field has to be made in
    // the text of the log. The line is found by its request id.
    const std::size_t line = text.find(R"("requestId":"doubled-policy")");
    const std::string field = R"("retryable":false)";
    // The search runs backwards from the end of the doubled-policy line. The check after it makes
    // sure that the match lies behind the line break before it, because the own-policy line holds
    // the very same text and must stay as it is.
    const std::size_t at = text.rfind(field, text.find('\n', line));
    ASSERT_TRUE(line != std::string::npos && at != std::string::npos && at > text.rfind('\n', line))
        << text;
    // The second value is the original one, so a reader that kept the last of two equal keys would
    // still get the operator's policy. The expected row asks for the category's policy instead,
    // which shows that the whole policy was turned down.
    text.replace(at, field.size(), R"("retryable":true,"retryable":false)");
    testing::write_file(log, text);
  }
  start_desktop();
  const bj::value listed = ok("plugin_action_execution_evidence_list", bj::object{});
  std::map<std::string, bj::object> by_request;
  for (const bj::value& item : listed.at("events").as_array()) {
    // The events are filed under their request id, so the checks do not depend on the order of the
    // answer. The items are copied, and the map outlives the loop that fills it.
    by_request[std::string(item.at("requestId").as_string())] = item.as_object();
  }
  for (const Row& r : rows) {
    ASSERT_TRUE(by_request.contains(r.name)) << r.name << " in " << bj::serialize(listed);
    const bj::object& item = by_request[r.name];
    EXPECT_EQ(item.at("failureCategory"), bj::value(r.category)) << r.name;
    EXPECT_EQ(item.at("retryPolicy").at("retryable"), r.retryable) << r.name;
    const bj::value& preflight = item.at("retryPreflight");
    EXPECT_EQ(preflight.at("canRetry"), r.can_retry) << r.name;
    EXPECT_EQ(preflight.at("status"), bj::value(r.preflight)) << r.name;
    EXPECT_EQ(preflight.at("nextAction"), bj::value(r.next_action)) << r.name;
    const bj::array& reasons = preflight.at("blockingReasons").as_array();
    if (r.first_reason.empty()) {
      EXPECT_TRUE(reasons.empty()) << r.name << ": " << bj::serialize(reasons);
    } else {
      ASSERT_FALSE(reasons.empty()) << r.name;
      // Only the first reason is compared for every row. The two cases that have no connector
      // declaration to judge are compared in full after the loop.
      EXPECT_EQ(reasons.at(0).at("code"), bj::value(r.first_reason)) << r.name;
      EXPECT_EQ(reasons.at(0).at("severity"), "blocking") << r.name;
    }
    // The trust level the action ran under, not the plugin's of today.
    EXPECT_EQ(item.at("trustLevel"), "community") << r.name;
  }
  // The connector is null here because the plugin itself is gone, while the undeclared action
  // below names svc: there the plugin is installed and only the action is unknown to it.
  EXPECT_EQ(by_request["timed-out-gone"].at("retryPreflight").at("blockingReasons"),
            bj::parse(R"([{"code":"plugin_not_installed",
              "message":"Plugin must be installed before this action can be retried.",
              "severity":"blocking","connectorId":null,"resourceGrantId":null}])"));
  EXPECT_EQ(by_request["undeclared"].at("retryPreflight").at("blockingReasons"),
            bj::parse(R"([{"code":"action_not_declared",
              "message":"The original plugin action is no longer declared by the installed plugin.",
              "severity":"blocking","connectorId":"svc","resourceGrantId":null}])"));
  const bj::object& one = by_request["timed-out-gone"];
  std::vector<std::string> keys;
  for (const auto& member : one) keys.emplace_back(member.key());
  // The full list of keys in order is pinned, on the row that has the least in its payload. Every
  // field is therefore present even when its value had to be derived or is empty.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schemaVersion",     "eventKind",      "occurredAt",
                                      "requestId",         "pluginId",       "pluginVersion",
                                      "connectorId",       "capabilityId",   "actionId",
                                      "routeId",           "grantId",        "manifestDigest",
                                      "packageDigest",     "status",         "inputSummary",
                                      "outputSummary",     "blockedReason",  "failureCategory",
                                      "retryPolicy",       "retryPreflight", "approvalRequired",
                                      "approvalRiskLevel", "trustLevel",     "redaction"}));
  // Missing texts are empty, missing optional ones null; an empty output summary shows the
  // event's own.
  EXPECT_EQ(one.at("pluginVersion"), "");
  EXPECT_TRUE(one.at("routeId").is_null());
  // The payload has no output summary, so the event's own summary appears, which was built as
  // "Local JSON action " and the row's name.
  EXPECT_EQ(one.at("outputSummary"), "Local JSON action timed-out-gone");
  // The payload's policy snapshot says nothing of an approval, which reads as false, while the
  // risk level low does come from that snapshot.
  EXPECT_EQ(one.at("approvalRequired"), false);
  EXPECT_EQ(one.at("approvalRiskLevel"), "low");
  EXPECT_EQ(one.at("redaction"),
            "summary-only; no raw plugin IO, secrets, connector payloads, or localhost response "
            "body");
}

TEST_F(PluginLifecycleDesktopTest, TheDesktopAndAnotherProcessChangingDifferentPluginsKeepAll) {
  const auto approved = [](std::string_view id) {
    // The review is already approved, so the desktop can enable the plugin right away. The id is
    // added afterwards, which lets both plugins share the rest.
    auto r = json::parse(R"({"displayName":"P","version":"1.0.0","publisherId":"p",
        "publisherDisplayName":"P","source":"local","signatureStatus":"missing",
        "lifecycleState":"installed-disabled","trustLevel":"nuvra-reviewed",
        "installedAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z",
        "review":{"status":"approved"}})");
    bj::object o = r->as_object();
    o["pluginId"] = id;
    return o;
  };
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins["acme.a"] = approved("acme.a");
    lockfile.plugins["acme.b"] = approved("acme.b");
    return nuvra::ok();
  }));
  start_desktop();
  // The number has to stay even: the rounds alternate between enable on even and disable on odd
  // ones, so the last round, 49, disables the plugin, and each event occurs 25 times.
  constexpr int kRounds = 50;
  // This process grants fifty resources of one plugin while the desktop enables and disables
  // the other fifty times; both go through the same lockfile lock.
  std::thread granter([] {
    for (int i = 0; i < kRounds; ++i) {
      // Every round grants a new resource, g0 to g49, so a write lost to the desktop's changes
      // shows up as a missing entry and is not covered by a later one.
      auto granted = dp::update_plugin_resource_grant("acme.b", "c", fmt::format("g{}", i), true);
      EXPECT_TRUE(granted) << granted.error().text();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ok(i % 2 == 0 ? "plugin_enable" : "plugin_disable", id_input("acme.a"));
  }
  // The thread is joined before the lockfile is read. Otherwise the count of grants could be taken
  // while some were still to be written.
  granter.join();
  auto stored = dp::load_strict_plugin_lockfile();
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->plugins.at("acme.a").at("lifecycleState"), "disabled");
  const bj::array& grants = stored->plugins.at("acme.b").at("resourceGrants").as_array();
  // All fifty must be there before the loop looks at them by index. They stand in the order in
  // which they were granted, although the desktop wrote to the same file in between.
  ASSERT_EQ(grants.size(), static_cast<std::size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(grants[static_cast<std::size_t>(i)].at("resourceGrantId"),
              fmt::format("g{}", i).c_str());
    EXPECT_EQ(grants[static_cast<std::size_t>(i)].at("granted"), true);
  }
  std::map<std::string, int> actions;
  for (const auto& e : domain::operations::read_operations_audit_log()) {
    // Only events about acme.a are counted, so whatever is logged for the plugin that receives the
    // grants cannot change the numbers. Audit events written from the desktop are kept as
    // completely as the records.
    if (e.related_resource_id == std::optional<std::string>("acme.a")) ++actions[e.action];
  }
  EXPECT_EQ(actions["plugin.enabled"], kRounds / 2);
  EXPECT_EQ(actions["plugin.disabled"], kRounds / 2);
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// A digest-bound install refuses a package whose digest differs and stores nothing, and a hub
// release that claims another plugin or a capability the package lacks; the right digests
// install it. A Codex bundle is taken over, one of its skills installed, and that skill
// is listed as the plugin's.
TEST_F(PluginLifecycleDesktopTest, DigestBoundInstallsAndACodexBundleTakenOver) {
  const std::filesystem::path folder = package("bound", "1.0.0", false);
  // The digests are read back from the envelope that the fixture wrote, so the requests below
  // quote exactly what the package claims about itself.
  auto envelope = json::parse(testing::read_file(folder / "install-envelope.json"));
  ASSERT_TRUE(envelope);
  const std::string manifest_digest(envelope->at("manifestDigest").as_string());
  const std::string package_digest(envelope->at("packageDigest").as_string());
  const std::filesystem::path codex = temp_path() / "codex";
  // The Codex home and the other state folder are pointed into the temp folder before the start,
  // so the desktop finds only what the test lays out and not the files of the account that runs
  // it.
  env_.set("CODEX_HOME", codex.string());
  testing::write_file(codex / "config.toml", "[plugins.\"notes@mk\"]\nenabled = true\n");
  // The key notes@mk, enabled in the config, leads to the cache folder by its parts: the
  // marketplace mk, then the plugin notes, then its version.
  const std::filesystem::path cached = codex / "plugins/cache/mk/notes/1.0.0";
  testing::write_file(cached / ".codex-plugin/plugin.json",
                      R"({"name":"notes","version":"1.0.0"})");
  testing::write_file(cached / "skills/summarize/SKILL.md",
                      "---\nname: summarize\ndescription: Sums up\n---\n\nSum up.\n");
  env_.set("OPENCLAW_STATE_DIR", (temp_path() / "openclaw").string());
  start_desktop();

  const auto bound = [&](std::string package) {
    return bj::object{{"input", bj::object{{"source", folder.string()},
                                           {"sourceKind", "local_directory"},
                                           {"expectedManifestDigest", manifest_digest},
                                           {"expectedPackageDigest", std::move(package)}}}};
  };
  EXPECT_EQ(
      refused("plugin_install_digest_bound_disabled", bound("sha256:" + std::string(64, '0'))),
      "plugin_install_digest_mismatch");
  // A hub release claiming another plugin is refused with the claim's one code.
  bj::object claimed = bound(package_digest);
  // The digests are right in this request, so the refusal comes from the claim alone: plugin id
  // and publisher differ from those in the manifest.
  claimed["input"].as_object()["hubExpectation"] = bj::object{
      {"releaseId", "rel-1"},     {"pluginId", "someone.else"},      {"version", "1.0.0"},
      {"publisherId", "someone"}, {"publisherKeyFingerprint", "fp"}, {"descriptorDigest", "d"}};
  EXPECT_EQ(refused("plugin_install_digest_bound_disabled", claimed),
            "plugin_hub_install_claim_mismatch");
  // The right release passes the claim and still needs the package size it promised.
  claimed["input"].as_object()["hubExpectation"] = bj::object{
      {"releaseId", "rel-1"},  {"pluginId", "acme.notes"},        {"version", "1.0.0"},
      {"publisherId", "acme"}, {"publisherKeyFingerprint", "fp"}, {"descriptorDigest", "d"}};
  // Getting as far as the size error shows the order of the checks: the claim is compared first,
  // and a missing size is looked at only after it has matched.
  EXPECT_EQ(refused("plugin_install_digest_bound_disabled", claimed),
            "plugin_hub_install_expected_size_required");
  // The capability is added to the claim that has just passed. The package declares no notes.read,
  // so the answer goes back to the mismatch, again ahead of the missing size.
  claimed["input"].as_object()["hubExpectation"].as_object()["capabilityIds"] =
      bj::array{"notes.read"};
  EXPECT_EQ(refused("plugin_install_digest_bound_disabled", claimed),
            "plugin_hub_install_claim_mismatch");
  EXPECT_EQ(ok("plugin_installed_list", bj::object{}), bj::array());
  // The same package and digests without a hub claim install with no size given, so the size is
  // demanded only when a hub release is claimed. The empty list above shows that none of the
  // refusals had stored anything.
  const bj::value installed = ok("plugin_install_digest_bound_disabled", bound(package_digest));
  EXPECT_EQ(installed.at("record").at("packageDigest").as_string(), package_digest);

  const bj::value imported = ok("plugin_import_codex_bundle",
                                bj::object{{"input", bj::object{{"pluginKey", "notes@mk"}}}});
  // The plugin id is taken from the answer and not worked out here, so the later commands do not
  // depend on how an id is made from a Codex key.
  const std::string plugin_id(imported.at("record").at("pluginId").as_string());
  EXPECT_EQ(imported.at("record").at("source"), "codex-plugin://notes@mk");
  // Without a target id the skill is named by the tool, its plugin and its own id.
  const bj::value skill =
      ok("plugin_import_codex_projected_skill",
         bj::object{{"input", bj::object{{"pluginKey", "notes@mk"}, {"skillId", "summarize"}}}});
  EXPECT_EQ(skill.at("id"), "codex-notes-summarize");
  EXPECT_EQ(skill.at("sourceUrl"), "codex-plugin://notes@mk/summarize");
  EXPECT_EQ(
      ok("plugin_imported_skills_list", bj::object{{"input", bj::object{{"pluginId", plugin_id}}}}),
      bj::parse(R"([{"id":"codex-notes-summarize","name":"summarize"}])"));
  // A skill whose link is the plugin's source and "/" alone came from it too; the source alone,
  // or the source run on into another name, did not.
  const std::filesystem::path registry_file =
      storage_plane::skills_component_dir() / "registry.json";
  // The text is kept as it was read, so that it can be put back byte for byte once the added
  // entries have served their purpose.
  const std::string registry_text = testing::read_file(registry_file);
  {
    bj::value registry = bj::parse(registry_text);
    bj::array& entries = registry.at("skills").as_array();
    // The real entry is copied by value: pushing more entries into the same array can move its
    // elements, and a reference would then dangle. Starting from it also gives the added skills
    // every field that the registry expects.
    const bj::object listed = entries.at(0).as_object();
    for (const auto& [id, url] : std::vector<std::pair<std::string, std::string>>{
             {"codex-notes-bare", "codex-plugin://notes@mk/"},
             {"codex-notes-alone", "codex-plugin://notes@mk"},
             {"codex-notes-other", "codex-plugin://notes@mkx/summarize"}}) {
      bj::object entry = listed;
      entry["id"] = id;
      // The name is the id without its twelve-character prefix, so codex-notes-bare is called
      // bare, as the expected listing has it.
      entry["name"] = id.substr(std::string_view("codex-notes-").size());
      entry["sourceUrl"] = url;
      entries.push_back(std::move(entry));
    }
    testing::write_file(registry_file, bj::serialize(registry));
  }
  // Of the three added entries only the one with the slash after the source is counted. It comes
  // before summarize although it was appended after it, so the answer does not follow the order of
  // the registry.
  EXPECT_EQ(
      ok("plugin_imported_skills_list", bj::object{{"input", bj::object{{"pluginId", plugin_id}}}}),
      bj::parse(R"([{"id":"codex-notes-bare","name":"bare"},)"
                R"({"id":"codex-notes-summarize","name":"summarize"}])"));
  // The registry goes back to its one real skill; otherwise the runtime listing that follows could
  // report the added ones too.
  testing::write_file(registry_file, registry_text);
  // Its runtime needs: the plugin's source is no folder here, and it declares no MCP server.
  EXPECT_EQ(
      ok("plugin_skill_runtime_info", bj::object{}),
      bj::parse(R"([{"skillId":"codex-notes-summarize","packageRoot":null,"missingMcp":[]}])"));
  EXPECT_EQ(refused("plugin_import_codex_projected_skill",
                    bj::object{{"input", bj::object{{"pluginKey", "notes@mk"},
                                                    {"skillId", "skills/nope/SKILL.md"}}}}),
            "Codex projected skill was not found");

  // Approved and imported again unchanged: the review and the trust it gave carry over.
  ok("plugin_review_disabled",
     bj::object{{"input", bj::object{{"pluginId", plugin_id}, {"approved", true}}}});
  const bj::value again = ok("plugin_import_codex_bundle",
                             bj::object{{"input", bj::object{{"pluginKey", "notes@mk"}}}});
  // An import of a changed package would need a new review. Here the content is the same, which
  // the delta review states as unchanged, and so the approval and the trust level stay as they
  // were.
  EXPECT_EQ(again.at("record").at("review").at("status"), "approved");
  EXPECT_EQ(again.at("record").at("trustLevel"), "nuvra-reviewed");
  EXPECT_EQ(again.at("record").at("updateDeltaReview").at("status"), "unchanged");
  EXPECT_EQ(refused("plugin_imported_skills_list",
                    bj::object{{"input", bj::object{{"pluginId", "acme.gone"}}}}),
            "plugin not installed: acme.gone");
}

// A hub install goes through: the release's archive, its size and digests checked against
// the claim, the record's source naming the release and the claim kept beside it in the
// lockfile. Without the archive (an unpacked folder), its size or the right size nothing is
// stored.
TEST_F(PluginLifecycleDesktopTest, AHubInstallCompletesWithTheReleaseClaimKept) {
  // The list leaves out the envelope, as in the fixture's own packages, so the archive and the
  // unpacked folder below share one package digest. They differ in form alone, which is what the
  // folder case needs.
  const std::vector<dp::BundleFile> files{{"manifest.json", std::string(dp::kManifest)}};
  const std::string package_digest = dp::digest(dp::package_canonical_bytes(files));
  const std::string manifest_digest = dp::digest(dp::kManifest);
  const bj::object envelope{{"schemaVersion", 1},
                            {"pluginId", "acme.notes"},
                            {"version", "1.0.0"},
                            {"publisherId", "acme"},
                            {"manifestDigest", manifest_digest},
                            {"packageDigest", package_digest}};
  const std::string archive = dp::zip_bytes({{"manifest.json", std::string(dp::kManifest)},
                                             {"install-envelope.json", bj::serialize(envelope)}});
  const std::filesystem::path file = temp_path() / "release.nuvra-plugin";
  testing::write_file(file, archive);
  const std::filesystem::path folder = temp_path() / "unpacked";
  testing::write_file(folder / "manifest.json", std::string(dp::kManifest));
  testing::write_file(folder / "install-envelope.json", bj::serialize(envelope));
  start_desktop();
  // The store for release archives lies next to the lockfile. Its absence after each refused
  // install shows that the archive is not copied there before the checks have passed.
  const std::filesystem::path packages =
      runtime::nuvra_runtime::plugin_lockfile_path().parent_path() / "packages";

  const auto hub_install = [&](const std::filesystem::path& source, bj::value size) {
    // The release id is sent with blanks around it, and the record and the evidence below show
    // rel-9 without them. The size is a JSON value so that a case can send null.
    return bj::object{
        {"input", bj::object{{"source", source.string()},
                             {"expectedManifestDigest", manifest_digest},
                             {"expectedPackageDigest", package_digest},
                             {"expectedSizeBytes", std::move(size)},
                             {"hubExpectation", bj::object{{"releaseId", " rel-9 "},
                                                           {"pluginId", "acme.notes"},
                                                           {"version", "1.0.0"},
                                                           {"publisherId", "acme"},
                                                           {"publisherKeyFingerprint", "fp"},
                                                           {"descriptorDigest",
                                                            "sha256:" + std::string(64, 'd')}}}}}};
  };
  struct Case {
    const char* what;
    std::filesystem::path source;
    bj::value size;
    const char* error;
  } cases[] = {
      {"no size", file, nullptr, "plugin_hub_install_expected_size_required"},
      {"another size", file, archive.size() + 1, "plugin_install_size_mismatch"},
      {"an unpacked folder", folder, 0, "plugin_install_expected_size_unsupported_source_kind"},
  };
  // The three cases are a null size, a size one byte too large, and a folder in place of the
  // archive. After each the plugin list is empty and the package store does not exist, so a
  // refusal leaves nothing that would need to be cleared away.
  for (const Case& c : cases) {
    EXPECT_EQ(refused("plugin_install_digest_bound_disabled", hub_install(c.source, c.size)),
              c.error)
        << c.what;
    EXPECT_EQ(ok("plugin_installed_list", bj::object{}), bj::array()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(packages)) << c.what;
  }

  const bj::value installed =
      ok("plugin_install_digest_bound_disabled", hub_install(file, archive.size()));
  // The record names the release as its source and not the local file from which it was installed,
  // so the path of the downloaded archive is not kept there.
  EXPECT_EQ(installed.at("record").at("source"), "hub:rel-9");
  // The release's archive is kept in the store beside the lockfile, named by its own digest and
  // sealed read-only.
  const std::filesystem::path kept =
      packages / "sha256" / (sha256_hex_of_bytes(archive) + ".nuvra-plugin");
  // The file name comes from the hash of the archive's bytes and is not the package digest, which
  // covers the canonical form of the contents. Packing the same files differently would change the
  // first and leave the second.
  ASSERT_TRUE(std::filesystem::is_regular_file(kept));
  EXPECT_EQ(testing::read_file(kept), archive);
  EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::none);
  EXPECT_EQ(installed.at("record").at("packageDigest").as_string(), package_digest);
  const bj::value listed = ok("plugin_installed_list", bj::object{});
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.as_array()[0].at("source"), "hub:rel-9");
  // The raw file is parsed here because the evidence is a member of its own beside the plugins and
  // is not part of the record that the listing answers with.
  auto stored = json::parse(testing::read_file(runtime::nuvra_runtime::plugin_lockfile_path()));
  ASSERT_TRUE(stored);
  // Six fields of the claim are kept, keyed by the plugin id. The comparison is of the whole
  // value, so the key fingerprint and the descriptor digest, which were sent too, must not be in
  // it.
  EXPECT_EQ(stored->at("hubReleaseEvidence"),
            bj::value(bj::object{{"acme.notes", bj::object{{"releaseId", "rel-9"},
                                                           {"pluginId", "acme.notes"},
                                                           {"version", "1.0.0"},
                                                           {"publisherId", "acme"},
                                                           {"packageDigest", package_digest},
                                                           {"manifestDigest", manifest_digest}}}}));

  // A key named twice in the stored record or in its evidence fails the read of the lockfile.
  const std::string lockfile = testing::read_file(runtime::nuvra_runtime::plugin_lockfile_path());
  const auto doubled = [&](std::string_view member, std::string_view again) {
    std::string text = lockfile;
    // The search for the plugin's id starts at the given section, because the id appears under
    // both plugins and hubReleaseEvidence. The new member goes in right behind the opening brace
    // of that entry, ahead of the one it repeats.
    const std::size_t entry = text.find("\"acme.notes\"", text.find(member));
    text.insert(text.find('{', entry) + 1, again);
    return text;
  };
  const std::pair<std::string, std::string> cases_twice[] = {
      {doubled("\"plugins\"", R"("source":"x",)"), "duplicate field `source`"},
      {doubled("\"hubReleaseEvidence\"", R"("version":"0",)"),
       "hubReleaseEvidence: duplicate field `version`"},
  };
  for (const auto& [text, error] : cases_twice) {
    testing::write_file(runtime::nuvra_runtime::plugin_lockfile_path(), text);
    // The error is looked for inside the message, as the desktop may put more text around it. For
    // the evidence it also names the section in which the repeated field stands.
    const std::string refusal = refused("plugin_installed_list", bj::object{});
    EXPECT_NE(refusal.find(error), std::string::npos) << refusal;
  }
  testing::write_file(runtime::nuvra_runtime::plugin_lockfile_path(), lockfile);
  // With the good text back in place the listing equals the earlier one, so the failed reads have
  // neither changed the file nor left the desktop unable to read it.
  EXPECT_EQ(ok("plugin_installed_list", bj::object{}), listed);
}

TEST_F(PluginLifecycleDesktopTest, TheSignedMarketplaceCatalogIsListed) {
  start_desktop();
  const bj::value listed = ok("plugin_marketplace_catalog_list", bj::object{});
  ASSERT_TRUE(listed.is_object()) << bj::serialize(listed);
  EXPECT_EQ(listed.at("schemaVersion"), 1);
  EXPECT_EQ(listed.at("catalogId"), "nuvra.plugins.catalog.v1");
  ASSERT_EQ(listed.at("releases").as_array().size(), 1u);
  const bj::object& release = listed.at("releases").as_array()[0].as_object();
  EXPECT_EQ(release.at("pluginId"), "com.nuvra.examples.documents");
  EXPECT_EQ(release.at("certificationLevel"), "nuvra_verified");
  // The number of members pins the shape of a release, so a field added to or removed from the
  // answer is noticed even though only two values are compared.
  EXPECT_EQ(release.size(), 17u) << bj::serialize(release);
}

TEST_F(PluginLifecycleDesktopTest, ALocalJsonActionRunsAgainstItsLoopbackService) {
  testing::FakeModelServer service;
  // The reply is queued before the desktop starts, so it is waiting when the action's request
  // comes. The server is used here as a plain HTTP service that answers with JSON.
  testing::FakeModelReply answer;
  answer.content_type = "application/json";
  answer.pieces = {R"({"status":"up"})"};
  service.push(answer);
  // The record has no runtime capabilities and so declares no native local action; it carries a
  // compatibility projection from the agent_plugins dialect instead, and its action runs.
  bj::object record{
      {"pluginId", "acme.svc"},
      {"version", "1.0.0"},
      {"lifecycleState", "registered-enabled"},
      {"compatibilityProjection",
       bj::object{{"sourceDialect", "agent_plugins"}, {"package", bj::object{{"name", "svc"}}}}}};
  record["resourceGrants"] =
      bj::array{bj::object{{"connectorId", "svc"}, {"resourceGrantId", "g"}, {"granted", true}}};
  // Two permissions are declared although the action's capability matches only the second. The
  // check on the policy snapshot below needs both to show that the whole list is taken over.
  record["permissions"] = bj::array{bj::object{{"id", "svc.read"},
                                               {"kind", "network"},
                                               {"displayName", "Read"},
                                               {"description", "Reads"}},
                                    bj::object{{"id", "svc.status"},
                                               {"kind", "network"},
                                               {"displayName", "Status"},
                                               {"description", "Status"}}};
  record["localConnectorProjections"] = bj::array{bj::object{
      {"id", "svc"},
      {"transport", "http"},
      {"baseUrl", "http://127.0.0.1:" + std::to_string(service.port()) + "/"},
      {"readinessState", "ready"},
      {"approvalPolicy", bj::object{{"riskLevel", "low"}, {"approvalRequired", false}}},
      {"capabilities", bj::array{bj::object{{"id", "status"},
                                            {"capabilityId", "svc.status"},
                                            {"displayName", "Status"},
                                            {"executionMode", "sync"},
                                            {"action", bj::object{{"id", "status"},
                                                                  {"method", "GET"},
                                                                  {"path", "/status"},
                                                                  {"effectType", "read"}}}}}}}};
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins["acme.svc"] = record;
    return nuvra::ok();
  }));
  // The bytes are taken after the seeding and before the start, so the comparison after the run
  // covers everything that the desktop did in between.
  const std::string lockfile_before =
      testing::read_file(storage_plane::data_dir() / "state" / "plugins" / "lockfile.json");
  start_desktop();
  const bj::value run = ok(
      "plugin_execute_local_json_action_v1",
      bj::object{{"input", bj::object{{"pluginId", "acme.svc"}, {"capabilityId", "svc.status"}}}});
  ASSERT_TRUE(run.is_object()) << bj::serialize(run);
  EXPECT_EQ(run.at("result").at("status"), "succeeded");
  EXPECT_EQ(run.at("outputJson"), bj::parse(R"({"status":"up"})"));
  EXPECT_EQ(run.at("detailJson").at("adapter"), "local-json-action-v1");
  // One run makes exactly one request here. The connector declares no health check, in contrast to
  // the one in the next test.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/status");
  EXPECT_EQ(testing::read_file(storage_plane::data_dir() / "state" / "plugins" / "lockfile.json"),
            lockfile_before)
      << "a run changes no record";
  // The run is bound to every permission the plugin declares, in declared order.
  EXPECT_EQ(run.at("request").at("policySnapshot").at("requiredPermissions"),
            (bj::array{"svc.read", "svc.status"}));
  // The plugin has no contribution point for this action, so the id is put together from
  // capability, the capability id svc.status and the action id status.
  EXPECT_EQ(run.at("request").at("contributionId"), "capability.svc.status.status");
  const std::vector<std::string> events = plugin_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "plugin.local_json_action.completed"), 1);
  // The completed event's details carry the approval inside the policy snapshot only.
  for (const auto& e : domain::operations::read_operations_audit_log()) {
    if (e.action != "plugin.local_json_action.completed") continue;
    ASSERT_TRUE(e.payload_json && e.payload_json->is_object());
    std::vector<std::string> keys;
    for (const auto& member : e.payload_json->as_object()) keys.emplace_back(member.key());
    // The keys of the payload come in alphabetical order, and the list is complete. A member added
    // at the top level, such as the approval, would fail here, which keeps it in the snapshot.
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "actionId", "blockedReason", "capabilityId", "connectorId", "failureCategory",
                  "grantId", "inputSummary", "manifestDigest", "outputSummary", "packageDigest",
                  "pluginId", "pluginVersion", "policySnapshot", "redaction", "requestId",
                  "retryPolicy", "routeId", "schemaVersion", "status"}));
    EXPECT_EQ(e.payload_json->at("policySnapshot").at("approvalRequired"), false);
  }
  EXPECT_EQ(refused("plugin_execute_local_json_action_v1",
                    bj::object{{"input", bj::object{{"pluginId", "acme.gone"},
                                                    {"capabilityId", "svc.status"}}}}),
            "plugin not installed: acme.gone");
}

// A plugin installed from its package with two local JSON actions of which its manifest
// declares one as its native local action: once reviewed, granted and enabled, the declared
// one runs, and the other is refused by the run and shown blocked by the dry-run catalog for
// the same reason.
TEST_F(PluginLifecycleDesktopTest, TheCatalogAndTheRunAgreeOnWhichActionCanRun) {
  testing::FakeModelServer service;
  // Replies are handed out in the order in which they were queued: the empty object goes to the
  // first request, the items to the second. Swapping the two would give the action the wrong body.
  service.push({.status = 200, .content_type = "application/json", .pieces = {"{}"}});
  service.push({.status = 200, .content_type = "application/json", .pieces = {R"({"items":[]})"}});
  const std::filesystem::path folder = temp_path() / "local";
  // The contribution point names notes.list only. The connector file below declares notes.ping as
  // well, so the difference between the two files is what blocks the second action.
  const std::string manifest =
      R"({"schemaVersion":1,"id":"acme.local","displayName":"Local","version":"1.0.0",)"
      R"("publisher":{"id":"acme","displayName":"Acme"},"contributionPoints":[)"
      R"({"id":"notes-read","kind":"structured_local_json_action","capabilityIds":["notes.list"]}]})";
  const auto action = [](const char* id, const char* path) {
    return bj::object{{"id", id}, {"method", "GET"}, {"path", path}, {"effectType", "read"}};
  };
  // The connector asks for the resource grant api and declares a health check. The first holds the
  // plugin back until the user has granted it, the second costs a request of its own when an
  // action runs.
  const std::string connectors = bj::serialize(bj::array{
      bj::object{{"id", "notes-api"},
                 {"displayName", "Notes API"},
                 {"transport", "http"},
                 {"baseUrl", "http://127.0.0.1:" + std::to_string(service.port())},
                 {"healthCheck", bj::object{{"path", "/health"}}},
                 {"resourceGrants",
                  bj::array{bj::object{
                      {"id", "api"}, {"resourceKind", "local_service"}, {"displayName", "API"}}}},
                 {"approvalPolicy", bj::object{{"riskLevel", "low"}, {"approvalRequired", true}}},
                 {"capabilities", bj::array{bj::object{{"id", "list"},
                                                       {"capabilityId", "notes.list"},
                                                       {"displayName", "List"},
                                                       {"action", action("items", "/items")}},
                                            bj::object{{"id", "ping"},
                                                       {"capabilityId", "notes.ping"},
                                                       {"displayName", "Ping"},
                                                       {"action", action("ping", "/ping")}}}}}});
  // The helper writes both files and their envelope and returns the digests, which the review has
  // to quote.
  const plugin_store_test::PackageDigests digests = plugin_store_test::write_enveloped_package(
      folder, "acme.local", "1.0.0", "acme",
      {{"manifest.json", manifest}, {"local-connectors.json", connectors}});
  start_desktop();
  const bj::value installed =
      ok("plugin_install", bj::object{{"input", bj::object{{"source", folder.string()}}}});
  ASSERT_TRUE(installed.is_object()) << bj::serialize(installed);
  EXPECT_EQ(installed.at("record").at("localConnectorProjections").at(0).at("readinessState"),
            "needs_user_grant");
  // The order is review, grant, enable. The connector reports needs_user_grant after the install,
  // and the catalog is asked only when all three steps are done, so that the one obstacle left is
  // the undeclared action.
  ok("plugin_review", bj::object{{"input", bj::object{{"pluginId", "acme.local"},
                                                      {"expectedManifestDigest", digests.manifest},
                                                      {"expectedPackageDigest", digests.package},
                                                      {"approved", true}}}});
  ok("plugin_resource_grant_disabled", bj::object{{"input", bj::object{{"pluginId", "acme.local"},
                                                                       {"connectorId", "notes-api"},
                                                                       {"resourceGrantId", "api"},
                                                                       {"granted", true}}}});
  ok("plugin_enable", id_input("acme.local"));

  const bj::value catalog = ok("plugin_local_action_catalog_readonly",
                               bj::object{{"input", bj::object{{"pluginId", "acme.local"}}}});
  ASSERT_EQ(catalog.at("actionCount"), 2) << bj::serialize(catalog);
  EXPECT_EQ(catalog.at("executableCount"), 1);
  const bj::value& list = catalog.at("actions").at(0);
  EXPECT_EQ(list.at("capabilityId"), "notes.list");
  EXPECT_EQ(list.at("dryRunStatus"), "would-route");
  const bj::value& ping = catalog.at("actions").at(1);
  EXPECT_EQ(ping.at("capabilityId"), "notes.ping");
  EXPECT_EQ(ping.at("dryRunStatus"), "blocked");
  EXPECT_EQ(ping.at("executableNow"), false);
  // The reasons are compared as text, which fixes the order of the members and shows that there is
  // a single reason. Its code is the very error that the run gives for the same capability below.
  EXPECT_EQ(bj::serialize(ping.at("blockingReasons")),
            R"([{"code":"native_local_action_not_declared","message":"Local JSON action is not )"
            R"(declared as a native local action of this plugin.","severity":"blocking",)"
            R"("connectorId":"notes-api","resourceGrantId":null}])");

  const auto run = [](const char* capability) {
    return bj::object{
        {"input", bj::object{{"pluginId", "acme.local"}, {"capabilityId", capability}}}};
  };
  const bj::value ran = ok("plugin_execute_local_json_action_v1", run("notes.list"));
  ASSERT_TRUE(ran.is_object()) << bj::serialize(ran);
  EXPECT_EQ(ran.at("result").at("status"), "succeeded");
  EXPECT_EQ(refused("plugin_execute_local_json_action_v1", run("notes.ping")),
            "native_local_action_not_declared");
  // Two requests for one successful run: the health check's comes first and the action's own is
  // the second. The refused ping has sent none, as a third would show.
  ASSERT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(service.requests()[1].target, "/items");
}

TEST_F(PluginLifecycleDesktopTest, AnMcpServerCapabilityIsActivatedAndDeactivated) {
  // The plugin's package is a cached Codex bundle; its server runs in a folder of it.
  const std::filesystem::path codex = temp_path() / "codex";
  env_.set("CODEX_HOME", codex.string());
  testing::write_file(codex / "config.toml", "[plugins.\"db@mk\"]\nenabled = true\n");
  const std::filesystem::path cached = codex / "plugins/cache/mk/db/1.0.0";
  testing::write_file(cached / ".codex-plugin/plugin.json", R"({"name":"db","version":"1.0.0"})");
  testing::write_file(cached / "bin/db", "#!/bin/sh\n");
  testing::write_file(cached / "work/keep", "");
  // The source leads from the record to the cached bundle, and from there relative paths and
  // placeholders are resolved. The first server stays inside the package; the folder of the
  // second, ./work/../.., climbs from work to the package root and then one level above it.
  auto record = json::parse(R"({
    "pluginId":"acme.db","version":"1.0.0","lifecycleState":"registered-enabled",
    "source":"codex-plugin://db@mk",
    "trustLevel":"nuvra-reviewed","review":{"status":"approved"},
    "runtimeCapabilities":[
      {"capabilityId":"db","capabilityKind":"mcp_server","sourceId":"db","activationState":"inactive",
       "metadataJson":{"transportKind":"stdio","command":"./bin/db","cwd":"./work",
                       "args":["${PLUGIN_ROOT}/db.js","--data=${PLUGIN_DATA}"],"envKeys":["DB"]}},
      {"capabilityId":"away","capabilityKind":"mcp_server","sourceId":"away",
       "activationState":"inactive",
       "metadataJson":{"transportKind":"stdio","command":"node","cwd":"./work/../.."}}],
    "runtimeActivationRecords":[]})");
  ASSERT_TRUE(record);
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins["acme.db"] = record->as_object();
    return nuvra::ok();
  }));
  start_desktop();
  const bj::object input{{"input", bj::object{{"pluginId", "acme.db"}, {"capabilityId", "db"}}}};
  const bj::value activated = ok("plugin_activate_runtime_capability", input);
  ASSERT_TRUE(activated.is_object()) << bj::serialize(activated);
  EXPECT_EQ(activated.at("runtimeCapabilities").at(0).at("activationState"), "active");
  EXPECT_EQ(mcp_ids(), std::vector<std::string>{"plugin:acme.db:db"});
  auto registry = domain::mcp::load_mcp_registry();
  ASSERT_TRUE(registry);
  EXPECT_FALSE(registry->servers[0].enabled) << "registered, not started";
  // The registry holds the resolved path, so the expected one is made canonical too. Where the
  // temp folder is reached through a symbolic link the two texts would otherwise differ.
  const std::string root = std::filesystem::canonical(cached).string();
  const std::string data = (storage_plane::state_dir() / "plugins" / "data" / "acme.db").string();
  // The relative command ./bin/db becomes an absolute path under the package root, and the working
  // folder likewise. In the arguments the placeholders for root and data are replaced, also in the
  // middle of a text, as in --data=.
  EXPECT_EQ(registry->servers[0].command, root + "/bin/db");
  EXPECT_EQ(registry->servers[0].working_directory, root + "/work");
  EXPECT_EQ(registry->servers[0].args,
            (std::vector<std::string>{root + "/db.js", "--data=" + data}));
  // The key DB that the capability lists is entered with an empty value. Root and data folder are
  // given under two names each, with and without the CLAUDE prefix, and all five entries are
  // compared as a whole.
  EXPECT_EQ(registry->servers[0].env,
            (std::map<std::string, std::string>{{"CLAUDE_PLUGIN_DATA", data},
                                                {"CLAUDE_PLUGIN_ROOT", root},
                                                {"DB", ""},
                                                {"PLUGIN_DATA", data},
                                                {"PLUGIN_ROOT", root}}));
  // The test does not create this folder, so the activation has to have made it for the server to
  // use.
  EXPECT_TRUE(std::filesystem::is_directory(data));
  // A server whose folder would lie outside the package is not registered, nor activated.
  EXPECT_EQ(
      refused("plugin_activate_runtime_capability",
              bj::object{{"input", bj::object{{"pluginId", "acme.db"}, {"capabilityId", "away"}}}}),
      "plugin_mcp_working_directory_escape");
  EXPECT_EQ(mcp_ids(), std::vector<std::string>{"plugin:acme.db:db"});
  const std::vector<std::string> events = plugin_events();
  // Two activations were tried and one event is logged, so the refused one has left no trace in
  // the log, just as it left none in the registry.
  EXPECT_EQ(std::count(events.begin(), events.end(), "plugin.capability.activated"), 1);
  ok("plugin_deactivate_runtime_capability", input);
  // Deactivation takes the same input as activation and removes the server from the registry
  // altogether, where a server that was only turned off would still be listed.
  EXPECT_TRUE(mcp_ids().empty());
  EXPECT_EQ(refused("plugin_activate_runtime_capability",
                    bj::object{
                        {"input", bj::object{{"pluginId", "acme.db"}, {"capabilityId", "other"}}}}),
            "runtime capability not found: other");
}

}  // namespace
}  // namespace nuvra
