// The plugin commands' argument errors and fixed refusals as a page of the running
// nuvra_desktop gets them over the outside test channel, with nothing written to the lockfile.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/plugins/plugin_lockfile_store.h"
#include "testing/desktop_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

class PluginCommandArgsDesktopTest : public testing::DesktopChannelTest {
 protected:
  PluginCommandArgsDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  static std::string invalid(std::string_view key, std::string_view command,
                             std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
  }
};

TEST_F(PluginCommandArgsDesktopTest, ArgumentErrorsAndFixedRefusals) {
  start_desktop();
  const std::vector<std::string> record_commands = {"plugin_enable_reference_disabled",
                                                    "plugin_enable",
                                                    "plugin_disable",
                                                    "plugin_uninstall",
                                                    "plugin_review",
                                                    "plugin_review_disabled",
                                                    "plugin_resource_grant_disabled",
                                                    "plugin_rollback_frozen_update_disabled",
                                                    "plugin_discard_frozen_update_disabled",
                                                    "plugin_local_action_catalog_readonly",
                                                    "plugin_reconcile_runtime_effects",
                                                    "plugin_dispatch_runtime_lifecycle_event"};
  for (const std::string& command : record_commands) {
    EXPECT_EQ(
        refused(command, bj::object{}),
        invalid("input", command, fmt::format("command {} missing required key input", command)));
  }
  struct Case {
    std::string command;
    bj::value args;
    std::string error;
  };
  const Case cases[] = {
      {"plugin_uninstall", bj::parse(R"({"input":["p","1.0"]})"),
       invalid("input", "plugin_uninstall",
               "invalid length 2, expected struct PluginUninstallInput with 3 elements")},
      {"plugin_resource_grant_disabled", bj::parse(R"({"input":{"pluginId":"p"}})"),
       invalid("input", "plugin_resource_grant_disabled", "missing field `connectorId`")},
      {"plugin_contribution_list", bj::parse(R"({"query":{"trustLevel":"trusted"}})"),
       invalid("query", "plugin_contribution_list",
               "unknown variant `trusted`, expected one of `trusted-builtin`, `nuvra-reviewed`, "
               "`community-unreviewed`, `blocked`")},
      {"plugin_enable", bj::parse(R"({"input":{"pluginId":"ghost"}})"),
       "plugin not installed: ghost"},
      {"plugin_enable_reference_disabled",
       bj::parse(R"({"input":{"pluginId":"nuvra.reference.local-echo "}})"),
       "reference enable is limited to nuvra.reference.local-echo or "
       "nuvra.reference.local-dev-api"},
      {"plugin_dispatch_runtime_lifecycle_event", bj::parse(R"({"input":{"event":"  "}})"),
       "lifecycle event is required"},
      {"plugin_rollback_frozen_update_disabled", bj::parse(R"({"input":{"pluginId":"ghost"}})"),
       "plugin not installed: ghost"},
      // Left-off maps and trailing optionals decode; the body's own checks come next.
      {"plugin_provider_binding_upsert",
       bj::parse(R"({"input":["p","c","mcp","v","k","i","g","sha256:0"]})"),
       "provider_tool_schema_digest_required"},
      {"plugin_provider_binding_upsert",
       bj::parse(R"({"input":["p","c","mcp","v","k","i","g","d",{},{"t":["s","e","m","i","a",[]]}]})"),
       invalid("input", "plugin_provider_binding_upsert",
               "invalid length 0, expected struct PluginProviderOperationRoutingRecord with 2 "
               "elements")},
      {"plugin_provider_tool_record_receipt",
       bj::parse(R"({"input":{"ticket":[4294967296,"t","r","u","p","1","m","d","c","b","mcp","v",)"
                 R"("k","i","g",null,null,"project","s","cd","tool","ts","read","sync",null,null],)"
                 R"("status":"succeeded","effectState":"none","outputSummary":"s","retryable":false}})"),
       invalid("input", "plugin_provider_tool_record_receipt",
               "invalid value: integer `4294967296`, expected u32")},
      {"plugin_provider_tool_approval_create",
       bj::parse(R"({"input":{"preflight":["r","u","p","1","d","c","b","g","t","s","x"],)"
                 R"("permissionId":"perm","confirmed":"true"}})"),
       invalid("input", "plugin_provider_tool_approval_create",
               R"(invalid type: string "true", expected a boolean)")},
      {"plugin_dispatch_runtime_lifecycle_event", bj::parse(R"({"input":["  "]})"),
       "lifecycle event is required"},
      {"plugin_review", bj::parse(R"({"input":{"pluginId":"p","approved":true}})"),
       invalid("input", "plugin_review", "missing field `expectedManifestDigest`")},
      // Each import command names its own record, and a left-off target skill id reads as none.
      {"plugin_import_codex_projected_skill", bj::parse(R"({"input":"k"})"),
       invalid(
           "input", "plugin_import_codex_projected_skill",
           R"(invalid type: string "k", expected struct PluginImportCodexProjectedSkillInput)")},
      {"plugin_import_claude_projected_skill", bj::parse(R"({"input":[" ","s"]})"),
       "Claude plugin key and skill id are required"},
      {"plugin_import_claude_projected_skill", bj::parse(R"({"input":[" "]})"),
       invalid("input", "plugin_import_claude_projected_skill",
               "invalid length 1, expected struct PluginImportClaudeProjectedSkillInput with 3 "
               "elements")},
      {"plugin_import_codex_bundle", bj::parse(R"({"input":7})"),
       invalid("input", "plugin_import_codex_bundle",
               "invalid type: integer `7`, expected struct PluginImportCodexBundleInput")},
      // The expected size and the hub expectation may be left off the array form.
      {"plugin_install_digest_bound_disabled",
       bj::parse(R"({"input":["/nonexistent/nuvra-plugin",null,"sha256:m","sha256:p"]})"),
       "read plugin source file /nonexistent/nuvra-plugin failed: cannot open"},
      {"plugin_install_digest_bound_disabled",
       bj::parse(R"({"input":["/nonexistent/nuvra-plugin",null,"sha256:m"]})"),
       invalid("input", "plugin_install_digest_bound_disabled",
               "invalid length 3, expected struct PluginDigestBoundInstallInput with 6 elements")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.command, c.args), c.error) << c.command;
  }
  // The frozen-update recovery takes a bare id as well, but its record refuses a key given twice
  // before the plugin is looked up.
  for (const char* command :
       {"plugin_rollback_frozen_update_disabled", "plugin_discard_frozen_update_disabled"}) {
    EXPECT_EQ(refused_text(command, R"({"input":{"pluginId":"a","pluginId":"ghost"}})"),
              invalid("input", command, "duplicate field `pluginId`"));
  }
  for (const char* command :
       {"plugin_action_execution_evidence_list", "plugin_diagnostics_evidence_list"}) {
    for (int limit : {0, 500}) {
      const bj::value listed = ok(command, bj::object{{"limit", limit}});
      EXPECT_EQ(listed.at("lifecycleState"), "read-only") << command;
    }
    EXPECT_TRUE(refused(command, bj::object{{"limit", -1}})
                    .starts_with(fmt::format("invalid args `limit` for command `{}`: ", command)))
        << command;
  }
  EXPECT_EQ(ok("plugin_contribution_list", bj::object{{"query", nullptr}}).as_array().size(),
            ok("connector_list_plugin_contributions", bj::object{}).as_array().size());
}

// While another process holds the plugin lockfile's lock, a plugin command waits for it on the
// blocking pool: every other command, plugin commands included, still answers meanwhile.
TEST_F(PluginCommandArgsDesktopTest, ACommandWaitingOnTheLockfileBlocksNoOtherCommand) {
  ASSERT_TRUE(domain::plugins::update_plugin_lockfile_status(
      [](domain::plugins::StrictPluginLockfile& lockfile) {
        lockfile.plugins["acme.a"] = bj::parse(R"({"pluginId":"acme.a","version":"1.0.0",
            "lifecycleState":"registered-enabled","trustLevel":"nuvra-reviewed",
            "review":{"status":"approved"}})")
                                         .as_object();
        return nuvra::ok();
      }));
  start_desktop(2);
  // Start-up passes over the plugins are done once the desktop answers.
  ok(1, "plugin_diagnostics_evidence_list", bj::object{});
  std::atomic<bool> holding = false, release = false;
  std::thread holder([&] {
    (void)domain::plugins::update_plugin_lockfile_status(
        [&](domain::plugins::StrictPluginLockfile&) {
          holding = true;
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return nuvra::ok();
        });
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(channel(0).send(
      bj::object{{"id", 900},
                 {"window", "main"},
                 {"command", "plugin_disable"},
                 {"args", bj::object{{"input", bj::object{{"pluginId", "acme.a"}}}}}}));
  // The waiting command's channel and another one both keep answering.
  const bj::value query = bj::object{
      {"input", bj::object{{"query", "refunds"},
                           {"sources", bj::array{bj::object{{"text", "Refunds take a week."}}}}}}};
  EXPECT_EQ(ok(1, "knowledge_test_query", query).at("status"), "answered");
  EXPECT_EQ(ok(0, "knowledge_test_query", query).at("status"), "answered");
  EXPECT_EQ(ok(1, "plugin_diagnostics_evidence_list", bj::object{}).at("lifecycleState"),
            "read-only");
  const auto is_disable = [](const bj::object& o) {
    const auto* id = o.if_contains("id");
    return id && id->is_int64() && id->as_int64() == 900;
  };
  bool answered_early = false;
  for (const bj::value& line : channel(0).seen) {
    answered_early |= line.is_object() && is_disable(line.as_object());
  }
  EXPECT_FALSE(answered_early) << "the disable did not wait for the lock";
  release = true;
  holder.join();
  std::size_t cursor = 0;
  auto disabled = channel(0).next_from(cursor, is_disable);
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(disabled->at("ok").as_bool()) << bj::serialize(*disabled);
  EXPECT_EQ(disabled->at("value").at("lifecycleState"), "disabled");
}

}  // namespace
}  // namespace nuvra
