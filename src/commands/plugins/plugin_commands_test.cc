// The plugin commands through the real table: arguments, answers and refusals as the caller
// sees them.
#include "commands/plugins/plugin_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/skills/skills_registry.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/operations/audit_log.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"

namespace nuvra::commands::plugins {
namespace {

namespace bj = boost::json;
namespace dp = domain::plugins;

// Calls the plugin commands by name with JSON arguments and checks the answer or error text, then
// what the calls left in the lockfile and the audit log. Most tests seed their state first:
// `install` writes lockfile records directly, and the registry save functions supply skills and
// MCP servers. The folder test goes the other way and lets the install command write the record.
// The environment overrides keep the Codex and Claude lookups inside the test's temporary folder,
// so results do not depend on the machine.
class PluginCommandsTest : public testing::CommandTest {
 protected:
  // The base set-up comes first because both paths are built from temp_path(). Neither folder is
  // created here, and the Codex listing below relies on that for its "No such file" error.
  void SetUp() override {
    CommandTest::SetUp();
    env_.set("CODEX_HOME", (temp_path() / "codex").string());
    env_.set("CLAUDE_PLUGINS_HOME", (temp_path() / "claude").string());
  }
  testing::ScopedEnv env_;
  // Stores the record as given, under its own pluginId, without passing through the install
  // command. A test can therefore start from a partial or contradictory record; a second call with
  // the same id replaces the first.
  void install(std::string_view text) {
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
      const bj::object& record = parsed->as_object();
      lockfile.plugins[std::string(dp::text_member(record, "pluginId").value_or(""))] = record;
      return ok();
    }));
  }
};

TEST_F(PluginCommandsTest, ReconcileAndTheProjectionList) {
  // The contradiction to repair: the plugin is disabled, yet an activation record still says
  // "active".
  install(R"({"pluginId":"acme","version":"1.0.0","lifecycleState":"disabled",
    "runtimeActivationRecords":[{"capabilityId":"x","capabilityKind":"command","status":"active"}]})");
  auto repaired = call("plugin_reconcile_runtime_effects", R"({"input":{"pluginId":"acme"}})");
  ASSERT_TRUE(repaired.error().empty()) << repaired.error();
  auto answer = json::parse(repaired.json);
  ASSERT_TRUE(answer) << repaired.json;
  EXPECT_EQ(answer->at("status"), "repaired");
  EXPECT_EQ(answer->at("actions").as_array()[0].at("reasonCode"), "activation_receipt_orphaned");

  // An unknown plugin has a fixed error text. For the missing pluginId only the presence of an
  // error is checked, so its wording may change.
  EXPECT_EQ(call("plugin_reconcile_runtime_effects", R"({"input":{"pluginId":"nobody"}})").error(),
            "plugin not installed: nobody");
  EXPECT_FALSE(call("plugin_reconcile_runtime_effects", R"({"input":{}})").error().empty());

  auto listed = call("plugin_workflow_capability_projection_list_disabled");
  ASSERT_TRUE(listed.error().empty()) << listed.error();
  EXPECT_EQ(listed.json, "[]");
  // Without Codex's own configuration there is nothing to review: that is the report's error.
  EXPECT_EQ(call("plugin_codex_installed_projection_list").error(),
            "read Codex plugin config failed: No such file or directory");
  // Nothing in this test creates the Claude folder either, but this report answers with an empty
  // plugin list instead of failing. Only the start of the text is compared, which leaves the rest
  // of the report free.
  auto report = call("plugin_claude_installed_projection_list");
  ASSERT_TRUE(report.error().empty()) << report.error();
  EXPECT_TRUE(
      report.json.starts_with(R"({"schemaVersion":1,"lifecycleState":"read-only","plugins":[],)"))
      << report.json;
}

TEST_F(PluginCommandsTest, StateChanges) {
  // The grant is declared through a capability aimed at the connector.
  install(R"({"pluginId":"acme","version":"2.0.0","lifecycleState":"registered-enabled",
    "runtimeCapabilities":[{"capabilityId":"cap","capabilityKind":"command","sourceId":"g",
      "displayName":"Cap","metadataJson":{"connectorId":"c"}}]})");
  // The declared pair is c/g: connectorId "c" from the metadata and sourceId "g". Asking for "h"
  // on the same connector shows that a matching connector alone is not enough.
  EXPECT_EQ(call("plugin_resource_grant_disabled",
                 R"({"input":{"pluginId":"acme","connectorId":"c","resourceGrantId":"h",)"
                 R"("granted":true}})")
                .error(),
            "resource grant is not declared by plugin: c/h");
  auto granted = call("plugin_resource_grant_disabled",
                      R"({"input":{"pluginId":"acme","connectorId":"c","resourceGrantId":"g",)"
                      R"("granted":true}})");
  ASSERT_TRUE(granted.error().empty()) << granted.error();
  auto record = json::parse(granted.json);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("resourceGrants").as_array()[0].at("granted"), true);

  // Rollback and discard take the bare plugin id as `input`, not an object. "acme" is installed
  // but registered-enabled, so the refusal concerns its state and not its presence.
  EXPECT_EQ(call("plugin_rollback_frozen_update_disabled", R"({"input":"acme"})").error(),
            "plugin is not frozen during update");
  EXPECT_EQ(call("plugin_discard_frozen_update_disabled", R"({"input":"nobody"})").error(),
            "plugin not installed: nobody");
  EXPECT_EQ(call("plugin_enable_reference_disabled", R"({"input":{"pluginId":"acme"}})").error(),
            "reference enable is limited to nuvra.reference.local-echo or "
            "nuvra.reference.local-dev-api");
  // Five calls were made and four refused. One event shows that the refusals wrote nothing to the
  // audit log.
  const auto events = domain::operations::read_operations_audit_log();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action, "plugin.resource_grant.grant");
}

TEST_F(PluginCommandsTest, ValidateAndInstallFromAFolder) {
  const std::filesystem::path folder = temp_path() / "pkg";
  std::filesystem::create_directories(folder);
  testing::write_file(folder / "manifest.json",
                      R"({"schemaVersion":1,"id":"acme.notes","displayName":"Notes",)"
                      R"("version":"1.0.0","publisher":{"id":"acme","displayName":"Acme"}})");
  // The same input serves validation and install. A null sourceKind is accepted, and the folder is
  // still recognised as a source.
  bj::object input{{"input", bj::object{{"source", folder.string()}, {"sourceKind", nullptr}}}};
  auto report = call("plugin_validate_install_source", bj::serialize(input));
  ASSERT_TRUE(report.error().empty()) << report.error();
  auto parsed = json::parse(report.json);
  ASSERT_TRUE(parsed);
  // A warning does not block: the install below succeeds with this same folder.
  EXPECT_EQ(parsed->at("status"), "warning");
  EXPECT_EQ(parsed->at("candidateLockRecord").at("pluginId"), "acme.notes");
  // Validation only proposes a record. It appears in the answer as candidateLockRecord, while the
  // lockfile stays without the plugin until the install.
  EXPECT_FALSE(dp::load_strict_plugin_lockfile()->plugins.contains("acme.notes"));

  auto installed = call("plugin_install", bj::serialize(input));
  ASSERT_TRUE(installed.error().empty()) << installed.error();
  parsed = json::parse(installed.json);
  ASSERT_TRUE(parsed);
  // One answer carries two lifecycle states: the stored record waits for review, while the
  // embedded report keeps the state of a validation.
  EXPECT_EQ(parsed->at("record").at("lifecycleState"), "needs-review");
  EXPECT_EQ(parsed->at("validationReport").at("lifecycleState"), "validate-only");
  EXPECT_TRUE(dp::load_strict_plugin_lockfile()->plugins.contains("acme.notes"));

  struct Refusal {
    std::string command;
    bj::object input;
    std::string error;
  };
  // The first case fails on the unknown variant, and its error names the command that was called.
  // In the second the argument is well formed, but a source of two blanks counts as none.
  for (const Refusal& r : std::vector<Refusal>{
           {"plugin_install_disabled",
            bj::object{{"source", folder.string()}, {"sourceKind", "zip"}},
            "invalid args `input` for command `plugin_install_disabled`: unknown variant `zip`, "
            "expected one of `auto`, `url`, `local_file`, `local_directory`"},
           {"plugin_validate_install_source", bj::object{{"source", "  "}},
            "plugin validate source is required"},
       }) {
    EXPECT_EQ(call(r.command, bj::serialize(bj::object{{"input", r.input}})).error(), r.error);
  }
}

// A skill belongs to a plugin when its source link lies below the plugin's source: a sibling
// source that merely starts with the same letters is another plugin's.
TEST_F(PluginCommandsTest, ImportedSkillsAreThoseBelowThePluginsSource) {
  install(R"({"pluginId":"acme.notes","source":"codex-plugin://acme"})");
  install(R"({"pluginId":"acme.other","source":"codex-plugin://acmex"})");
  skills::SkillsRegistry registry;
  // Writes registry entries only. No folder is made at `path`, so the listing has to work from the
  // registry and the lockfile.
  const auto add = [&](std::string id, std::string name, std::optional<std::string> url) {
    skills::SkillEntry e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.path = (temp_path() / e.id).string();
    e.source = "plugin";
    e.source_url = std::move(url);
    registry.skills.push_back(std::move(e));
  };
  // Zeta is added before alpha, so the expected answer is not in insertion order. A case-sensitive
  // sort by name would also fail, giving Bare, Zeta, alpha.
  add("zeta", "Zeta", "codex-plugin://acme/skills/zeta");
  add("alpha", "alpha", "codex-plugin://acme/skills/alpha");
  add("sibling", "Sibling", "codex-plugin://acmex/skills/s");
  add("bare", "Bare", "codex-plugin://acme/");
  // Marked as a plugin skill but without a source link, so it cannot be matched to a plugin and is
  // left out.
  add("local", "Local", std::nullopt);
  ASSERT_TRUE(skills::save_skills_registry(registry));
  auto listed = call("plugin_imported_skills_list", R"({"input":{"pluginId":"acme.notes"}})");
  // The source and "/" alone is below it too; a neighbour whose source merely starts the same
  // is not.
  EXPECT_EQ(listed.json, R"([{"id":"alpha","name":"alpha"},{"id":"bare","name":"Bare"},)"
                         R"({"id":"zeta","name":"Zeta"}])")
      << listed.error();
}

// A plugin skill's runtime needs: its plugin's package folder when the plugin came from one,
// and the servers the plugin declares that the skill names and the MCP registry lacks.
TEST_F(PluginCommandsTest, SkillRuntimeInfoNamesMissingServers) {
  const std::filesystem::path package = temp_path() / "package";
  std::filesystem::create_directories(package);
  const auto server = [](std::string_view id) {
    return R"({"serverId":")" + std::string(id) +
           R"(","transportKind":"stdio","hasCommand":true,"hasUrl":false,"command":"node",)"
           R"("args":[],"cwd":".","envKeys":[],"relativePath":".mcp.json",)"
           R"("projectedTarget":"nuvra_mcp_server_candidate","state":"needs_review"})";
  };
  // Three declared servers cover the three outcomes: notes-db is named by the skill and
  // unregistered, search is named but registered, and idle is not named. Only notes-db is reported
  // missing.
  install(R"({"pluginId":"acme.notes","source":"codex-plugin://acme","compatibilityProjection":)"
          R"({"sourceDialect":"codex_plugin","package":{"name":"notes"},"mcpServers":[)" +
          server("notes-db") + "," + server("search") + "," + server("idle") + "]}}");
  install(R"({"pluginId":"acme.local","source":")" + package.generic_string() + R"("})");
  domain::mcp::McpRegistry mcp;
  domain::mcp::McpServer search;
  // The id differs from the name on purpose: the declared server "search" has to be matched by the
  // registered name, not by "s1".
  search.id = "s1";
  search.name = "search";
  mcp.servers.push_back(search);
  ASSERT_TRUE(domain::mcp::save_mcp_registry(mcp));
  skills::SkillsRegistry registry;
  // Unlike the listing test, this one needs real SKILL.md files, because the server names are
  // looked for in their text.
  const auto add = [&](std::string id, std::string url, std::string skill_md) {
    skills::SkillEntry e;
    e.id = id;
    e.name = id;
    e.path = (temp_path() / "skills" / id).string();
    e.source = "plugin";
    e.source_url = std::move(url);
    testing::write_file(std::filesystem::path(e.path) / "SKILL.md", skill_md);
    registry.skills.push_back(std::move(e));
  };
  add("notes", "codex-plugin://acme/notes", "Uses notes-db and search.");
  // This skill also names notes-db, but its plugin declares no servers, so its missing list is
  // empty.
  add("local", package.generic_string() + "/skills/local", "Uses notes-db.");
  // No installed plugin's source covers this link, so the skill is absent from the answer instead
  // of appearing with empty values.
  add("other", "codex-plugin://elsewhere/x", "Uses notes-db.");
  ASSERT_TRUE(skills::save_skills_registry(registry));
  auto info = call("plugin_skill_runtime_info");
  EXPECT_EQ(info.json, R"([{"skillId":"notes","packageRoot":null,"missingMcp":["notes-db"]},)"
                       R"({"skillId":"local","packageRoot":")" +
                           package.string() + R"(","missingMcp":[]}])")
      << info.error();
}

}  // namespace
}  // namespace nuvra::commands::plugins
