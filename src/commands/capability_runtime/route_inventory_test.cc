// Route inventory: the prefix rules in their order, as a table of their edge cases.
#include "commands/capability_runtime/route_inventory.h"

#include <gtest/gtest.h>

namespace nuvra::commands::capability_runtime {
namespace {

// Hand-built routes go through classify_route_inventory and the resulting entries are checked,
// first for empty input and then for a table of overlapping and near-miss prefixes. The table's
// routes are classified in one call, so the checks also cover entries keeping the order of their
// routes. The tests share no fixture or state.
TEST(RouteInventory, EmptyRoutesGiveAnEmptyInventory) {
  EXPECT_TRUE(classify_route_inventory({}).empty());
}

TEST(RouteInventory, FirstMatchingRuleDecides) {
  struct Case {
    const char* name;
    CapabilityRuntimeRoute route;
    const char* backend;
    const char* classification;
    // Only the opening words are compared, enough to tell the rules' reasons apart while the rest
    // of the wording can change.
    const char* reason_start;
  };
  // Route values are positional: id, capability, scope, strategy, binding, target. Some cases
  // satisfy two rules at once, such as id a.gateway.b with binding nuvra.media.x, where the media
  // rule must win; swapping those two rules in classify would fail that case.
  const std::vector<Case> cases = {
      {"built-in chat", {"r", "chat.generate", "s", "x", "nuvra.chat.generate", "t"},
       "nuvra_native", "nuvra_runtime_default", "Nuvra Runtime route"},
      {"browser target beats computer-use binding",
       {"r", "c", "", "", "local.computer_use.a", "connection.browser_automation.b"},
       "browser_automation", "connection_readiness_required", "Browser route"},
      {"computer use before local", {"r", "c", "", "", "local.computer_use.a", "t"},
       "computer_use", "desktop_permission_required", "Computer Use route"},
      {"local target", {"r", "c", "", "", "b", "local.image"}, "nuvra_native",
       "nuvra_runtime_default", "Nuvra-owned local route"},
      {"legacy chat by id", {"global.gateway.chat", "chat.generate", "", "", "b", "t"},
       "openclaw_gateway", "needs_migration", "Legacy chat route"},
      {"gateway other capability", {"global.gateway.x", "image.generate", "", "", "b", "t"},
       "openclaw_gateway", "openclaw_only_fallback", "Route still depends"},
      {"gateway binding", {"r", "video.generate", "", "", "gateway.video", "t"},
       "openclaw_gateway", "openclaw_only_fallback", "Route still depends"},
      {"capital Local", {"r", "c", "", "", "Local.image", "t"}, "nuvra_native",
       "needs_migration", "Route is not explicitly mapped"},
      {"media before gateway id", {"a.gateway.b", "image.generate", "", "", "nuvra.media.x", "t"},
       "nuvra_media", "nuvra_owned_sidecar", "Nuvra-owned media route"},
  };
  std::vector<CapabilityRuntimeRoute> routes;
  for (const Case& c : cases) routes.push_back(c.route);
  const std::vector<RouteInventoryEntry> inventory = classify_route_inventory(routes);
  // Fatal on a mismatch, because the loop below indexes inventory by position in cases.
  ASSERT_EQ(inventory.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(inventory[i].route_id, c.route.id) << c.name;
    EXPECT_EQ(inventory[i].capability_id, c.route.capability_id) << c.name;
    EXPECT_EQ(inventory[i].runtime_backend, c.backend) << c.name;
    EXPECT_EQ(inventory[i].classification, c.classification) << c.name;
    EXPECT_TRUE(inventory[i].reason.starts_with(c.reason_start)) << c.name;
  }
  // Pins one reason in full; index 0 is the built-in chat case, so that case has to stay first.
  EXPECT_EQ(inventory[0].reason, "Nuvra Runtime route does not require OpenClaw Gateway.");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
