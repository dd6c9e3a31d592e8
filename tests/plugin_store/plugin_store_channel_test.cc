// The plugin store in a running nuvra_desktop: a plugin left with live effects while disabled
// is repaired by the start-up pass (lockfile and audit event), the command then finds it
// converged, and the reference enable refuses any other plugin.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/polling.h"
#include "utils/json_reader.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace dp = domain::plugins;

class PluginStoreDesktopTest : public testing::DesktopChannelTest {
 protected:
  PluginStoreDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    storage_plane::reset_caches_for_testing();
  }
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
  }
  static std::size_t reconciled_events() {
    std::size_t n = 0;
    for (const auto& e : domain::operations::read_operations_audit_log()) {
      if (e.action == "plugin.runtime_effects.reconciled") ++n;
    }
    return n;
  }
};

TEST_F(PluginStoreDesktopTest, TheStartUpPassRepairsADisabledPluginsEffects) {
  auto record = json::parse(R"({"pluginId":"acme","version":"3.1.0","lifecycleState":"disabled",
    "runtimeCapabilities":[{"capabilityId":"hook","capabilityKind":"lifecycle_hook",
                            "activationState":"active"}],
    "runtimeActivationRecords":[{"capabilityId":"hook","capabilityKind":"lifecycle_hook",
                                 "status":"active"}]})");
  ASSERT_TRUE(record);
  ASSERT_TRUE(dp::update_plugin_lockfile_status([&](dp::StrictPluginLockfile& lockfile) {
    lockfile.plugins["acme"] = record->as_object();
    return nuvra::ok();
  }));
  start_desktop();
  ASSERT_TRUE(testing::eventually([] { return reconciled_events() == 1; }));
  auto stored = dp::load_strict_plugin_lockfile();
  ASSERT_TRUE(stored) << stored.error().text();
  const bj::object& acme = stored->plugins.at("acme");
  EXPECT_TRUE(acme.at("runtimeActivationRecords").as_array().empty());
  EXPECT_EQ(acme.at("runtimeCapabilities").as_array()[0].at("activationState"),
            "needs_runtime_activation");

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

}  // namespace
}  // namespace nuvra
