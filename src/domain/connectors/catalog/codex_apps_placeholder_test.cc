// The Codex Apps placeholder: one record, one connection, nothing to act on.
#include "domain/connectors/catalog/codex_apps_placeholder.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::connectors::catalog {
namespace {

// Builds the placeholder in its two states and checks that each has one connector and one
// connection, and that the state shows only in the status and message.
TEST(CodexAppsPlaceholder, DisconnectedAndErrorDifferOnlyInStatusAndMessage) {
  const auto off =
      codex_apps_placeholder_catalog("disconnected", "Host-owned session disconnected");
  const auto bad = codex_apps_placeholder_catalog("error", "Reviewed catalog unavailable");
  ASSERT_EQ(off.definitions.size(), 1u);
  ASSERT_EQ(off.instances.size(), 1u);
  EXPECT_TRUE(off.resources.empty());
  EXPECT_TRUE(off.definitions[0].capabilities.empty());
  EXPECT_EQ(off.instances[0].id, "foreign-host:codex-app-server:default");
  EXPECT_EQ(off.instances[0].connector_id, "codex-apps");
  EXPECT_EQ(off.instances[0].config_summary, "Host-owned session disconnected");
  // Compares the whole object, so any further metadata member fails the test.
  EXPECT_EQ(off.instances[0].metadata_json,
            boost::json::value({{"adapterId", "codex-app-server"}}));

  // Overwrites the three fields that may differ in a copy of the error form; any other difference
  // in the JSON then shows up in the two comparisons below. The definition needs only its status
  // changed, as it carries no message.
  auto same = bad;
  same.definitions[0].status = "disconnected";
  same.instances[0].status = "disconnected";
  same.instances[0].config_summary = "Host-owned session disconnected";
  EXPECT_EQ(to_json_value(same.definitions[0]), to_json_value(off.definitions[0]));
  EXPECT_EQ(to_json_value(same.instances[0]), to_json_value(off.instances[0]));
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
