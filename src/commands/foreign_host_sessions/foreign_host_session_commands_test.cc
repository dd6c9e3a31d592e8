// The foreign host session commands: through the command table only the two messages and the
// retirement text leave them; over ports of the test's own, the whole connect, the restore and
// disconnect rules, a settings document that cannot take the entry, and the active session as the
// connection executor and the foreign host gate see it.
#include "commands/foreign_host_sessions/foreign_host_session_commands.h"

#include <filesystem>
#include <memory>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/config/config_paths.h"
#include "commands/foreign_host_sessions/session_views.h"
#include "domain/foreign_hosts/foreign_host_test_support.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::foreign_host_sessions {
namespace {

namespace bj = boost::json;
namespace ca = domain::connection_actions;
namespace plugins = domain::plugins;

// The wire form of a connect input: the record's fields sit under "input", with camelCase keys and
// the enumerator as its string. It decodes, so a refusal of it comes from the command body and not
// from the decoder.
constexpr std::string_view kInput =
    R"({"input":{"pluginId":"codex.apps","capabilityId":"codex.catalog","endpointSelection":"default_managed_session"}})";

class ForeignHostCommandsTest : public testing::CommandTest {
 protected:
  // Calls a command that must fail and gives back its error. The error arrives as JSON, so a
  // string is unwrapped to compare with the plain constants; anything else is returned raw, to
  // show up in the failed comparison. The check is an EXPECT because a gtest ASSERT cannot be used
  // in a function that returns a value.
  std::string error(std::string command, std::string args = "{}") {
    auto outcome = call(std::move(command), std::move(args));
    EXPECT_FALSE(outcome.ok) << outcome.json;
    auto v = json::parse(outcome.json);
    return v && v->is_string() ? std::string(v->as_string()) : outcome.json;
  }
};

TEST_F(ForeignHostCommandsTest, OnlyTheTwoMessagesLeaveTheCommands) {
  // Arguments of a shape no input record has still get the retirement text, so the retired command
  // must not start decoding them.
  EXPECT_EQ(error("adapter_status", R"({"anything":[1,2]})"), kAdapterStatusRetired);
  // Nothing is installed: no reviewed contribution, before any endpoint is asked.
  EXPECT_EQ(error("foreign_host_session_connect", std::string(kInput)), kIdentityMismatchMessage);
  // Restore answers the very input connect was just refused for with the other message: which of
  // the two leaves depends on the command as well as on the input.
  EXPECT_EQ(error("foreign_host_session_restore", std::string(kInput)), kSessionUnavailableMessage);
  EXPECT_EQ(error("foreign_host_session_disconnect"), kSessionUnavailableMessage);
  // Input that does not decode is answered with a text that names the bad variant, not with one of
  // the two session messages, so the check looks for a part of the text.
  EXPECT_NE(error("foreign_host_session_connect",
                  R"({"input":{"pluginId":"p","capabilityId":"c","endpointSelection":"other"}})")
                .find("unknown variant `other`"),
            std::string::npos);
  // A field left out is refused as well, and the answer names it by its wire key, capabilityId,
  // not by the member name capability_id.
  EXPECT_NE(error("foreign_host_session_connect",
                  R"({"input":{"pluginId":"p","endpointSelection":"default_managed_session"}})")
                .find("capabilityId"),
            std::string::npos);
}

class FakePlugins : public domain::foreign_hosts::ForeignHostPluginStorePort {
 public:
  // Counts each listing before it answers, so a test can show that a command was refused before
  // the store was read. Adding to `records` or replacing it takes effect at the next call.
  Result<std::vector<plugins::PluginInstalledListing>> list_installed_plugins() override {
    ++calls;
    return records;
  }
  std::vector<plugins::PluginInstalledListing> records;
  int calls = 0;
};

class FakeConfiguration : public domain::foreign_hosts::ForeignHostConfigurationPort {
 public:
  // Hands out a copy, so a command that edits what it loaded changes nothing here until it stores
  // the document.
  Result<bj::value> load_settings() override { return document; }
  // Replaces the whole document, as a settings write does. A command that stored its own entry
  // alone would therefore lose the other settings, which the tests would see in `document`.
  Status store_settings(const bj::value& d) override {
    document = d;
    ++stores;
    return ok();
  }
  // Always succeeds, so the tests over this fake do not depend on a database; the desktop's own
  // port is exercised by DesktopPortTest.
  Status load_connection_capability_view() override { return ok(); }
  // The theme stands for a setting the commands do not own: it has to survive both a refused and a
  // successful connect.
  bj::value document = bj::object{{"theme", "dark"}};
  int stores = 0;
};

// Grants bindings to the fake app-server, all with the same identity record.
class ScriptEndpoint : public fh::CodexSessionEndpoint {
 public:
  // Ignores the identity asked for and grants a new binding each time, so a refusal seen over this
  // endpoint is not the endpoint's own.
  fh::EndpointResult connect_host(fh::ForeignHostIdentityV1) override {
    return std::make_shared<fh::testing::ScriptBinding>("ok");
  }
  // Ignores the stored reference too; whether a restore may happen at all is left to the command
  // under test.
  fh::EndpointResult restore_host(std::string_view, fh::ForeignHostIdentityV1) override {
    return std::make_shared<fh::testing::ScriptBinding>("ok");
  }
};

// Builds a listing whose parts agree: record and binding carry the same manifest digest, and the
// binding's catalog digest is that of the admission the contribution holds. A test that wants a
// mismatch changes one part and leaves the rest; changing the shared admission helper moves both
// sides together.
plugins::PluginInstalledListing installed_plugin() {
  const auto admission = fh::testing::reviewed_admission();
  plugins::PluginInstalledListing listing;
  plugins::PluginInstalledRecord& r = listing.record;
  r.plugin_id = "codex.apps";
  r.manifest_digest = fh::sha256_text("manifest");
  r.lifecycle_state = plugins::PluginLifecycleState::kRegisteredEnabled;
  plugins::PluginProviderBindingRecord binding;
  binding.manifest_digest = *r.manifest_digest;
  binding.connector_id = plugins::kCodexAppsConnector;
  binding.connection_instance_id = plugins::kCodexAppServerInstance;
  binding.availability = "ready";
  binding.catalog.catalog_digest = admission.catalog_digest;
  binding.catalog.tools["get_event"] = {};
  r.provider_bindings.push_back(std::move(binding));
  // The contribution's id is the capability id kConnect asks for, and its reviewed value is the
  // admission written as JSON.
  listing.contributions.push_back({"foreign_host", "codex.catalog", to_json_value(admission)});
  return listing;
}

// One runtime state over the fakes, which stay reachable through their own pointers. The state
// holds a mutex and so can be neither copied nor moved; each test builds its own in place.
struct State {
  std::shared_ptr<FakePlugins> plugins = std::make_shared<FakePlugins>();
  std::shared_ptr<FakeConfiguration> config = std::make_shared<FakeConfiguration>();
  ForeignHostSessionRuntimeStateV1 state;
  explicit State(std::shared_ptr<fh::CodexSessionEndpoint> endpoint) {
    state.endpoint = std::move(endpoint);
    state.plugins = plugins;
    state.configuration = config;
    // The verifier reads the same fake store as the commands, so one assignment to `records`
    // changes what both see, and `calls` counts the listings of both.
    state.registry = std::make_shared<fh::ForeignHostSessionRegistry>(
        std::make_shared<fh::PluginStoreAdmissionVerifier>(plugins));
    plugins->records = {installed_plugin()};
  }
};

// The empty braces value-initialize the endpoint selection to zero, which is its only enumerator,
// the default managed session.
const ForeignHostSessionConnectInputV1 kConnect{"codex.apps", "codex.catalog", {}};

TEST(ForeignHostCommands, TheClosedEndpointAnswersByIdentityAndWritesNothing) {
  State s(std::make_shared<fh::ClosedCodexSessionEndpoint>());
  // Here the installed plugin is in order, so what stops the connect is the closed endpoint, and
  // the answer is that the session is unavailable.
  EXPECT_EQ(connect_foreign_host_session(s.state, kConnect).error().text(),
            kSessionUnavailableMessage);
  auto other = installed_plugin();
  auto admission = fh::testing::reviewed_admission();
  // Only the CLI version in the reviewed identity changes. Same endpoint, same input, yet the
  // answer moves from "unavailable" to "does not match".
  admission.identity.cli_version = "0.150.0";
  other.contributions[0].reviewed = to_json_value(admission);
  s.plugins->records = {other};
  EXPECT_EQ(connect_foreign_host_session(s.state, kConnect).error().text(),
            kIdentityMismatchMessage);
  // Checked after both attempts: neither refusal may leave a trace in the settings.
  EXPECT_EQ(s.config->stores, 0);
  EXPECT_EQ(s.config->document, (bj::object{{"theme", "dark"}}));
}

TEST(ForeignHostCommands, ConnectDisconnectAndRestoreOverAGrantedBinding) {
  State s(std::make_shared<ScriptEndpoint>());
  auto connected = connect_foreign_host_session(s.state, kConnect);
  ASSERT_TRUE(connected) << connected.error().text();
  EXPECT_EQ(connected->status, "configured");
  EXPECT_EQ(connected->instance_id, "foreign-host:codex-app-server:default");
  EXPECT_EQ(connected->endpoint_identity_digest,
            fh::testing::test_identity().endpoint_identity_digest);
  EXPECT_EQ(connected->catalog_digest, fh::testing::reviewed_admission().catalog_digest);
  boost::system::error_code ec;
  // The overload with an error code gives null for a missing path where the other would throw, so
  // the ASSERT below can report it.
  const bj::value* entry = s.config->document.find_pointer(fh::kCodexAppServerSettingsPointer, ec);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->at("enabled"), true);
  EXPECT_EQ(entry->at("schemaVersion"), 1);
  // The catalog is stored with the entry, since a later restore works from the settings and not
  // from the runtime state, which is gone after a restart.
  EXPECT_EQ(entry->at("catalog").at("catalogDigest").as_string(), connected->catalog_digest);
  // The port replaces the whole document, so the theme is still there only if connect put its
  // entry into the loaded settings.
  EXPECT_EQ(s.config->document.at("theme"), "dark");

  // A second connect is refused before any admission is resolved.
  const int calls = s.plugins->calls;
  EXPECT_EQ(connect_foreign_host_session(s.state, kConnect).error().text(),
            kSessionUnavailableMessage);
  // An unchanged count proves the order: the check for an active session comes before the plugin
  // store is read.
  EXPECT_EQ(s.plugins->calls, calls);
  // Restore is refused as well while a session is active, even though the entry on file is
  // enabled.
  EXPECT_EQ(restore_foreign_host_session(s.state, kConnect).error().text(),
            kSessionUnavailableMessage);

  auto disconnected = disconnect_foreign_host_session(s.state);
  ASSERT_TRUE(disconnected) << disconnected.error().text();
  EXPECT_EQ(disconnected->status, "disconnected");
  // Disconnect still reports the catalog digest of the session it has just ended.
  EXPECT_EQ(disconnected->catalog_digest, connected->catalog_digest);
  EXPECT_FALSE(s.state.active_reference);
  // The entry is switched off and kept, not removed; without it the restore further down would
  // have nothing to come back from.
  EXPECT_EQ(
      s.config->document.find_pointer("/appConnections/foreignHosts/codexAppServer/enabled", ec)
          ->as_bool(),
      false);
  // Disabled: restore refuses and leaves the entry as it is.
  const bj::value before = s.config->document;
  EXPECT_EQ(restore_foreign_host_session(s.state, kConnect).error().text(),
            kSessionUnavailableMessage);
  // The whole document is compared, so even a harmless-looking rewrite of the disabled entry would
  // fail here.
  EXPECT_EQ(s.config->document, before);

  // Enabled again: the stored catalog is discovered anew and the session comes back.
  s.config->document.as_object()["appConnections"]
      .as_object()["foreignHosts"]
      .as_object()["codexAppServer"]
      .as_object()["enabled"] = true;
  // This succeeds because two things now hold: disconnect cleared the active reference, and the
  // entry is enabled again.
  auto restored = restore_foreign_host_session(s.state, kConnect);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->endpoint_identity_digest, connected->endpoint_identity_digest);
  // The active reference equals the endpoint's identity digest, the same value as before the
  // disconnect.
  EXPECT_EQ(s.state.active_reference, connected->endpoint_identity_digest);
}

TEST(ForeignHostCommands, RestoreAndDisconnectRefusals) {
  State s(std::make_shared<fh::ClosedCodexSessionEndpoint>());
  // Replaces the whole settings document with one holding just the given entry, so the cases below
  // do not inherit fields from each other.
  auto entry = [&](bj::object e) {
    s.config->document = bj::object{
        {"appConnections", bj::object{{"foreignHosts", bj::object{{"codexAppServer", e}}}}}};
  };
  // Enabled without a reference: withdrawn, disabled, catalog null.
  entry(bj::object{{"enabled", true}, {"catalog", bj::object{}}});
  EXPECT_EQ(restore_foreign_host_session(s.state, kConnect).error().text(),
            kIdentityMismatchMessage);
  boost::system::error_code ec;
  // Compared as a whole object: the entry is disabled and its catalog nulled, and no reference key
  // is added.
  EXPECT_EQ(*s.config->document.find_pointer(fh::kCodexAppServerSettingsPointer, ec),
            (bj::object{{"enabled", false}, {"catalog", nullptr}}));

  entry(bj::object{{"enabled", true}, {"opaqueHostSessionRef", "ref"}});
  // There is a reference but no catalog, so disconnect has no catalog digest to report and
  // refuses.
  EXPECT_EQ(disconnect_foreign_host_session(s.state).error().text(), kIdentityMismatchMessage);
  entry(bj::object{{"enabled", true},
                   {"opaqueHostSessionRef", "not a session id"},
                   {"catalog", bj::object{{"catalogDigest", "d"}}}});
  // No session is active here, so disconnect works from the settings entry alone. With a reference
  // and a catalog digest present it succeeds, whatever the reference looks like.
  auto loose = disconnect_foreign_host_session(s.state);
  ASSERT_TRUE(loose);
  // The stored reference is handed back unchanged as the endpoint identity digest.
  EXPECT_EQ(loose->endpoint_identity_digest, "not a session id");
  EXPECT_EQ(
      s.config->document.find_pointer("/appConnections/foreignHosts/codexAppServer/enabled", ec)
          ->as_bool(),
      false);
}

TEST(ForeignHostCommands, ASettingsDocumentThatCannotTakeTheEntryWritesNothing) {
  // Two places where the path to the entry is blocked: text where the outermost object should be,
  // and a number one level further down. Connect must refuse and not overwrite either value.
  for (bj::value doc :
       {bj::value(bj::object{{"appConnections", "text"}}),
        bj::value(bj::object{{"appConnections", bj::object{{"foreignHosts", 3}}}})}) {
    State s(std::make_shared<ScriptEndpoint>());
    s.config->document = doc;
    EXPECT_EQ(connect_foreign_host_session(s.state, kConnect).error().text(),
              kSessionUnavailableMessage);
    EXPECT_EQ(s.config->stores, 0);
    EXPECT_EQ(s.config->document, doc);
    // The endpoint would have granted a binding, but a connect whose entry could not be written
    // must not leave a session active.
    EXPECT_FALSE(s.state.active_reference);
  }
}

// The capability view is rebuilt over the app database, so its tables must stand.
class DesktopPortTest : public ForeignHostCommandsTest {
 protected:
  void SetUp() override {
    ForeignHostCommandsTest::SetUp();
    // Cleared before registering, so that migrations left by an earlier test are not registered a
    // second time; TearDown clears them again for the next one.
    storage::reset_app_migrations_for_testing();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against missing
    // tables.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }
};

// The desktop's own port: the entry lands in the settings file and the capability view is
// rebuilt over it, so a connect is no longer refused for want of that view.
TEST_F(DesktopPortTest, TheDesktopPortStoresTheEntryInTheSettingsFile) {
  auto state = make_foreign_host_runtime_state();
  auto plugins = std::make_shared<FakePlugins>();
  plugins->records = {installed_plugin()};
  state->endpoint = std::make_shared<ScriptEndpoint>();
  state->plugins = plugins;
  // The registry has to be built anew along with the plugin port: the one that came with the state
  // verifies against the real plugin store, where this plugin is not installed.
  state->registry = std::make_shared<fh::ForeignHostSessionRegistry>(
      std::make_shared<fh::PluginStoreAdmissionVerifier>(plugins));
  auto view = state->configuration->load_connection_capability_view();
  ASSERT_TRUE(view) << view.error().text();

  auto connected = connect_foreign_host_session(*state, kConnect);
  ASSERT_TRUE(connected) << connected.error().text();
  boost::system::error_code ec;
  // Read through a second, fresh runtime state, so the entry must have reached the file and not
  // just the memory of the first port.
  auto reread = make_foreign_host_runtime_state()->configuration->load_settings();
  ASSERT_TRUE(reread) << reread.error().text();
  const bj::value* entry = reread->find_pointer(fh::kCodexAppServerSettingsPointer, ec);
  ASSERT_NE(entry, nullptr) << json::write(*reread);
  EXPECT_EQ(entry->at("enabled"), true);
  EXPECT_EQ(entry->at("opaqueHostSessionRef").as_string(), connected->endpoint_identity_digest);

  ASSERT_TRUE(disconnect_foreign_host_session(*state));
  // Again through a fresh state: the disabling, too, has to be on file.
  reread = make_foreign_host_runtime_state()->configuration->load_settings();
  ASSERT_TRUE(reread) << reread.error().text();
  entry = reread->find_pointer(fh::kCodexAppServerSettingsPointer, ec);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->at("enabled"), false);
}

TEST_F(DesktopPortTest, TheDesktopPortAnswersAnUnreadableSettingsFileAsAFailure) {
  auto state = make_foreign_host_runtime_state();
  const std::filesystem::path file = config::nuvra_runtime_config_file();
  // The test's configuration directory may not exist yet, and the file could not be written
  // without it.
  std::filesystem::create_directories(file.parent_path());
  nuvra::testing::write_file(file, "{not json");
  auto loaded = state->configuration->load_settings();
  // A file that does not parse is an error and not empty settings; taken as empty, the next store
  // would wipe what the user had.
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().text().find("解析配置文件失败"), std::string::npos)
      << loaded.error().text();
}

// The executor and the gate see the session while it is connected and open, with one route for
// each active capability grant of the reviewed catalog; a call on it is never sent.
TEST_F(DesktopPortTest, TheActiveSessionIsWhatTheExecutorAndTheGateSee) {
  State s(std::make_shared<ScriptEndpoint>());
  // The aliasing constructor with an empty owner makes a pointer that owns nothing and deletes
  // nothing. `s` must outlive every holder of it, which declaring it first ensures.
  const std::shared_ptr<ForeignHostSessionRuntimeStateV1> state(std::shared_ptr<void>(), &s.state);
  const auto sessions = foreign_host_sessions_of(state);
  // Unwraps a Result around an optional around a vector. A failed lookup or an absent list is
  // recorded as a test failure; an empty list is a valid answer and passes through.
  const auto live = [&] {
    auto got = live_foreign_host_sessions(*state);
    EXPECT_TRUE(got && *got) << (got ? "" : got.error().text());
    return got && *got ? **got : std::vector<domain::connectors::service::ForeignHostLiveSession>{};
  };
  EXPECT_TRUE(sessions->sessions().empty());
  EXPECT_TRUE(live().empty());

  auto connected = connect_foreign_host_session(s.state, kConnect);
  ASSERT_TRUE(connected) << connected.error().text();
  ASSERT_TRUE(s.state.active_catalog);
  // A copy, so `tool` stays a good reference whatever later commands do to the state's active
  // catalog.
  const ca::ForeignHostCatalogProjectionV1 catalog = *s.state.active_catalog;
  ASSERT_FALSE(catalog.capabilities.empty());
  const ca::ForeignHostCapabilityContractV1& tool = catalog.capabilities.front();
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    // The grants alone: the host's instance and resource rows are not what is looked at here.
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys = OFF"));
    // One grant of each key: the capability's own, one of a role, one on another resource, and
    // a revoked one of the capability (under another scope id, as the keys are unique).
    const std::string other = tool.resource_id + "-other";
    const std::string& cap = tool.capability_id;
    // Against the filter in live_foreign_host_sessions, g-role fails on its scope kind,
    // g-elsewhere on its resource and g-revoked on its status, one condition each; g-active alone
    // passes. Dropping any of the three conditions would therefore let a second route through.
    for (const auto& [id, resource, kind, scope, status] :
         {std::tuple{"g-active", tool.resource_id.c_str(), "capability", cap.c_str(), "active"},
          std::tuple{"g-role", tool.resource_id.c_str(), "role", cap.c_str(), "active"},
          std::tuple{"g-elsewhere", other.c_str(), "capability", cap.c_str(), "active"},
          std::tuple{"g-revoked", tool.resource_id.c_str(), "capability", "old", "revoked"}}) {
      auto insert = db->prepare(
          "INSERT INTO app_connection_grants (id, instance_id, resource_id, capability_id, "
          "scope_kind, scope_id, grantee_label, status, created_at, updated_at) VALUES (?1, ?2, "
          "?3, ?4, ?5, ?6, 'me', ?7, 'x', 'x')");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind_text(1, id) &&
                  insert->bind_text(2, catalog.connection_instance_id) &&
                  insert->bind_text(3, resource) && insert->bind_text(4, cap) &&
                  insert->bind_text(5, kind) && insert->bind_text(6, scope) &&
                  insert->bind_text(7, status));
      ASSERT_TRUE(insert->run());
    }
  }

  const auto found = sessions->sessions();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->adapter_id(), catalog.adapter_id);
  // An empty route will do, as the call is refused without looking at its arguments.
  auto call = found[0]->execute({}, tool, bj::object{});
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message,
            "[foreign_host_session_unavailable] The reviewed foreign-host session is unavailable.");
  EXPECT_EQ(call.error().dispatch_class,
            domain::connectors::service::DispatchClass::kNotDispatched);

  const auto counted = live();
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_TRUE(counted[0].ready);
  EXPECT_EQ(counted[0].session_ref, connected->endpoint_identity_digest);
  EXPECT_EQ(counted[0].endpoint_identity_digest,
            fh::testing::test_identity().endpoint_identity_digest);
  // Four grants went in and one route comes out; the catalog's other capabilities have no grant
  // and add none.
  ASSERT_EQ(counted[0].entries.size(), 1u);
  const auto& route = counted[0].entries[0];
  EXPECT_EQ(route.grant_id, "g-active");
  EXPECT_EQ(route.plugin_id, kConnect.plugin_id);
  EXPECT_EQ(route.capability_binding, tool.capability_id);
  EXPECT_EQ(route.reviewed_tools.at(tool.capability_id), tool.tool_id);
  EXPECT_EQ(route.catalog_digest, connected->catalog_digest);
  EXPECT_FALSE(route.items.empty());

  ASSERT_TRUE(disconnect_foreign_host_session(s.state));
  // The same view object as before the connect: it reads the state at each call, so it empties
  // without being made again.
  EXPECT_TRUE(sessions->sessions().empty());
  EXPECT_TRUE(live().empty());
}

}  // namespace
}  // namespace nuvra::commands::foreign_host_sessions
