// The plugin commands' argument errors and fixed refusals as a page of the running
// nuvra_desktop gets them over the outside test channel, with nothing written to the lockfile.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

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
  const std::vector<std::string> record_commands = {
      "plugin_enable_reference_disabled",      "plugin_enable",
      "plugin_disable",                        "plugin_uninstall",
      "plugin_review",                         "plugin_review_disabled",
      "plugin_resource_grant_disabled",        "plugin_rollback_frozen_update_disabled",
      "plugin_discard_frozen_update_disabled", "plugin_local_action_catalog_readonly",
      "plugin_reconcile_runtime_effects",      "plugin_dispatch_runtime_lifecycle_event"};
  for (const std::string& command : record_commands) {
    EXPECT_EQ(refused(command, bj::object{}),
              invalid("input", command,
                      fmt::format("command {} missing required key input", command)));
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.command, c.args), c.error) << c.command;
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

}  // namespace
}  // namespace nuvra
